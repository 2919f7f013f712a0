#include "effects/effects_distortion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "dsp/block_math.h"
#include "dsp/oversample.h"
#include "dsp/param_smoother.h"
#include "numeric.h"

namespace effects_distortion {
namespace {

// ln cosh x without overflow: |x| - ln 2 + log1p(exp(-2|x|)).
double log_cosh(double x) noexcept {
    const double ax = std::fabs(x);
    const double base = ax - std::numbers::ln2;
    return ax > 20.0 ? base : base + std::log1p(std::exp(-2.0 * ax));
}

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

// One channel of a call: its dry input, output and state indexes.
struct ChannelIo {
    const float* dry;
    float* out;
    std::size_t prev_driven;  // antiderivative path only
    std::size_t oversampler;  // oversampled path only
    std::size_t prev_input;
    std::size_t highpass;
    std::size_t tone;
    std::size_t prev_tone;
    std::size_t dc;
};

// Tone low-pass, DC blocker and mix over shaped blocks; shared by both paths.
// The channels run in one loop, so their recursions overlap.
template <std::size_t C>
void finish_channels(const std::array<ChannelIo, C>& io, std::size_t offset, const float* const* shaped,
                     std::size_t len, std::span<float> state, const ChannelFilters& k, float gain, float wet) noexcept {
    const auto m = dsp::param_smoother::equal_power(wet);
    std::array<float, C> t, t_prev, z;
    for (std::size_t c = 0; c < C; ++c) {
        t[c] = state[io[c].tone];
        t_prev[c] = state[io[c].prev_tone];
        z[c] = state[io[c].dc];
    }
    const float b = k.tone;
    const float dc = k.dc;
    const float drive_in = (1.0f - b) * gain;
    for (std::size_t i = 0; i < len; ++i) {
        for (std::size_t c = 0; c < C; ++c) {
            t[c] = b * t[c] + drive_in * shaped[c][i];
            z[c] = dc * (z[c] + t[c] - t_prev[c]);
            t_prev[c] = t[c];
            io[c].out[offset + i] = z[c] * m.wet + io[c].dry[offset + i] * m.dry;
        }
    }
    for (std::size_t c = 0; c < C; ++c) {
        state[io[c].tone] = t[c];
        state[io[c].prev_tone] = t_prev[c];
        state[io[c].dc] = z[c];
    }
}

// F(x[i]) for a block, in double precision (scratch: n floats).
void antiderivatives(Curve curve, const float* x, double* out, std::size_t n, float* scratch) noexcept {
    switch (curve) {
        case Curve::Tanh: dsp::block_math::log_cosh_block(x, out, n); return;
        case Curve::Asymmetric: {
            // lc(x) for x >= 0, 0.25 lc(2x) below: 2x is exact in float.
            for (std::size_t i = 0; i < n; ++i) scratch[i] = x[i] >= 0.0f ? x[i] : 2.0f * x[i];
            dsp::block_math::log_cosh_block(scratch, out, n);
            for (std::size_t i = 0; i < n; ++i) {
                if (x[i] < 0.0f) out[i] *= 0.25;
            }
            return;
        }
        default:
            for (std::size_t i = 0; i < n; ++i) out[i] = antiderivative(curve, static_cast<double>(x[i]));
            return;
    }
}

// f(drive * x[i]) for a block of the oversampled stream, in place.
void shape_block(Curve curve, float drive, float* x, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) x[i] *= drive;
    switch (curve) {
        case Curve::Tanh: dsp::block_math::tanh_block(x, x, n); return;
        case Curve::Asymmetric: {
            // tanh x for x >= 0, 0.5 tanh(2x) below: 2x is exact in float, and
            // tanh keeps the sign, which tells the halves apart afterwards.
            for (std::size_t i = 0; i < n; ++i) x[i] = x[i] >= 0.0f ? x[i] : 2.0f * x[i];
            dsp::block_math::tanh_block(x, x, n);
            for (std::size_t i = 0; i < n; ++i) x[i] = x[i] < 0.0f ? 0.5f * x[i] : x[i];
            return;
        }
        default:
            for (std::size_t i = 0; i < n; ++i) x[i] = shape(curve, x[i]);
            return;
    }
}

}  // namespace

Curve curve_from_param(float value) noexcept {
    if (!std::isfinite(value)) return Curve::Tanh;
    return static_cast<Curve>(std::clamp(numeric::round_half_away<int>(value), 0, 3));
}

float shape(Curve curve, float x) noexcept {
    switch (curve) {
        case Curve::Tanh: return std::tanh(x);
        case Curve::Atan: return std::atan(x);
        case Curve::HardClip: return std::clamp(x, -1.0f, 1.0f);
        case Curve::Asymmetric: return x >= 0.0f ? std::tanh(x) : 0.5f * std::tanh(2.0f * x);
    }
    return x;
}

