#pragma once
// One track's published figures (meters, render times, effect slot kinds and
// times, the nine spectra of its tap) and one schedule group's pending count:
// the values the render loop publishes for diagnostics reports.
// Threads: TrackDiagnosticsSnapshot is a plain fixed-size value the render
// thread fills and copies without allocating; the group figure (a string) is
// built on control threads only.
#include <array>
#include <cstdint>
#include <string>

namespace engine_runtime::diagnostics_snapshot {

inline constexpr std::size_t TRACK_SLOT_ENTRIES = 32;
inline constexpr std::size_t SPECTRUM_KINDS = 9;
inline constexpr std::size_t SPECTRUM_BANDS = 128;
inline constexpr float NO_SPECTRUM_VALUE = -3.4028235e38f;

struct TrackDiagnosticsSnapshot {
    std::array<std::array<float, SPECTRUM_BANDS>, SPECTRUM_KINDS> effectSpectrumDb{};  // dB per kind
    std::array<float, TRACK_SLOT_ENTRIES> effectSlotRenderMs{};
    std::array<std::int32_t, TRACK_SLOT_ENTRIES> effectSlotKinds{};  // 0 = empty slot
    std::uint32_t trackId = 0;                                       // 0 marks an entry no track uses
    float peak = 0.0f;
    float rms = 0.0f;
    std::uint32_t enabledEffectCount = 0;
    float effectiveRenderCost = 0.0f;
    float gainReductionDb = 0.0f;
    float compressorInputDb = 0.0f;
    float limiterInputDb = 0.0f;
    float limiterGainReductionDb = 0.0f;
    float renderMs = 0.0f;
    float voiceRenderMs = 0.0f;
    float effectRenderMs = 0.0f;
    float spectrumRenderMs = 0.0f;
    bool active = false;

    // Spectra without values, the compressor and limiter inputs at -120 dB,
    // everything else 0 (meters included).
    static TrackDiagnosticsSnapshot silent() noexcept;
};

// Copies every field but the spectra (the bulk of the record), for
// publishers that know the spectra are equal already.
void copy_without_spectra(const TrackDiagnosticsSnapshot& from, TrackDiagnosticsSnapshot& to) noexcept;

struct ScheduledCommandGroupDiagnosticsSnapshot {
    std::string scheduleGroupId;
    std::uint32_t pendingCount = 0;
    friend bool operator==(const ScheduledCommandGroupDiagnosticsSnapshot&,
                           const ScheduledCommandGroupDiagnosticsSnapshot&) = default;
};

}  // namespace engine_runtime::diagnostics_snapshot
