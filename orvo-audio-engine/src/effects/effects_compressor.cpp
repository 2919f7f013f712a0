#include "effects/effects_compressor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "dsp/block_math.h"
#include "dsp/param_smoother.h"
#include "numeric.h"

namespace effects_compressor {
namespace {

namespace ps = dsp::param_smoother;
using effect_params::finite_or;
using effect_params::recover;
using effect_params::S_INIT;
using effect_params::SlotParams;
using numeric::TWO_PI;

// Stereo-linked feed-forward compressor with a high-passed side chain, peak or
// RMS detection and a quadratic soft knee (after Giannoulis, Massberg and
// Reiss, "Digital Dynamic Range Compressor Design", JAES 2012).

constexpr std::size_t C_MODE = 0;
constexpr std::size_t C_GR_METER = S_GAIN_REDUCTION_DB;
constexpr std::size_t C_LEVEL_METER = S_LEVEL_DB;
constexpr std::size_t C_PEAK_GR = 8;
constexpr std::size_t C_SC = 9;  // 9..12: prev left, left out, prev right, right out
constexpr std::size_t C_MAKEUP = 13;
constexpr std::size_t C_MEAN_SQUARE = 14;
constexpr std::size_t C_THRESHOLD = 16;
constexpr std::size_t C_RATIO = 17;
constexpr float SILENT_DB = numeric::METER_FLOOR_DB;
constexpr float DB_TO_LN = 0.11512925f;  // ln(10) / 20
constexpr float MAKEUP_LIMIT_DB = 120.0f;

float time_coefficient(float seconds, float sr) noexcept {
    const float c = std::exp(-1.0f / (seconds * sr));
    return std::isfinite(seconds) ? c : 0.0f;
}

struct CompressorUnit {
    // Targets.
    float threshold_db = -20.0f;
    float ratio = 1.0f;
    float knee_db = 6.0f;
    float makeup_db = 0.0f;
    bool rms = false;
    // Coefficients (per block).
    float attack = 0.0f;
    float release = 0.0f;
    float sidechain = 0.0f;
    float gr_rise = 0.0f, gr_fall = 0.0f, level_rise = 0.0f, level_fall = 0.0f;

    void set_targets(const SlotParams& p) noexcept {
        threshold_db = p.at(0);
        const float r = p.at(1);
        // An infinite ratio stays infinite: it limits (1/R - 1 = -1).
        ratio = std::isnan(r) ? 1.0f : std::max(r, 1.0f);
        knee_db = finite_or(p.at(4), 6.0f);
        rms = p.at(8) >= 0.5f;
        if (p.at(6) >= 0.5f) {
            makeup_db = (std::isfinite(threshold_db) && ratio > 1.0f && std::isfinite(ratio))
                            ? (1.0f - 1.0f / ratio) * std::max(-threshold_db, 0.0f) * 0.5f
                            : 0.0f;
        } else {
            makeup_db = finite_or(p.at(5), 0.0f);
        }
        // Bounded so the linear make-up gain cannot overflow to infinity.
        makeup_db = std::clamp(makeup_db, -MAKEUP_LIMIT_DB, MAKEUP_LIMIT_DB);
    }

    void set_sample_rate(const SlotParams& p, float sr) noexcept {
        attack = time_coefficient(std::fmax(p.at(2) / 1000.0f, 1e-6f), sr);
        release = time_coefficient(std::fmax(p.at(3) / 1000.0f, 1e-6f), sr);
        const float fc = finite_or(p.at(7), 80.0f);
        sidechain = (fc > 0.0f) ? std::exp(-TWO_PI * fc / sr) : 0.0f;
        gr_rise = std::exp(-1.0f / (0.001f * sr));
        gr_fall = std::exp(-1.0f / (0.1f * sr));
        level_rise = std::exp(-1.0f / (0.003f * sr));
        level_fall = std::exp(-1.0f / (0.15f * sr));
    }
};

// The static curve: the gain change in dB (0 or negative) for a level in dB,
// with threshold t, ratio r and a quadratic knee: 0 below t - knee/2, then
// (level - t + knee/2)^2 / (2 knee) (1/r - 1) up to t + knee/2, then
// (level - t)(1/r - 1); a hard knee from t; no change for a level that is not
// finite, a negative knee, a threshold that is not finite or a ratio not
// above 1. Worked out for many levels at once as clamps and maxima, so the
// loops vectorise: the knee's square takes the level's part inside the knee,
// the line its part above (at the knee's top, (knee/2)(1 - 1/r) each way).
class Curve {
public:
    Curve(float t, float r, float knee) noexcept
        : t_(t), knee_(knee), slope_(1.0f - 1.0f / r), flat_(knee < 0.0f || !std::isfinite(t) || !(r > 1.0f)) {}

