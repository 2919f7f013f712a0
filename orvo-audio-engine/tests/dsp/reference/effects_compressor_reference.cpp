// Frozen copy of the unit as it was before its rework, kept for the
// equivalence tests: the reworked unit must match it within tolerance.
#include "effects/effects_compressor.h"
#include "effects_reference.h"

#include <algorithm>
#include <cmath>

#include "numeric.h"
#include "param_smoother.h"

namespace reference::effects_compressor {
using namespace ::effects_compressor;
namespace {

namespace ps = reference::param_smoother;
using effect_params::finite_or;
using effect_params::recover;
using effect_params::S_INIT;
using effect_params::SlotParams;
using numeric::TWO_PI;

// Stereo-linked feed-forward compressor with a high-passed side chain, peak or
// RMS detection and a quadratic soft knee (after Giannoulis, Massberg and
// Reiss, "Digital Dynamic Range Compressor Design", JAES 2012).

constexpr std::size_t C_MODE = 0;
constexpr std::size_t C_GR_METER = 1;
constexpr std::size_t C_LEVEL_METER = 2;
// Smoothed reduction in dB, as a positive number; only peak mode moves it.
constexpr std::size_t C_PEAK_GR = 8;
constexpr std::size_t C_SC = 9;  // 9..12: prev left, left out, prev right, right out
constexpr std::size_t C_MAKEUP = 13;
constexpr std::size_t C_MEAN_SQUARE = 14;
constexpr std::size_t C_THRESHOLD = 16;
constexpr std::size_t C_RATIO = 17;
constexpr float SILENT_DB = -120.0f;
constexpr float DB_TO_LN = 0.11512925f;  // ln(10) / 20
// 120 dB is a linear gain of a million.
constexpr float MAKEUP_LIMIT_DB = 120.0f;

// The part of the distance to the target that is left after one sample. For 10 ms at 48 kHz it is
// exp(-1/480), about 0.9979. An infinite time would give 1 and freeze the value, so it returns 0,
// which follows at once.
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
        // Taken as it is, even when not finite; gain_change then answers 0 dB.
        threshold_db = p.at(0);
        const float r = p.at(1);
        // An infinite ratio stays infinite: it limits (1/R - 1 = -1).
        ratio = std::isnan(r) ? 1.0f : std::max(r, 1.0f);
        knee_db = finite_or(p.at(4), 6.0f);
        rms = p.at(8) >= 0.5f;
        // Automatic make-up gives back half the reduction that a 0 dB signal would get. Threshold
        // -20 and ratio 4 give 0.75 * 20 * 0.5 = 7.5 dB. An infinite ratio or a ratio of 1 gives
        // none.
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
        // fmax returns its other argument when one is not a number, so a bad time, like zero or a
        // negative one, becomes a microsecond and the divisor stays above zero.
        attack = time_coefficient(std::fmax(p.at(2) / 1000.0f, 1e-6f), sr);
        release = time_coefficient(std::fmax(p.at(3) / 1000.0f, 1e-6f), sr);
        const float fc = finite_or(p.at(7), 80.0f);
        sidechain = (fc > 0.0f) ? std::exp(-TWO_PI * fc / sr) : 0.0f;
        // The meters have fixed times of their own, apart from attack and release: 1 ms up and 100
        // ms down for reduction, 3 ms and 150 ms for level.
        gr_rise = std::exp(-1.0f / (0.001f * sr));
        gr_fall = std::exp(-1.0f / (0.1f * sr));
        level_rise = std::exp(-1.0f / (0.003f * sr));
        level_fall = std::exp(-1.0f / (0.15f * sr));
    }

