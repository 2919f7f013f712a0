// The sample reader: its tables, reads at whole, half and fractional steps, the
// level and kernel choice, band-limited pitched-up reads, reads at loop seams.
#include "sampler/sample_interpolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "sampler/sample_levels.h"
#include "voice_test_util.h"

namespace sample_interpolation_test {

namespace {

using sample_interpolation::Frame;
using sample_interpolation::SampleReader;

SampleReader plain(const std::vector<float>& x) {
    SampleReader r;
    r.left = x.data();
    r.right = x.data();
    r.start = 0;
    r.end = static_cast<std::int64_t>(x.size());
    return r;
}

SampleReader with_levels(const std::vector<float>& x, const sample_levels::SampleLevels& lv) {
    SampleReader r = plain(x);
    r.level_offsets = sample_levels::level_offsets(x.size());
    r.level_left = lv.left.data();
    r.level_right = lv.right_data();
    r.level_frames = lv.frames;
    return r;
}

// A reader over one level's frames as if it were a plain buffer.
std::vector<float> level_copy(const std::vector<float>& x, const sample_levels::SampleLevels& lv, unsigned level) {
    const auto off = sample_levels::level_offsets(x.size());
    const auto n = sample_levels::level_frames(x.size(), level);
    return {lv.left.begin() + static_cast<std::ptrdiff_t>(off[level]),
            lv.left.begin() + static_cast<std::ptrdiff_t>(off[level] + n)};
}

std::vector<float> ramp_noise(std::size_t n) {
    std::vector<float> x(n);
    std::uint32_t s = 12345;
    for (auto& v : x) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
    }
    return x;
}

TEST(SampleInterpolationTables, WorkedNumbers) {
    using namespace sample_interpolation;
    EXPECT_NEAR(KERNEL[0], 0.94f, 1e-7f);
    EXPECT_NEAR(KERNEL[2048], 0.0f, 1e-7f);
    EXPECT_NEAR(POLYPHASE[0][7], 0.94001f, 1e-5f);  // centre tap of row 0
    for (const auto& row : POLYPHASE) {
        EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0), 1.0, 1e-5);
    }
    const std::uint64_t expected_half_widths[] = {8,  10, 10, 10, 10, 10, 10, 10, 10, 12, 12, 12, 12, 12, 12, 12, 12,
                                                  14, 14, 14, 14, 14, 14, 14, 14, 16, 16, 16, 16, 16, 16, 16, 16};
    for (std::size_t g = 0; g < 33; ++g) EXPECT_EQ(STRETCH_HALF_WIDTHS[g], expected_half_widths[g]) << g;
    // Stretch rows sum to 1 and factor 1 at phase 0 matches the unit kernel.
    EXPECT_NEAR(std::accumulate(STRETCH[20][33].begin(), STRETCH[20][33].end(), 0.0), 1.0, 1e-5);
    EXPECT_NEAR(STRETCH[0][0][15], POLYPHASE[0][7], 1e-6f);
}

TEST(SampleInterpolationRead, UnitStepReturnsStoredFrames) {
    const auto x = ramp_noise(64);
    const SampleReader r = plain(x);
    for (double step : {1.0, -1.0}) {
        for (int i : {0, 1, 30, 63}) {
            const Frame f = r.read(i, step);
            EXPECT_EQ(f.left, x[static_cast<std::size_t>(i)]) << i << " step " << step;
            EXPECT_EQ(f.right, x[static_cast<std::size_t>(i)]);
        }
    }
}

TEST(SampleInterpolationRead, HalfStepAtIntegerPositionUsesRowZero) {
    const auto x = ramp_noise(64);
    const Frame f = plain(x).read(10.0, 0.5);
    double expected = 0.0;
    for (std::size_t j = 0; j < 16; ++j) expected += sample_interpolation::POLYPHASE[0][j] * x[10 - 7 + j];
    EXPECT_NEAR(f.left, expected, 1e-6);
    // The centre frame weighs 0.94001: compare against the neighbours' share.
    EXPECT_NEAR(sample_interpolation::POLYPHASE[0][7] * x[10], 0.94001 * x[10], 1e-5);
}

TEST(SampleInterpolationRead, HermiteBetweenFramesAndLoopWrap) {
    // y: 0 1 4 9 16 ... ; a looping reader wraps taps past the end to the loop start.
    std::vector<float> x(8);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i * i);
    auto hermite = [](float y0, float y1, float y2, float y3, float f) {
        const float c1 = 0.5f * (y2 - y0);
        const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
        const float c3 = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
        return ((c3 * f + c2) * f + c1) * f + y1;
    };
    SampleReader r = plain(x);
    EXPECT_NEAR(r.read(3.25, 1.0).left, hermite(4, 9, 16, 25, 0.25f), 1e-4);
    // Just below the end: non-looping repeats the last frame (49) ...
    EXPECT_NEAR(r.read(6.5, 1.0).left, hermite(25, 36, 49, 49, 0.5f), 1e-4);
    // ... a loop [2, 8) wraps frame 8 to frame 2 (value 4).
    r.looping = true;
    r.loop_start = 2;
    EXPECT_NEAR(r.read(6.5, 1.0).left, hermite(25, 36, 49, 4, 0.5f), 1e-4);
    // Before the loop start only when asked to wrap there.
    EXPECT_NEAR(r.read(0.5, 1.0).left, hermite(0, 0, 1, 4, 0.5f), 1e-4);
    r.wrap_before_loop_start = true;
    EXPECT_NEAR(r.read(1.5, 1.0).left, hermite(36, 49, 4, 9, 0.5f), 1e-4);  // frame 1 -> 7, 0 -> 6
}

