// Filter kind: magnitude responses measured with steady sines against the
// analog prototypes mapped by the bilinear transform (what a trapezoidal SVF
// realises), plus mode decoding, mix and parameter edge cases.
#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <vector>

#include "effect_fixture.h"

namespace filter_response_test {

namespace {

using effect_slot::EffectKind;
using effect_test::EffectSlot;
using cd = std::complex<double>;

// Both the predicted and the measured side use this rate; the tangent mapping depends on f / SR,
// so the two must agree.
constexpr double SR = 48000.0;

// One second-order section with damping k at normalised frequency Omega.
cd section(int mode, double omega, double k) {
    // The prototype denominator s^2 + k*s + 1 at s = j*omega. At omega = 1 it shrinks to j*k, so
    // lowpass and highpass have gain 1/k there, the bandpass 1 and the notch 0.
    const cd d(1.0 - omega * omega, k * omega);
    switch (mode) {
        case 1: return 1.0 / d;                     // lowpass
        case 0: return -omega * omega / d;          // highpass
        case 2: return cd(0.0, k * omega) / d;      // bandpass, unity at the centre
        default: return (1.0 - omega * omega) / d;  // notch
    }
}

double analytic_magnitude(int mode, bool steep, double f, double fc, double q) {
    // Tangent warping of both frequencies: f == fc gives exactly 1, while 16 kHz against a 1 kHz
    // cutoff gives about 26.4 instead of 16. f has to stay below SR / 2, where the tangent has its
    // pole.
    const double omega = std::tan(effect_test::PI * f / SR) / std::tan(effect_test::PI * fc / SR);
    if (!steep) return std::abs(section(mode, omega, 1.0 / q));
    // At q = 0.7071 the dampings are 1.8478 and 0.7654, the fourth-order Butterworth pair. Only
    // the second section follows q, scaled so that the lowpass and highpass gain at the cutoff is
    // still q, as with a single section.
    return std::abs(section(mode, omega, 1.847759) * section(mode, omega, 1.0 / (q * 1.306563 / 0.70710677)));
}

double measured_magnitude(int mode, double slope, double fc, double q, double f) {
    EffectSlot s(
        EffectKind::Filter, static_cast<float>(SR),
        {static_cast<float>(mode), static_cast<float>(fc), static_cast<float>(q), 1.0f, static_cast<float>(slope)});
    auto l = effect_test::sine(f, SR, 9600, 0.5);
    auto r = l;
    s.run(l, r);
    return effect_test::amplitude_at(l, f, SR, 4800, 4800) / 0.5;
}

TEST(FilterResponse, SineSweepMatchesBilinearPrototype) {
    const double freqs[] = {100, 300, 700, 1000, 1500, 3000, 8000, 16000};
    for (int mode = 0; mode <= 3; ++mode) {
        for (double slope : {12.0, 24.0}) {
            for (double q : {0.7071, 2.0}) {
                for (double f : freqs) {
                    const double want = analytic_magnitude(mode, slope > 20, f, 1000.0, q);
                    const double got = measured_magnitude(mode, slope, 1000.0, q, f);
                    // The absolute part carries the notch at its centre, where the expected gain
                    // is 0; the relative part widens the band at resonance, to 0.023 for a gain of
                    // 2.
                    EXPECT_NEAR(got, want, 0.003 + 0.01 * want)
                        << "mode " << mode << " slope " << slope << " q " << q << " f " << f;
                }
            }
        }
    }
}

TEST(FilterResponse, FourthOrderButterworthIsThreeDbDownAtCutoff) {
    for (int mode : {0, 1}) {
        for (double fc : {250.0, 1000.0, 5000.0}) {
            const double got = measured_magnitude(mode, 24.0, fc, 0.7071, fc);
            EXPECT_NEAR(20.0 * std::log10(got), -3.01, 0.05) << "mode " << mode << " fc " << fc;
            // One octave into the stop band a fourth-order slope gives about -24 dB.
            const double stop = mode == 1 ? 2.0 * fc : 0.5 * fc;
            // The bilinear mapping only steepens this: for a 5 kHz lowpass, 10 kHz maps to omega
            // 2.26, about -28 dB, so -22 leaves room at every cutoff.
            EXPECT_LT(20.0 * std::log10(measured_magnitude(mode, 24.0, fc, 0.7071, stop)), -22.0);
        }
    }
}

TEST(FilterResponse, CutoffIsHeldInsideTheStableRange) {
    // Cutoffs beyond 0.45 * rate and below 20 Hz sit at those bounds.
    EXPECT_NEAR(measured_magnitude(1, 12, 100000.0, 0.7071, 1000.0),
                analytic_magnitude(1, false, 1000.0, 0.45 * SR, 0.7071), 0.003);
    // A cutoff of 0 has no usable tangent ratio, so the reference is computed at the 20 Hz bound.
    EXPECT_NEAR(measured_magnitude(0, 12, 0.0, 0.7071, 100.0), analytic_magnitude(0, false, 100.0, 20.0, 0.7071),
                0.003);
}

// The noise generator starts from the same seed on each call, so two results differ only through
// the parameters and can be compared bit for bit.
std::vector<float> filtered(std::initializer_list<float> params) {
    EffectSlot s(EffectKind::Filter, static_cast<float>(SR), params, 10.0f);
    effect_test::Lcg g{5};
    std::vector<float> l(2048);
    for (auto& x : l) x = g.next(0.5f);
    auto r = l;
    s.run(l, r);
    return l;
}

TEST(FilterModes, UnknownModesActAsHighpass) {
    const float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
    const auto highpass = filtered({0, 800, 1, 1, 12});
    for (float mode : {7.0f, -1.0f, QUIET_NAN, 1e30f}) {
        EXPECT_EQ(filtered({mode, 800, 1, 1, 12}), highpass) << mode;
    }
    // Guards the comparisons above: they would also pass if the mode were ignored.
    EXPECT_NE(filtered({1, 800, 1, 1, 12}), highpass);
}

TEST(FilterModes, NonFiniteCutoffAndQTakeTheirDefaults) {
    const float INF = std::numeric_limits<float>::infinity();
    const float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
    // Cutoff 1000 and Q 1 are the defaults expected below. An infinite cutoff must land here, not
    // at the range bound that a large finite one is held to.
    const auto reference = filtered({1, 1000, 1, 1, 24});
    EXPECT_EQ(filtered({1, INF, 1, 1, 24}), reference);
    EXPECT_EQ(filtered({1, -INF, 1, 1, 24}), reference);
    EXPECT_EQ(filtered({1, QUIET_NAN, QUIET_NAN, 1, 24}), reference);
    EXPECT_EQ(filtered({1, 1000, INF, 1, 24}), reference);
}

TEST(FilterMix, ZeroMixPassesInputButKeepsGliding) {
    EffectSlot s(EffectKind::Filter, static_cast<float>(SR), {1, 1000, 1, 0, 12}, 10.0f);
    auto l = effect_test::sine(3000.0, SR, 256, 0.5);
    auto r = l;
    const auto dry = l;
    s.process(l, r);
    EXPECT_EQ(l, dry);
    s.param(1) = 4000.0f;
    s.param(2) = 3.0f;
    s.process(l, r);
    EXPECT_EQ(l, dry);
    // Strictly between old and new value after one 256-frame block: the cutoff (state 16) and Q
    // (state 17) have moved but not jumped to their targets.
    EXPECT_GT(s.state[16], 1000.0f);
    EXPECT_LT(s.state[16], 4000.0f);
    EXPECT_GT(s.state[17], 1.0f);
    EXPECT_LT(s.state[17], 3.0f);
}

TEST(FilterMix, HalfMixBlendsDryAndFiltered) {
    // A lowpass at 1 kHz mixed 50 % at 8 kHz: |0.5 + 0.5 H|.
    EffectSlot s(EffectKind::Filter, static_cast<float>(SR), {1, 1000, 0.7071f, 0.5f, 12});
    auto l = effect_test::sine(8000.0, SR, 9600, 0.5);
    auto r = l;
    s.run(l, r);
    const double omega = std::tan(effect_test::PI * 8000.0 / SR) / std::tan(effect_test::PI * 1000.0 / SR);
    // Dry and filtered signals add as complex values, so phase counts: omega is about 8.81 and the
    // sum about 0.494, whereas averaging the magnitudes would give 0.506, outside the tolerance.
    const double want = std::abs(0.5 + 0.5 * section(1, omega, 1.0 / 0.7071));
    EXPECT_NEAR(effect_test::amplitude_at(l, 8000.0, SR, 4800, 4800) / 0.5, want, 0.003);
}

TEST(FilterRate, UnusableRateAdvancesParametersOnly) {
    EffectSlot s(EffectKind::Filter, static_cast<float>(SR), {1, 1000, 1, 1, 12}, 10.0f);
    auto l = effect_test::sine(3000.0, SR, 256, 0.5);
    auto r = l;
    s.process(l, r);
    s.sample_rate = 0.0f;
    s.param(1) = 2000.0f;
    // A new input is needed because the first block was filtered in place at full mix.
    auto l2 = effect_test::sine(3000.0, SR, 256, 0.5);
    auto r2 = l2;
    const auto dry = l2;
    s.process(l2, r2);
    EXPECT_EQ(l2, dry);
    // The cutoff has left 1000 towards 2000 although the audio passed through unchanged.
    EXPECT_GT(s.state[16], 1000.0f);
}

}  // namespace

}  // namespace filter_response_test
