#pragma once
// What the render road asks of the installed playback plan, one function per
// point where the render loop, the transport segment and command application
// hand over to the plan. Installing, clearing and playing plans is not part of
// the workspace yet: until it is, no plan is ever installed and each step
// below does what it does without one (mostly nothing). Render thread only;
// nothing here allocates, locks or waits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine_runtime/tempo_map.h"

namespace engine_runtime::runtime_commands {
class EngineRuntime;
}
namespace engine_runtime::render_workspace {
struct RenderWorkspace;
struct ResetPayload;
}  // namespace engine_runtime::render_workspace

namespace engine_runtime::plan_steps {

using render_workspace::RenderWorkspace;
using runtime_commands::EngineRuntime;

// Whether a plan is installed, and its tempo map (empty without a plan).
bool plan_installed(const RenderWorkspace& ws) noexcept;
std::span<const tempo_map::TempoSegment> tempo_map(const RenderWorkspace& ws) noexcept;

// Carries the transport position and loop ends over to a new tempo map (a
// tempo of their own without one): seconds under the installed map (or the
// workspace tempo) to beats, beats to seconds under the new one, each at
// least 0 and the loop end at least the loop start; unchanged when the two
// maps have the same starts and tempos. The workspace tempo becomes the new
// map's first, clamped to 20..999.
void rebase_transport_to_tempo(RenderWorkspace& ws, std::span<const tempo_map::TempoSegment> new_map) noexcept;

// A plan waits to be installed: one taken from the mailbox, or one in it.
bool plan_waiting(const RenderWorkspace& ws, const EngineRuntime& runtime) noexcept;

// Block steps after the command drain, in this order. The mailbox step
// returns the nanoseconds its install or clear took (0 when none ran).
std::uint64_t take_mailbox_plan(RenderWorkspace& ws, EngineRuntime& runtime, float sample_rate,
                                std::uint64_t drain_end_ns) noexcept;
void release_deferred_play(RenderWorkspace& ws, EngineRuntime& runtime, float sample_rate) noexcept;
// A relocation deferred while a plan waited: the plan re-seated at the
// transport position (called only while playing with a plan installed).
void run_deferred_relocation(RenderWorkspace& ws, EngineRuntime& runtime, float sample_rate) noexcept;

// A transport command re-seats the plan after it has set position and flag.
void transport_coupling(RenderWorkspace& ws, bool playing, bool reset_tails, bool clear_scheduled, bool jumped,
                        bool started, double position_seconds, float sample_rate, EngineRuntime& runtime) noexcept;

// A reset hands the installed plan and automation over to its payload.
void hand_plan_to_reset(RenderWorkspace& ws, render_workspace::ResetPayload& payload) noexcept;

// Transport segment, phase 1: the plan's actions due in the segment's
// frames (with loop wraps), sorted by frame; returns how many there are.
std::size_t collect_segment_actions(RenderWorkspace& ws, std::uint64_t frames, float sample_rate) noexcept;
// Frame of collected action i, and applying it.
std::uint64_t action_frame(const RenderWorkspace& ws, std::size_t index) noexcept;
void apply_segment_action(RenderWorkspace& ws, EngineRuntime& runtime, std::size_t index, float sample_rate) noexcept;

// Transport segment, phase 2: the frames at which automation is evaluated
// again, into the workspace's subdivision list; returns how many.
std::size_t collect_automation_offsets(RenderWorkspace& ws, std::uint64_t frames, float sample_rate) noexcept;
// The automation's commands at a timeline position, applied at once.
void apply_automation_at(RenderWorkspace& ws, EngineRuntime& runtime, double seconds, float sample_rate) noexcept;

// Block end: the plan figures on the hub (event counts, cursor, voices,
// last replace); all zero without a plan.
void publish_plan_values(const RenderWorkspace& ws, EngineRuntime& runtime) noexcept;

}  // namespace engine_runtime::plan_steps