TEST(SampleInterpolationRead, EmptyOrMissingDataIsSilent) {
    const std::vector<float> x{1.0f, 2.0f, 3.0f};
    SampleReader r = plain(x);
    r.end = r.start;
    for (double step : {0.5, 1.0, 1.5, 3.0}) {
        const Frame f = r.read(1.0, step);
        EXPECT_EQ(f.left, 0.0f);
        EXPECT_EQ(f.right, 0.0f);
    }
    // Positions far outside the range clamp to the edge frames (no index overflow).
    const SampleReader edge = plain(x);
    for (double step : {0.5, 1.0, 1.5, 3.0}) {
        EXPECT_NEAR(edge.read(1e300, step).left, 3.0f, 1e-5f) << step;
        EXPECT_NEAR(edge.read(-1e300, step).left, 1.0f, 1e-5f) << step;
    }
    SampleReader none;
    EXPECT_EQ(none.read(0.0, 1.0).left, 0.0f);
    SampleReader half = plain(x);
    half.right = nullptr;
    EXPECT_EQ(half.read(1.0, 1.0).left, 0.0f);
}

TEST(SampleInterpolationLevels, StepChoosesLevelAndKernel) {
    const std::size_t n = 8192;
    const auto x = ramp_noise(n);
    const auto lv = sample_levels::SampleLevels::build(x.data(), n, x.data(), n);
    const SampleReader with = with_levels(x, lv);
    const SampleReader without = plain(x);
    const double pos = 3001.37;
    struct Case {
        double step;
        unsigned level;     // level the read must come from
        double level_step;  // a step that picks the same kernel on that level read as a plain buffer
    };
    // 1.79: level 0 (below 1.8), stretch kernel.
    EXPECT_EQ(with.read(pos, 1.79).left, without.read(pos, 1.79).left);
    const Case cases[] = {
        {1.8, 1, 0.9},     // level 1, polyphase
        {3.0, 1, 1.5},     // level 1, stretch factor 1.5
        {4.0, 2, 0.5},     // level 2, polyphase (residual 1)
        {7.5, 3, 0.9375},  // level 3, polyphase (residual 7.5/4 >= 1.8)
        {100.0, 5, 2.0},   // capped at 64: level 5, stretch factor 2
        {-3.0, 1, 1.5},    // only |step| matters
    };
    for (const auto& c : cases) {
        const auto data = level_copy(x, lv, c.level);
        const double scale = std::ldexp(1.0, static_cast<int>(c.level));
        const Frame expect = plain(data).read(pos / scale, c.level_step);
        const Frame got = with.read(pos, c.step);
        EXPECT_NEAR(got.left, expect.left, 1e-6) << "step " << c.step;
        EXPECT_NE(got.left, without.read(pos, c.step).left) << "step " << c.step;
    }
}

// Reading a sine pitched up must keep the in-band tone and drop what would alias.
TEST(SampleInterpolationBandLimit, PitchedUpReadsStayBandLimited) {
    const std::size_t n = 1 << 15;
    struct Case {
        double step;
        bool levels;
    };
    const Case cases[] = {{0.73, false}, {1.0, false}, {1.5, false}, {1.79, false}, {2.5, false},
                          {2.5, true},   {3.3, true},  {5.0, false}, {5.0, true},   {12.0, true}};
    for (const auto& c : cases) {
        // In band after pitching: 0.3 / step of the output Nyquist.
        const double low_f = 0.15 / std::max(c.step, 1.0) * 0.5;
        const auto low = voice_test::sine(n, low_f);
        const auto lv_low = sample_levels::SampleLevels::build(low.data(), n, low.data(), n);
        const SampleReader r_low = c.levels ? with_levels(low, lv_low) : plain(low);
        double err = 0.0, pow_sig = 0.0;
        const std::size_t reads = 2000;
        for (std::size_t k = 0; k < reads; ++k) {
            const double pos = 200.0 + static_cast<double>(k) * c.step;
            const double expect = std::sin(2.0 * 3.14159265358979323846 * low_f * pos);
            const double got = r_low.read(pos, c.step).left;
            err += (got - expect) * (got - expect);
            pow_sig += expect * expect;
        }
        EXPECT_LT(std::sqrt(err / pow_sig), 0.02) << "step " << c.step << " levels " << c.levels;
        if (c.step > 1.0) {
            // A tone above the output Nyquist once pitched (0.7 of the source Nyquist) must be removed.
            const double high_f = std::min(0.45, 1.3 * 0.5 / c.step);
            const auto high = voice_test::sine(n, high_f);
            const auto lv_high = sample_levels::SampleLevels::build(high.data(), n, high.data(), n);
            const SampleReader r_high = c.levels ? with_levels(high, lv_high) : plain(high);
            std::vector<float> out(reads);
            for (std::size_t k = 0; k < reads; ++k)
                out[k] = r_high.read(200.0 + static_cast<double>(k) * c.step, c.step).left;
            EXPECT_LT(voice_test::rms(out, 0, reads), 0.08) << "step " << c.step << " levels " << c.levels;
        }
    }
}

