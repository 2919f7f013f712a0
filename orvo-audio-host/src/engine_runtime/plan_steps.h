#pragma once
// The installed playback plan's part of the render road, one function per
// point where the render loop and the transport segment hand over to it: the
// mailbox step that installs or clears published plans, the play request
// waiting for its plan, the relocation deferred while a plan waited, the plan
// actions and automation split points of a transport segment, and the plan
// figures published after each block. Render (or offline) thread only;
// nothing here allocates, frees, locks or waits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "plans/plan_tempo.h"

namespace engine_runtime::runtime_hub {
class EngineRuntime;
}
namespace engine_runtime::render_workspace {
struct RenderWorkspace;
struct ResetPayload;
}  // namespace engine_runtime::render_workspace

namespace engine_runtime::plan_steps {

using render_workspace::RenderWorkspace;
using runtime_hub::EngineRuntime;

// Whether a plan is installed, and its tempo map (empty without a plan).
bool plan_installed(const RenderWorkspace& ws) noexcept;
std::span<const plan_tempo::PlaybackTempoMapSegment> tempo_map(const RenderWorkspace& ws) noexcept;

// A plan waits to be installed: one taken from the mailbox, or one in it.
bool plan_waiting(const RenderWorkspace& ws, const EngineRuntime& runtime) noexcept;

// Block steps after the command drain, in this order. The mailbox step takes
// the newest published plan and, once every command published before it has
// been applied, installs, replaces or clears it (a plan of another
// configuration is discarded); it returns the nanoseconds from drain_end_ns
// to the end of its install or clear (0 when none ran).
std::uint64_t take_mailbox_plan(RenderWorkspace& ws, EngineRuntime& runtime, float sample_rate,
                                std::uint64_t drain_end_ns) noexcept;
// A play request fenced to a plan: played once that plan (or a newer one)
// is applied, kept while its plan may still come, dropped and counted once
// the plan-prepare worker gave it up.
void release_deferred_play(RenderWorkspace& ws, EngineRuntime& runtime, float sample_rate) noexcept;
// A relocation deferred while a plan waited: the plan re-seated at the
// transport position (called only while playing with a plan installed).
void run_deferred_relocation(RenderWorkspace& ws, EngineRuntime& runtime, float sample_rate) noexcept;

// A reset hands the installed plan and automation over to its payload.
void hand_plan_to_reset(RenderWorkspace& ws, render_workspace::ResetPayload& payload) noexcept;

// Transport segment, first step: the plan's actions due in the segment's
// frames, with the loop wraps on the way, into the installed action buffer
// sorted by frame; returns how many there are (0 unless a plan plays).
std::size_t collect_segment_actions(RenderWorkspace& ws, std::uint64_t frames, float sample_rate) noexcept;

// Transport segment, second step: the frames at which automation is
// evaluated again, into the workspace's subdivision list; returns how many
// (0 unless automation lanes play).
std::size_t collect_automation_offsets(RenderWorkspace& ws, std::uint64_t frames, float sample_rate) noexcept;

// Block end: the plan figures on the hub (event counts, cursor, voices,
// last replace); all zero without a plan.
void publish_plan_values(const RenderWorkspace& ws, EngineRuntime& runtime) noexcept;

}  // namespace engine_runtime::plan_steps
