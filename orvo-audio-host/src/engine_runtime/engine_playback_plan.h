#pragma once
// A playback plan made ready for the render thread. Preparation runs on a
// control-side thread (the plan-prepare worker, or an offline job's thread)
// and does all the allocating, hashing and JSON work: track records with
// their effect slots encoded and synth patches parsed, the timeline
// scheduler, and the automation lanes with their catalogue records resolved
// and point times in seconds. The render thread then installs it by
// exchanging the scheduler-and-automation block with the workspace's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine_runtime/automation_evaluator.h"
#include "engine_runtime/effect_encode.h"
#include "playback/playback_plan.h"
#include "playback/playback_plan_scheduler.h"
#include "synth/patch.h"

namespace engine_runtime::render_workspace {
struct RenderWorkspace;
}

namespace engine_runtime::engine_playback_plan {

struct PreparedPlanTrack {
    std::vector<effect_encode::EffectSlot> effects;  // slot index = position in the plan's list
    std::optional<synth::patch::SynthPatchSnapshot> synth_patch;  // synth programs only
    std::uint64_t instrument_identity = 1;  // kind and preset id; never 0
    std::uint32_t engine_track_id = 0;
    float gain = 1.0f;  // 0..4
    float pan = 0.0f;   // -1..1
    bool mute = false;
    bool solo = false;
};

// Room for the automation split points after a loop wrap inside a segment.
inline constexpr std::size_t POST_WRAP_OFFSET_CAPACITY = 512;

// The scheduler and automation of a plan with the working lists the render
// thread plays them with: the block a prepared plan and the workspace
// exchange on install (scheduler and automation absent, lists without room,
// when there is no plan). Swapping two blocks moves only pointers and sizes;
// it never allocates or frees.
struct InstalledPlanBlock {
    std::optional<playback_plan_scheduler::PlaybackPlanScheduler> scheduler;
    std::optional<automation_evaluator::AutomationEvaluator> automation;
    // Plan actions of a segment, an install or a transport change:
    // plan_action_capacity(sampler start capacity) entries.
    playback_plan_scheduler::PlanActionBuffer actions;
    std::vector<std::uint64_t> post_wrap_offsets;  // capacity POST_WRAP_OFFSET_CAPACITY
};

struct PreparedPlaybackPlan {
    std::vector<PreparedPlanTrack> tracks;  // plan order
    InstalledPlanBlock plan;                // both absent in the empty plan of a clear
    std::uint64_t audio_generation = 0;     // set when the plan is published
    std::uint32_t epoch_serial = 0;

    // Control side: allocates; the plan must have passed validation. The
    // capacities (sampler, synth, region) replace the scheduler's own; the
    // sampler's, the engine voice limit, sizes the action buffer.
    static PreparedPlaybackPlan prepare(const playback_plan::PlaybackPlan& plan,
                                        const playback_plan_scheduler::StartCapacities& capacities);

    // Render thread: exchanges this plan's block with the workspace's
    // installed block, so that this plan then carries the previous scheduler
    // and automation away. The workspace's segment-split list is built with
    // block size + 1 entries and is never grown here.
    void swap_into_workspace(render_workspace::RenderWorkspace& workspace, InstalledPlanBlock& installed) noexcept;
};

// The identity of an instrument program: SipHash-1-3 (zero key) over the kind
// name and, for sampler and synth programs, the preset id, each followed by a
// 0xFF byte; 0 is replaced by 1. Patches and sample handles do not count.
std::uint64_t instrument_identity(const playback_plan::PlaybackInstrumentProgram& program) noexcept;

// Render (or offline) thread: carries the transport position and the loop
// from the installed plan's tempo map (a constant current tempo when none is
// installed) onto the given map (the same constant tempo when empty), and
// sets the transport tempo to the new map's first tempo, clamped to 20..999.
// Identical maps (starts and tempos) leave position and loop unchanged.
void rebase_transport_to_tempo(render_workspace::RenderWorkspace& workspace, const InstalledPlanBlock& installed,
                               std::span<const playback_plan::PlaybackTempoMapSegment> tempo_map) noexcept;

}  // namespace engine_runtime::engine_playback_plan