    // reduction[i] = max(-change(level[i]), 0).
    void reductions(const float* level, float* reduction, std::size_t n) const noexcept {
        constexpr float LARGEST = std::numeric_limits<float>::max();
        if (flat_) {
            std::fill(reduction, reduction + n, 0.0f);
            return;
        }
        // Levels that are not finite give 0 in a pass of their own
        // (std::max(0, v) is 0 for a NaN v, infinity is clamped first): a
        // select after arithmetic keeps a loop from vectorising.
        if (knee_ == 0.0f) {
            for (std::size_t i = 0; i < n; ++i) {
                reduction[i] = std::max(0.0f, std::min(level[i], LARGEST) - t_) * slope_;
            }
        } else {
            const float lower = t_ - 0.5f * knee_;
            const float upper = t_ + 0.5f * knee_;
            const float square = slope_ / (2.0f * knee_);
            for (std::size_t i = 0; i < n; ++i) {
                const float x = std::min(level[i], LARGEST);
                const float e = std::min(std::max(0.0f, x - lower), knee_);
                reduction[i] = e * e * square + std::max(0.0f, x - upper) * slope_;
            }
        }
        for (std::size_t i = 0; i < n; ++i) reduction[i] = level[i] <= LARGEST ? reduction[i] : 0.0f;
    }

private:
    float t_;
    float knee_;
    float slope_;  // 1 - 1/r: dB of reduction per dB above the threshold
    bool flat_;
};

// One step of a follower that moves toward x with coefficient `up` while it
// is below x and `down` otherwise: v <- x + (v - x) k. Of the two candidate
// steps, the one with the smaller coefficient lies nearer x from below and
// farther from above, so the step taken is always the larger candidate when
// up <= down (the smaller otherwise): a maximum instead of a branch on the
// moving level. Each candidate as v k + x (1 - k), whose serial part is one
// multiply and one add.
struct Follower {
    float up;
    float down;
    float up_rest = 1.0f - up;
    float down_rest = 1.0f - down;
    bool larger = up <= down;
    [[gnu::always_inline]] float operator()(float v, float x) const noexcept {
        const float a = v * up + x * up_rest;
        const float b = v * down + x * down_rest;
        return larger ? std::max(a, b) : std::min(a, b);
    }
};

// The side chain's one-pole high-pass y[i] = a (y[i-1] + x[i] - x[i-1]) over
// a chunk, as the recursion y[i] = a y[i-1] + a (x[i] - x[i-1]).
void high_pass(const float* x, std::size_t len, float a, float& x_prev, float& y, float* out) noexcept {
    out[0] = a * (x[0] - x_prev);
    for (std::size_t i = 1; i < len; ++i) out[i] = a * (x[i] - x[i - 1]);
    dsp::block_math::first_order_block(a, out, out, len, y);
    x_prev = x[len - 1];
}

}  // namespace

std::size_t process_compressor_slot(const SlotParams& p, std::span<float> state, float sr, float c,
                                    std::span<float> left, std::span<float> right) noexcept {
    CompressorUnit u;
    u.set_targets(p);
    u.set_sample_rate(p, sr);
    const std::size_t n = left.size();
    if (state[S_INIT] < 0.5f) {
        state[S_INIT] = 1.0f;
        state[C_THRESHOLD] = u.threshold_db;
        state[C_RATIO] = u.ratio;
        state[C_MAKEUP] = u.makeup_db;
        state[C_LEVEL_METER] = SILENT_DB;
    } else {
        state[C_THRESHOLD] = ps::advance(state[C_THRESHOLD], u.threshold_db, c, n);
        state[C_RATIO] = ps::advance(state[C_RATIO], u.ratio, c, n);
        state[C_MAKEUP] = ps::advance(state[C_MAKEUP], u.makeup_db, c, n);
    }
    const float mode = u.rms ? 1.0f : 0.0f;
    if (state[C_MODE] != mode) {
        state[C_MODE] = mode;
        state[C_MEAN_SQUARE] = 0.0f;
    }
    const float t = state[C_THRESHOLD];
    const float r = std::max(state[C_RATIO], 1.0f);
    const float knee = u.knee_db;
    const float makeup_db = state[C_MAKEUP];
    const float makeup = std::isfinite(makeup_db) ? std::exp(makeup_db * DB_TO_LN) : 1.0f;

    float xl_prev = state[C_SC], yl = state[C_SC + 1], xr_prev = state[C_SC + 2], yr = state[C_SC + 3];
    float ms = state[C_MEAN_SQUARE];
    float peak_gr = state[C_PEAK_GR];
    float gr_meter = state[C_GR_METER];
    float level_meter = state[C_LEVEL_METER];
    const Curve curve(t, r, knee);
    const float hp = u.sidechain;
    const Follower envelope{u.attack, u.release};
    const Follower gr_follower{u.gr_rise, u.gr_fall};
    const Follower level_follower{u.level_rise, u.level_fall};
    // Chunk by chunk: the side chain and its detector (recursions), the
    // levels in dB and the static curve for the whole chunk, the envelopes
    // and meters (recursions), then the gains for the whole chunk.
    constexpr std::size_t CHUNK = 64;
    for (std::size_t start = 0; start < n; start += CHUNK) {
        const std::size_t len = std::min(CHUNK, n - start);
        float* cl = left.data() + start;
        float* cr = right.data() + start;
        std::array<float, CHUNK> detected, level, reduction, gain, side_l, side_r;
        high_pass(cl, len, hp, xl_prev, yl, side_l.data());
        high_pass(cr, len, hp, xr_prev, yr, side_r.data());
        if (u.rms) {
            for (std::size_t i = 0; i < len; ++i) {
                const float target = 0.5f * (side_l[i] * side_l[i] + side_r[i] * side_r[i]);
                ms = envelope(ms, target);
                detected[i] = ms;
            }
            for (std::size_t i = 0; i < len; ++i) detected[i] = std::sqrt(detected[i]);
        } else {
            for (std::size_t i = 0; i < len; ++i) detected[i] = std::max(std::fabs(side_l[i]), std::fabs(side_r[i]));
        }
        std::array<float, CHUNK> argument, log10;
        for (std::size_t i = 0; i < len; ++i) argument[i] = detected[i] > 1e-12f ? detected[i] : 1.0f;
        dsp::block_math::log10_meter_block(argument.data(), log10.data(), len);
        // (The logarithm of 1 is exactly 0.)
        for (std::size_t i = 0; i < len; ++i) level[i] = 20.0f * log10[i] + (detected[i] > 1e-12f ? 0.0f : SILENT_DB);
        curve.reductions(level.data(), reduction.data(), len);
        // The followers in one loop: their serial chains overlap.
        if (u.rms) {
            for (std::size_t i = 0; i < len; ++i) {
                gr_meter = gr_follower(gr_meter, reduction[i]);
                level_meter = level_follower(level_meter, level[i]);
                argument[i] = -reduction[i] * DB_TO_LN;
            }
        } else {
            for (std::size_t i = 0; i < len; ++i) {
                peak_gr = envelope(peak_gr, reduction[i]);
                gr_meter = gr_follower(gr_meter, reduction[i]);
                level_meter = level_follower(level_meter, level[i]);
                argument[i] = -peak_gr * DB_TO_LN;
            }
        }
        dsp::block_math::exp_gain_block(argument.data(), gain.data(), len);
        for (std::size_t i = 0; i < len; ++i) {
            const float g = std::fabs(gain[i]) <= std::numeric_limits<float>::max() ? gain[i] : 1.0f;
            cl[i] = cl[i] * g * makeup;
            cr[i] = cr[i] * g * makeup;
        }
    }
    std::size_t recovered = 0;
    recover(xl_prev, 0.0f, recovered);
    recover(yl, 0.0f, recovered);
    recover(xr_prev, 0.0f, recovered);
    recover(yr, 0.0f, recovered);
    recover(ms, 0.0f, recovered);
    recover(peak_gr, 0.0f, recovered);
    recover(gr_meter, 0.0f, recovered);
    recover(level_meter, SILENT_DB, recovered);
    state[C_SC] = xl_prev;
    state[C_SC + 1] = yl;
    state[C_SC + 2] = xr_prev;
    state[C_SC + 3] = yr;
    state[C_MEAN_SQUARE] = ms;
    state[C_PEAK_GR] = peak_gr;
    state[C_GR_METER] = gr_meter;
    state[C_LEVEL_METER] = level_meter;
    return recovered;
}

}  // namespace effects_compressor
