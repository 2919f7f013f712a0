#include "engine_runtime/plan_steps.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine_runtime/engine_playback_plan.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/workspace_commands.h"
#include "mixer/render_profile.h"
#include "numeric.h"

namespace engine_runtime::plan_steps {

namespace {

namespace rc = runtime_commands;
namespace hub = runtime_hub;
namespace epp = engine_playback_plan;
namespace pps = playback_plan_scheduler;
using RC = rc::RuntimeCommand;
using hub::PlanPair;

// Free room the retired queue needs before the mailbox is looked at: the
// plan taken, and one it displaces.
constexpr std::size_t MAILBOX_RETIRE_ROOM = 2;
constexpr std::uint8_t KIND_REPLACE = 1;
constexpr std::uint8_t KIND_CLEAR = 2;
constexpr std::size_t POST_WRAP_OFFSET_LIMIT = epp::POST_WRAP_OFFSET_CAPACITY;

void retire_plan(EngineRuntime& runtime, std::unique_ptr<plan_mailbox::MailboxPlan> entry) noexcept {
    runtime.retire(hub::Retired{hub::Retired::Plan{std::move(entry)}});
}

PlanPair fence_of(const plan_mailbox::MailboxPlan& entry) noexcept {
    return entry.plan ? PlanPair{entry.plan->audio_generation, entry.plan->epoch_serial} : PlanPair{};
}

// A plan of another configuration: its fence is remembered for the plan
// fence to forget it, and it goes back unapplied.
void discard(EngineRuntime& runtime, std::unique_ptr<plan_mailbox::MailboxPlan> entry) noexcept {
    const PlanPair fence = fence_of(*entry);
    if (runtime.audio_discarded_plan.load() < fence) runtime.audio_discarded_plan.write(fence);
    retire_plan(runtime, std::move(entry));
}

std::uint32_t as_u32(std::uint64_t value) noexcept {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// ---- loop wrap inside a segment ----

// The transport wraps from the loop end to the loop start at frame `wrap`:
// what the passage owes (release samples whose note ended by the loop end)
// plays, the plan's voices release, and what sounds at the loop start starts
// there at frame `restart`. False when the action buffer overflowed (its last
// action is then a release-all and the live lists are empty).
bool wrap_to_loop_start(RenderWorkspace& ws, pps::PlaybackPlanScheduler& s, std::uint64_t wrap, std::uint64_t restart,
                        float sample_rate) noexcept {
    pps::PlanActionBuffer& actions = ws.installed_plan.actions;
    auto add = [&](const pps::PlanAction& action) {
        if (actions.push(action)) return true;
        s.late_and_dropped = numeric::saturating_add(s.late_and_dropped, 1u);
        pps::install_release_all_failsafe(actions, s.late_and_dropped, wrap);
        s.live_notes.clear();
        s.live_regions.clear();
        return false;
    };
    auto play = [](std::uint64_t frame, std::size_t index) {
        pps::PlanAction action;
        action.frame_offset = frame;
        action.event_index = index;
        action.kind = pps::PlanActionKind::PlayEvent;
        return action;
    };

    if (!s.live_notes.empty() || !s.live_regions.empty()) {
        pps::PlanAction release;
        release.frame_offset = wrap;
        release.kind = pps::PlanActionKind::ReleaseAll;
        if (!add(release)) return false;
    }
    // Release samples due by the loop end: those whose note is sounding, and
    // those whose note the plan does not hold (nothing else would play them
    // before the passage restarts).
    const double owed_until = ws.loop_end + 0.5 / static_cast<double>(sample_rate);
    for (std::size_t i = std::min(s.cursor, s.timeline.size());
         i < s.timeline.size() && s.timeline[i].time <= owed_until; ++i) {
        if (!s.timeline[i].is_start()) continue;
        const auto parent = s.release_parent(i);
        if (!parent) continue;
        const bool owed =
            *parent == pps::NO_EVENT || std::any_of(s.live_notes.begin(), s.live_notes.end(),
                                                    [&](const pps::LiveVoice& v) { return v.start_index == *parent; });
        if (owed && !add(play(wrap, i))) return false;
    }

    const double loop_start = ws.loop_start;
    s.cursor = s.count_events_before(std::max(loop_start, 0.0));
    s.consumed_starts.clear();
    s.repopulate_active_voices_at(loop_start);  // also leaves what sounds there in the scratch lists
    for (const std::size_t index : s.note_scratch)
        if (!add(play(restart, index))) return false;
    for (const pps::RegionEntry& entry : s.region_scratch) {
        pps::PlanAction action = play(restart, entry.start_index);
        action.source_position = entry.source_position;
        action.remaining = entry.remaining;
        action.elapsed = entry.elapsed;
        if (!add(action)) return false;
    }
    return true;
}

// Into `into` (ascending, no duplicates), within its capacity.
void merge_offset(std::vector<std::uint64_t>& into, std::uint64_t offset) noexcept {
    const auto at = std::lower_bound(into.begin(), into.end(), offset);
    if ((at != into.end() && *at == offset) || into.size() >= into.capacity()) return;
    into.insert(at, offset);
}

}  // namespace

bool plan_installed(const RenderWorkspace& ws) noexcept { return ws.installed_plan.scheduler.has_value(); }

std::span<const plan_tempo::PlaybackTempoMapSegment> tempo_map(const RenderWorkspace& ws) noexcept {
    if (!plan_installed(ws)) return {};
    return ws.installed_plan.scheduler->tempo_map;
}

bool plan_waiting(const RenderWorkspace& ws, const EngineRuntime& runtime) noexcept {
    return ws.pending_plan != nullptr || runtime.plan_mailbox.occupied();
}

std::uint64_t take_mailbox_plan(RenderWorkspace& ws, EngineRuntime& runtime, float sample_rate,
                                std::uint64_t drain_end_ns) noexcept {
    if (runtime.retired_queue.free_space() < MAILBOX_RETIRE_ROOM) {
        runtime.retire_deferrals.fetch_add(1);
        return 0;
    }
    if (runtime.plan_mailbox.occupied()) {
        if (auto entry = runtime.plan_mailbox.take()) {
            if (ws.pending_plan) {
                runtime.mailbox_supersedes.fetch_add(1);
                retire_plan(runtime, std::move(ws.pending_plan));
            }
            ws.pending_plan = std::move(entry);
        }
    }
    if (!ws.pending_plan) return 0;
    if (ws.pending_plan->configure_generation != runtime.committed_generation.load()) {
        discard(runtime, std::move(ws.pending_plan));
        return 0;
    }
    // Every command enqueued before the plan's publication comes first.
    if (runtime.commands_consumed.load() < ws.pending_plan->commands_enqueued_at_publish) return 0;
    std::unique_ptr<plan_mailbox::MailboxPlan> entry = std::move(ws.pending_plan);
    if (entry->configure_generation != ws.generation || !entry->plan) {
        discard(runtime, std::move(entry));
        return 0;
    }

    // A clear published since the last plan ends continuity and the plays
    // fenced to plans it covers.
    bool keep_continuity = true;
    const PlanPair clear{entry->clear_generation, entry->clear_serial};
    if (PlanPair{ws.clear_generation, ws.clear_serial} < clear) {
        ws.clear_generation = clear.audio_generation;
        ws.clear_serial = clear.epoch_serial;
        if (ws.deferred_transport) {
            const auto& need = ws.deferred_transport->required_plan;
            if (!(clear < PlanPair{need.generation, need.serial})) ws.deferred_transport.reset();
        }
        keep_continuity = false;
    }

    epp::PreparedPlaybackPlan& plan = *entry->plan;
    const PlanPair fence = fence_of(*entry);
    hub::AppliedPlanRecord record{fence.audio_generation, fence.epoch_serial};
    if (entry->kind == KIND_CLEAR) {
        epp::clear_playback_plan_on_workspace(ws, plan);
    } else {
        epp::install_playback_plan_on_workspace(ws, plan, entry->kind == KIND_REPLACE && keep_continuity, &runtime,
                                                sample_rate);
        if (plan_installed(ws)) {
            if (const auto& counts = ws.installed_plan.scheduler->continuity) {
                record.continuity_present = 1;
                record.continued = counts->continued;
                record.retriggered = counts->retriggered;
                record.released = counts->released;
                record.started = counts->started;
            }
        }
    }
    runtime.applied_plan.write(record);
    // The plan leaves with what the workspace no longer holds.
    retire_plan(runtime, std::move(entry));
    ws.relocation_deferred = false;
    return render_profile::span_ns(drain_end_ns, render_profile::now_ns());
}

void release_deferred_play(RenderWorkspace& ws, EngineRuntime& runtime, float sample_rate) noexcept {
    const render_workspace::DeferredTransport request = *ws.deferred_transport;
    if (request.configure_generation != runtime.committed_generation.load()) {
        ws.deferred_transport.reset();
        return;
    }
    const PlanPair target{request.required_plan.generation, request.required_plan.serial};
    const hub::AppliedPlanRecord applied = runtime.applied_plan.load();
    if (!(PlanPair{applied.audio_generation, applied.epoch_serial} < target)) {
        ws.deferred_transport.reset();
        // The position was kept in beats: under a plan that changed the tempo
        // map it starts at the same musical position.
        RC::SetTransport play;
        play.position = rc::TimePosition::seconds(ws.seconds_at(rc::TimePosition::beats(request.position_beats)));
        play.tempo_given = request.tempo_given;
        play.tempo_bpm = request.tempo_bpm;
        play.playing = true;
        play.reset_tails = request.reset_tails;
        play.clear_scheduled_commands = request.clear_scheduled_commands;
        play.released_late = true;
        play.position_given = request.position_given;
        workspace_commands::apply_runtime_command(ws, RC(play), runtime, sample_rate);
        return;
    }
    // Its plan may still come.
    if (runtime.plan_mailbox.occupied()) return;
    if (ws.pending_plan && !(fence_of(*ws.pending_plan) < target)) return;
    // One look at what the worker gave up; a write in progress means wait.
    if (const auto given_up = runtime.worker_discarded_plan.try_load(); given_up && !(*given_up < target)) {
        ws.deferred_transport.reset();
        runtime.play_intents_dropped.fetch_add(1);
    }
}

void run_deferred_relocation(RenderWorkspace& ws, EngineRuntime& runtime, float sample_rate) noexcept {
    epp::restart_plan_at(ws, runtime, ws.transport_position, sample_rate);
}

void hand_plan_to_reset(RenderWorkspace& ws, render_workspace::ResetPayload& payload) noexcept {
    std::swap(ws.installed_plan, payload.installed_plan);
}

std::size_t collect_segment_actions(RenderWorkspace& ws, std::uint64_t frames, float sample_rate) noexcept {
    pps::PlanActionBuffer& actions = ws.installed_plan.actions;
    actions.clear();
    if (!plan_installed(ws) || !(sample_rate > 0.0f) || !ws.playing) return 0;
    pps::PlaybackPlanScheduler& s = *ws.installed_plan.scheduler;
    if (s.timeline.empty()) return 0;

    render_workspace::TransportPath path(ws, frames, sample_rate);
    bool open = !path.wraps_first() || wrap_to_loop_start(ws, s, 0, 0, sample_rate);
    render_workspace::TransportPath::Piece piece;
    while (open && path.next(piece)) {
        if (s.collect_segment_actions(piece.frames, piece.base, actions, piece.start, piece.end, sample_rate)) {
            s.live_notes.clear();
            s.live_regions.clear();
            break;
        }
        if (!piece.wraps) break;
        // Frames of the wrap: the release-all a frame before it (on the
        // segment's last frame when the segment ends there), what sounds at
        // the loop start on it.
        const std::uint64_t base = piece.base + piece.frames;
        const std::uint64_t wrap = piece.segment_ends ? std::min(base, frames) : std::max<std::uint64_t>(base, 1) - 1;
        const std::uint64_t restart =
            piece.segment_ends ? std::min(base, frames) : std::min(base, std::max<std::uint64_t>(frames, 1) - 1);
        open = wrap_to_loop_start(ws, s, wrap, restart, sample_rate);
    }
    pps::insertion_sort(actions.items(), [](const pps::PlanAction& a, const pps::PlanAction& b) {
        return a.frame_offset < b.frame_offset;
    });
    return actions.size();
}

std::size_t collect_automation_offsets(RenderWorkspace& ws, std::uint64_t frames, float sample_rate) noexcept {
    std::vector<std::uint64_t>& offsets = ws.subdivision_offsets;
    offsets.clear();
    const auto& automation = ws.installed_plan.automation;
    if (!(sample_rate > 0.0f) || !ws.playing || !automation || automation->lanes.empty()) return 0;

    render_workspace::TransportPath path(ws, frames, sample_rate);
    const double start = path.wraps_first() ? ws.loop_start : ws.transport_position;
    render_workspace::TransportPath::Piece first;
    if (!path.next(first) || !first.wraps) {
        automation->collect_subdivision_offsets_into(start, sample_rate, frames, offsets);
        return offsets.size();
    }
    // The segment crosses the loop end at frame F: the points before it,
    // then those after the loop start shifted by F.
    const std::uint64_t f = std::min(first.base + first.frames, frames);
    automation->collect_subdivision_offsets_into(start, sample_rate, f, offsets);
    std::vector<std::uint64_t>& after = ws.installed_plan.post_wrap_offsets;
    automation->collect_subdivision_offsets_into(ws.loop_start, sample_rate, frames - f, after);
    std::size_t merged = 0;
    for (const std::uint64_t offset : after) {
        if (offset == 0 || offset >= frames - f) continue;
        if (merged++ >= POST_WRAP_OFFSET_LIMIT) break;
        merge_offset(offsets, offset + f);
    }
    merge_offset(offsets, std::min(std::max<std::uint64_t>(frames, 1) - 1, f));
    return offsets.size();
}

void publish_plan_values(const RenderWorkspace& ws, EngineRuntime& runtime) noexcept {
    constexpr auto RELAXED = std::memory_order_relaxed;
    std::optional<pps::ContinuityCounts> last_replace;
    if (plan_installed(ws)) {
        const pps::PlaybackPlanScheduler& s = *ws.installed_plan.scheduler;
        const std::size_t events = s.timeline.size();
        runtime.plan_pending_events.store(as_u32(events > s.cursor ? events - s.cursor : 0), RELAXED);
        runtime.plan_event_cursor.store(as_u32(s.cursor), RELAXED);
        runtime.plan_rejected_events.store(s.late_and_dropped, RELAXED);
        runtime.plan_active_voices.store(as_u32(s.live_notes.size() + s.live_regions.size()), RELAXED);
        last_replace = s.continuity;
    } else {
        runtime.plan_pending_events.store(0, RELAXED);
        runtime.plan_event_cursor.store(0, RELAXED);
        runtime.plan_rejected_events.store(0, RELAXED);
        runtime.plan_active_voices.store(0, RELAXED);
    }
    const pps::ContinuityCounts counts = last_replace.value_or(pps::ContinuityCounts{});
    runtime.last_replace_continuity[0].store(counts.continued, RELAXED);
    runtime.last_replace_continuity[1].store(counts.retriggered, RELAXED);
    runtime.last_replace_continuity[2].store(counts.released, RELAXED);
    runtime.last_replace_continuity[3].store(counts.started, RELAXED);
    runtime.last_replace_present.store(last_replace.has_value(), RELAXED);
}

}  // namespace engine_runtime::plan_steps
