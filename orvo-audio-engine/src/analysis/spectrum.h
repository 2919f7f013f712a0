#pragma once
// Offline spectrum accumulator of an analysis tap: non-overlapping 4096-frame
// Hann windows, a power spectrum normalised by the window's energy, energies of
// eight named bands and, with pitch evidence, the average spectrum from which one
// dominant pitch is picked at the end. Allocates only when built.
//
// Threads: the offline analysis thread that owns the tap, which builds it too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace analysis::spectrum {

inline constexpr std::size_t WINDOW_FRAMES = 4096;
inline constexpr std::size_t POWER_BINS = WINDOW_FRAMES / 2;
inline constexpr std::size_t BAND_COUNT = 8;
// Windows with fewer valid frames are ignored.
inline constexpr std::size_t MIN_WINDOW_FRAMES = 32;

struct BandEdges {
    std::string_view name;
    float low_hz;   // inclusive
    float high_hz;  // exclusive
};

inline constexpr std::array<BandEdges, BAND_COUNT> BANDS = {{
    {"sub", 20.0F, 60.0F},
    {"bass", 60.0F, 250.0F},
    {"low_mid", 250.0F, 500.0F},
    {"mid", 500.0F, 2000.0F},
    {"upper_mid", 2000.0F, 4000.0F},
    {"presence", 4000.0F, 8000.0F},
    {"high", 8000.0F, 16000.0F},
    {"air", 16000.0F, 24000.0F},
}};

struct FrequencyBand {
    std::optional<float> energy;  // dB, mean window band power
    std::string_view name;
    float low_hz = 0.0F;
    float high_hz = 0.0F;
};

struct DominantPitch {
    float frequency_hz = 0.0F;
    float salience = 0.0F;  // 0..1
};

struct SpectrumSummary {
    std::array<FrequencyBand, BAND_COUNT> bands;
    std::optional<DominantPitch> pitch;
};

class SpectrumAnalyzer {
public:
    static SpectrumAnalyzer with_pitch(bool pitch_evidence, float sample_rate);

    // The owner's way of feeding: writes one frame at the window position and,
    // once position 4095 has been written, processes the full window and starts
    // the next one (windows do not overlap).
    void push_frame(float left, float right) noexcept {
        left_window_[window_position_] = left;
        right_window_[window_position_] = right;
        if (++window_position_ == WINDOW_FRAMES) {
            process_window(WINDOW_FRAMES);
            window_position_ = 0;
        }
    }

    // Transforms the first n (<= 4096) frames of the windows, zero-padded, and
    // accumulates band energies and pitch evidence.
    void process_window(std::size_t n) noexcept;

    // Processes a final partial window and summarises. Consumes the analyser.
    SpectrumSummary finish() &&;

    std::size_t window_position() const noexcept { return window_position_; }

private:
    SpectrumAnalyzer() = default;

    std::vector<float> left_window_;
    std::vector<float> right_window_;
    std::vector<float> re_;
    std::vector<float> im_;
    std::vector<float> hann_;
    std::vector<double> cumulative_energy_;  // 4097 entries, c[i] = sum of w[0..i)^2
    std::vector<double> power_;
    std::vector<double> pitch_;  // empty without pitch evidence
    std::size_t window_position_ = 0;
    std::array<double, BAND_COUNT> band_energy_{};
    std::array<std::uint64_t, BAND_COUNT> band_windows_{};
    // Per band, the bins k in 1..2047 with low <= k * binHz < high, as [first, last).
    std::array<std::size_t, BAND_COUNT> band_first_{};
    std::array<std::size_t, BAND_COUNT> band_last_{};
    float sample_rate_ = 0.0F;
};

// Parabolic interpolation of a peak from three log values a, b (the peak), c:
// the offset in bins, clamped to -0.5..0.5, 0 when the curvature vanishes.
double parabolic_offset(double a, double b, double c) noexcept;

}  // namespace analysis::spectrum
