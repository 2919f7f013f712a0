#pragma once
// Levels, loudness and true peak of one stereo stream of an offline analysis:
// ITU-R BS.1770-4 K-weighting, 400 ms gating blocks with absolute and relative
// gates, and EBU Tech 3342 loudness range. Fed one frame at a time on the
// analysis thread, finished once.
#include "analysis/true_peak.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace analysis::levels {

// One second-order section in transposed direct form II, double precision.
struct Biquad {
    double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double s1 = 0.0, s2 = 0.0;

    double process(double x) noexcept {
        const double y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// K-weighting stage 1: the high shelf of BS.1770 at `sample_rate_hz`.
Biquad k_weighting_pre_filter(double sample_rate_hz) noexcept;
// K-weighting stage 2: the RLB high-pass. Its numerator is divided by a0 too,
// which lowers every loudness by 20*log10(b0), about 0.043 LU at 48 kHz.
Biquad k_weighting_high_pass(double sample_rate_hz) noexcept;

inline constexpr std::size_t HISTOGRAM_BINS = 1200;  // 0.1 LU each from -100 LUFS
inline constexpr std::size_t MAX_LOUDNESS_RANGE_SAMPLES = 640;
inline constexpr std::size_t SHORT_TERM_BLOCKS = 30;
inline constexpr std::size_t MOMENTARY_BLOCKS = 4;
inline constexpr double ACTIVITY_THRESHOLD = 0.001;  // -60 dBFS
// Energy of -70 LUFS: short-term values below it are not loudness-range samples.
inline constexpr double LOUDNESS_RANGE_ABSOLUTE_GATE = 1.1724653045822981e-07;

struct LevelDetails {
    std::optional<float> momentary_max;   // LUFS
    std::optional<float> short_term_max;  // LUFS
    std::optional<float> loudness_range;  // LU
    std::optional<float> balance;         // dB, right minus left
    std::optional<float> correlation;     // -1..1
    std::optional<float> width;           // side/mid
    std::uint64_t clipped_samples = 0;
    float dc_offset_left = 0.0F;
    float dc_offset_right = 0.0F;
    float activity_ratio = 0.0F;
    float silence_ratio = 0.0F;
    float tail_ratio = 0.0F;
    float tail_window_seconds = 0.0F;
    std::optional<float> sample_peak;          // dBFS
    std::optional<float> true_peak;            // dBTP
    std::optional<float> rms;                  // dBFS
    std::optional<float> crest_factor;         // dB
    std::optional<float> integrated_loudness;  // LUFS
};

class LevelAnalyzer {
public:
    // Program windows (momentary and short-term maxima, loudness range) are off
    // only for the per-track contributors of a mix analysis. The rate is trusted
    // (callers pass 8000..192000 Hz).
    static LevelAnalyzer with_program_windows(bool program_windows, float sample_rate);

    // One frame; callers have replaced non-finite samples by 0.
    void push_sample(float left, float right) noexcept;

    // Consumes the analyser.
    LevelDetails finish_details() &&;

    std::uint64_t block_size() const noexcept { return block_size_; }
    std::size_t tail_ring_length() const noexcept { return tail_ring_.size(); }
    std::uint64_t frames() const noexcept { return frames_; }

private:
    struct ProgramWindows {
        std::optional<double> momentary_max;
        std::optional<double> short_term_max;
        std::vector<double> loudness_range_samples;
        std::array<double, SHORT_TERM_BLOCKS> short_term_ring{};
        std::uint64_t short_term_index = 0;
        std::uint64_t short_term_filled = 0;
        std::uint64_t block_counter = 0;
    };

    LevelAnalyzer() = default;
    void end_block() noexcept;

    std::optional<ProgramWindows> program_;
    Biquad pre_left_, pre_right_, hp_left_, hp_right_;
    std::uint64_t block_size_ = 1;
    std::uint64_t block_samples_ = 0;
    double block_energy_ = 0.0;
    std::array<double, MOMENTARY_BLOCKS> momentary_ring_{};
    std::uint64_t momentary_index_ = 0;
    std::uint64_t momentary_filled_ = 0;
    std::vector<std::uint64_t> histogram_counts_;
    std::vector<double> histogram_energies_;
    std::vector<std::uint8_t> tail_ring_;
    std::uint64_t tail_index_ = 0;
    std::uint64_t tail_filled_ = 0;
    std::uint64_t frames_ = 0;
    double sample_peak_ = 0.0;
    double sum_mean_square_ = 0.0;  // sum of (L^2 + R^2) / 2
    double sum_ll_ = 0.0, sum_rr_ = 0.0, sum_lr_ = 0.0;
    double sum_mid2_ = 0.0, sum_side2_ = 0.0;
    double sum_l_ = 0.0, sum_r_ = 0.0;
    std::uint64_t clipped_samples_ = 0;
    std::uint64_t active_frames_ = 0;
    true_peak::TruePeakMeter true_peak_left_, true_peak_right_;
    double true_peak_max_ = 0.0;
    float sample_rate_ = 0.0F;
};

// Loudness range (EBU Tech 3342) of short-term energies: relative gate -20 LU,
// then the spread between the 10th and 95th percentiles. None without samples.
std::optional<float> loudness_range(std::span<const double> short_term_energies);

// Energy to LUFS: 10*log10(e) - 0.691.
double energy_to_lufs(double energy) noexcept;

}  // namespace analysis::levels
