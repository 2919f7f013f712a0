// Frozen copy of the unit as it was before its rework, kept for the
// equivalence tests: the reworked unit must match it within tolerance.
#include "effects/effects_distortion.h"
#include "effects_reference.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/oversample.h"
#include "param_smoother.h"
#include "numeric.h"

namespace reference::effects_distortion {
using namespace ::effects_distortion;
namespace {

// ln cosh x without overflow: |x| - ln 2 + log1p(exp(-2|x|)).
double log_cosh(double x) noexcept {
    // Beyond 20 the dropped term is at most about exp(-40), far below the resolution of a double
    // near 19, so leaving it out changes nothing.
    const double ax = std::fabs(x);
    const double base = ax - std::numbers::ln2;
    return ax > 20.0 ? base : base + std::log1p(std::exp(-2.0 * ax));
}

// Each case is the integral of the same case in ref_shape, and the two must change together. The
// constants make the pieces join: for HardClip at x = 1 both formulas give 0.5, and both halves of
// Asymmetric are 0 at x = 0. Doubles are used because the caller subtracts nearly equal results.
double antiderivative(Curve curve, double x) noexcept {
    switch (curve) {
        case Curve::Tanh: return log_cosh(x);
        case Curve::Atan: return x * std::atan(x) - 0.5 * std::log1p(x * x);
        case Curve::HardClip:
            if (x <= -1.0) return -x - 0.5;
            if (x >= 1.0) return x - 0.5;
            return 0.5 * x * x;
        case Curve::Asymmetric: return x >= 0.0 ? log_cosh(x) : 0.25 * log_cosh(2.0 * x);
    }
    return 0.0;
}

// Tone low-pass, DC blocker and mix over a shaped block; shared by both paths.
void finish_channel(std::span<const float> dry, std::span<const float> shaped, std::span<float> out,
                    std::span<float> state, const ChannelFilters& k, float gain, float wet, std::size_t tone_index,
                    std::size_t prev_tone_index, std::size_t dc_index) noexcept {
    // The filter memories are loaded from state here and stored after the loop, so successive
    // chunks continue without a seam. Wet and gain hold for the whole call.
    const auto m = reference::param_smoother::equal_power(wet);
    float t = state[tone_index];
    float t_prev = state[prev_tone_index];
    float z = state[dc_index];
    const float b = k.tone;
    const float c = k.dc;
    for (std::size_t i = 0; i < dry.size(); ++i) {
        // One-pole low-pass with unity gain at zero frequency; the output gain is applied at its
        // input.
        t = b * t + (1.0f - b) * gain * shaped[i];
        // Only changes of t feed the DC blocker, so a constant offset, as the Asymmetric curve can
        // produce, decays to zero. It needs the old t_prev, which is therefore updated afterwards.
        z = c * (z + t - t_prev);
        t_prev = t;
        out[i] = z * m.wet + dry[i] * m.dry;
    }
    state[tone_index] = t;
    state[prev_tone_index] = t_prev;
    state[dc_index] = z;
}

}  // namespace

// Non-finite values choose Tanh. Others are rounded first and then limited, so 2.6 and 7 both give
// 3, and -1 gives 0.
Curve ref_curve_from_param(float value) noexcept {
    if (!std::isfinite(value)) return Curve::Tanh;
    return static_cast<Curve>(std::clamp(numeric::round_half_away<int>(value), 0, 3));
}

// The Asymmetric halves both have slope 1 at zero, so they meet without a kink, but the negative
// side levels off at -0.5 and the positive side at 1.
float ref_shape(Curve curve, float x) noexcept {
    switch (curve) {
        case Curve::Tanh: return std::tanh(x);
        case Curve::Atan: return std::atan(x);
        case Curve::HardClip: return std::clamp(x, -1.0f, 1.0f);
        case Curve::Asymmetric: return x >= 0.0f ? std::tanh(x) : 0.5f * std::tanh(2.0f * x);
    }
    return x;
}

// Single-precision view of the integral. The ADAA routine calls the double version directly, since
// its differences would lose digits after this rounding.
float ref_shape_antiderivative(Curve curve, float x) noexcept {
    return static_cast<float>(antiderivative(curve, static_cast<double>(x)));
}

// Scales the output so that an input of 1 at this drive comes out at 1 before the trim. Atan at
// drive 1 gives 0.785, hence a gain of about 1.27, and a trim of 6 dB about doubles that. The
// floor of 1e-6 avoids a division by zero at drive 0.
float ref_output_gain(Curve curve, float drive, float trim_db) noexcept {
    return std::pow(10.0f, trim_db / 20.0f) / std::max(std::fabs(ref_shape(curve, drive)), 1e-6f);
}

// Reduces aliasing by putting out the mean of the curve between two successive driven samples,
// found as the difference of the antiderivative divided by the difference of the inputs.
// High-pass, drive and shaping fill one chunk, then finish_channel filters and mixes it.
void ref_process_channel_adaa(std::span<const float> dry, std::span<float> out, std::span<float> state,
                              std::size_t prev_driven_index, const ChannelFilters& filters, float drive, float gain,
                              float wet, std::size_t prev_input_index, std::size_t highpass_index,
                              std::size_t tone_index, std::size_t prev_tone_index, std::size_t dc_index,
                              Curve curve) noexcept {
    const std::size_t n = std::min(dry.size(), out.size());
    const float a = filters.highpass;
    float h = state[highpass_index];
    float x_prev = state[prev_input_index];
    float d_prev = state[prev_driven_index];
    // Recomputed from the stored sample instead of being kept in state, because the curve may have
    // changed since the last call, and integrals of two different curves cannot be subtracted.
    double big_prev = antiderivative(curve, d_prev);
    float shaped[MAX_BLOCK_FRAMES];
    for (std::size_t start = 0; start < n; start += MAX_BLOCK_FRAMES) {
        const std::size_t len = std::min(MAX_BLOCK_FRAMES, n - start);
        for (std::size_t i = 0; i < len; ++i) {
            const float x = dry[start + i];
            // High-pass ahead of the drive. It needs the previous input, so x_prev is replaced
            // only afterwards.
            h = a * (h + x - x_prev);
            x_prev = x;
            const float d = drive * h;
            const double big = antiderivative(curve, d);
            const float delta = d - d_prev;
            float e;
            // For nearly equal samples the quotient approaches 0/0, so the curve is evaluated
            // directly; it is the limit of that quotient.
            if (std::fabs(delta) < 1e-6f) {
                e = ref_shape(curve, d);
            } else if (curve == Curve::Tanh && std::fabs(d) > 3.0f && std::fabs(d_prev) > 3.0f &&
                       (d > 0.0f) != (d_prev > 0.0f)) {
                // Across a large sign change the difference quotient loses precision.
                e = std::tanh(d);
            } else {
                // HardClip going from 0.5 to 2 gives (1.5 - 0.125) / 1.5, about 0.917, the mean of
                // the clipped ramp.
                e = static_cast<float>((big - big_prev) / static_cast<double>(delta));
            }
            shaped[i] = e;
            d_prev = d;
            big_prev = big;
        }
        finish_channel(dry.subspan(start, len), std::span<const float>(shaped, len), out.subspan(start, len), state,
                       filters, gain, wet, tone_index, prev_tone_index, dc_index);
    }
    // Only the memories of this routine are stored here; finish_channel has already stored those
    // of the tone filter and DC blocker.
    state[highpass_index] = h;
    state[prev_input_index] = x_prev;
    state[prev_driven_index] = d_prev;
}

// Reduces aliasing by running the curve at four times the sample rate, between two upsampling and
// two downsampling stages. The high-pass and finish_channel are the same as in the ADAA path. The
// previous driven sample of that path is neither read nor updated.
void ref_process_channel_hq(std::span<const float> dry, std::span<float> out, std::span<float> state,
                            std::size_t oversampler_index, const ChannelFilters& filters, float drive, float gain,
                            float wet, std::size_t prev_input_index, std::size_t highpass_index, std::size_t tone_index,
                            std::size_t prev_tone_index, std::size_t dc_index, Curve curve) noexcept {
    using ::dsp::oversample::HISTORY_FLOATS;
    const std::size_t n = std::min(dry.size(), out.size());
    // If the state cannot hold all four histories, nothing is written to out.
    if (state.size() < oversampler_index + 4 * HISTORY_FLOATS) return;
    // Each resampling stage owns one history, laid out as up1, down1, up2, down2. The pair
    // numbered 1 works between the base and double rate, the pair numbered 2 between double and
    // four times. A swapped order would hand a stage the past of another signal.
    const std::span<float, HISTORY_FLOATS> up1(state.data() + oversampler_index, HISTORY_FLOATS);
    const std::span<float, HISTORY_FLOATS> down1(state.data() + oversampler_index + HISTORY_FLOATS, HISTORY_FLOATS);
    const std::span<float, HISTORY_FLOATS> up2(state.data() + oversampler_index + 2 * HISTORY_FLOATS, HISTORY_FLOATS);
    const std::span<float, HISTORY_FLOATS> down2(state.data() + oversampler_index + 3 * HISTORY_FLOATS, HISTORY_FLOATS);
    const float a = filters.highpass;
    float h = state[highpass_index];
    float x_prev = state[prev_input_index];
    float base[MAX_BLOCK_FRAMES];
    float twice[2 * MAX_BLOCK_FRAMES];
    float four[4 * MAX_BLOCK_FRAMES];
    for (std::size_t start = 0; start < n; start += MAX_BLOCK_FRAMES) {
        const std::size_t len = std::min(MAX_BLOCK_FRAMES, n - start);
        for (std::size_t i = 0; i < len; ++i) {
            const float x = dry[start + i];
            h = a * (h + x - x_prev);
            x_prev = x;
            base[i] = h;
        }
        // For 64 input frames the buffers carry 64, 128 and 256 samples, then 128 and 64 on the
        // way back. base and twice are reused for the return because their first contents are used
        // up by then.
        reference::oversample::upsample_2x(std::span<const float>(base, len), twice, up1, len);
        reference::oversample::upsample_2x(std::span<const float>(twice, 2 * len), four, up2, 2 * len);
        // Drive is applied at the high rate, next to the curve. The high-pass has already run at
        // the base rate.
        for (std::size_t i = 0; i < 4 * len; ++i) four[i] = ref_shape(curve, drive * four[i]);
        reference::oversample::downsample_2x(std::span<const float>(four, 4 * len), twice, down2, 2 * len);
        reference::oversample::downsample_2x(std::span<const float>(twice, 2 * len), base, down1, len);
        finish_channel(dry.subspan(start, len), std::span<const float>(base, len), out.subspan(start, len), state,
                       filters, gain, wet, tone_index, prev_tone_index, dc_index);
    }
    state[highpass_index] = h;
    state[prev_input_index] = x_prev;
}

// Smooths amount and wet once per call, derives the gains and filters from them, then runs each
// channel in chunks through one of the two routines. Returns the count collected by the recover
// calls at the end.
std::size_t process_distortion_slot(const effect_params::SlotParams& p, std::span<float> state, float sr, float c,
                                    std::span<float> left, std::span<float> right) noexcept {
    namespace ps = reference::param_smoother;
    // Not-a-number amount and wet count as 0 (no drive, bypass).
    const float amount = effect_params::clamp_nan_or(p.at_or(0, 0.0f), 0.0f, 1.0f, 0.0f);
    const float wet_target = effect_params::clamp_nan_or(p.at_or(1, 0.0f), 0.0f, 1.0f, 0.0f);
    const Curve curve = ref_curve_from_param(p.at_or(2, 0.0f));
    const float tone = effect_params::clamp_or(p.at_or(3, 8000.0f), 1000.0f, 20000.0f, 8000.0f);
    const float trim = effect_params::clamp_or(p.at_or(4, 0.0f), -12.0f, 12.0f, 0.0f);
    const float quality = p.at_or(5, 0.0f);
    // Any non-finite quality, infinity included, selects the ADAA path.
    const bool oversampled = std::isfinite(quality) && quality >= 0.5f;

    const std::size_t n = left.size();
    if (state[S_INIT] < 0.5f) {
        // The first block jumps straight to the targets, so nothing fades in from the initial
        // state.
        state[S_WET] = wet_target;
        state[S_AMOUNT] = amount;
        state[S_INIT] = 1.0f;
    } else {
        state[S_WET] = ps::advance(state[S_WET], wet_target, c, n);
        state[S_AMOUNT] = ps::advance(state[S_AMOUNT], amount, c, n);
    }
    const float wet = state[S_WET];
    // Written as a negation so that NaN also takes this exit. Audio and filter memories stay
    // untouched, while the smoothed values above have already moved on.
    if (!(wet > 0.0f)) return 0;
    // Maps amount 0 to 1 onto drive 1 to 20; 0.5 gives 10.5.
    const float drive = 1.0f + 19.0f * std::clamp(state[S_AMOUNT], 0.0f, 1.0f);
    const float gain = ref_output_gain(curve, drive, trim);
    // The values fill ChannelFilters by position: the 120 Hz high-pass before the drive, the tone
    // low-pass, then the 10 Hz DC blocker. At 48000 Hz the first is about 0.984.
    const ChannelFilters k{std::exp(-numeric::TWO_PI * 120.0f / sr), std::exp(-numeric::TWO_PI * tone / sr),
                           std::exp(-numeric::TWO_PI * 10.0f / sr)};

    // The channel routines read the dry signal while they write the block.
    std::array<float, MAX_BLOCK_FRAMES> dry_l{};
    std::array<float, MAX_BLOCK_FRAMES> dry_r{};
    for (std::size_t start = 0; start < n; start += MAX_BLOCK_FRAMES) {
        const std::size_t len = std::min(MAX_BLOCK_FRAMES, n - start);
        std::copy_n(left.data() + start, len, dry_l.data());
        std::copy_n(right.data() + start, len, dry_r.data());
        const std::span<const float> dl(dry_l.data(), len);
        const std::span<const float> dr(dry_r.data(), len);
        if (oversampled) {
            // The numbers are state slots, even for left and odd for right: previous input 2 and
            // 3, high-pass 4 and 5, tone 6 and 7, previous tone 8 and 9, DC blocker 10 and 11. The
            // ADAA calls add the previous driven sample in 0 and 1.
            ref_process_channel_hq(dl, left.subspan(start, len), state, S_OVERSAMPLER_LEFT, k, drive, gain, wet, 2, 4,
                                   6, 8, 10, curve);
            ref_process_channel_hq(dr, right.subspan(start, len), state, S_OVERSAMPLER_RIGHT, k, drive, gain, wet, 3, 5,
                                   7, 9, 11, curve);
        } else {
            ref_process_channel_adaa(dl, left.subspan(start, len), state, 0, k, drive, gain, wet, 2, 4, 6, 8, 10,
                                     curve);
            ref_process_channel_adaa(dr, right.subspan(start, len), state, 1, k, drive, gain, wet, 3, 5, 7, 9, 11,
                                     curve);
        }
    }
    std::size_t recovered = 0;
    // These twelve slots are the filter memories of both channels; the second loop covers the
    // oversampler histories.
    for (std::size_t i = 0; i < 12; ++i) effect_params::recover(state[i], 0.0f, recovered);
    for (std::size_t i = S_OVERSAMPLER_LEFT; i < STATE_FLOATS; ++i) effect_params::recover(state[i], 0.0f, recovered);
    return recovered;
}

}  // namespace reference::effects_distortion
