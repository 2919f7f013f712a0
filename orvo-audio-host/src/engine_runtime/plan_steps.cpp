#include "engine_runtime/plan_steps.h"

#include <algorithm>

#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_commands.h"

namespace engine_runtime::plan_steps {

bool plan_installed(const RenderWorkspace&) noexcept { return false; }

std::span<const tempo_map::TempoSegment> tempo_map(const RenderWorkspace&) noexcept { return {}; }

void rebase_transport_to_tempo(RenderWorkspace& ws, std::span<const tempo_map::TempoSegment> new_map) noexcept {
    const tempo_map::TempoSegment current{0.0, static_cast<double>(ws.tempo_bpm)};
    const std::span<const tempo_map::TempoSegment> installed = tempo_map(ws);
    const std::span<const tempo_map::TempoSegment> old_map = installed.empty() ? std::span(&current, 1) : installed;
    const std::span<const tempo_map::TempoSegment> to = new_map.empty() ? std::span(&current, 1) : new_map;
    const bool same = old_map.size() == to.size() &&
                      std::equal(old_map.begin(), old_map.end(), to.begin(), [](const auto& a, const auto& b) {
                          return a.start_beat == b.start_beat && a.bpm == b.bpm;
                      });
    if (!same) {
        const auto carry = [&](double seconds) {
            const double moved = tempo_map::seconds_at(to, tempo_map::beats_at(old_map, seconds, 0.0), 0.0);
            return moved > 0.0 ? moved : 0.0;
        };
        ws.transport_position = carry(ws.transport_position);
        ws.loop_start = carry(ws.loop_start);
        ws.loop_end = std::max(carry(ws.loop_end), ws.loop_start);
    }
    ws.tempo_bpm = static_cast<float>(std::clamp(to.front().bpm, 20.0, 999.0));
}

bool plan_waiting(const RenderWorkspace&, const EngineRuntime& runtime) noexcept {
    return runtime.plan_mailbox.occupied();
}

std::uint64_t take_mailbox_plan(RenderWorkspace&, EngineRuntime&, float, std::uint64_t) noexcept { return 0; }

void release_deferred_play(RenderWorkspace&, EngineRuntime&, float) noexcept {}

void run_deferred_relocation(RenderWorkspace&, EngineRuntime&, float) noexcept {}

void transport_coupling(RenderWorkspace& ws, bool playing, bool, bool, bool, bool, double, float,
                        EngineRuntime&) noexcept {
    if (!playing) ws.relocation_deferred = false;
}

void hand_plan_to_reset(RenderWorkspace&, render_workspace::ResetPayload&) noexcept {}

std::size_t collect_segment_actions(RenderWorkspace&, std::uint64_t, float) noexcept { return 0; }

std::uint64_t action_frame(const RenderWorkspace&, std::size_t) noexcept { return 0; }

void apply_segment_action(RenderWorkspace&, EngineRuntime&, std::size_t, float) noexcept {}

std::size_t collect_automation_offsets(RenderWorkspace& ws, std::uint64_t, float) noexcept {
    ws.subdivision_offsets.clear();
    return 0;
}

void apply_automation_at(RenderWorkspace&, EngineRuntime&, double, float) noexcept {}

void publish_plan_values(const RenderWorkspace&, EngineRuntime& runtime) noexcept {
    runtime.plan_pending_events.store(0, std::memory_order_relaxed);
    runtime.plan_event_cursor.store(0, std::memory_order_relaxed);
    runtime.plan_rejected_events.store(0, std::memory_order_relaxed);
    runtime.plan_active_voices.store(0, std::memory_order_relaxed);
    for (auto& count : runtime.last_replace_continuity) count.store(0, std::memory_order_relaxed);
    runtime.last_replace_present.store(false, std::memory_order_relaxed);
}

}  // namespace engine_runtime::plan_steps
