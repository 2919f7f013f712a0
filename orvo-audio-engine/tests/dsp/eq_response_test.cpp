// Equaliser kind: measured magnitude responses against the biquads' analytic
// transfer functions (evaluated in double precision from the band formulas),
// with checks of the shelf end points, band bypass and gain bounds.
#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <vector>

#include "effect_fixture.h"

namespace eq_response_test {

namespace {

using effect_slot::EffectKind;
using effect_test::EffectSlot;
using cd = std::complex<double>;

// Two routes turn the same three band gains, frequency and rate into a level in dB, and the tests
// compare them or hold one to a known value. The analytic route builds coefficients per band and
// multiplies the bands' complex responses. The measured route runs a sine through a real effect
// slot and correlates the output. They share no filter code, so an error in the slot's filters
// shows up as a gap between them.
struct Coefs {
    double b0, b1, b2, a0, a1, a2;
};

// Coefficients are left undivided by a0, because analytic_db divides one whole polynomial by the
// other. Any band other than 0 or 2 gets the peaking form.
Coefs band_coefs(int band, double gain_db, double sr) {
    // Dividing by 40 makes a the square root of the linear gain. The full gain is a squared: 12 dB
    // gives a = 1.995 and a squared = 3.98.
    const double a = std::pow(10.0, gain_db / 40.0);
    // At 8 kHz an uncapped 4000 Hz would land on Nyquist, where the sine is zero and beta
    // vanishes.
    const double f0 = std::min(0.45 * sr, band == 0 ? 200.0 : band == 1 ? 1000.0 : 4000.0);
    const double w0 = 2.0 * effect_test::PI * f0 / sr;
    const double s = std::sin(w0), c = std::cos(w0);
    if (band == 0) {
        const double beta = 2.0 * s;
        return {a * ((a + 1) - (a - 1) * c + beta), 2 * a * ((a - 1) - (a + 1) * c), a * ((a + 1) - (a - 1) * c - beta),
                (a + 1) + (a - 1) * c + beta,       -2 * ((a - 1) + (a + 1) * c),    (a + 1) + (a - 1) * c - beta};
    }
    if (band == 2) {
        const double beta = 2.0 * s;
        return {a * ((a + 1) + (a - 1) * c + beta), -2 * a * ((a - 1) + (a + 1) * c),
                a * ((a + 1) + (a - 1) * c - beta), (a + 1) - (a - 1) * c + beta,
                2 * ((a - 1) - (a + 1) * c),        (a + 1) - (a - 1) * c - beta};
    }
    const double alpha = s / 1.4;
    return {1 + alpha * a, -2 * c, 1 - alpha * a, 1 + alpha / a, -2 * c, 1 - alpha / a};
}

// The bands run in series, so their responses multiply and their dB values add.
double analytic_db(const double gains[3], double f, double sr) {
    const cd z1 = std::polar(1.0, -2.0 * effect_test::PI * f / sr);
    cd h = 1.0;
    for (int b = 0; b < 3; ++b) {
        // Mirrors the slot's bypass threshold. A gain of exactly 0 would give unity anyway, so
        // this matters only for tiny non-zero gains.
        if (std::fabs(gains[b]) < 0.05) continue;
        const Coefs k = band_coefs(b, gains[b], sr);
        h *= (k.b0 + k.b1 * z1 + k.b2 * z1 * z1) / (k.a0 + k.a1 * z1 + k.a2 * z1 * z1);
    }
    return 20.0 * std::log10(std::abs(h));
}

double measured_db(const double gains[3], double f, double sr) {
    EffectSlot s(EffectKind::Eq, static_cast<float>(sr),
                 {static_cast<float>(gains[0]), static_cast<float>(gains[1]), static_cast<float>(gains[2])});
    // Start with the gains already glided to their targets.
    for (std::size_t b = 0; b < 3; ++b) s.state[16 + b] = static_cast<float>(gains[b]);
    // 0.4 s of signal with the first quarter dropped leaves 0.3 s for the filters to be measured
    // after their onset. Every frequency used here fits whole periods into that, such as 9 at 30
    // Hz, which keeps the correlation exact.
    const auto frames = static_cast<std::size_t>(0.4 * sr);
    auto l = effect_test::sine(f, sr, frames, 0.25);
    auto r = l;
    s.run(l, r);
    const std::size_t from = frames / 4;
    return 20.0 * std::log10(effect_test::amplitude_at(l, f, sr, from, frames - from) / 0.25);
}

TEST(EqResponse, SineSweepMatchesBandTransferFunctions) {
    // Single bands come first, then mixed gains whose skirts overlap, ending at the 24 dB limits
    // with alternating signs.
    const double settings[][3] = {{12, 0, 0}, {0, -9, 0}, {0, 0, 6}, {-6, 4, -12}, {24, -24, 24}};
    const double freqs[] = {30, 100, 200, 500, 1000, 2000, 4000, 8000, 15000};
    for (double sr : {48000.0, 44100.0}) {
        for (const auto& g : settings) {
            for (double f : freqs) {
                EXPECT_NEAR(measured_db(g, f, sr), analytic_db(g, f, sr), 0.05)
                    << "sr " << sr << " gains " << g[0] << "/" << g[1] << "/" << g[2] << " f " << f;
            }
        }
    }
}

TEST(EqResponse, ShelvesReachTheirGainAtTheEnds) {
    // Independent of the formulas: a low shelf's DC gain and a high shelf's
    // Nyquist gain are the band gain; the other end is unity.
    const double low[3] = {9, 0, 0};
    EXPECT_NEAR(analytic_db(low, 1e-3, 48000.0), 9.0, 1e-6);
    EXPECT_NEAR(measured_db(low, 20.0, 48000.0), 9.0, 0.15);
    EXPECT_NEAR(measured_db(low, 20000.0, 48000.0), 0.0, 0.1);
    const double high[3] = {0, 0, -9};
    EXPECT_NEAR(measured_db(high, 20.0, 48000.0), 0.0, 0.05);
    // Evaluated rather than measured: twice 23999 Hz aliases to 2 Hz, which completes only 0.6 of
    // a cycle in 0.3 s and would skew the correlation.
    EXPECT_NEAR(analytic_db(high, 23999.0, 48000.0), -9.0, 0.01);
    const double mid[3] = {0, 7, 0};
    EXPECT_NEAR(measured_db(mid, 1000.0, 48000.0), 7.0, 0.05);
}

TEST(EqResponse, HighShelfSitsBelowNyquistAtLowRates) {
    // At 8 kHz the high shelf moves to 0.45 * rate = 3600 Hz.
    const double high[3] = {0, 0, 10};
    for (double f : {500.0, 2000.0, 3000.0}) {
        EXPECT_NEAR(measured_db(high, f, 8000.0), analytic_db(high, f, 8000.0), 0.05) << f;
    }
    // At its own frequency a shelf of this form is at half its gain in dB.
    EXPECT_NEAR(measured_db(high, 3600.0, 8000.0), 5.0, 0.2);
}

TEST(EqBands, BandsBelowFiveHundredthsOfADbAreBypassed) {
    for (float g : {0.04f, -0.04f}) {
        EffectSlot s(EffectKind::Eq, 48000.0f, {g, g, g});
        auto l = effect_test::sine(200.0, 48000.0, 4096, 0.5);
        auto r = l;
        const auto dry = l;
        s.run(l, r);
        // Exact equality, so even a rounding difference from a near-unity filter fails.
        EXPECT_EQ(l, dry) << g;
    }
    EffectSlot s(EffectKind::Eq, 48000.0f, {0.05f, 0, 0});
    s.state[16] = 0.05f;  // already glided
    auto l = effect_test::sine(100.0, 48000.0, 4096, 0.5);
    auto r = l;
    const auto dry = l;
    s.run(l, r);
    EXPECT_NE(l, dry);
}

TEST(EqBands, InfiniteAndOversizedGainsAreBounded) {
    const float INF = std::numeric_limits<float>::infinity();
    const float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float in;
        double want_db;
    };
    // Non-finite gains count as 0 dB, while finite ones clamp to 24 dB either way. At 60 dB in,
    // the 0.01 sine should come out near 0.158, not 10.
    for (const Case c :
         {Case{INF, 0.0}, Case{-INF, 0.0}, Case{QUIET_NAN, 0.0}, Case{60.0f, 24.0}, Case{-60.0f, -24.0}}) {
        EffectSlot s(EffectKind::Eq, 48000.0f, {0, c.in, 0});
        auto l = effect_test::sine(1000.0, 48000.0, 48000, 0.01);
        auto r = l;
        s.run(l, r);
        ASSERT_TRUE(effect_test::all_finite(l));
        // The gain state starts at zero here, so only the second half is measured, after the
        // glide: 24000 frames, or 500 whole periods.
        const double got = 20.0 * std::log10(effect_test::amplitude_at(l, 1000.0, 48000.0, 24000, 24000) / 0.01);
        EXPECT_NEAR(got, c.want_db, 0.05) << c.in;
    }
}

}  // namespace

}  // namespace eq_response_test
