// Sample level summaries: layout, the half-band filter, builds of constant,
// huge and identical channels, and the band each level keeps.
#include "sampler/sample_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "voice_test_util.h"

namespace sample_levels_test {

namespace {

using sample_levels::SampleLevels;

TEST(SampleLevelsLayout, SizesAndOffsets) {
    struct Case {
        std::uint64_t n;
        std::array<std::uint64_t, 5> frames;
        std::array<std::uint64_t, 6> offsets;
        std::uint64_t total;
    };
    const Case cases[] = {
        {100, {50, 25, 13, 7, 4}, {0, 0, 50, 75, 88, 95}, 99},
        {1, {1, 1, 1, 1, 1}, {0, 0, 1, 2, 3, 4}, 5},
        {0, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 0},
        {64, {32, 16, 8, 4, 2}, {0, 0, 32, 48, 56, 60}, 62},
    };
    for (const auto& c : cases) {
        for (unsigned l = 1; l <= 5; ++l) EXPECT_EQ(sample_levels::level_frames(c.n, l), c.frames[l - 1]) << c.n;
        EXPECT_EQ(sample_levels::level_offsets(c.n), c.offsets) << c.n;
        EXPECT_EQ(sample_levels::total_level_length(c.n), c.total) << c.n;
        std::vector<float> x(c.n, 0.25f);
        const auto levels = SampleLevels::build(x.data(), c.n, x.data(), c.n);
        EXPECT_EQ(levels.left.size(), c.total);
        EXPECT_EQ(levels.frames, c.n);
    }
}

TEST(SampleLevelsFilter, HalfBandTapsShape) {
    const auto& h = sample_levels::half_band_taps();
    double dc = h[0];
    for (std::size_t i = 1; i < h.size(); ++i) dc += 2.0 * h[i];
    EXPECT_NEAR(dc, 1.0, 1e-12);
    for (std::size_t i = 2; i < h.size(); i += 2) EXPECT_EQ(h[i], 0.0) << i;
    EXPECT_NEAR(h[0], 0.5, 1e-3);  // a half-band filter's centre tap
    // I0 by its series: I0(0) = 1, I0(1) = 1.2660658777520082.
    EXPECT_EQ(sample_levels::bessel_i0(0.0), 1.0);
    EXPECT_NEAR(sample_levels::bessel_i0(1.0), 1.2660658777520082, 1e-15);
}

TEST(SampleLevelsBuild, OneFrameAndConstantBuffersKeepTheirValue) {
    const float one = 0.75f;
    const auto a = SampleLevels::build(&one, 1, &one, 1);
    ASSERT_EQ(a.left.size(), 5u);
    for (float v : a.left) EXPECT_NEAR(v, 0.75f, 1e-6f);
    std::vector<float> c(1000, -0.3f);
    const auto b = SampleLevels::build(c.data(), c.size(), c.data(), c.size());
    for (float v : b.left) EXPECT_NEAR(v, -0.3f, 1e-5f);
}

TEST(SampleLevelsBuild, SumsBeyondFloatRangeNarrowAsIeeeDoes) {
    // Near-full-scale samples whose signs follow the taps' signs sum past the
    // largest float in f64; the first level stores infinities of the sums'
    // signs: a defined narrowing (the sanitizer build traps an undefined one).
    const float big = std::numeric_limits<float>::max();
    const auto& h = sample_levels::half_band_taps();
    std::vector<float> x(64, big);
    for (std::size_t k = 1; k < h.size() && k < x.size(); k += 2) x[k] = h[k] < 0.0 ? -big : big;
    const auto levels = SampleLevels::build(x.data(), x.size(), x.data(), x.size());
    const std::uint64_t first_level = sample_levels::level_frames(x.size(), 1);
    ASSERT_GE(levels.left.size(), first_level);
    std::size_t infinite = 0;
    for (std::uint64_t i = 0; i < first_level; ++i) {
        EXPECT_FALSE(std::isnan(levels.left[i])) << i;
        if (std::isinf(levels.left[i])) ++infinite;
    }
    EXPECT_GT(infinite, 0u);
}

TEST(SampleLevelsBuild, IdenticalChannelsShareOneArray) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> a{0.1f, 0.2f, 0.3f, 0.4f};
    std::vector<float> same_copy = a;
    std::vector<float> differs = a;
    differs[2] = 0.31f;
    std::vector<float> nan_l = a, nan_r = a;
    nan_l[1] = nan;
    nan_r[1] = nan;
    struct Case {
        const char* name;
        const std::vector<float>* l;
        const std::vector<float>* r;
        bool has_right;
    };
    const Case cases[] = {
        {"same array", &a, &a, false},
        {"equal copies", &a, &same_copy, false},
        {"one differing sample", &a, &differs, true},
        {"NaN in both at the same place", &nan_l, &nan_r, true},
    };
    for (const auto& c : cases) {
        const auto levels = SampleLevels::build(c.l->data(), c.l->size(), c.r->data(), c.r->size());
        EXPECT_EQ(levels.right.has_value(), c.has_right) << c.name;
        EXPECT_EQ(levels.right_data() == levels.left.data(), !c.has_right) << c.name;
    }
    // n is the shorter length.
    const auto shorter = SampleLevels::build(a.data(), 4, differs.data(), 2);
    EXPECT_EQ(shorter.frames, 2u);
    EXPECT_FALSE(shorter.right.has_value());  // the first two samples agree
}

TEST(SampleLevelsBuild, PassesLowBandAndRejectsUpperBand) {
    // Level 1 halves the rate: a tone at 0.05 cycles/sample survives at 0.1
    // cycles per level frame; a tone at 0.4 cycles/sample (above the new
    // Nyquist) is removed instead of aliasing.
    const std::size_t n = 4096;
    const auto low = voice_test::sine(n, 0.05);
    const auto high = voice_test::sine(n, 0.4);
    const auto lo = SampleLevels::build(low.data(), n, low.data(), n);
    const auto hi = SampleLevels::build(high.data(), n, high.data(), n);
    const std::size_t l1 = n / 2;
    // Skip the edges, where repeated edge samples are filtered too.
    EXPECT_NEAR(voice_test::rms(lo.left, 64, l1 - 64), 1.0 / std::sqrt(2.0), 0.01);
    EXPECT_LT(voice_test::rms(hi.left, 64, l1 - 64), 1e-3);
    // Level 2 (from offset n/2) sees the 0.05 tone at 0.2 cycles per frame: still in band.
    EXPECT_NEAR(voice_test::rms(lo.left, l1 + 32, l1 + n / 4 - 32), 1.0 / std::sqrt(2.0), 0.01);
}

}  // namespace

}  // namespace sample_levels_test
