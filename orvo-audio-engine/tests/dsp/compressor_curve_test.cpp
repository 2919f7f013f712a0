// Compressor kind: the static curve over a table of input levels (steady DC
// through a side chain whose high-pass is far below the test's span), auto
// make-up, the cases that compute no reduction, and detector switching.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "effect_fixture.h"

namespace compressor_curve_test {

namespace {

using effect_slot::EffectKind;
using effect_test::EffectSlot;

constexpr float SR = 48000.0f;
constexpr float SLOW_SIDECHAIN_HZ = 1e-4f;  // time constant of ~27 minutes

// Reference static curve (hard or quadratic soft knee), in dB of gain change.
double reference_change(double level, double t, double ratio, double knee) {
    const double slope = 1.0 / ratio - 1.0;
    if (knee <= 0.0) return level <= t ? 0.0 : (level - t) * slope;
    if (2.0 * (level - t) < -knee) return 0.0;
    if (2.0 * std::fabs(level - t) <= knee) {
        const double e = level - t + knee / 2.0;
        return slope * e * e / (2.0 * knee);
    }
    return (level - t) * slope;
}

// Output level in dB for a steady input level, after the detector settles.
double steady_output_db(double in_db, std::initializer_list<float> params) {
    EffectSlot s(EffectKind::Compressor, SR, params);
    const auto in = static_cast<float>(std::pow(10.0, in_db / 20.0));
    std::vector<float> l(9600, in);
    auto r = l;
    s.run(l, r);
    return 20.0 * std::log10(l.back() / in) + in_db;
}

TEST(CompressorStaticCurve, TableOfInputLevels) {
    struct Setting {
        float threshold, ratio, knee;
    };
    const Setting settings[] = {{-20, 4, 0}, {-20, 4, 6}, {-10, 2, 12}, {-30, 10, 3}};
    const double levels[] = {-60, -40, -30, -25, -22, -20, -18, -15, -10, -6, -3, 0};
    for (const auto& st : settings) {
        for (double lv : levels) {
            for (float detector : {0.0f, 1.0f}) {
                // RMS of a constant equals its magnitude: both detectors read the same level.
                const double got =
                    steady_output_db(lv, {st.threshold, st.ratio, 1, 100, st.knee, 0, 0, SLOW_SIDECHAIN_HZ, detector});
                const double want = lv + reference_change(lv, st.threshold, st.ratio, st.knee);
                EXPECT_NEAR(got, want, 0.02) << "thr " << st.threshold << " ratio " << st.ratio << " knee " << st.knee
                                             << " level " << lv << " detector " << detector;
            }
        }
    }
}

TEST(CompressorStaticCurve, AutoMakeupFromThresholdAndRatio) {
    // (1 - 1/4) * 20 * 0.5 = 7.5 dB on top of the curve.
    const double got = steady_output_db(-40, {-20, 4, 1, 100, 0, 0, 1, SLOW_SIDECHAIN_HZ, 0});
    EXPECT_NEAR(got - (-40.0), 7.5, 0.02);
    // Manual make-up when auto is off.
    EXPECT_NEAR(steady_output_db(-40, {-20, 4, 1, 100, 0, 3, 0, SLOW_SIDECHAIN_HZ, 0}) + 40.0, 3.0, 0.02);
}

TEST(CompressorStaticCurve, InfiniteRatioKeepsCompressing) {
    const float INF = std::numeric_limits<float>::infinity();
    // Above the threshold everything sits at the threshold (slope -1).
    for (double lv : {-10.0, -3.0}) {
        EXPECT_NEAR(steady_output_db(lv, {-20, INF, 1, 100, 0, 0, 0, SLOW_SIDECHAIN_HZ, 0}), -20.0, 0.02) << lv;
    }
    // Arriving later, through the smoother, the infinite ratio is taken at once.
    EffectSlot s(EffectKind::Compressor, SR, {-20, 4, 1, 100, 0, 0, 0, SLOW_SIDECHAIN_HZ, 0}, 10.0f);
    std::vector<float> l(4800, 0.5f), r(4800, 0.5f);
    s.run(l, r);
    s.param(1) = INF;
    l.assign(9600, 0.5f);
    r = l;
    s.run(l, r);
    EXPECT_NEAR(20.0 * std::log10(l.back()), -20.0, 0.02);
}

TEST(CompressorStaticCurve, NoReductionCases) {
    const float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
    const float INF = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::initializer_list<float> params;
    };
    const Case cases[] = {
        {"negative knee", {-20, 4, 1, 100, -1, 2, 0, SLOW_SIDECHAIN_HZ, 0}},
        {"ratio 1", {-20, 1, 1, 100, 0, 2, 0, SLOW_SIDECHAIN_HZ, 0}},
        {"ratio below 1", {-20, 0.5f, 1, 100, 0, 2, 0, SLOW_SIDECHAIN_HZ, 0}},
        {"ratio NaN", {-20, QUIET_NAN, 1, 100, 0, 2, 0, SLOW_SIDECHAIN_HZ, 0}},
        {"threshold NaN", {QUIET_NAN, 4, 1, 100, 0, 2, 0, SLOW_SIDECHAIN_HZ, 0}},
        {"threshold inf", {INF, 4, 1, 100, 0, 2, 0, SLOW_SIDECHAIN_HZ, 0}},
        {"side chain 0 Hz", {-20, 4, 1, 100, 0, 2, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // Make-up of 2 dB still applies.
        EXPECT_NEAR(steady_output_db(-6, c.params), -4.0, 0.02) << c.what;
    }
}

TEST(CompressorStaticCurve, NotANumberSideChainUsesEightyHertz) {
    const float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
    auto run = [](float hpf) {
        EffectSlot s(EffectKind::Compressor, SR, {-20, 4, 1, 100, 0, 0, 0, hpf, 0});
        auto l = effect_test::sine(50.0, SR, 4800, 0.5);
        auto r = l;
        s.run(l, r);
        return l;
    };
    EXPECT_EQ(run(QUIET_NAN), run(80.0f));
}

TEST(CompressorDetector, SwitchingModesResetsTheMeanSquareOnce) {
    EffectSlot s(EffectKind::Compressor, SR, {-20, 4, 1, 100, 0, 0, 0, SLOW_SIDECHAIN_HZ, 1});
    std::vector<float> l(1024, 0.5f), r(1024, 0.5f);
    s.run(l, r);
    EXPECT_GT(s.state[14], 0.1f);
    EXPECT_EQ(s.state[0], 1.0f);
    s.param(8) = 0.0f;  // peak
    l.assign(16, 0.0f);
    r = l;
    s.run(l, r);
    EXPECT_EQ(s.state[0], 0.0f);
    EXPECT_EQ(s.state[14], 0.0f);
    s.param(8) = 1.0f;  // back to RMS: reset again, then it tracks
    l.assign(16, 0.5f);
    r = l;
    s.run(l, r);
    EXPECT_EQ(s.state[0], 1.0f);
    EXPECT_GT(s.state[14], 0.0f);
    EXPECT_LT(s.state[14], 0.25f);
}

TEST(CompressorMeters, GainReductionAndLevelMetersFollow) {
    EffectSlot s(EffectKind::Compressor, SR, {-20, 4, 1, 100, 0, 0, 0, SLOW_SIDECHAIN_HZ, 0});
    std::vector<float> l(48000, 0.316227766f);  // -10 dBFS
    auto r = l;
    s.run(l, r);
    EXPECT_NEAR(s.state[1], 7.5f, 0.01f);  // (−10 − −20) · (1 − 1/4)
    EXPECT_NEAR(s.state[2], -10.0f, 0.01f);
}

}  // namespace

}  // namespace compressor_curve_test
