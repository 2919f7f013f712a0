#pragma once
// The shared diagnostics records: the last error every subsystem may report,
// and one track's published figures (meters, render times, effect slot kinds
// and times, the nine spectra of its tap), a plain fixed-size value that the
// render loop fills and copies without allocating.
#include <array>
#include <cstdint>
#include <string>

namespace diagnostics {

struct HostError {
    std::string code;     // snake_case error code
    std::string message;
    bool recoverable = false;
    friend bool operator==(const HostError&, const HostError&) = default;
};

inline constexpr std::size_t TRACK_SLOT_ENTRIES = 32;
inline constexpr std::size_t SPECTRUM_KINDS = 9;
inline constexpr std::size_t SPECTRUM_BANDS = 128;
inline constexpr float NO_SPECTRUM_VALUE = -3.4028235e38f;

struct TrackDiagnosticsSnapshot {
    std::array<std::array<float, SPECTRUM_BANDS>, SPECTRUM_KINDS> effectSpectrumDb{};  // dB per kind
    std::array<float, TRACK_SLOT_ENTRIES> effectSlotRenderMs{};
    std::array<std::int32_t, TRACK_SLOT_ENTRIES> effectSlotKinds{};  // 0 = empty slot
    std::uint32_t trackId = 0;  // 0 marks an entry no track uses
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

    // Levels at -120, spectra without values, everything else 0.
    static TrackDiagnosticsSnapshot silent() noexcept;
};

}  // namespace diagnostics
