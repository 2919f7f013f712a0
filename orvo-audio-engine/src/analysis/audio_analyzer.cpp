/*
 * Turns a stream of stereo frames into one summary of levels, spectrum, key, tempo, onsets and
 * warnings. Blocks pass through a length check, and each cleaned frame then goes to the level,
 * spectrum and musical analysers as well as to the envelope and onset tracking kept here. That
 * tracking counts onsets and gathers energy in two windows placed after the first one. Finishing
 * consumes the analyser, turns the sums into estimates and leaves out those whose evidence is too
 * weak.
 */
#include "analysis/audio_analyzer.h"

#include "numeric.h"

#include <algorithm>
#include <cmath>

namespace analysis {

namespace {
// The gap between the two levels gives hysteresis: a frame must reach 0.02 to count as an onset,
// and the envelope must fall below 0.005 before another can count.
constexpr float ACTIVATION_LEVEL = 0.02F;
constexpr float REARM_LEVEL = 0.005F;
}  // namespace

std::string_view AnalysisInputError::message() const noexcept {
    switch (kind_) {
        case Kind::InvalidSampleRate: return "InvalidSampleRate";
        case Kind::ChannelLengthMismatch: return "ChannelLengthMismatch";
    }
    return "InvalidSampleRate";
}

// Both bounds are accepted. The constructor divides by the rate and sizes its windows from it, so
// `create` runs this check first.
bool is_valid_sample_rate(float sample_rate) noexcept {
    return std::isfinite(sample_rate) && sample_rate >= MIN_SAMPLE_RATE && sample_rate <= MAX_SAMPLE_RATE;
}

std::string_view applicability_name(Applicability a) noexcept {
    switch (a) {
        case Applicability::General: return "general";
        case Applicability::Transient: return "transient";
        case Applicability::Monophonic: return "monophonic";
    }
    return "general";
}

// At 48000 Hz the windows are 2400, 4800 and 24000 frames. The coefficients are one-pole decays:
// exp(-1/240), about 0.9958, for the 5 ms attack and exp(-1/2400), about 0.9996, for the 50 ms
// release.
AudioAnalyzer::AudioAnalyzer(float sample_rate)
    : attack_window_(numeric::saturating_cast<std::uint64_t>(0.05F * sample_rate)),
      sustain_start_(numeric::saturating_cast<std::uint64_t>(0.1F * sample_rate)),
      sustain_end_(numeric::saturating_cast<std::uint64_t>(0.5F * sample_rate)),
      sample_rate_(sample_rate),
      attack_coefficient_(std::exp(-1.0F / (0.005F * sample_rate))),
      release_coefficient_(std::exp(-1.0F / (0.05F * sample_rate))),
      level_(levels::LevelAnalyzer::with_program_windows(true, sample_rate)),
      spectrum_(spectrum::SpectrumAnalyzer::with_pitch(true, sample_rate)),
      musical_(sample_rate) {}

std::expected<AudioAnalyzer, AnalysisInputError> AudioAnalyzer::create(float sample_rate) {
    if (!is_valid_sample_rate(sample_rate)) {
        return std::unexpected(AnalysisInputError(AnalysisInputError::Kind::InvalidSampleRate));
    }
    return AudioAnalyzer(sample_rate);
}

std::expected<void, AnalysisInputError> AudioAnalyzer::push_block(std::span<const float> left,
                                                                  std::span<const float> right) noexcept {
    // Checked before the loop, so a refused block leaves all state as it was.
    if (left.size() != right.size()) {
        return std::unexpected(AnalysisInputError(AnalysisInputError::Kind::ChannelLengthMismatch));
    }
    for (std::size_t i = 0; i < left.size(); ++i) push_frame(finite_or_zero(left[i]), finite_or_zero(right[i]));
    return {};
}

void AudioAnalyzer::push_frame(float l, float r) noexcept {
    level_.push_sample(l, r);
    spectrum_.push_frame(l, r);

    // The louder channel drives the envelope, so a sound on one side only is not halved. The
    // envelope follows a rise with the fast coefficient and a fall with the slow one.
    const float m = std::max(std::fabs(l), std::fabs(r));
    const float c = m > envelope_ ? attack_coefficient_ : release_coefficient_;
    envelope_ = envelope_ * c + (1.0F - c) * m;

    if (m >= ACTIVATION_LEVEL && armed_) {
        activations_ += 1;
        armed_ = false;
        last_activation_frame_ = frame_count_;
        // Only the first onset sets the origin of the attack and sustain windows. Later ones add
        // to the count and move `last_activation_frame_`.
        if (!first_active_frame_) {
            first_active_frame_ = frame_count_;
            attack_peak_ = m;
            peak_frame_ = frame_count_;
        }
    } else if (!armed_ && envelope_ < REARM_LEVEL && frame_count_ - last_activation_frame_ >= attack_window_) {
        // Right after an onset the 5 ms envelope is still rising through the
        // re-arm level, whatever the signal's amplitude; re-arming only once
        // the attack window since the activation has passed keeps one burst
        // one onset.
        armed_ = true;
    }

    if (first_active_frame_) {
        const std::uint64_t k = frame_count_ >= *first_active_frame_ ? frame_count_ - *first_active_frame_ : 0;
        const double e = (static_cast<double>(l) * l + static_cast<double>(r) * r) / 2.0;
        // Frames from 0 to 50 ms after the first onset feed the attack sums and those from 100 to
        // 500 ms the sustain sums. The 50 ms between them belong to neither.
        if (k < attack_window_) {
            // A new peak must be 0.1% higher, so 0.5 is replaced only above 0.5005. Without the
            // margin, near-equal crests of a steady tone could keep moving the peak later and
            // lengthen the attack time.
            if (m > attack_peak_ * 1.001F) {
                attack_peak_ = m;
                peak_frame_ = frame_count_;
            }
            attack_energy_ += e;
            attack_frames_ += 1;
        } else if (k >= sustain_start_ && k < sustain_end_) {
            sustain_energy_ += e;
            sustain_frames_ += 1;
        }
    }

    // Advanced after the tracking above, so stored frame numbers count from 0.
    frame_count_ += 1;
    musical_.push((l + r) * 0.5F);
}

SignalAnalysis AudioAnalyzer::finish_with_options(bool tail_cut) && {
    SignalAnalysis out;
    const spectrum::SpectrumSummary summary = std::move(spectrum_).finish();
    out.bands = summary.bands;
    const float duration = static_cast<float>(frame_count_) / sample_rate_;

    // Both windows need frames before the divisions, and the floor on the means keeps zero out of
    // the logarithm. Means of 0.02 and 0.01 give about 3.01 dB, just enough to be reported.
    if (attack_frames_ > 0 && sustain_frames_ > 0) {
        const double attack_mean = attack_energy_ / static_cast<double>(attack_frames_);
        const double sustain_mean = sustain_energy_ / static_cast<double>(sustain_frames_);
        if (attack_mean > 1e-20 && sustain_mean > 1e-20) {
            const double ratio = 10.0 * std::log10(attack_mean / sustain_mean);
            if (ratio >= 2.9999998807907104) {  // 3 less 2^-23: a ratio of exactly 3 dB counts
                out.transient_to_sustain = Estimate{numeric::to_f32(ratio), 0.8F, Applicability::Transient};
                // A sound that peaks on its very first active frame gets a ratio but no attack
                // time. A peak 240 frames later at 48000 Hz gives 0.005 s.
                if (first_active_frame_ && peak_frame_ > *first_active_frame_) {
                    const auto seconds = static_cast<float>(static_cast<double>(peak_frame_ - *first_active_frame_) /
                                                            static_cast<double>(sample_rate_));
                    out.attack = Estimate{seconds, attack_peak_ >= 0.1F ? 0.8F : 0.6F, Applicability::Transient};
                }
            }
        }
    }

    // Pitch is reported only with salience of at least 0.8, an audible onset and at least 0.2 s of
    // input.
    if (summary.pitch && attack_peak_ >= ACTIVATION_LEVEL && summary.pitch->salience >= 0.8F && duration >= 0.2F) {
        out.dominant_pitch = Estimate{summary.pitch->frequency_hz, summary.pitch->salience, Applicability::Monophonic};
        out.dominant_pitch_salience = summary.pitch->salience;
    }

    out.tempo = musical_.tempo();
    out.key = musical_.key();

    out.levels = std::move(level_).finish_details();
    const levels::LevelDetails& lv = out.levels;

    // Tests run in the order of the warning codes, which keeps the list sorted as `SignalAnalysis`
    // promises.
    if (lv.clipped_samples > 0) {
        out.warnings.push_back({WarningCode::Clipping, static_cast<float>(lv.clipped_samples), 0.0F});
    }
    const float dc = std::max(std::fabs(lv.dc_offset_left), std::fabs(lv.dc_offset_right));
    if (dc >= 0.01F) out.warnings.push_back({WarningCode::DcOffset, dc, 0.01F});
    if (lv.activity_ratio <= 0.01F) out.warnings.push_back({WarningCode::Silence, lv.activity_ratio, 0.01F});
    if (lv.correlation && *lv.correlation < -0.25F) {
        out.warnings.push_back({WarningCode::NegativeCorrelation, *lv.correlation, -0.25F});
    }
    if (tail_cut && lv.tail_ratio >= 0.05F) out.warnings.push_back({WarningCode::TailCut, lv.tail_ratio, 0.05F});

    out.onsets.count = activations_;
    // Eight onsets in 4 s give 2.0 per second. With no frames the density stays 0, and so does the
    // confidence below.
    out.onsets.density = duration > 0.0F ? static_cast<float>(activations_) / duration : 0.0F;
    if (attack_peak_ >= ACTIVATION_LEVEL && duration >= 0.1F) {
        out.onsets.confidence = 0.9F;
    } else if (frame_count_ > 0) {
        out.onsets.confidence = 0.5F;
    }

    // Needs both figures: a true peak of -1 and a loudness of -14 give 13 dB.
    if (lv.true_peak && lv.integrated_loudness) out.plr = *lv.true_peak - *lv.integrated_loudness;
    return out;
}

}  // namespace analysis
