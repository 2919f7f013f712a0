// Distortion kind: curve selection, the worked output gains, filters settling,
// block-size independence of both paths, the half-band stages, and less
// aliasing when oversampled than a plain shaper.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "dsp/oversample.h"
#include "effect_fixture.h"
#include "effects/effects_distortion.h"

namespace distortion_test {

namespace {

using effect_slot::EffectKind;
using effect_test::EffectSlot;
using effects_distortion::Curve;

// Double, so the expected values are worked out in double precision; the slots get it cast to
// float.
constexpr double SR = 48000.0;

// The parameter is rounded to a code and halves go up: 1.49 gives 1 (Atan), 1.5 gives 2 (HardClip)
// and 0.5 gives 1. Finite values outside the range are held to its ends, so 7 gives 3. NaN and
// both infinities give Tanh, so +INF does not count as a large value held to the top code.
TEST(DistortionCurve, CodeFromParameter) {
    const float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
    const float INF = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        Curve want;
    };
    const Case cases[] = {{2.5f, Curve::Asymmetric}, {-0.4f, Curve::Tanh},    {7.0f, Curve::Asymmetric},
                          {1.49f, Curve::Atan},      {1.5f, Curve::HardClip}, {QUIET_NAN, Curve::Tanh},
                          {INF, Curve::Tanh},        {-INF, Curve::Tanh},     {0.5f, Curve::Atan}};
    for (const auto& c : cases) EXPECT_EQ(effects_distortion::curve_from_param(c.in), c.want) << c.in;
}

TEST(DistortionCurve, AntiderivativesMatchTheCurves) {
    // F' = f, by central differences, across the knees and both signs.
    for (Curve c : {Curve::Tanh, Curve::Atan, Curve::HardClip, Curve::Asymmetric}) {
        for (float x : {-25.0f, -3.0f, -1.2f, -0.5f, 0.3f, 0.9f, 1.7f, 4.0f, 21.0f}) {
            // The step is a compromise. Near 25 neighbouring floats lie about 1.9e-6 apart, so
            // rounding x + h and x - h costs about 1e-4 of a slope taken over 0.02, well inside
            // the 2e-3 allowed. With h = 1e-4 the same rounding would cost about 1e-2 and fail a
            // correct curve.
            const float h = 1e-2f;
            const double slope = (static_cast<double>(effects_distortion::shape_antiderivative(c, x + h)) -
                                  effects_distortion::shape_antiderivative(c, x - h)) /
                                 (2.0 * h);
            EXPECT_NEAR(slope, effects_distortion::shape(c, x), 2e-3) << static_cast<int>(c) << " x " << x;
        }
    }
}

// One-pole filters of the chain, as transfer functions.
double chain_magnitude(double f, double tone_hz) {
    // A delay of one sample at frequency f: a unit-length number turned by -2 pi f / SR. The
    // high-pass below is 0 at f = 0 and the low-pass is 1 there.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * effect_test::PI * f / SR);
    auto hp = [&](double fc) {
        const double a = std::exp(-2.0 * effect_test::PI * fc / SR);
        return a * (1.0 - z1) / (1.0 - a * z1);
    };
    const double b = std::exp(-2.0 * effect_test::PI * tone_hz / SR);
    const auto lp = (1.0 - b) / (1.0 - b * z1);
    // Multiplying the three responses holds only while the shaper between the filters acts as a
    // plain gain, so callers must keep the signal small. At 1 kHz with the tone at 20 kHz the
    // product is about 0.984.
    return std::abs(hp(120.0) * lp * hp(10.0));
}

TEST(DistortionGain, WorkedOutputGainsAtZeroAmount) {
    // amount 0 -> drive 1; output gain 1 / f(1): 1.313 tanh, 1.273 atan, 1 hard clip.
    struct Case {
        float curve;
        double gain;
    };
    // These follow from 1 / tanh(1) = 1 / 0.7616 = 1.3130 and 1 / atan(1) = 4 / pi = 1.2732. Code
    // 3 expects the same gain as tanh.
    for (const Case c : {Case{0, 1.3130}, Case{1, 1.2732}, Case{2, 1.0}, Case{3, 1.3130}}) {
        EXPECT_NEAR(effects_distortion::output_gain(effects_distortion::curve_from_param(c.curve), 1.0f, 0.0f), c.gain,
                    1e-4);
        for (float quality : {0.0f, 1.0f}) {
            EffectSlot s(EffectKind::Distortion, static_cast<float>(SR), {0, 1, c.curve, 20000, 0, quality});
            // At an amplitude of 0.001 tanh departs from a straight line by about x * x / 3, or
            // 3e-7 of the value, so the whole chain can be measured as a linear filter.
            auto l = effect_test::sine(1000.0, SR, 24000, 0.001);
            auto r = l;
            s.run(l, r);
            double want = c.gain * chain_magnitude(1000.0, 20000.0);
            // The antiderivative of a curve's linear part averages two samples.
            if (quality == 0.0f) want *= std::cos(effect_test::PI * 1000.0 / SR);
            // The first 12000 frames let the filters settle; the 12000 after them hold exactly 250
            // periods of 1 kHz, so the measurement sees whole periods.
            EXPECT_NEAR(effect_test::amplitude_at(l, 1000.0, SR, 12000, 12000) / 0.001, want, 0.004 * want)
                << "curve " << c.curve << " quality " << quality;
        }
    }
    // Output trim: +6 dB doubles.
    EXPECT_NEAR(effects_distortion::output_gain(Curve::HardClip, 1.0f, 6.0f), std::pow(10.0, 0.3), 1e-5);
}

// A constant is shaped into another constant, which the high-pass filters must remove. The
// slowest, at 10 Hz, has a time constant of 48000 / (2 pi * 10) = 764 frames, so one second leaves
// ample time to decay.
TEST(DistortionFilters, ConstantInputSettlesToZero) {
    for (float quality : {0.0f, 1.0f}) {
        EffectSlot s(EffectKind::Distortion, static_cast<float>(SR), {1, 1, 0, 8000, 0, quality});
        std::vector<float> l(48000, 0.5f), r(48000, 0.5f);
        s.run(l, r);
        EXPECT_LT(std::fabs(l.back()), 1e-3f) << quality;
    }
}

// Renders through a new slot, so no state passes from one call to the next. The result is the left
// channel followed by the right, 2 * frames values; the two carry different tones, so one
// comparison covers both and would also notice swapped channels.
std::vector<float> distorted(std::initializer_list<float> params, std::size_t block, std::size_t frames = 2048) {
    EffectSlot s(EffectKind::Distortion, static_cast<float>(SR), params);
    auto l = effect_test::sine(1234.0, SR, frames, 0.8);
    auto r = effect_test::sine(321.0, SR, frames, 0.8);
    s.run(l, r, block);
    l.insert(l.end(), r.begin(), r.end());
    return l;
}

// Exact equality is right here: once the tone is held to its range, both calls run with the same
// parameters, so every sample must agree.
TEST(DistortionFilters, ToneIsHeldBetweenOneAndTwentyKilohertz) {
    EXPECT_EQ(distorted({0.6f, 1, 0, 500, 0, 0}, 256), distorted({0.6f, 1, 0, 1000, 0, 0}, 256));
    EXPECT_EQ(distorted({0.6f, 1, 0, 30000, 0, 0}, 256), distorted({0.6f, 1, 0, 20000, 0, 0}, 256));
}

TEST(DistortionBlocks, OutputDoesNotDependOnBlockSize) {
    for (float quality : {0.0f, 1.0f}) {
        for (float curve : {0.0f, 1.0f, 2.0f, 3.0f}) {
            const auto whole = distorted({0.7f, 0.8f, curve, 6000, -3, quality}, 256);
            // Blocks of 1 to 3 frames put an edge at or near every sample, so filter or shaper
            // history that is not carried over an edge shows as a difference from the 256-frame
            // render.
            for (std::size_t block : {1u, 2u, 3u, 7u, 100u}) {
                const auto pieces = distorted({0.7f, 0.8f, curve, 6000, -3, quality}, block);
                // Checked first because the loop below indexes pieces by the length of whole.
                ASSERT_EQ(pieces.size(), whole.size());
                for (std::size_t i = 0; i < whole.size(); ++i) {
                    ASSERT_NEAR(pieces[i], whole[i], 1e-6f)
                        << "quality " << quality << " curve " << curve << " block " << block << " at " << i;
                }
            }
        }
    }
}

// Full amount with a hard clip would clearly change a 0.9 sine, so exact equality shows that the
// wet path adds nothing.
TEST(DistortionMix, WetZeroBypasses) {
    EffectSlot s(EffectKind::Distortion, static_cast<float>(SR), {1, 0, 2, 8000, 0, 1});
    auto l = effect_test::sine(440.0, SR, 512, 0.9);
    auto r = l;
    const auto dry = l;
    s.run(l, r);
    EXPECT_EQ(l, dry);
    // Absent parameters (count 1) mean wet 0 too.
    EffectSlot t(EffectKind::Distortion, static_cast<float>(SR), {1});
    t.run(l, r);
    EXPECT_EQ(l, dry);
}

TEST(Oversample, UpThenDownIsADelayedCopy) {
    const std::size_t n = 1000;
    const auto x = effect_test::sine(1500.0, SR, n, 0.7);
    // Each direction keeps its own 7 samples of history, which must be handed on from piece to
    // piece. Zeros stand for silence before the first sample.
    std::array<float, 7> hu{}, hd{};
    std::vector<float> up(2 * n), down(n);
    // Uneven pieces exercise the short-block history paths.
    std::size_t at = 0;
    // The sizes must add up to n, as the check after the loop asserts. The first three are shorter
    // than the 7 samples of history, so old history has to survive several calls.
    for (std::size_t piece : {1u, 2u, 3u, 250u, 744u}) {
        dsp::oversample::upsample_2x(std::span<const float>(x.data() + at, piece),
                                     std::span<float>(up.data() + 2 * at, 2 * piece), hu, piece);
        dsp::oversample::downsample_2x(std::span<const float>(up.data() + 2 * at, 2 * piece),
                                       std::span<float>(down.data() + at, piece), hd, piece);
        at += piece;
    }
    ASSERT_EQ(at, n);
    // Upsampling delays by 2 input samples, decimation's centre tap by one more.
    double err = 0.0;
    // The total delay is 3 input samples, so down[50] is compared with x[47]. Starting at 50
    // leaves out the filters' start from silence.
    for (std::size_t i = 50; i < n; ++i) err = std::max(err, std::fabs(static_cast<double>(down[i]) - x[i - 3]));
    EXPECT_LT(err, 0.01);
    // Every second interpolated sample is a plain copy of an input.
    for (std::size_t k = 2; k < n; ++k) ASSERT_EQ(up[2 * k], x[k - 2]);
}

// Energy outside the harmonics of a bin-exact tone, relative to all energy,
// from a Hann-windowed DFT.
double alias_ratio_db(const std::vector<float>& y, std::size_t from, std::size_t tone_bin) {
    // The caller must supply at least from + 4096 samples, and tone_bin must be a bin of this
    // length for its harmonics to fall on whole bins.
    const std::size_t n = 4096;
    std::vector<double> w(n), cs(n), sn(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double ph = 2.0 * effect_test::PI * static_cast<double>(i) / n;
        w[i] = 0.5 - 0.5 * std::cos(ph);
        cs[i] = std::cos(ph);
        sn[i] = std::sin(ph);
    }
    double harmonic = 0.0, other = 0.0;
    // Bin 0 is left out, so a constant offset counts neither as harmonic nor as alias.
    for (std::size_t k = 1; k < n / 2; ++k) {
        double a = 0.0, b = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // The cosine and sine repeat every n steps, so one table of n entries serves every
            // bin.
            const std::size_t j = k * i % n;
            a += w[i] * y[from + i] * cs[j];
            b += w[i] * y[from + i] * sn[j];
        }
        const double e = a * a + b * b;
        // Rounds k to the nearest multiple of the tone bin. With tone_bin 389, k = 780 gives (780
        // + 194) / 389 = 2, so 778, and counts as harmonic; k = 100 gives 0 and does not.
        const std::size_t nearest = (k + tone_bin / 2) / tone_bin * tone_bin;
        // The Hann window spreads a bin-exact tone into the neighbouring bins, so two bins on
        // either side belong to the harmonic.
        const bool is_harmonic = nearest > 0 && (k + 2 >= nearest && k <= nearest + 2);
        (is_harmonic ? harmonic : other) += e;
    }
    return 10.0 * std::log10(other / (harmonic + other));
}