TEST(SampleInterpolationStretchedSum, KernelWeights) {
    const float ones[3] = {1.0f, 1.0f, 1.0f};
    const float twos[3] = {2.0f, 2.0f, 2.0f};
    std::array<float, 3> sums{0.0f, 0.0f, 0.0f};
    sample_interpolation::stretched_sum(sums, ones, twos, 1, 0.0f, 0.5f);
    EXPECT_NEAR(sums[0], 0.94f, 1e-6f);
    EXPECT_NEAR(sums[1], 1.88f, 1e-6f);
    EXPECT_NEAR(sums[2], 0.94f, 1e-6f);
    // Index 8 * 256 = 2048 and beyond weigh nothing; between entries it interpolates.
    sums = {0.0f, 0.0f, 0.0f};
    sample_interpolation::stretched_sum(sums, ones, ones, 2, 8.0f, 1.0f);
    EXPECT_EQ(sums[2], 0.0f);
    sums = {0.0f, 0.0f, 0.0f};
    sample_interpolation::stretched_sum(sums, ones, ones, 1, -0.5f / 256.0f, 0.0f);
    using sample_interpolation::KERNEL;
    EXPECT_NEAR(sums[2], 0.5f * (KERNEL[0] + KERNEL[1]), 1e-7f);
}

// Kernel reads whose taps cross a loop seam: over data repeating with the
// loop's length, a read at the seam sees the same frames as the read one or
// more loop lengths away inside the data, so the two must agree exactly.
struct SeamCase {
    const char* name;
    double step;          // picks the kernel: below 1 polyphase, above it stretched
    std::int64_t period;  // loop length, frames
    bool wrap_before;     // taps before the loop start wrap to its end
};

void PrintTo(const SeamCase& c, std::ostream* os) { *os << c.name; }

class SeamReads : public ::testing::TestWithParam<SeamCase> {};

TEST_P(SeamReads, MatchTheSameReadInsideTheData) {
    const SeamCase& c = GetParam();
    const std::vector<float> cycle = ramp_noise(static_cast<std::size_t>(c.period));
    constexpr std::int64_t CYCLES = 12;
    std::vector<float> x(static_cast<std::size_t>(c.period * CYCLES));
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = cycle[i % cycle.size()];
    SampleReader r = plain(x);
    r.looping = true;
    r.loop_start = 4 * c.period;
    r.wrap_before_loop_start = c.wrap_before;
    const double end = static_cast<double>(r.end);
    const double loop_start = static_cast<double>(r.loop_start);
    const double p = static_cast<double>(c.period);
    const double inside = 2.0 * p;  // one way inside the data, whole loop lengths away
    int checked = 0;
    // Positions within 20 frames of the loop end (taps run past it) and of
    // the loop start (taps run before it).
    for (double d = -20.0; d < 20.0; d += 0.37) {
        for (const double at : {end + d, loop_start + d}) {
            if (at < loop_start - (c.wrap_before ? p : 0.0) || at >= end + p) continue;
            const double shift = std::ceil((at - inside) / p) * p;
            const Frame seam = r.read(at, c.step);
            const Frame same = r.read(at - shift, c.step);
            ASSERT_EQ(seam.left, same.left) << "at " << at << " against " << at - shift;
            ASSERT_EQ(seam.right, same.right);
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, SeamReads,
    ::testing::Values(SeamCase{"PolyphaseLongLoop", 0.7, 300, false}, SeamCase{"PolyphaseWrapBefore", 0.7, 300, true},
                      SeamCase{"StretchedLongLoop", 1.3, 300, false}, SeamCase{"StretchedWrapBefore", 1.6, 300, true},
                      SeamCase{"WidestStretchWrapBefore", 1.99, 301, true},
                      SeamCase{"PolyphaseLoopShorterThanTaps", 0.7, 11, true},
                      SeamCase{"StretchedLoopShorterThanTaps", 1.9, 13, true}),
    [](const ::testing::TestParamInfo<SeamCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace

}  // namespace sample_interpolation_test