float shape_antiderivative(Curve curve, float x) noexcept {
    return static_cast<float>(antiderivative(curve, static_cast<double>(x)));
}

float output_gain(Curve curve, float drive, float trim_db) noexcept {
    return std::pow(10.0f, trim_db / 20.0f) / std::max(std::fabs(shape(curve, drive)), 1e-6f);
}

namespace {

// The antiderivative path over C channels in step (see process_channel_adaa).
// In stages of 64 frames: the high-pass, the shaping (antiderivatives and
// difference quotients, vectorised) and the finish (tone low-pass, DC
// blocker, mix). The high-pass of one stage runs in the same loop as the
// finish of the stage before: each is a recursion bound by its own chain,
// and side by side they overlap.
template <std::size_t C>
[[gnu::always_inline]] inline void adaa_channels(const std::array<ChannelIo, C>& io, std::size_t n,
                                                 std::span<float> state, const ChannelFilters& filters, float drive,
                                                 float gain, float wet, Curve curve) noexcept {
    const float a = filters.highpass;
    std::array<float, C> h, x_prev, d_prev;
    std::array<double, C> big_prev;
    for (std::size_t c = 0; c < C; ++c) {
        h[c] = state[io[c].highpass];
        x_prev[c] = state[io[c].prev_input];
        d_prev[c] = state[io[c].prev_driven];
        big_prev[c] = antiderivative(curve, d_prev[c]);
    }
    // The finish's state (as finish_channels keeps it).
    const auto m = dsp::param_smoother::equal_power(wet);
    std::array<float, C> t, t_prev, z;
    for (std::size_t c = 0; c < C; ++c) {
        t[c] = state[io[c].tone];
        t_prev[c] = state[io[c].prev_tone];
        z[c] = state[io[c].dc];
    }
    const float b = filters.tone;
    const float dc = filters.dc;
    const float drive_in = (1.0f - b) * gain;

    float driven[C][MAX_BLOCK_FRAMES];
    double big[C][MAX_BLOCK_FRAMES];
    float shaped[C][MAX_BLOCK_FRAMES];
    auto high_pass = [&](std::size_t start, std::size_t i) __attribute__((always_inline)) {
        for (std::size_t c = 0; c < C; ++c) {
            const float x = io[c].dry[start + i];
            h[c] = a * (h[c] + x - x_prev[c]);
            x_prev[c] = x;
            driven[c][i] = drive * h[c];
        }
    };
    auto finish = [&](std::size_t start, std::size_t i) __attribute__((always_inline)) {
        for (std::size_t c = 0; c < C; ++c) {
            t[c] = b * t[c] + drive_in * shaped[c][i];
            z[c] = dc * (z[c] + t[c] - t_prev[c]);
            t_prev[c] = t[c];
            io[c].out[start + i] = z[c] * m.wet + io[c].dry[start + i] * m.dry;
        }
    };
    // Frames [from, from + count) of the block: the antiderivative of every
    // driven sample as one block where the curve allows; then the difference
    // quotients, and the samples whose step is too small (or a large tanh
    // sign change) take the plain curve.
    auto shape_stage = [&](std::size_t from, std::size_t count) {
        for (std::size_t c = 0; c < C; ++c) {
            const float* dr = driven[c] + from;
            const double* bg = big[c] + from;
            float* sh = shaped[c] + from;
            antiderivatives(curve, dr, big[c] + from, count, sh);
            sh[0] = static_cast<float>((bg[0] - big_prev[c]) / static_cast<double>(dr[0] - d_prev[c]));
            for (std::size_t i = 1; i < count; ++i) {
                const float delta = dr[i] - dr[i - 1];
                sh[i] = static_cast<float>((bg[i] - bg[i - 1]) / static_cast<double>(delta));
            }
            // Which frames take another road: whether any does, in one
            // vector pass (a step too small, or for tanh a sign change
            // between levels both beyond 3), then only if so the frames
            // themselves.
            const bool tanh_curve = curve == Curve::Tanh;
            auto other = [&](float d, float before) {
                return (std::fabs(d - before) < 1e-6f) | (tanh_curve & (std::fabs(d) > 3.0f) &
                                                          (std::fabs(before) > 3.0f) & ((d > 0.0f) != (before > 0.0f)));
            };
            unsigned any = other(dr[0], d_prev[c]) ? 1u : 0u;
            for (std::size_t i = 1; i < count; ++i) any |= other(dr[i], dr[i - 1]) ? 1u : 0u;
            for (std::size_t i = 0; any != 0 && i < count; ++i) {
                const float d = dr[i];
                const float before = i == 0 ? d_prev[c] : dr[i - 1];
                if (!other(d, before)) continue;
                if (std::fabs(d - before) < 1e-6f) {
                    sh[i] = shape(curve, d);
                } else {
                    // Across a large sign change the difference quotient loses precision.
                    sh[i] = std::tanh(d);
                }
            }
            d_prev[c] = dr[count - 1];
            big_prev[c] = bg[count - 1];
        }
    };

    constexpr std::size_t STAGE = 64;
    for (std::size_t start = 0; start < n; start += MAX_BLOCK_FRAMES) {
        const std::size_t len = std::min(MAX_BLOCK_FRAMES, n - start);
        for (std::size_t i = 0; i < std::min(STAGE, len); ++i) high_pass(start, i);
        for (std::size_t from = 0; from < len; from += STAGE) {
            const std::size_t count = std::min(STAGE, len - from);
            shape_stage(from, count);
            const std::size_t next = from + count;
            const std::size_t next_count = std::min(STAGE, len - next);
            const std::size_t both = std::min(count, next_count);
            for (std::size_t i = 0; i < both; ++i) {
                high_pass(start, next + i);
                finish(start, from + i);
            }
            for (std::size_t i = both; i < next_count; ++i) high_pass(start, next + i);
            for (std::size_t i = both; i < count; ++i) finish(start, from + i);
        }
    }
    for (std::size_t c = 0; c < C; ++c) {
        state[io[c].highpass] = h[c];
        state[io[c].prev_input] = x_prev[c];
        state[io[c].prev_driven] = d_prev[c];
        state[io[c].tone] = t[c];
        state[io[c].prev_tone] = t_prev[c];
        state[io[c].dc] = z[c];
    }
}

// Both channels of the antiderivative path; built for AVX2 too, where its
// double-precision difference quotients go four at a time.
ORVO_AVX2_CLONES void adaa_stereo(const std::array<ChannelIo, 2>& io, std::size_t n, std::span<float> state,
                                  const ChannelFilters& filters, float drive, float gain, float wet,
                                  Curve curve) noexcept {
    adaa_channels<2>(io, n, state, filters, drive, gain, wet, curve);
}

// The oversampled path over C channels in step (see process_channel_hq).
template <std::size_t C>
void hq_channels(const std::array<ChannelIo, C>& io, std::size_t n, std::span<float> state,
                 const ChannelFilters& filters, float drive, float gain, float wet, Curve curve) noexcept {
    using dsp::oversample::HISTORY_FLOATS;
    for (std::size_t c = 0; c < C; ++c) {
        if (state.size() < io[c].oversampler + 4 * HISTORY_FLOATS) return;
    }
    auto history = [&](std::size_t c, std::size_t stage) {
        return std::span<float, HISTORY_FLOATS>(state.data() + io[c].oversampler + stage * HISTORY_FLOATS,
                                                HISTORY_FLOATS);
    };
    const float a = filters.highpass;
    std::array<float, C> h, x_prev;
    for (std::size_t c = 0; c < C; ++c) {
        h[c] = state[io[c].highpass];
        x_prev[c] = state[io[c].prev_input];
    }
    float base[C][MAX_BLOCK_FRAMES];
    float twice[2 * MAX_BLOCK_FRAMES];
    float four[C][4 * MAX_BLOCK_FRAMES];
    for (std::size_t start = 0; start < n; start += MAX_BLOCK_FRAMES) {
        const std::size_t len = std::min(MAX_BLOCK_FRAMES, n - start);
        for (std::size_t i = 0; i < len; ++i) {
            for (std::size_t c = 0; c < C; ++c) {
                const float x = io[c].dry[start + i];
                h[c] = a * (h[c] + x - x_prev[c]);
                x_prev[c] = x;
                base[c][i] = h[c];
            }
        }
        for (std::size_t c = 0; c < C; ++c) {
            // Histories in order: first stage up, first stage down, second up, second down.
            dsp::oversample::upsample_2x(std::span<const float>(base[c], len), twice, history(c, 0), len);
            dsp::oversample::upsample_2x(std::span<const float>(twice, 2 * len), four[c], history(c, 2), 2 * len);
            shape_block(curve, drive, four[c], 4 * len);
            dsp::oversample::downsample_2x(std::span<const float>(four[c], 4 * len), twice, history(c, 3), 2 * len);
            dsp::oversample::downsample_2x(std::span<const float>(twice, 2 * len), base[c], history(c, 1), len);
        }
        const float* shaped_rows[C];
        for (std::size_t c = 0; c < C; ++c) shaped_rows[c] = base[c];
        finish_channels<C>(io, start, shaped_rows, len, state, filters, gain, wet);
    }
    for (std::size_t c = 0; c < C; ++c) {
        state[io[c].highpass] = h[c];
        state[io[c].prev_input] = x_prev[c];
    }
}

}  // namespace

