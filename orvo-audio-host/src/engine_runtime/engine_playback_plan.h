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
#include "engine_runtime/effect_slot_record.h"
#include "plans/plan_tempo.h"
#include "engine_runtime/playback_plan_scheduler.h"
#include "synth/patch.h"

namespace playback_plan {
struct PlaybackPlan;
struct PlaybackInstrumentProgram;
}  // namespace playback_plan
namespace engine_runtime::render_workspace {
struct RenderWorkspace;
}
namespace engine_runtime::runtime_hub {
class EngineRuntime;
}

namespace engine_runtime::engine_playback_plan {

struct PreparedPlanTrack {
    std::vector<effect_slot_record::EffectSlot> effects;          // slot index = position in the plan's list
    std::optional<synth::patch::SynthPatchSnapshot> synth_patch;  // synth programs only
    std::uint64_t instrument_identity = 1;                        // kind and preset id; never 0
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
    // sampler's, the engine voice limit, sizes the action buffer. Defined,
    // with instrument_identity, in engine_playback_plan_prepare.cpp, which
    // reads the plan document.
    static PreparedPlaybackPlan prepare(const playback_plan::PlaybackPlan& plan,
                                        const playback_plan_scheduler::StartCapacities& capacities);

    // Render thread: exchanges this plan's block with the workspace's
    // installed block, so that this plan then carries the previous scheduler
    // and automation away. The workspace's segment-split list is built with
    // block size + 1 entries and is never grown here.
    void swap_into_workspace(render_workspace::RenderWorkspace& workspace) noexcept;
};

// The identity of an instrument program: SipHash-1-3 (zero key) over the kind
// name and, for sampler and synth programs, the preset id, each followed by a
// 0xFF byte; 0 is replaced by 1. Patches and sample handles do not count.
std::uint64_t instrument_identity(const playback_plan::PlaybackInstrumentProgram& program) noexcept;

// ---- on the thread that owns the workspace (render or offline); nothing
// below allocates, frees, locks or waits ----

// Carries the transport position and the loop from the installed plan's
// tempo map (a constant current tempo when none is installed) onto the given
// map (the same constant tempo when empty), and sets the transport tempo to
// the new map's first tempo, clamped to 20..999. Identical maps (starts and
// tempos) leave position and loop unchanged.
void rebase_transport_to_tempo(render_workspace::RenderWorkspace& workspace,
                               std::span<const plan_tempo::PlaybackTempoMapSegment> tempo_map) noexcept;

// Installs a prepared plan; the plan takes the previous scheduler and
// automation away. With continue_voices, a runtime, a plan installed and the
// transport playing, voices the new plan plays identically go on sounding
// (the continuity counts land in the new scheduler); otherwise the plan's
// voices are silenced and what sounds at the position restarts. Offline
// installs pass no runtime.
void install_playback_plan_on_workspace(render_workspace::RenderWorkspace& workspace, PreparedPlaybackPlan& plan,
                                        bool continue_voices, runtime_hub::EngineRuntime* runtime,
                                        float sample_rate) noexcept;

// Removes the installed plan into the clear request's (empty) plan: its
// voices stop at once and the transport moves onto the constant current
// tempo. Tracks keep what the plan set.
void clear_playback_plan_on_workspace(render_workspace::RenderWorkspace& workspace,
                                      PreparedPlaybackPlan& plan) noexcept;

// The plan's tracks made real before the swap: gain, pan, mute and solo
// (ramped over 3 ms on a playing transport for known tracks), effect slots
// and return buses, synth patches, each as far as live overrides allow; with
// a runtime, parameters whose automation lane went away return to the new
// plan's values.
void apply_plan_track_pass(render_workspace::RenderWorkspace& workspace, const PreparedPlaybackPlan& plan,
                           runtime_hub::EngineRuntime* runtime, float sample_rate) noexcept;

// Every automated value at the position (at least 0), applied at once.
void apply_automation_at_position(render_workspace::RenderWorkspace& workspace, runtime_hub::EngineRuntime& runtime,
                                  double position_seconds, float sample_rate) noexcept;

// Re-seats the plan after a transport command set position and playing flag.
void apply_transport_playback_plan_coupling(render_workspace::RenderWorkspace& workspace, bool playing,
                                            bool reset_tails, bool clear_scheduled_commands, bool jumped, bool started,
                                            double position_seconds, float sample_rate,
                                            runtime_hub::EngineRuntime& runtime) noexcept;

// The plan re-seated at a position while the transport plays: automation
// applied there, what sounds there started mid-way, the live lists rebuilt.
void restart_plan_at(render_workspace::RenderWorkspace& workspace, runtime_hub::EngineRuntime& runtime,
                     double position_seconds, float sample_rate) noexcept;

// Applies every action of the installed action buffer in order, then empties
// it; without a scheduler the actions are dropped uncounted.
void apply_resolved_plan_actions_from_work(render_workspace::RenderWorkspace& workspace,
                                           runtime_hub::EngineRuntime& runtime, float sample_rate) noexcept;

// One plan action resolved by the installed scheduler and applied as its
// runtime command; an action that does not resolve is counted.
void apply_plan_action(render_workspace::RenderWorkspace& workspace, runtime_hub::EngineRuntime& runtime,
                       const playback_plan_scheduler::PlanAction& action, float sample_rate) noexcept;

// Every playback-scope voice (sampler, synth, region and its outgoing twin)
// stopped at once, without a release.
void silence_playback_scope(render_workspace::RenderWorkspace& workspace) noexcept;

}  // namespace engine_runtime::engine_playback_plan