    // Static curve: gain change in dB (0 or negative) for a level in dB.
    static float gain_change(float level, float t, float r, float knee) noexcept {
        if (!std::isfinite(level) || knee < 0.0f || !std::isfinite(t) || !(r > 1.0f)) return 0.0f;
        const float w = 1.0f / r - 1.0f;
        // A hard knee is handled apart because the quadratic below divides by the knee width.
        if (knee == 0.0f) return level <= t ? 0.0f : (level - t) * w;
        if (level < t - 0.5f * knee) return 0.0f;
        // With threshold -20, ratio 4 and knee 6, a level of -20 gives 3 * 3 / 12 * -0.75, about
        // -0.56 dB. At the upper edge, -17, it gives -2.25 dB, the same as the straight line, so
        // the curve has no jump.
        if (level <= t + 0.5f * knee) {
            const float e = level - t + 0.5f * knee;
            return e * e / (2.0f * knee) * w;
        }
        return (level - t) * w;
    }
};

}  // namespace

// Compresses both channels in place with one shared gain, which keeps the stereo image still, and
// returns the count gathered by recover.
std::size_t process_compressor_slot(const SlotParams& p, std::span<float> state, float sr, float c,
                                    std::span<float> left, std::span<float> right) noexcept {
    CompressorUnit u;
    u.set_targets(p);
    u.set_sample_rate(p, sr);
    const std::size_t n = left.size();
    // The first block takes the targets directly instead of gliding up from whatever the state
    // held. Later blocks advance by all n frames at once, so threshold, ratio and make-up are
    // constant within a block.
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
    // Only 0 and 1 are stored here, so the exact comparison holds. A change of detector clears the
    // mean square, so RMS does not start from an old level.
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
    const float hp = u.sidechain;
    for (std::size_t i = 0; i < n; ++i) {
        const float xl = left[i];
        const float xr = right[i];
        // The high-pass shapes only what the detector hears; the gain is applied to the unfiltered
        // input below.
        yl = hp * (yl + xl - xl_prev);
        yr = hp * (yr + xr - xr_prev);
        xl_prev = xl;
        xr_prev = xr;
        float level;
        float reduction;
        float used;
        if (u.rms) {
            // RMS averages the energy of both channels and smooths it with attack and release
            // before the curve. Peak mode takes the louder channel and smooths the reduction in dB
            // after the curve.
            const float target = 0.5f * (yl * yl + yr * yr);
            ms = target + (ms - target) * (ms < target ? u.attack : u.release);
            const float root = std::sqrt(ms);
            // Near silence is set to -120 dB, because the logarithm of zero is minus infinity and
            // would spoil the level meter.
            level = root > 1e-12f ? 20.0f * std::log10(root) : SILENT_DB;
            reduction = std::max(-CompressorUnit::gain_change(level, t, r, knee), 0.0f);
            used = reduction;
        } else {
            const float pk = std::max(std::fabs(yl), std::fabs(yr));
            level = pk > 1e-12f ? 20.0f * std::log10(pk) : SILENT_DB;
            reduction = std::max(-CompressorUnit::gain_change(level, t, r, knee), 0.0f);
            peak_gr = reduction + (peak_gr - reduction) * (peak_gr < reduction ? u.attack : u.release);
            used = peak_gr;
        }
        // Follows the reduction before attack and release in peak mode. Neither meter feeds back
        // into the gain.
        gr_meter = reduction + (gr_meter - reduction) * (gr_meter < reduction ? u.gr_rise : u.gr_fall);
        level_meter = level + (level_meter - level) * (level_meter < level ? u.level_rise : u.level_fall);
        // Reduction is positive, hence the minus sign: 20 dB gives a factor of 0.1.
        float g = std::exp(-used * DB_TO_LN);
        g = std::isfinite(g) ? g : 1.0f;
        left[i] = xl * g * makeup;
        right[i] = xr * g * makeup;
    }
    // Checked once per block, after the loop, so that a bad sample does not stay in the recursive
    // filters through later blocks.
    std::size_t recovered = 0;
    recover(xl_prev, 0.0f, recovered);
    recover(yl, 0.0f, recovered);
    recover(xr_prev, 0.0f, recovered);
    recover(yr, 0.0f, recovered);
    recover(ms, 0.0f, recovered);
    recover(peak_gr, 0.0f, recovered);
    recover(gr_meter, 0.0f, recovered);
    // The level meter falls back to silence, since 0 would read as full scale.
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

}  // namespace reference::effects_compressor