void process_channel_adaa(std::span<const float> dry, std::span<float> out, std::span<float> state,
                          std::size_t prev_driven_index, const ChannelFilters& filters, float drive, float gain,
                          float wet, std::size_t prev_input_index, std::size_t highpass_index, std::size_t tone_index,
                          std::size_t prev_tone_index, std::size_t dc_index, Curve curve) noexcept {
    const std::array<ChannelIo, 1> io{{{dry.data(), out.data(), prev_driven_index, 0, prev_input_index, highpass_index,
                                        tone_index, prev_tone_index, dc_index}}};
    adaa_channels<1>(io, std::min(dry.size(), out.size()), state, filters, drive, gain, wet, curve);
}

void process_channel_hq(std::span<const float> dry, std::span<float> out, std::span<float> state,
                        std::size_t oversampler_index, const ChannelFilters& filters, float drive, float gain,
                        float wet, std::size_t prev_input_index, std::size_t highpass_index, std::size_t tone_index,
                        std::size_t prev_tone_index, std::size_t dc_index, Curve curve) noexcept {
    const std::array<ChannelIo, 1> io{{{dry.data(), out.data(), 0, oversampler_index, prev_input_index, highpass_index,
                                        tone_index, prev_tone_index, dc_index}}};
    hq_channels<1>(io, std::min(dry.size(), out.size()), state, filters, drive, gain, wet, curve);
}

