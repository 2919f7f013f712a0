// The level analyser: K-weighting, clip counts and true peaks, stereo figures,
// activity, and loudness and range against the EBU Tech 3341 and 3342 signals.
#include "analysis/levels.h"
#include "analysis/true_peak.h"

#include "signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>

namespace levels_test {

namespace {

using analysis::levels::LevelAnalyzer;
using analysis::levels::LevelDetails;
using test_signals::Segment;
using test_signals::Stereo;

// Pushes the signal one frame at a time and then consumes the analyser for its result. With
// `program_windows` false the momentary, short-term and range figures are absent, while the
// integrated loudness stays.
LevelDetails measure(const Stereo& s, double rate, bool program_windows = true) {
    auto a = LevelAnalyzer::with_program_windows(program_windows, static_cast<float>(rate));
    for (std::size_t i = 0; i < s.frames(); ++i) a.push_sample(s.left[i], s.right[i]);
    return std::move(a).finish_details();
}

// Holds one fixed value per channel, so means, ratios and peaks can be worked out by hand.
Stereo constant(std::size_t frames, float l, float r) {
    return Stereo{std::vector<float>(frames, l), std::vector<float>(frames, r)};
}

// Our RLB high-pass divides its numerator by a0 as well, which scales every
// loudness by 20*log10(b0): -0.0433 LU at 48 kHz. The conformance targets below
// are shifted by this fixed offset.
double filter_offset_lu(double rate) { return 20.0 * std::log10(analysis::levels::k_weighting_high_pass(rate).b0); }

// Pins both filter stages almost to double precision, so a change in the design formulas shows
// here before it shifts the loudness tests. The high-pass numerator is b0 times 1, -2, 1; its b0
// of 0.99503 is what gives the -0.0433 LU offset.
TEST(LevelFilters, KWeightingCoefficientsAt48k) {
    const auto pre = analysis::levels::k_weighting_pre_filter(48000.0);
    EXPECT_NEAR(pre.b0, 1.5351248595869702, 1e-14);
    EXPECT_NEAR(pre.b1, -2.6916961894063807, 1e-14);
    EXPECT_NEAR(pre.b2, 1.19839281085285, 1e-14);
    EXPECT_NEAR(pre.a1, -1.6906592931824103, 1e-14);
    EXPECT_NEAR(pre.a2, 0.7324807742158501, 1e-14);
    const auto hp = analysis::levels::k_weighting_high_pass(48000.0);
    EXPECT_NEAR(hp.b0, 0.9950299263000474, 1e-14);
    EXPECT_NEAR(hp.b1, -1.9900598526000948, 1e-14);
    EXPECT_NEAR(hp.b2, 0.9950299263000474, 1e-14);
    EXPECT_NEAR(hp.a1, -1.9900474548339797, 1e-14);
    EXPECT_NEAR(hp.a2, 0.9900722503662099, 1e-14);
    EXPECT_NEAR(filter_offset_lu(48000.0), -0.0433, 1e-4);
}

TEST(LevelFilters, BlockSizeAndTailRingFollowTheRate) {
    struct Case {
        float rate;
        std::uint64_t block;
        std::size_t tail;
    };
    // A block is 0.1 s and the tail ring 0.5 s at each rate: 44100 Hz gives 4410 and 22050 frames.
    for (const Case c : {Case{8000.0F, 800, 4000}, Case{44100.0F, 4410, 22050}, Case{48000.0F, 4800, 24000},
                         Case{192000.0F, 19200, 96000}}) {
        const auto a = LevelAnalyzer::with_program_windows(true, c.rate);
        EXPECT_EQ(a.block_size(), c.block) << c.rate;
        EXPECT_EQ(a.tail_ring_length(), c.tail) << c.rate;
    }
}

TEST(LevelPeaks, ClippedSamplesAreCountedPerChannel) {
    struct Case {
        float l, r;
        std::uint64_t clipped;
    };
    for (const Case c :
         {Case{1.0F, 1.0F, 2}, Case{-1.0F, 0.5F, 1}, Case{0.99999994F, 0.99999994F, 0}, Case{0.2F, -3.0F, 1}}) {
        auto a = LevelAnalyzer::with_program_windows(true, 48000.0F);
        a.push_sample(c.l, c.r);
        EXPECT_EQ(std::move(a).finish_details().clipped_samples, c.clipped) << c.l << "," << c.r;
    }
    Stereo s = constant(100, 0.0F, 0.0F);
    s.left[50] = -1.0F;
    const auto d = measure(s, 48000.0);
    ASSERT_TRUE(d.sample_peak);
    // The only non-zero sample is -1, so an exact 0 dBFS shows that the peak is taken from the
    // magnitude.
    EXPECT_EQ(*d.sample_peak, 0.0F);
}

TEST(LevelPeaks, ImpulseTruePeakIsTheLargestInterpolationCoefficient) {
    Stereo s = constant(1000, 0.0F, 0.0F);
    s.left[500] = 1.0F;
    const auto d = measure(s, 48000.0);
    ASSERT_TRUE(d.true_peak && d.sample_peak);
    // An impulse sent through an interpolation filter returns the filter's own coefficients one by
    // one, so the largest of them is the true peak. It lies below the sample peak of 0 dBFS, which
    // shows that the input samples themselves are not counted.
    EXPECT_NEAR(*d.true_peak, 20.0 * std::log10(0.97216796875), 1e-5);
    EXPECT_NEAR(*d.true_peak, -0.245, 1e-3);
    EXPECT_EQ(*d.sample_peak, 0.0F);
}

TEST(LevelPeaks, TruePeakSeesOvershootBetweenSamples) {
    // A sine at fs/4 sampled 45 degrees off its peaks: samples reach only
    // 0.7071 of the amplitude, the waveform between them reaches 1.
    Stereo s;
    for (int i = 0; i < 4800; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(std::numbers::pi / 2.0 * i + std::numbers::pi / 4.0));
        s.left.push_back(v);
        s.right.push_back(0.0F);
    }
    const auto d = measure(s, 48000.0);
    ASSERT_TRUE(d.true_peak && d.sample_peak);
    EXPECT_NEAR(*d.sample_peak, 20.0 * std::log10(0.5 * std::sqrt(0.5)), 1e-4);
    // The samples reach only 0.3536, or -9.03 dBFS, while the wave peaks at 0.5, or -6.02 dBFS.
    // The interpolation has to recover about 3 dB, and the 0.2 dB margin allows for its finite
    // length.
    EXPECT_NEAR(*d.true_peak, 20.0 * std::log10(0.5), 0.2);
}

TEST(LevelProgramWindows, ShortProgramsLeaveLongWindowsAbsent) {
    constexpr double RATE = 48000.0;
    // 0.399 s is 19152 frames, 48 short of the four 0.1 s blocks that a momentary window needs.
    // The integrated loudness is built from the same 0.4 s windows and is absent too, whereas peak
    // and RMS need no window.
    const auto short399 = measure(test_signals::tone_sequence(1000.0, RATE, {{-20.0, 0.399}}), RATE);
    EXPECT_FALSE(short399.integrated_loudness);
    EXPECT_FALSE(short399.momentary_max);
    EXPECT_TRUE(short399.sample_peak);
    EXPECT_TRUE(short399.rms);

    // 2.9 s fills 29 blocks and the short-term window needs 30, so that maximum and the range
    // built on it are still missing.
    const auto short29 = measure(test_signals::tone_sequence(1000.0, RATE, {{-20.0, 2.9}}), RATE);
    EXPECT_TRUE(short29.momentary_max);
    EXPECT_TRUE(short29.integrated_loudness);
    EXPECT_FALSE(short29.short_term_max);
    EXPECT_FALSE(short29.loudness_range);

    const auto exact30 = measure(test_signals::tone_sequence(1000.0, RATE, {{-20.0, 3.0}}), RATE);
    ASSERT_TRUE(exact30.short_term_max);
    ASSERT_TRUE(exact30.loudness_range);
    // Exactly 3 s gives a single short-term value, so both percentiles are that value and the
    // range is 0, not absent.
    EXPECT_EQ(*exact30.loudness_range, 0.0F);

    const auto no_windows = measure(test_signals::tone_sequence(1000.0, RATE, {{-20.0, 3.0}}), RATE, false);
    EXPECT_FALSE(no_windows.momentary_max);
    EXPECT_FALSE(no_windows.short_term_max);
    EXPECT_FALSE(no_windows.loudness_range);
    ASSERT_TRUE(no_windows.integrated_loudness);
    // Exact equality, because switching the program windows off must not touch the integrated path
    // at all.
    EXPECT_EQ(*no_windows.integrated_loudness, *exact30.integrated_loudness);
}

TEST(LevelStereo, BalanceCorrelationAndWidth) {
    const auto left_only = measure(constant(4800, 0.5F, 0.0F), 48000.0);
    // With one channel silent the level ratio has no finite value in dB, so it is held at 120; the
    // sign is negative when the left is louder. Correlation is undefined without energy on the
    // right, but width is not: mid and side are both 0.25, a ratio of 1.
    EXPECT_EQ(left_only.balance, -120.0F);
    EXPECT_FALSE(left_only.correlation);
    ASSERT_TRUE(left_only.width);
    EXPECT_FLOAT_EQ(*left_only.width, 1.0F);

    const auto right_only = measure(constant(4800, 0.0F, 0.5F), 48000.0);
    EXPECT_EQ(right_only.balance, 120.0F);

    auto same = test_signals::tone_sequence(440.0, 48000.0, {{-6.0, 0.5}});
    const auto identical = measure(same, 48000.0);
    EXPECT_FLOAT_EQ(*identical.correlation, 1.0F);
    EXPECT_EQ(*identical.width, 0.0F);
    EXPECT_EQ(*identical.balance, 0.0F);

    for (auto& v : same.right) v = -v * 0.5F;
    const auto inverted = measure(same, 48000.0);
    EXPECT_FLOAT_EQ(*inverted.correlation, -1.0F);
    // Balance is right over left, so a right channel at half the level gives -6.02 dB.
    EXPECT_NEAR(*inverted.balance, 20.0 * std::log10(0.5), 1e-4);
    EXPECT_NEAR(*inverted.width, 3.0, 1e-4);  // side 0.75 x, mid 0.25 x

    auto side_only = same;
    // Takes the right channel afresh from the left, so the halving done to `same` above does not
    // matter. The mid signal is then exactly zero and the width stops at its limit of 120.
    for (std::size_t i = 0; i < side_only.frames(); ++i) side_only.right[i] = -side_only.left[i];
    EXPECT_EQ(measure(side_only, 48000.0).width, 120.0F);
}

TEST(LevelActivity, SilenceGivesNoLevelsAndFullSilenceRatio) {
    const auto d = measure(constant(48000, 0.0F, 0.0F), 48000.0);
    // Figures that would need the logarithm of zero or a division by zero are absent, whereas the
    // ratios below remain plain numbers.
    EXPECT_FALSE(d.momentary_max || d.short_term_max || d.loudness_range || d.balance || d.correlation || d.width ||
                 d.sample_peak || d.true_peak || d.rms || d.crest_factor || d.integrated_loudness);
    EXPECT_EQ(d.activity_ratio, 0.0F);
    EXPECT_EQ(d.silence_ratio, 1.0F);
    EXPECT_EQ(d.tail_ratio, 0.0F);
    EXPECT_FLOAT_EQ(d.tail_window_seconds, 0.5F);

    const auto empty = measure(Stereo{}, 48000.0);
    EXPECT_EQ(empty.activity_ratio, 0.0F);
    // The tail window covers only frames that were pushed, so it is 0 s here and the full 0.5 s
    // for the one-second signal above.
    EXPECT_EQ(empty.tail_window_seconds, 0.0F);
    EXPECT_FALSE(empty.rms);
}

TEST(LevelActivity, ActivityTailAndDc) {
    // 1 s of DC 0.25 on the left, then 0.25 s of silence: the tail window holds
    // the last 0.5 s, half of it active.
    Stereo s = constant(48000, 0.25F, 0.0F);
    s.left.resize(60000, 0.0F);
    s.right.resize(60000, 0.0F);
    const auto d = measure(s, 48000.0);
    // 48000 of 60000 frames are active, which is 0.8. The silent part also dilutes the mean, so
    // the DC offset is 0.25 * 0.8 = 0.2.
    EXPECT_FLOAT_EQ(d.activity_ratio, 0.8F);
    EXPECT_FLOAT_EQ(d.silence_ratio, 0.2F);
    EXPECT_FLOAT_EQ(d.tail_ratio, 0.5F);
    EXPECT_FLOAT_EQ(d.dc_offset_left, 0.2F);
    EXPECT_EQ(d.dc_offset_right, 0.0F);
    ASSERT_TRUE(d.crest_factor);
    // Peak 0.25, mean square 0.8 * 0.25^2 / 2.
    EXPECT_NEAR(*d.crest_factor, 20.0 * std::log10(0.25) - 10.0 * std::log10(0.8 * 0.0625 / 2.0), 1e-4);
}

// EBU Tech 3341 / 3342 signals: stereo 1 kHz tones, the same in both channels,
// each segment at a peak level in dBFS. Streamed straight into the analyser.
LevelDetails measure_tones(double rate, const std::vector<Segment>& segments, int repeats = 1) {
    auto a = LevelAnalyzer::with_program_windows(true, static_cast<float>(rate));
    const double step = 2.0 * std::numbers::pi * 1000.0 / rate;
    std::size_t n = 0;
    for (int r = 0; r < repeats; ++r) {
        for (const Segment& seg : segments) {
            const auto frames = static_cast<std::size_t>(std::llround(seg.seconds * rate));
            const double amp = test_signals::db_to_amp(seg.level_dbfs);
            for (std::size_t i = 0; i < frames; ++i, ++n) {
                // `n` runs on across segments and repeats, so the phase does not jump where the
                // level changes. The wrap at 48000 keeps the sine argument small and is seamless
                // at 48 kHz, where it spans 1000 whole cycles; a rate without a whole number of
                // cycles in 48000 frames would click there.
                const auto v = static_cast<float>(amp * std::sin(step * static_cast<double>(n % 48000)));
                a.push_sample(v, v);
            }
        }
    }
    return std::move(a).finish_details();
}

struct ConformanceCase {
    const char* name;
    std::vector<Segment> segments;
    double expected;  // LUFS or LU, before the filter offset
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ConformanceCase& c, std::ostream* os) { *os << c.name; }

class Tech3341Integrated : public ::testing::TestWithParam<ConformanceCase> {};

TEST_P(Tech3341Integrated, WithinTenthOfALu) {
    constexpr double RATE = 48000.0;
    const ConformanceCase& c = GetParam();
    const auto d = measure_tones(RATE, c.segments);
    const double offset = filter_offset_lu(RATE);
    ASSERT_TRUE(d.integrated_loudness);
    EXPECT_NEAR(*d.integrated_loudness, c.expected + offset, 0.1);
    // Only a steady tone has equal momentary, short-term and integrated loudness. In case5, for
    // example, the maxima follow the -20 dBFS part while the integrated value is -23.
    if (c.segments.size() == 1) {
        ASSERT_TRUE(d.momentary_max && d.short_term_max);
        EXPECT_NEAR(*d.momentary_max, c.expected + offset, 0.1);
        EXPECT_NEAR(*d.short_term_max, c.expected + offset, 0.1);
    }
}

// In case3 and case4 the -36 parts fall under the relative gate, which lies 10 LU below a mean of
// about -24.2, and in case4 the -72 parts already fail the absolute gate at -70. Nothing is gated
// in case5: 40 s at -26 and 20.1 s at -20 average to an energy of 0.00502, or -23.
INSTANTIATE_TEST_SUITE_P(
    LoudnessConformance, Tech3341Integrated,
    ::testing::Values(ConformanceCase{"case1", {{-23.0, 20.0}}, -23.0},
                      ConformanceCase{"case2", {{-33.0, 20.0}}, -33.0},
                      ConformanceCase{"case3", {{-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}}, -23.0},
                      ConformanceCase{
                          "case4", {{-72.0, 10.0}, {-36.0, 10.0}, {-23.0, 60.0}, {-36.0, 10.0}, {-72.0, 10.0}}, -23.0},
                      ConformanceCase{"case5", {{-26.0, 20.0}, {-20.0, 20.1}, {-26.0, 20.0}}, -23.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LoudnessConformance, Tech3341Case9ShortTermMaximum) {
    // 20 x (1.34 s at -20 dBFS, 1.66 s at -30 dBFS): short-term -23 after 3 s.
    const auto d = measure_tones(48000.0, {{-20.0, 1.34}, {-30.0, 1.66}}, 20);
    ASSERT_TRUE(d.short_term_max);
    // One repeat lasts exactly one short-term window, so every full window holds the same mix:
    // (1.34 * 0.01 + 1.66 * 0.001) / 3 = 0.00502, or -23.
    EXPECT_NEAR(*d.short_term_max, -23.0 + filter_offset_lu(48000.0), 0.1);
}

TEST(LoudnessConformance, Tech3341Case12MomentaryMaximum) {
    // 20 x (0.18 s at -20 dBFS, 2.22 s at -30 dBFS): momentary maximum -23.
    const auto d = measure_tones(48000.0, {{-20.0, 0.18}, {-30.0, 2.22}}, 20);
    ASSERT_TRUE(d.momentary_max);
    // The 2.4 s period is a whole number of 0.1 s blocks, so each burst starts on a block edge and
    // fits in one 0.4 s window: (0.18 * 0.01 + 0.22 * 0.001) / 0.4 = 0.00505, or -22.97.
    EXPECT_NEAR(*d.momentary_max, -23.0 + filter_offset_lu(48000.0), 0.1);
}

class Tech3342Range : public ::testing::TestWithParam<ConformanceCase> {};

TEST_P(Tech3342Range, WithinOneLu) {
    const auto d = measure_tones(48000.0, GetParam().segments);
    ASSERT_TRUE(d.loudness_range);
    // No filter offset is added, because it shifts both percentiles equally and cancels in their
    // difference.
    EXPECT_NEAR(*d.loudness_range, GetParam().expected, 1.0);
}

// In case4 the mean is about -26.7, so the gate 20 LU below it drops the -50 parts and leaves -35
// to -20, a range of 15. In case3 the gate is near -43, so the -40 part stays and the range is the
// full 20.
INSTANTIATE_TEST_SUITE_P(
    LoudnessConformance, Tech3342Range,
    ::testing::Values(ConformanceCase{"case1", {{-20.0, 20.0}, {-30.0, 20.0}}, 10.0},
                      ConformanceCase{"case2", {{-20.0, 20.0}, {-15.0, 20.0}}, 5.0},
                      ConformanceCase{"case3", {{-40.0, 20.0}, {-20.0, 20.0}}, 20.0},
                      ConformanceCase{
                          "case4", {{-50.0, 20.0}, {-35.0, 20.0}, {-20.0, 20.0}, {-35.0, 20.0}, {-50.0, 20.0}}, 15.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LoudnessRange, PercentilesAfterTheRelativeGate) {
    // Energies of 0, -10 and -30 LU around 1.0: the -30 LU one falls below the
    // -20 LU gate of the mean; of the rest, 10th and 95th percentile are
    // trunc(0.5 + 0.1 * (m-1)) and trunc(0.5 + 0.95 * (m-1)).
    std::vector<double> samples;
    for (int i = 0; i < 10; ++i) samples.push_back(1.0);
    for (int i = 0; i < 10; ++i) samples.push_back(0.1);
    samples.push_back(0.001);
    // The mean is 11.001 / 21 = 0.524, so the gate is at 0.00524 and drops 0.001. With m = 20 the
    // indices are trunc(2.4) = 2 and trunc(18.55) = 18, which pick 0.1 and 1.0 in ascending order,
    // 10 LU apart. The input is in descending order, so the function has to order it itself.
    const auto lra = analysis::levels::loudness_range(samples);
    ASSERT_TRUE(lra);
    EXPECT_NEAR(*lra, 10.0, 1e-5);
    EXPECT_FALSE(analysis::levels::loudness_range({}));
    const std::vector<double> one{0.5};
    EXPECT_EQ(analysis::levels::loudness_range(one), 0.0F);
}

TEST(LoudnessRange, StopsCollectingAfter640Seconds) {
    // 640 s at one level, then 60 s 10 dB louder: the louder minute would widen
    // the range if it were still collected. 8 kHz keeps this quick.
    constexpr double RATE = 8000.0;
    auto a = LevelAnalyzer::with_program_windows(true, static_cast<float>(RATE));
    for (std::size_t n = 0; n < static_cast<std::size_t>(700 * RATE); ++n) {
        // 0.158 over 0.05 is a factor of 3.16, or 10 dB.
        const double amp = n < static_cast<std::size_t>(640 * RATE) ? 0.05 : 0.158;
        const auto v = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * 500.0 * n / RATE));
        a.push_sample(v, v);
    }
    const auto d = std::move(a).finish_details();
    ASSERT_TRUE(d.loudness_range);
    EXPECT_LT(*d.loudness_range, 0.5F);
    ASSERT_TRUE(d.short_term_max);
    ASSERT_TRUE(d.integrated_loudness);
    // The mean energy is (640 * 1 + 60 * 10) / 700 = 1.77 times the quiet level, or +2.5 dB, so
    // the loud minute should stand about 7.5 LU above the integrated value.
    EXPECT_GT(*d.short_term_max - *d.integrated_loudness, 5.0F);  // the loud minute was still measured
}

}  // namespace

}  // namespace levels_test
