/*
 * Builds one diagnostics record from state that the audio and control sides publish separately.
 * Scalar figures come straight from atomics, while the track rows, the scheduled group counts and
 * the modulation telemetry are copied under a lock of their own. Each source is read at its own
 * moment, so the record is not a picture of one instant. Group counts carry handles, which are
 * resolved to names in a second step under a different lock, and no two of these locks are held
 * together here.
 */
#include "engine_runtime/runtime_hub.h"

#include <algorithm>
#include <mutex>

#include "engine_runtime/engine_diagnostics.h"

namespace engine_runtime::runtime_hub {

using engine_diagnostics::EngineVoiceDiagnostics;

// Works on a private copy of the counts, so the result can be shorter than the input: zero counts
// and handles whose key is gone are both left out.
std::vector<diagnostics_snapshot::ScheduledCommandGroupDiagnosticsSnapshot> EngineRuntime::schedule_group_names(
    const std::vector<ScheduledGroupCount>& counts) {
    std::vector<diagnostics_snapshot::ScheduledCommandGroupDiagnosticsSnapshot> groups;
    {
        // Held through the whole loop because key_of returns a pointer to a stored string, which
        // must stay valid until push_back has copied it.
        std::lock_guard keys(schedule_keys_lock);
        for (const ScheduledGroupCount& entry : counts) {
            if (entry.count == 0) continue;
            // A configure since the count was published forgets the key: the handle's generation no longer matches.
            if (const std::string* key = schedule_keys.key_of(entry.group_handle))
                groups.push_back({*key, entry.count});
        }
    }
    // Sorted by name after the lock is released, so the listing does not depend on the order of
    // the handles.
    std::sort(groups.begin(), groups.end(),
              [](const auto& a, const auto& b) { return a.scheduleGroupId < b.scheduleGroupId; });
    return groups;
}

EngineVoiceDiagnostics EngineRuntime::voice_diagnostics() {
    // Relaxed loads are enough for figures that stand alone: none is torn, but two neighbouring
    // figures may come from different moments.
    constexpr auto RELAXED = std::memory_order_relaxed;
    EngineVoiceDiagnostics out;
    out.max_scheduled_commands = SCHEDULED_COMMAND_LIMIT;
    // The figures first, right after the audio state's meters the caller
    // read: the lists below take locks a control thread may hold, and a wait
    // there would pair a meter with a much later clock.
    out.transport_seconds = transport_seconds.load(RELAXED);
    out.transport_beats = transport_beats.load(RELAXED);
    out.schedule_clock_seconds = schedule_clock_seconds.load(RELAXED);
    out.playing = playing.load(RELAXED);
    out.active_sampler_voices = active_sampler_voices.load(RELAXED);
    out.active_synth_voices = active_synth_voices.load(RELAXED);
    out.active_playback_sampler_voices = active_playback_sampler_voices.load(RELAXED);
    out.active_playback_synth_voices = active_playback_synth_voices.load(RELAXED);
    out.sample_buffer_count = sample_buffer_count.load(RELAXED);
    out.effective_effect_count = effective_effect_count.load(RELAXED);
    out.routed_effect_count = routed_effect_count.load(RELAXED);
    out.tail_active_count = tail_active_count.load(RELAXED);
    out.late_scheduled_commands = late_scheduled_commands.load(RELAXED);
    out.rejected_note_ons = rejected_note_ons.load(RELAXED);
    out.stolen_voices = stolen_voices.load(RELAXED);
    out.failed_note_on_commands = failed_note_on_commands.load(RELAXED);
    // Queued first: once it reads what the render thread lowered, the
    // pending count read after it includes what that command filed.
    out.queued_scheduled_commands = queued_scheduled_commands.load(std::memory_order_acquire);
    out.pending_scheduled_commands = pending_scheduled_commands.load(RELAXED);
    out.plan_install_count = plan_install_count.load(RELAXED);
    out.retire_deferrals = retire_deferrals.load(RELAXED);
    out.backlog_overflows = backlog_overflows.load(RELAXED);
    out.fenced_play_deferrals = fenced_play_deferrals.load(RELAXED);
    out.mailbox_supersedes = mailbox_supersedes.load(RELAXED);
    out.play_intents_dropped = play_intents_dropped.load(RELAXED);
    out.voice_render_ms = voice_render_ms.load(RELAXED);
    out.effect_render_ms = effect_render_ms.load(RELAXED);
    out.spectrum_render_ms = spectrum_render_ms.load(RELAXED);
    out.bus_render_ms = bus_render_ms.load(RELAXED);
    out.command_drain_ms = command_drain_ms.load(RELAXED);
    out.mix_segment_count = mix_segment_count.load(RELAXED);
    out.peak_mix_segment_count = peak_mix_segment_count.load(RELAXED);
    out.plan_install_last_ms = plan_install_last_ms.load(RELAXED);
    out.plan_install_peak_ms = plan_install_peak_ms.load(RELAXED);
    {
        std::lock_guard lock(track_diagnostics_lock);
        // A trackId of 0 marks an unused slot. Counting and copying happen under one hold of the
        // lock, so the reserved size matches what is pushed and the vector allocates at most once.
        const auto used = std::count_if(track_diagnostics.begin(), track_diagnostics.end(),
                                        [](const auto& track) { return track.trackId != 0; });
        out.tracks.reserve(static_cast<std::size_t>(used));
        for (const auto& track : track_diagnostics)
            if (track.trackId != 0) out.tracks.push_back(track);
    }
    std::vector<ScheduledGroupCount> counts;
    {
        // Only the copy is made under this lock. It is released before schedule_group_names takes
        // the key lock, so the two are never nested here and need no order between them.
        std::lock_guard lock(scheduled_group_counts_lock);
        counts = scheduled_group_counts;
    }
    out.scheduled_groups = schedule_group_names(counts);
    {
        std::lock_guard lock(synth_mod_telemetry_lock);
        out.synth_modulation = synth_mod_telemetry;
    }
    return out;
}

}  // namespace engine_runtime::runtime_hub