std::size_t process_distortion_slot(const effect_params::SlotParams& p, std::span<float> state, float sr, float c,
                                    std::span<float> left, std::span<float> right) noexcept {
    namespace ps = dsp::param_smoother;
    // Not-a-number amount and wet count as 0 (no drive, bypass).
    const float amount = effect_params::clamp_nan_or(p.at_or(0, 0.0f), 0.0f, 1.0f, 0.0f);
    const float wet_target = effect_params::clamp_nan_or(p.at_or(1, 0.0f), 0.0f, 1.0f, 0.0f);
    const Curve curve = curve_from_param(p.at_or(2, 0.0f));
    const float tone = effect_params::clamp_or(p.at_or(3, 8000.0f), 1000.0f, 20000.0f, 8000.0f);
    const float trim = effect_params::clamp_or(p.at_or(4, 0.0f), -12.0f, 12.0f, 0.0f);
    const float quality = p.at_or(5, 0.0f);
    const bool oversampled = std::isfinite(quality) && quality >= 0.5f;

    const std::size_t n = left.size();
    if (state[S_INIT] < 0.5f) {
        state[S_WET] = wet_target;
        state[S_AMOUNT] = amount;
        state[S_INIT] = 1.0f;
    } else {
        state[S_WET] = ps::advance(state[S_WET], wet_target, c, n);
        state[S_AMOUNT] = ps::advance(state[S_AMOUNT], amount, c, n);
    }
    const float wet = state[S_WET];
    if (!(wet > 0.0f)) return 0;
    const float drive = 1.0f + 19.0f * std::clamp(state[S_AMOUNT], 0.0f, 1.0f);
    const float gain = output_gain(curve, drive, trim);
    const ChannelFilters k{std::exp(-numeric::TWO_PI * 120.0f / sr), std::exp(-numeric::TWO_PI * tone / sr),
                           std::exp(-numeric::TWO_PI * 10.0f / sr)};

    // The channels read the dry signal while they write the block.
    std::array<float, MAX_BLOCK_FRAMES> dry_l{};
    std::array<float, MAX_BLOCK_FRAMES> dry_r{};
    for (std::size_t start = 0; start < n; start += MAX_BLOCK_FRAMES) {
        const std::size_t len = std::min(MAX_BLOCK_FRAMES, n - start);
        std::copy_n(left.data() + start, len, dry_l.data());
        std::copy_n(right.data() + start, len, dry_r.data());
        const std::array<ChannelIo, 2> io{{
            {dry_l.data(), left.data() + start, 0, S_OVERSAMPLER_LEFT, 2, 4, 6, 8, 10},
            {dry_r.data(), right.data() + start, 1, S_OVERSAMPLER_RIGHT, 3, 5, 7, 9, 11},
        }};
        if (oversampled) {
            hq_channels<2>(io, len, state, k, drive, gain, wet, curve);
        } else {
            adaa_stereo(io, len, state, k, drive, gain, wet, curve);
        }
    }
    std::size_t recovered = 0;
    for (std::size_t i = 0; i < 12; ++i) effect_params::recover(state[i], 0.0f, recovered);
    for (std::size_t i = S_OVERSAMPLER_LEFT; i < STATE_FLOATS; ++i) effect_params::recover(state[i], 0.0f, recovered);
    return recovered;
}

}  // namespace effects_distortion
