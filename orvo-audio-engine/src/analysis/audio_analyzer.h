#pragma once
// The full analyser of one offline analysis tap: levels and loudness, spectrum
// with dominant-pitch evidence, key and tempo, plus its own activity tracking
// (activations, the first sound's attack and its transient-to-sustain ratio).
// Used on the offline analysis thread only; it allocates when built, never per
// block.
#include "analysis/levels.h"
#include "analysis/musical.h"
#include "analysis/spectrum.h"
#include "numeric.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace analysis {

// Error of analyser construction and of a block push; printed by its name.
class AnalysisInputError {
public:
    enum class Kind : std::uint8_t { InvalidSampleRate, ChannelLengthMismatch };
    constexpr explicit AnalysisInputError(Kind kind) noexcept : kind_(kind) {}
    constexpr Kind kind() const noexcept { return kind_; }
    std::string_view message() const noexcept;
    friend constexpr bool operator==(AnalysisInputError a, AnalysisInputError b) noexcept { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// Rates the analysers accept, Hz.
inline constexpr float MIN_SAMPLE_RATE = numeric::MIN_SAMPLE_RATE_HZ;
inline constexpr float MAX_SAMPLE_RATE = numeric::MAX_SAMPLE_RATE_HZ;
// Finite and within 8000..192000 Hz.
bool is_valid_sample_rate(float sample_rate) noexcept;

// Taps replace non-finite samples by 0 before any accumulator sees them.
inline float finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0F; }

enum class Applicability : std::uint8_t { General = 0, Transient = 1, Monophonic = 2 };
std::string_view applicability_name(Applicability a) noexcept;

struct Estimate {
    float value = 0.0F;
    float confidence = 0.0F;
    Applicability applicability = Applicability::General;
};

inline constexpr std::string_view ONSET_LABEL = "onset_density_estimate";

struct OnsetSummary {
    std::string_view label = ONSET_LABEL;
    std::uint64_t count = 0;
    float density = 0.0F;  // events per second
    float confidence = 0.0F;
    Applicability applicability = Applicability::General;
};

enum class WarningCode : std::uint8_t {
    Clipping = 0,             // measured: clipped sample count, threshold 0
    DcOffset = 1,             // larger |dc|, threshold 0.01
    Silence = 2,              // activity ratio, threshold 0.01
    NegativeCorrelation = 3,  // correlation, threshold -0.25
    TailCut = 4,              // tail ratio, threshold 0.05
};

struct AnalysisWarning {
    WarningCode code = WarningCode::Clipping;
    float measured = 0.0F;
    float threshold = 0.0F;
};

// The result of one full tap analyser. Level figures (sample and true peak, RMS,
// crest factor, loudness, range, balance, correlation, width, clipping, DC,
// activity, silence and tail) live in `levels`.
struct SignalAnalysis {
    std::vector<AnalysisWarning> warnings;  // at most 5, in code order
    levels::LevelDetails levels;
    std::optional<float> plr;  // true peak minus integrated loudness, dB
    std::array<spectrum::FrequencyBand, spectrum::BAND_COUNT> bands;
    std::optional<musical::KeyEstimate> key;
    std::optional<musical::TempoEstimate> tempo;
    OnsetSummary onsets;
    std::optional<Estimate> dominant_pitch;  // Hz, confidence = salience, monophonic
    std::optional<float> dominant_pitch_salience;
    std::optional<Estimate> attack;                // seconds, transient
    std::optional<Estimate> transient_to_sustain;  // dB, transient
};

class AudioAnalyzer {
public:
    // Accepts a finite rate within 8000..192000 Hz, else InvalidSampleRate
    // (nothing allocated).
    static std::expected<AudioAnalyzer, AnalysisInputError> create(float sample_rate);

    // Feeds one block; slices of different length are refused and nothing is
    // consumed. An empty block does nothing.
    std::expected<void, AnalysisInputError> push_block(std::span<const float> left,
                                                       std::span<const float> right) noexcept;

    // Consumes the analyser. The flag (the render's tail was cut at its ceiling)
    // only enables the tail-cut warning.
    SignalAnalysis finish_with_options(bool tail_cut) &&;

    std::uint64_t frame_count() const noexcept { return frame_count_; }
    std::uint64_t activations() const noexcept { return activations_; }
    std::optional<std::uint64_t> first_active_frame() const noexcept { return first_active_frame_; }
    float sample_rate() const noexcept { return sample_rate_; }

private:
    AudioAnalyzer(float sample_rate);
    void push_frame(float left, float right) noexcept;

    std::optional<std::uint64_t> first_active_frame_;
    std::uint64_t frame_count_ = 0;
    std::uint64_t activations_ = 0;
    std::uint64_t last_activation_frame_ = 0;
    std::uint64_t attack_window_ = 0;  // frames, 50 ms
    std::uint64_t sustain_start_ = 0;  // frames, 100 ms
    std::uint64_t sustain_end_ = 0;    // frames, 500 ms
    std::uint64_t peak_frame_ = 0;
    double attack_energy_ = 0.0;
    std::uint64_t attack_frames_ = 0;
    double sustain_energy_ = 0.0;
    std::uint64_t sustain_frames_ = 0;
    float sample_rate_ = 0.0F;
    float envelope_ = 0.0F;
    float attack_coefficient_ = 0.0F;   // 5 ms
    float release_coefficient_ = 0.0F;  // 50 ms
    float attack_peak_ = 0.0F;
    bool armed_ = true;
    levels::LevelAnalyzer level_;
    spectrum::SpectrumAnalyzer spectrum_;
    musical::MusicalAnalyzer musical_;
};

}  // namespace analysis
