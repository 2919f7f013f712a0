// Frozen copy of the unit as it was before its rework, kept for the
// equivalence tests: the reworked unit must match it within tolerance.
#include "effects/effects_eq.h"
#include "effects_reference.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "numeric.h"
#include "param_smoother.h"

namespace reference::effects_eq {
using namespace ::effects_eq;
namespace {

namespace ps = reference::param_smoother;
using effect_params::clamp_or;
using effect_params::recover;
using effect_params::SlotParams;
using numeric::TWO_PI;

// Low shelf (200 Hz), peaking mid (1 kHz) and high shelf (4 kHz) biquads in
// transposed direct form II, after R. Bristow-Johnson's "Audio EQ Cookbook"
// (with the shelf term 2 sin w0 and a fixed mid bandwidth).

constexpr std::size_t EQ_GAIN = 16;  // 16, 17, 18
constexpr float EQ_MAX_DB = 24.0f;
// A gain this small is a factor of about 1.006, so process_eq_slot skips the band.
constexpr float EQ_BYPASS_DB = 0.05f;
constexpr float EQ_SMOOTHING_S = 0.035f;
constexpr std::array<float, 3> EQ_FREQ_HZ{200.0f, 1000.0f, 4000.0f};

// Coefficients only, already divided by the leading denominator term; the defaults pass the signal
// unchanged. The memories belong to the caller, so one object serves both channels.
struct Biquad {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

    // big_a is the square root of the linear gain, since the shelves reach big_a squared: 12 dB
    // gives about 2.0 here and 4.0 at the shelf.
    void set(int band, float gain_db, float sr) noexcept {
        const float big_a = std::pow(10.0f, gain_db / 40.0f);
        // The frequency stays below half the sample rate. At 8000 Hz the 4000 Hz shelf would sit
        // exactly there, where the sine is zero, so it moves to 3600 Hz.
        const float w0 = TWO_PI * std::min(0.45f * sr, EQ_FREQ_HZ[static_cast<std::size_t>(band)]) / sr;
        const float s = std::sin(w0);
        const float c = std::cos(w0);
        float n0, n1, n2, d0, d1, d2;
        if (band == 0) {
            const float beta = 2.0f * s;
            n0 = big_a * ((big_a + 1) - (big_a - 1) * c + beta);
            n1 = 2 * big_a * ((big_a - 1) - (big_a + 1) * c);
            n2 = big_a * ((big_a + 1) - (big_a - 1) * c - beta);
            d0 = (big_a + 1) + (big_a - 1) * c + beta;
            d1 = -2 * ((big_a - 1) + (big_a + 1) * c);
            d2 = (big_a + 1) + (big_a - 1) * c - beta;
        } else if (band == 2) {
            const float beta = 2.0f * s;
            n0 = big_a * ((big_a + 1) + (big_a - 1) * c + beta);
            n1 = -2 * big_a * ((big_a - 1) + (big_a + 1) * c);
            n2 = big_a * ((big_a + 1) + (big_a - 1) * c - beta);
            d0 = (big_a + 1) - (big_a - 1) * c + beta;
            d1 = 2 * ((big_a - 1) - (big_a + 1) * c);
            d2 = (big_a + 1) - (big_a - 1) * c - beta;
        } else {
            const float alpha = s / 1.4f;
            // big_a multiplies in the numerator and divides in the denominator, so a cut is the
            // exact inverse of the boost of equal size.
            n0 = 1 + alpha * big_a;
            n1 = -2 * c;
            n2 = 1 - alpha * big_a;
            d0 = 1 + alpha / big_a;
            d1 = -2 * c;
            d2 = 1 - alpha / big_a;
        }
        b0 = n0 / d0;
        b1 = n1 / d0;
        b2 = n2 / d0;
        a1 = d1 / d0;
        a2 = d2 / d0;
    }

    // Both channels in one pass: two independent recursions overlap.
    void run(float* xl, float* xr, std::size_t n, float* st_l, float* st_r) const noexcept {
        float l1 = st_l[0], l2 = st_l[1], r1 = st_r[0], r2 = st_r[1];
        for (std::size_t i = 0; i < n; ++i) {
            const float il = xl[i];
            const float ir = xr[i];
            const float yl = b0 * il + l1;
            const float yr = b0 * ir + r1;
            // l1 takes the old l2, so it has to be computed before l2 is replaced; the same holds
            // for r1 and r2.
            l1 = flush(b1 * il - a1 * yl + l2);
            r1 = flush(b1 * ir - a1 * yr + r2);
            l2 = flush(b2 * il - a2 * yl);
            r2 = flush(b2 * ir - a2 * yr);
            xl[i] = yl;
            xr[i] = yr;
        }
        st_l[0] = l1;
        st_l[1] = l2;
        st_r[0] = r1;
        st_r[1] = r2;
    }

    // Zeroes tiny memories so that a fading tail does not linger in slow subnormal numbers. NaN
    // fails the comparison and passes through, to be met by recover after the block.
    static float flush(float v) noexcept { return std::fabs(v) < 1e-20f ? 0.0f : v; }
};

}  // namespace

// The bands run in series and in place, each on the output of the one before. Every band has two
// memories per channel, left from slot 0 and right from slot 6: band 1 uses 2, 3 and 8, 9.
std::size_t process_eq_slot(const SlotParams& p, std::span<float> state, float sr, std::span<float> left,
                            std::span<float> right) noexcept {
    const float c = std::exp(-1.0f / (EQ_SMOOTHING_S * sr));
    const std::size_t n = left.size();
    std::size_t recovered = 0;
    for (int band = 0; band < 3; ++band) {
        const auto bi = static_cast<std::size_t>(band);
        // Non-finite gains take 0 dB; gains stay within +-24 dB.
        const float target = clamp_or(p.at(bi), -EQ_MAX_DB, EQ_MAX_DB, 0.0f);
        // The gain advances once per call over all n frames, so the coefficients are constant
        // within a block.
        const float g = ps::advance(state[EQ_GAIN + bi], target, c, n);
        state[EQ_GAIN + bi] = g;
        // The smoothed gain is stored before this test, so a skipped band keeps moving towards its
        // target. Its filter memories are left as they were.
        if (std::fabs(g) < EQ_BYPASS_DB) continue;
        Biquad q;
        q.set(band, g, sr);
        float* st_l = state.data() + 2 * bi;
        float* st_r = state.data() + 6 + 2 * bi;
        q.run(left.data(), right.data(), n, st_l, st_r);
        for (float* s : {st_l, st_l + 1, st_r, st_r + 1}) recover(*s, 0.0f, recovered);
    }
    return recovered;
}

}  // namespace reference::effects_eq
