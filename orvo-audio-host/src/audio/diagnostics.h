#pragma once
// The shared diagnostics records: the last error every subsystem may report
// (diagnostics_host_error.h), the diagnostics snapshot, the plain value one
// diagnostics report is made from, and its JSON form (the "diagnostics"
// payload). The per-track and schedule-group figures the render loop fills
// are the engine runtime's.
// Threads: plain values, owned by the one control thread that builds a report.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/diagnostics_host_error.h"
#include "engine_runtime/diagnostics_snapshot.h"
#include "engine_runtime/engine_diagnostics.h"
#include "synth/telemetry.h"

namespace engine_runtime::runtime_hub {
struct PlanDiagnostics;
}

namespace diagnostics {

using engine_runtime::diagnostics_snapshot::NO_SPECTRUM_VALUE;
using engine_runtime::diagnostics_snapshot::ScheduledCommandGroupDiagnosticsSnapshot;
using engine_runtime::diagnostics_snapshot::SPECTRUM_BANDS;
using engine_runtime::diagnostics_snapshot::SPECTRUM_KINDS;
using engine_runtime::diagnostics_snapshot::TRACK_SLOT_ENTRIES;
using engine_runtime::diagnostics_snapshot::TrackDiagnosticsSnapshot;

// Preview status codes as the preview bus publishes them.
inline constexpr std::uint8_t PREVIEW_IDLE = 0;
inline constexpr std::uint8_t PREVIEW_WAITING = 1;
inline constexpr std::uint8_t PREVIEW_PLAYING = 2;
// 1 waiting, 2 playing, any other code idle.
std::uint8_t preview_state_from_code(std::uint32_t code) noexcept;

// The most of a device's name or id, and of the last error's message, a
// payload writes, in bytes as written (see utf8_text::quote_part): with the
// other records' own bounds, the payload but its track list fits the line
// beside the longest request id.
inline constexpr std::size_t REPORTED_TEXT_MAX_BYTES = 1024;

// What a "diagnostics" event leaves its payload of the line limit.
std::size_t event_payload_limit();

// One diagnostics report. Fields are named after the keys that report them;
// the initial values are those of a fresh snapshot. Built by the shared audio
// state's snapshot, overlaid with the engine's figures, completed by its
// caller and serialised once; owned by that one caller.
struct DiagnosticsSnapshot {
    bool engineReady = true;
    bool configured = false;  // request handler only
    bool deviceOpen = false;
    bool calibrationActive = false;
    bool playing = false;
    std::optional<std::string> deviceName;
    std::optional<std::string> deviceId;
    std::optional<HostError> lastError;
    float sampleRate = 0.0f;  // device rate
    std::optional<std::uint32_t> requestedSampleRate;
    std::optional<std::uint32_t> engineSampleRate;  // request handler only
    std::uint32_t bufferFrames = 0;
    std::uint16_t channels = 0;
    std::uint64_t processCount = 0;
    float peakOutput = 0.0f;
    float rmsOutput = 0.0f;
    std::uint32_t activeSamplerVoices = 0;
    std::uint32_t activeSynthVoices = 0;
    std::uint32_t activePlaybackSamplerVoiceCount = 0;
    std::uint32_t activePlaybackSynthVoiceCount = 0;
    std::uint32_t sampleBufferCount = 0;
    std::uint32_t effectiveEffectCount = 0;
    std::uint32_t routedEffectCount = 0;
    std::uint32_t tailActiveCount = 0;
    double transportSeconds = 0.0;
    double transportBeats = 0.0;
    double scheduleClockSeconds = 0.0;
    std::uint64_t underrunCount = 0;
    std::uint64_t callbackLockMissCount = 0;
    std::uint64_t inputDroppedFrames = 0;
    std::uint64_t overloadCount = 0;
    std::uint64_t nonFiniteOutputCount = 0;
    std::uint64_t emergencyClampCount = 0;
    float currentProcessMs = 0.0f;
    float peakProcessMs = 0.0f;
    float p95ProcessMs = 0.0f;
    float p99ProcessMs = 0.0f;
    float renderBudgetMs = 0.0f;
    float processUtilization = 0.0f;
    std::uint64_t planInstallCount = 0;
    std::uint64_t retireDeferralCount = 0;
    std::uint64_t commandBacklogOverflowCount = 0;
    std::uint64_t fencedPlayDeferrals = 0;
    std::uint64_t mailboxSupersedes = 0;
    std::uint64_t playIntentsDropped = 0;
    float voiceRenderMs = 0.0f;
    float effectRenderMs = 0.0f;
    float spectrumRenderMs = 0.0f;
    float busRenderMs = 0.0f;
    float commandDrainMs = 0.0f;
    float planInstallLastMs = 0.0f;
    float planInstallPeakMs = 0.0f;
    std::uint32_t mixSegmentCount = 0;
    std::uint32_t peakMixSegmentCount = 0;
    // Request handler only.
    std::uint64_t lastCommandBatchSequence = 0;
    std::uint64_t acceptedCommandTotal = 0;
    std::uint64_t droppedCommandTotal = 0;
    std::uint64_t droppedCommandCount = 0;
    std::uint64_t lateScheduledCommandCount = 0;
    std::uint64_t rejectedNoteOnCount = 0;
    std::uint64_t stolenVoiceCount = 0;
    std::uint64_t failedNoteOnCommandCount = 0;
    std::uint64_t pendingScheduledCommandCount = 0;
    std::uint64_t queuedScheduledCommandCount = 0;
    std::uint64_t maxScheduledCommandCount = 0;
    std::vector<ScheduledCommandGroupDiagnosticsSnapshot> scheduledCommandGroups;
    std::vector<TrackDiagnosticsSnapshot> tracks;
    std::optional<std::uint32_t> diagnosticsFocusTrackId;
    std::uint8_t previewState = PREVIEW_IDLE;
    std::uint32_t previewStartId = 0;
    std::optional<synth::telemetry::SynthModTelemetry> synthModulation;