TEST(DistortionAliasing, OversampledPathAliasesLessThanAPlainShaper) {
    // The bin is chosen so that folded harmonics miss the true ones. The 7th lies at 2723, above
    // the half-rate bin 2048, and folds to 4096 - 2723 = 1373, while the nearest multiple is 1556,
    // so it is counted as aliasing.
    const std::size_t bin = 389;  // about 4.56 kHz at 48 kHz
    const double f0 = static_cast<double>(bin) * SR / 4096.0;
    // The first 4096 frames let the filters settle; only the second 4096 are analysed.
    const std::size_t frames = 4096 + 4096;
    for (float curve : {0.0f, 2.0f}) {
        const auto x = effect_test::sine(f0, SR, frames, 0.9);
        // Plain shaper at the base rate: f(drive x) with full drive.
        std::vector<float> plain(frames);
        const auto c = effects_distortion::curve_from_param(curve);
        for (std::size_t i = 0; i < frames; ++i) plain[i] = effects_distortion::shape(c, 20.0f * x[i]);
        EffectSlot s(EffectKind::Distortion, static_cast<float>(SR), {1, 1, curve, 20000, 0, 1});
        auto l = x;
        auto r = x;
        s.run(l, r);
        const double plain_db = alias_ratio_db(plain, 4096, bin);
        const double hq_db = alias_ratio_db(l, 4096, bin);

        // A margin of 10 dB means the share of energy outside the harmonics must fall to less than
        // a tenth.
        EXPECT_LT(hq_db, plain_db - 10.0)
            << "curve " << curve << ": plain " << plain_db << " dB, oversampled " << hq_db << " dB";
    }
}

}  // namespace

}  // namespace distortion_test
