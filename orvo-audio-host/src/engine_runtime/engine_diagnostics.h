#pragma once
// The engine's part of a diagnostics report: everything the render loop
// publishes on the hub (voice, effect and scheduling counts, transport, render
// timings, plan counters, per-track figures, schedule groups, synth modulation
// telemetry), gathered on a control thread; the diagnostics payload is built from it.
//
// Gathering takes the hub's diagnostics locks one at a time; the render thread
// only try-locks them and skips a publication when one is held, so it never
// waits on a report. Values read without a lock may come from different blocks.
#include <cstdint>
#include <optional>
#include <vector>

#include "engine_runtime/diagnostics_snapshot.h"
#include "synth/telemetry.h"

namespace engine_runtime::engine_diagnostics {

struct EngineVoiceDiagnostics {
    std::vector<diagnostics_snapshot::TrackDiagnosticsSnapshot> tracks;  // track id 0 left out
    std::vector<diagnostics_snapshot::ScheduledCommandGroupDiagnosticsSnapshot> scheduled_groups;  // by group id
    std::optional<synth::telemetry::SynthModTelemetry> synth_modulation;
    double transport_seconds = 0.0;
    double transport_beats = 0.0;
    double schedule_clock_seconds = 0.0;
    bool playing = false;
    std::uint32_t active_sampler_voices = 0;
    std::uint32_t active_synth_voices = 0;
    std::uint32_t active_playback_sampler_voices = 0;
    std::uint32_t active_playback_synth_voices = 0;
    std::uint32_t sample_buffer_count = 0;
    std::uint32_t effective_effect_count = 0;
    std::uint32_t routed_effect_count = 0;
    std::uint32_t tail_active_count = 0;
    std::uint32_t late_scheduled_commands = 0;
    std::uint32_t rejected_note_ons = 0;
    std::uint32_t stolen_voices = 0;
    std::uint32_t failed_note_on_commands = 0;
    std::uint32_t pending_scheduled_commands = 0;
    std::uint32_t queued_scheduled_commands = 0;
    std::uint32_t max_scheduled_commands = 0;  // the engine's scheduled-command ceiling
    std::uint64_t plan_install_count = 0;
    std::uint64_t retire_deferrals = 0;
    std::uint64_t backlog_overflows = 0;
    std::uint64_t fenced_play_deferrals = 0;
    std::uint64_t mailbox_supersedes = 0;
    std::uint64_t play_intents_dropped = 0;
    float voice_render_ms = 0.0f;
    float effect_render_ms = 0.0f;
    float spectrum_render_ms = 0.0f;
    float bus_render_ms = 0.0f;
    float command_drain_ms = 0.0f;
    std::uint32_t mix_segment_count = 0;
    std::uint32_t peak_mix_segment_count = 0;
    float plan_install_last_ms = 0.0f;
    float plan_install_peak_ms = 0.0f;
};

}  // namespace engine_runtime::engine_diagnostics
