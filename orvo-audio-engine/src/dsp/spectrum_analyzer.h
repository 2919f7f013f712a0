#pragma once
// Live spectrum taps of the mix: one analyser per effect kind per track keeps the
// last 4096 frames of the signal leaving that slot and, every 1024 frames, turns
// them into 128 smoothed log-spaced band amplitudes per channel (40 Hz .. 20 kHz).
//
// Threads: construct on a control thread (it allocates); push, update, read and
// clear only on the thread that owns the render workspace (none of those allocate).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dsp::spectrum_analyzer {

inline constexpr std::size_t RING_FRAMES = 4096;
inline constexpr std::size_t MAGNITUDE_BINS = RING_FRAMES / 2;
inline constexpr std::size_t BAND_COUNT = 128;
inline constexpr std::uint64_t UPDATE_INTERVAL_FRAMES = 1024;
inline constexpr float DEFAULT_SMOOTHING = 0.72F;
inline constexpr float BAND_FLOOR = 1e-6F;
// dB rows: floor and ceiling of the values the diagnostics see.
inline constexpr float ROW_MIN_DB = -50.0F;
inline constexpr float ROW_MAX_DB = 0.0F;

class SpectrumAnalyzer {
public:
    // Control side only: allocates the rings, scratch and window.
    explicit SpectrumAnalyzer(float sample_rate);

    // Render side. One frame: stored in the rings; every 1024th frame both
    // channels' bands are recomputed.
    void push(float left, float right) noexcept;
    // Render side. push() for each frame of two equal-length planes (extra
    // frames of the longer plane are ignored).
    void push_block(std::span<const float> left, std::span<const float> right) noexcept;

    // Recomputes one channel's 128 bands from the last 4096 frames (0 left, else right).
    void update_channel_amplitudes(unsigned channel) noexcept;

    // The spectrum effect's decay parameter (0..1); 0.72 by default, also
    // for a value that is not finite.
    void set_smoothing(float smoothing) noexcept {
        smoothing_ = std::isfinite(smoothing) ? smoothing : DEFAULT_SMOOTHING;
    }
    float smoothing() const noexcept { return smoothing_; }
    float sample_rate() const noexcept { return sample_rate_; }

    const std::array<float, BAND_COUNT>& left_bands() const noexcept { return left_bands_; }
    const std::array<float, BAND_COUNT>& right_bands() const noexcept { return right_bands_; }

    // The dB row the diagnostics show for this analyser: per band
    // clamp(20*log10(max(left, right, 1e-8)) + 3 dB per octave above 40 Hz, -50, 0).
    void write_db_row(std::span<float, BAND_COUNT> row) const noexcept;

    // Back to the initial state without freeing: rings, scratch and magnitudes
    // zeroed, bands at the floor, counters 0, smoothing 0.72, rate max(rate, 1).
    void reset(float sample_rate) noexcept;

private:
    std::vector<float> left_ring_;
    std::vector<float> right_ring_;
    std::vector<float> fft_re_;
    std::vector<float> fft_im_;
    std::vector<float> window_;
    std::vector<float> magnitudes_;
    std::uint64_t write_index_ = 0;
    std::uint64_t frames_since_update_ = 0;
    std::array<float, BAND_COUNT> left_bands_{};
    std::array<float, BAND_COUNT> right_bands_{};
    float sample_rate_ = 1.0F;
    float smoothing_ = DEFAULT_SMOOTHING;
};

// Number of effect kinds with a tap each (filter 1 .. spectrum 9).
inline constexpr std::size_t TAP_KIND_COUNT = 9;

// One track's live spectrum taps. The engine runtime records the owner and
// settings on a control thread and builds the analysers there; the mix feeds the
// analyser of kind k at index k - 1 while `enabled` is set.
struct TrackSpectrumTap {
    std::array<std::optional<SpectrumAnalyzer>, TAP_KIND_COUNT> analyzers;
    std::uint32_t identity_set = 0;
    std::uint32_t owner_track_id = 0;
    std::uint64_t owner_signature = 0;
    // Only slot positions below this feed the tap.
    std::uint64_t slot_bound = UINT64_MAX;
    // Rate for the analysers; 0 after clear().
    float sample_rate = 0.0F;
    bool enabled = false;

    // The analyser of effect kind 1..9, or null when absent or out of range.
    SpectrumAnalyzer* analyzer_for_kind(std::int32_t kind) noexcept;

    // Render side (engine reset): returns every present analyser to its initial
    // state at this tap's rate, then forgets the owner. Frees nothing.
    void clear() noexcept;
};

}  // namespace dsp::spectrum_analyzer
