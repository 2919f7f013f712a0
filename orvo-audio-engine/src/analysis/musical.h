#pragma once
// Musical key and tempo of a tap's mid signal. The signal is low-passed and
// decimated to about 12 kHz; chroma frames (4096 points every 2048 decimated
// samples) give the key against 24 major/minor profiles, and onset frames (1024
// points every 256) feed spectral-flux autocorrelations whose strongest
// periodicity, refined over its harmonics, gives the tempo. Allocates only when
// built; everything else is bounded per frame.
//
// Threads: the offline analysis thread that owns the tap, which builds it too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace analysis::musical {

enum class KeyMode : std::uint8_t { Major = 0, Minor = 1 };

inline constexpr std::array<std::string_view, 12> TONIC_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                                 "F#", "G",  "G#", "A",  "A#", "B"};

std::string_view key_mode_name(KeyMode mode) noexcept;

struct KeyEstimate {
    std::uint8_t tonic = 0;  // 0 = C .. 11 = B
    KeyMode mode = KeyMode::Major;
    float confidence = 0.0F;
};

struct TempoEstimate {
    float bpm = 0.0F;
    float confidence = 0.0F;
    std::optional<float> alternate_bpm;
};

using Profile = std::array<float, 12>;
extern const Profile MAJOR_PROFILE;
extern const Profile MINOR_PROFILE;

// Pearson correlation of a chroma vector with a profile rotated so that chroma
// bin `tonic` meets the profile's tonic weight; 0 when either is flat.
float correlate(std::span<const float, 12> chroma, const Profile& profile, unsigned tonic) noexcept;

// The key from accumulated chroma sums over `frames` chroma frames: none with
// fewer than 6 frames, no energy, or a best score below 0.6.
std::optional<KeyEstimate> key_from_chroma(std::span<const double, 12> sums, std::uint64_t frames) noexcept;

// Transform scratch: the last W decimated samples, windowed, through the FFT.
struct SpectrumFrame {
    std::vector<float> re;
    std::vector<float> im;

    SpectrumFrame();
    void transform(std::span<const float> ring, std::size_t ring_index, std::span<const float> window) noexcept;
};

// Running autocorrelation of one centred onset (flux) series.
class OnsetAutocorrelation {
public:
    explicit OnsetAutocorrelation(std::size_t capacity);
    void push(float flux, float log_magnitude_sum, float power, float coefficient) noexcept;

    std::size_t capacity() const noexcept { return capacity_; }
    std::uint64_t frames() const noexcept { return frames_; }
    double flux_sum() const noexcept { return flux_sum_; }
    double log_magnitude_sum() const noexcept { return log_magnitude_sum_; }
    double power_sum() const noexcept { return power_sum_; }
    std::span<const double> lag_sums() const noexcept { return lag_sums_; }

private:
    std::size_t capacity_;
    std::vector<float> history_;
    std::vector<double> lag_sums_;
    std::uint64_t write_ = 0;
    std::uint64_t frames_ = 0;
    double flux_sum_ = 0.0;
    double log_magnitude_sum_ = 0.0;
    double power_sum_ = 0.0;
    float flux_mean_ = 0.0F;
};

// Tempo search over one series' normalised autocorrelation.
class Periodicity {
public:
    struct Candidate {
        double lag;  // onset frames, refined
        double score;
    };
    enum class AlternateKind : std::uint8_t { Octave, ThreeTwo };
    struct Alternate {
        double lag;
        double strength;
        AlternateKind kind;
    };

    Periodicity(std::vector<float> r, std::uint64_t usable_lag_limit, std::uint64_t min_lag, std::uint64_t guard_lag,
                float max_candidate_lag, float fps);

    std::optional<Candidate> best() const noexcept;
    std::optional<Alternate> alternate(double lag, double best_score, double factor, AlternateKind kind) const noexcept;
    // Harmonic sum at lag e, weighted by a prior around 120 BPM.
    double score(double e) const noexcept;
    // Linear interpolation of r at x.
    double interp(double x) const noexcept;
    // Fundamental lag implied by the local peaks near 1..4 times P.
    double harmonic_reestimate(double p) const noexcept;
    // Offset of a parabola through r at x - 1, x, x + 1.
    double refine(std::size_t x) const noexcept;
    bool is_local_peak(std::size_t x) const noexcept;

    std::span<const float> r() const noexcept { return r_; }
    std::uint64_t usable_lag_limit() const noexcept { return h_; }
    std::uint64_t min_lag() const noexcept { return min_lag_; }
    std::uint64_t guard_lag() const noexcept { return guard_lag_; }
    float max_candidate_lag() const noexcept { return m_; }

private:
    std::vector<float> r_;
    std::uint64_t h_;
    std::uint64_t min_lag_;
    std::uint64_t guard_lag_;
    float m_;
    float fps_;
};

class MusicalAnalyzer {
public:
    // Rate already checked to lie in 8000..192000 Hz.
    explicit MusicalAnalyzer(float sample_rate);

    // One mid sample (L + R) / 2 at the input rate.
    void push(float mid) noexcept;

    std::optional<KeyEstimate> key() const noexcept;
    std::optional<TempoEstimate> tempo() const;

    std::uint64_t decimation_factor() const noexcept { return decimation_; }
    float decimated_rate() const noexcept { return decimated_rate_; }
    float frames_per_second() const noexcept { return decimated_rate_ / 256.0F; }
    float cutoff_hz() const noexcept { return cutoff_hz_; }
    std::uint64_t low_band_limit() const noexcept { return low_band_limit_; }
    std::uint64_t min_lag() const noexcept { return min_lag_; }
    std::uint64_t onset_capacity() const noexcept { return onset_capacity_; }
    std::uint64_t chroma_frames() const noexcept { return chroma_frames_; }
    std::span<const double, 12> chroma_sums() const noexcept { return chroma_sums_; }
    const OnsetAutocorrelation& full_series() const noexcept { return full_; }
    const OnsetAutocorrelation& low_series() const noexcept { return low_; }
    std::pair<std::uint64_t, std::uint64_t> neighbourhood(std::size_t bin) const noexcept {
        return neighbourhood_[bin];
    }

private:
    struct Section {
        float b0, b1, b2, a1, a2;
        float s1 = 0.0F, s2 = 0.0F;
        float process(float x) noexcept {
            const float y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return y;
        }
    };

    void onset_frame() noexcept;
    void chroma_frame() noexcept;
    std::optional<TempoEstimate> tempo_from(const OnsetAutocorrelation& series, std::uint64_t guard_lag) const;

    std::uint64_t decimation_ = 1;
    float decimated_rate_ = 0.0F;
    float cutoff_hz_ = 0.0F;
    Section section1_{};
    Section section2_{};
    std::uint64_t decimation_counter_ = 0;
    std::vector<float> ring_;
    std::size_t ring_index_ = 0;
    std::uint64_t decimated_count_ = 0;
    std::vector<float> onset_window_;
    std::vector<float> chroma_window_;
    SpectrumFrame frame_;
    std::vector<float> previous_;
    std::vector<float> current_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> neighbourhood_;
    std::uint64_t low_band_limit_ = 0;
    std::uint64_t min_lag_ = 2;
    std::uint64_t onset_capacity_ = 0;
    OnsetAutocorrelation low_;
    OnsetAutocorrelation full_;
    std::optional<float> smoothed_mean_;
    std::array<double, 12> chroma_sums_{};
    std::uint64_t chroma_frames_ = 0;
    float flux_coefficient_ = 0.0F;
    float magnitude_coefficient_ = 0.0F;
    bool has_previous_ = false;
};

}  // namespace analysis::musical