    // Each payload fits `payload_limit` bytes as written: when its track
    // entries do not all fit, the focus track's entry is kept first, then
    // the others in list order as many as fit (listed in list order), and
    // "omittedTrackCount" says how many were left out.

    // The payload without the playback-plan keys.
    nlohmann::json to_json(std::size_t payload_limit = event_payload_limit()) const;
    // The payload that is sent: to_json with the ten playback-plan keys.
    nlohmann::json to_json_with_playback_plan(const engine_runtime::runtime_hub::PlanDiagnostics& plan,
                                              std::size_t payload_limit = event_payload_limit()) const;
    // The same payload as compact text appended to `out`, the bytes the
    // writer makes of to_json_with_playback_plan, without building the track
    // list as JSON values and writing it once (the emitter's path, 60 times
    // a second).
    void append_payload(std::string& out, const engine_runtime::runtime_hub::PlanDiagnostics& plan,
                        std::size_t payload_limit = event_payload_limit()) const;
    // to_json with a null in place of the track list and no track omitted.
    nlohmann::json payload_without_tracks() const;
};

// The value rules of the payload: plain (non-finite is null), zeroed
// (non-finite is 0), ms3 (three decimals, not a positive finite number is 0)
// and db1 (one decimal, at or below -120 dB or non-finite is -120.0). Rounding
// is half away from zero, on the value widened to f64.
// Writes the engine's figures into their snapshot fields; the track and
// group lists replace the snapshot's own.
void apply_engine_figures(engine_runtime::engine_diagnostics::EngineVoiceDiagnostics&& figures,
                          DiagnosticsSnapshot& snapshot);

nlohmann::json plain(double value);
double zeroed(double value) noexcept;
double ms3(double value) noexcept;
double db1(double value) noexcept;

// A spectrum value is audible when finite and above -50 dB.
bool track_has_audible_effect_spectrum(const TrackDiagnosticsSnapshot& track) noexcept;

nlohmann::json synth_envelope_json(const synth::telemetry::EnvelopeState& envelope);
nlohmann::json synth_modulation_json(const synth::telemetry::SynthModTelemetry& telemetry);

}  // namespace diagnostics
