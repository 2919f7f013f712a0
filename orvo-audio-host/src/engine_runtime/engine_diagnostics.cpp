/*
 * Builds a diagnostics report by copying what the hub holds into a fresh value. voice_diagnostics
 * copies the lock-guarded parts first, each in a scope that ends before the next lock is taken,
 * then loads the scalar figures one by one. schedule_group_names is its helper for the one part
 * that needs translating: counts are stored per group handle, while the report wants the key
 * behind each handle.
 */
#include "engine_runtime/engine_diagnostics.h"

#include <algorithm>
#include <mutex>

#include "engine_runtime/runtime_hub.h"

namespace engine_runtime::runtime_hub {

using engine_diagnostics::EngineVoiceDiagnostics;

// Works on the caller's copy of the counts, so it needs schedule_keys_lock and not the lock that
// guards the counts. The pointer from key_of is dereferenced while that lock is still held.
std::vector<diagnostics_snapshot::ScheduledCommandGroupDiagnosticsSnapshot> EngineRuntime::schedule_group_names(
    const std::vector<ScheduledGroupCount>& counts) {
    std::vector<diagnostics_snapshot::ScheduledCommandGroupDiagnosticsSnapshot> groups;
    {
        std::lock_guard keys(schedule_keys_lock);
        for (const ScheduledGroupCount& entry : counts) {
            // A group whose count is zero is left out of the report and costs no key lookup.
            if (entry.count == 0) continue;
            // A configure since the count was published forgets the key: the handle's generation no longer matches.
            if (const std::string* key = schedule_keys.key_of(entry.group_handle))
                groups.push_back({*key, entry.count});
        }
    }
    // Sorted after the lock is released, which keeps the hold time to the lookups. Counts arriving
    // for "b" then "a" are reported as "a", "b".
    std::sort(groups.begin(), groups.end(),
              [](const auto& a, const auto& b) { return a.scheduleGroupId < b.scheduleGroupId; });
    return groups;
}

EngineVoiceDiagnostics EngineRuntime::voice_diagnostics() {
    constexpr auto relaxed = std::memory_order_relaxed;
    EngineVoiceDiagnostics out;
    {
        std::lock_guard lock(track_diagnostics_lock);
        // Counted under the same lock as the copy below and with the same test, so the reserved
        // size is exact: ids 3, 0, 7 reserve two entries and the loop fills two.
        const auto used = std::count_if(track_diagnostics.begin(), track_diagnostics.end(),
                                        [](const auto& track) { return track.trackId != 0; });
        out.tracks.reserve(static_cast<std::size_t>(used));
        for (const auto& track : track_diagnostics)
            if (track.trackId != 0) out.tracks.push_back(track);
    }
    std::vector<ScheduledGroupCount> counts;
    {
        std::lock_guard lock(scheduled_group_counts_lock);
        // Copied out so that the key lookup runs with this lock already released; the keys may
        // change in between, which the lookup allows for.
        counts = scheduled_group_counts;
    }
    out.scheduled_groups = schedule_group_names(counts);
    {
        std::lock_guard lock(synth_mod_telemetry_lock);
        out.synth_modulation = synth_mod_telemetry;
    }
    // Relaxed loads give no ordering between fields, so transport_beats can be newer than
    // transport_seconds in the same report.
    out.transport_seconds = transport_seconds.load(relaxed);
    out.transport_beats = transport_beats.load(relaxed);
    out.schedule_clock_seconds = schedule_clock_seconds.load(relaxed);
    out.playing = playing.load(relaxed);
    out.active_sampler_voices = active_sampler_voices.load(relaxed);
    out.active_synth_voices = active_synth_voices.load(relaxed);
    out.active_playback_sampler_voices = active_playback_sampler_voices.load(relaxed);
    out.active_playback_synth_voices = active_playback_synth_voices.load(relaxed);
    out.sample_buffer_count = sample_buffer_count.load(relaxed);
    out.effective_effect_count = effective_effect_count.load(relaxed);
    out.routed_effect_count = routed_effect_count.load(relaxed);
    out.tail_active_count = tail_active_count.load(relaxed);
    out.late_scheduled_commands = late_scheduled_commands.load(relaxed);
    out.rejected_note_ons = rejected_note_ons.load(relaxed);
    out.stolen_voices = stolen_voices.load(relaxed);
    out.failed_note_on_commands = failed_note_on_commands.load(relaxed);
    out.pending_scheduled_commands = pending_scheduled_commands.load(relaxed);
    out.queued_scheduled_commands = queued_scheduled_commands.load(relaxed);
    out.plan_install_count = plan_install_count.load(relaxed);
    out.retire_deferrals = retire_deferrals.load(relaxed);
    out.backlog_overflows = backlog_overflows.load(relaxed);
    out.fenced_play_deferrals = fenced_play_deferrals.load(relaxed);
    out.mailbox_supersedes = mailbox_supersedes.load(relaxed);
    out.play_intents_dropped = play_intents_dropped.load(relaxed);
    out.voice_render_ms = voice_render_ms.load(relaxed);
    out.effect_render_ms = effect_render_ms.load(relaxed);
    out.spectrum_render_ms = spectrum_render_ms.load(relaxed);
    out.bus_render_ms = bus_render_ms.load(relaxed);
    out.command_drain_ms = command_drain_ms.load(relaxed);
    out.mix_segment_count = mix_segment_count.load(relaxed);
    out.peak_mix_segment_count = peak_mix_segment_count.load(relaxed);
    out.plan_install_last_ms = plan_install_last_ms.load(relaxed);
    out.plan_install_peak_ms = plan_install_peak_ms.load(relaxed);
    return out;
}

}  // namespace engine_runtime::runtime_hub
