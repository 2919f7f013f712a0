// Block transcendentals against double-precision references rounded to float
// (the correctly rounded results): never more than one unit in the last place
// away, and that only in the rare cases the stated error bound allows.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "dsp/block_math.h"

namespace block_math_test {

namespace {

// Units in the last place between two finite floats of the same sign.
std::int64_t ulps(float a, float b) {
    const auto ia = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(a));
    const auto ib = static_cast<std::int64_t>(std::bit_cast<std::int32_t>(b));
    return ia > ib ? ia - ib : ib - ia;
}

struct Case {
    std::string name;
    float lo;
    float hi;
    void (*block)(const float*, float*, std::size_t);
    double (*exact)(double);
};

// x: points spread evenly over [lo, hi]; out: the block function of them,
// worked out in pieces of odd lengths and offsets (the vector loops and
// their tails).
void spread_in_odd_pieces(void (*block)(const float*, float*, std::size_t), float lo, float hi, std::size_t points,
                          std::vector<float>& x, std::vector<float>& out) {
    x.resize(points);
    out.resize(points);
    for (std::size_t i = 0; i < points; ++i) {
        x[i] = lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(points - 1);
    }
    for (std::size_t at = 0; at < points;) {
        const std::size_t n = std::min<std::size_t>(points - at, 1 + at % 67);
        block(x.data() + at, out.data() + at, n);
        at += n;
    }
}

class BlockMath : public testing::TestWithParam<Case> {};

TEST_P(BlockMath, WithinOneUlpOfTheCorrectlyRoundedResult) {
    const Case& c = GetParam();
    constexpr std::size_t POINTS = 200001;
    std::vector<float> x, out;
    spread_in_odd_pieces(c.block, c.lo, c.hi, POINTS, x, out);
    std::size_t off_by_one = 0;
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < POINTS; ++i) {
        const auto want = static_cast<float>(c.exact(static_cast<double>(x[i])));
        const std::int64_t d = ulps(want, out[i]);
        worst = std::max(worst, d);
        if (d == 1) ++off_by_one;
    }
    EXPECT_LE(worst, 1) << c.name;
    // The error bound (1e-15 relative before rounding) makes a one-ulp miss a
    // rare near-tie: a few in 100000 at most.
    EXPECT_LE(off_by_one, POINTS / 20000) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Functions, BlockMath,
    testing::Values(
        Case{"exp2_octaves", -12.0f, 12.0f, dsp::block_math::exp2_block, [](double v) { return std::exp2(v); }},
        Case{"exp2_wide", -126.0f, 126.0f, dsp::block_math::exp2_block, [](double v) { return std::exp2(v); }},
        Case{"sin_cycle", 0.0f, 6.2831855f, dsp::block_math::sin_block, [](double v) { return std::sin(v); }},
        Case{"sin_wide", -64.0f, 64.0f, dsp::block_math::sin_block, [](double v) { return std::sin(v); }},
        Case{"tan", 0.0f, 1.5f, dsp::block_math::tan_block, [](double v) { return std::tan(v); }},
        Case{"exp_gains", -30.0f, 5.0f, dsp::block_math::exp_block, [](double v) { return std::exp(v); }},
        Case{"exp_wide", -103.0f, 88.7f, dsp::block_math::exp_block, [](double v) { return std::exp(v); }},
        Case{"log10_levels", 1e-12f, 4.0f, dsp::block_math::log10_block, [](double v) { return std::log10(v); }},
        Case{"log10_near_one", 0.999f, 1.001f, dsp::block_math::log10_block, [](double v) { return std::log10(v); }},
        Case{"log10_wide", 1e-30f, 1e30f, dsp::block_math::log10_block, [](double v) { return std::log10(v); }},
        Case{"tanh_small", -0.01f, 0.01f, dsp::block_math::tanh_block, [](double v) { return std::tanh(v); }},
        Case{"tanh_wide", -30.0f, 30.0f, dsp::block_math::tanh_block, [](double v) { return std::tanh(v); }}),
    [](const testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

// Division through a double reciprocal: the same float as the division, for
// every float in a whole binade and for spread-out quotients, with divisors
// the engine divides by (two pi, sample rates) and plain ones.
struct Divisor {
    std::string name;
    float d;
};

class Divide : public testing::TestWithParam<Divisor> {};

TEST_P(Divide, RoundsAsTheFloatDivision) {
    const float d = GetParam().d;
    const double reciprocal = 1.0 / static_cast<double>(d);
    std::size_t checked = 0;
    std::size_t differ = 0;
    auto check = [&](float x) {
        const float want = x / d;
        const float got = dsp::block_math::divide(x, reciprocal);
        if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(want)) ++differ;
        ++checked;
    };
    // Every float in [1, 2): the significands of all numerators.
    for (std::uint32_t bits = 0x3F800000u; bits < 0x40000000u; ++bits) check(std::bit_cast<float>(bits));
    // Numerators across forty binades, both signs.
    std::uint32_t state = 12345u;
    for (int i = 0; i < 1000000; ++i) {
        state = state * 1664525u + 1013904223u;
        const float x =
            std::ldexp(1.0f + static_cast<float>(state >> 9) * 0x1p-23f, static_cast<int>(state % 40u) - 20);
        check((state & 256u) != 0 ? -x : x);
    }
    EXPECT_EQ(checked, (1u << 23) + 1000000u);
    EXPECT_EQ(differ, 0u);
}

INSTANTIATE_TEST_SUITE_P(Divisors, Divide,
                         testing::Values(Divisor{"TwoPi", 6.2831855f}, Divisor{"Rate44100", 44100.0f},
                                         Divisor{"Rate48000", 48000.0f}, Divisor{"Rate96000", 96000.0f},
                                         Divisor{"Three", 3.0f}, Divisor{"PointSeven", 0.7f}),
                         [](const testing::TestParamInfo<Divisor>& param_info) { return param_info.param.name; });

// The ends of the exponential's and the logarithm's ranges.
TEST(BlockMath, ExpAndLog10Ends) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x{-inf, -1000.0f, -104.0f, 88.72283172607421875f, 88.72283935546875f, 1000.0f, inf, nan};
    std::vector<float> e(x.size());
    dsp::block_math::exp_block(x.data(), e.data(), x.size());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(e[i], 0.0f) << x[i];
    EXPECT_TRUE(std::isfinite(e[3]));
    EXPECT_EQ(e[3], std::exp(x[3]));
    for (std::size_t i = 4; i < 7; ++i) EXPECT_EQ(e[i], inf) << x[i];
    EXPECT_TRUE(std::isnan(e[7]));
    const std::vector<float> y{inf, nan, 1.0f, 10.0f, 1e-12f};
    std::vector<float> l(y.size());
    dsp::block_math::log10_block(y.data(), l.data(), y.size());
    EXPECT_EQ(l[0], inf);
    EXPECT_TRUE(std::isnan(l[1]));
    EXPECT_EQ(l[2], 0.0f);
    EXPECT_EQ(l[3], 1.0f);
    EXPECT_EQ(l[4], std::log10(1e-12f));
}

// tanh at its ends as std::tanh gives them: +-1 for the infinities and from
// |x| = 20 on, NaN for NaN (a cap that turned NaN into +-1 would hand a
// finite sample on), in place as the shapers call it.
TEST(BlockMath, TanhEndsMatchTheLibrary) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> x{
        -inf, -25.0f, 25.0f, inf, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
    const std::vector<float> in = x;
    dsp::block_math::tanh_block(x.data(), x.data(), x.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (std::isnan(in[i])) {
            EXPECT_TRUE(std::isnan(x[i])) << i;
        } else {
            EXPECT_EQ(x[i], std::tanh(in[i])) << in[i];
        }
    }
}

// The meters' float logarithm: within its stated bound of the exact value
// across level ranges and near 1, and passing infinity and NaN.
TEST(BlockMath, Log10MeterWithinItsBound) {
    struct Range {
        float lo, hi;
    };
    for (const Range range : {Range{1e-12f, 4.0f}, Range{0.999f, 1.001f}, Range{0.5f, 2.0f}, Range{1e-30f, 1e30f}}) {
        constexpr std::size_t POINTS = 200001;
        std::vector<float> x(POINTS), out(POINTS);
        // Spread evenly in the logarithm for the wide ranges, linearly for the narrow ones.
        const bool wide = range.hi / range.lo > 10.0f;
        for (std::size_t i = 0; i < POINTS; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(POINTS - 1);
            x[i] =
                wide ? static_cast<float>(std::exp(std::log(range.lo) + t * (std::log(range.hi) - std::log(range.lo))))
                     : range.lo + (range.hi - range.lo) * static_cast<float>(t);
        }
        dsp::block_math::log10_meter_block(x.data(), out.data(), POINTS);
        double worst = 0.0;
        for (std::size_t i = 0; i < POINTS; ++i) {
            const double exact = std::log10(static_cast<double>(x[i]));
            const double err = std::fabs(static_cast<double>(out[i]) - exact) / (2e-7 + 1.5e-7 * std::fabs(exact));
            worst = std::max(worst, err);
        }
        EXPECT_LE(worst, 1.0) << range.lo << " .. " << range.hi;
    }
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> y{inf, std::numeric_limits<float>::quiet_NaN(), 1.0f};
    std::vector<float> l(y.size());
    dsp::block_math::log10_meter_block(y.data(), l.data(), y.size());
    EXPECT_EQ(l[0], inf);
    EXPECT_TRUE(std::isnan(l[1]));
    EXPECT_EQ(l[2], 0.0f);
}

// The gains' float exponential: within its stated relative bound across the
// whole finite range and near 0, and its ends: 0 below the range, infinity
// above, NaN passing.
TEST(BlockMath, ExpGainWithinItsBound) {
    struct Range {
        float lo, hi;
    };
    for (const Range range : {Range{-87.3f, 88.0f}, Range{-0.01f, 0.01f}, Range{-30.0f, 0.0f}}) {
        constexpr std::size_t POINTS = 200001;
        std::vector<float> x, out;
        spread_in_odd_pieces(dsp::block_math::exp_gain_block, range.lo, range.hi, POINTS, x, out);
        double worst = 0.0;
        for (std::size_t i = 0; i < POINTS; ++i) {
            const double exact = std::exp(static_cast<double>(x[i]));
            worst = std::max(worst, std::fabs(static_cast<double>(out[i]) - exact) / exact);
        }
        EXPECT_LE(worst, 4e-7) << range.lo << " .. " << range.hi;
    }
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> y{-inf, -100.0f, 0.0f, 89.0f, inf, std::numeric_limits<float>::quiet_NaN()};
    std::vector<float> e(y.size());
    dsp::block_math::exp_gain_block(y.data(), e.data(), y.size());
    EXPECT_EQ(e[0], 0.0f);
    EXPECT_EQ(e[1], 0.0f);
    EXPECT_EQ(e[2], 1.0f);
    EXPECT_EQ(e[3], inf);
    EXPECT_EQ(e[4], inf);
    EXPECT_TRUE(std::isnan(e[5]));
}

// The grouped first-order recursion against the plain one in double, over
// lengths that leave every tail (0..3 frames past the groups of four), poles
// near 0, 1 and -1, written apart and in place; the state carries on.
TEST(BlockMath, FirstOrderMatchesThePlainRecursion) {
    for (const float a : {0.0f, 0.5f, 0.99f, -0.9f}) {
        for (const std::size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 255u}) {
            for (const bool in_place : {false, true}) {
                std::vector<float> e(n), out(n);
                std::uint32_t seed = 7;
                for (float& v : e) {
                    seed = seed * 1664525u + 1013904223u;
                    v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
                }
                float y = 0.25f;
                double want = 0.25;
                double worst = 0.0;
                for (int pass = 0; pass < 3; ++pass) {
                    std::vector<float> in = e;
                    float* dst = in_place ? in.data() : out.data();
                    dsp::block_math::first_order_block(a, in.data(), dst, n, y);
                    for (std::size_t i = 0; i < n; ++i) {
                        want = static_cast<double>(a) * want + static_cast<double>(e[i]);
                        worst = std::max(worst, std::fabs(static_cast<double>(dst[i]) - want));
                    }
                    EXPECT_EQ(y, dst[n - 1]);
                }
                // Inputs within 1, |a| <= 0.99: values stay below 100.
                EXPECT_LE(worst, 2e-5) << "a " << a << " n " << n << (in_place ? " in place" : "");
            }
        }
    }
}

// ln cosh in double precision (the antiderivative of tanh whose differences
// the distortion divides by steps as small as 1e-6, so what counts is the
// error against the size of its terms, about 1): within 1e-15 of the
// long-double formula, with the log1p term left out from |x| = 20 on.
TEST(BlockMath, LogCoshHoldsDoublePrecision) {
    constexpr std::size_t POINTS = 100001;
    std::vector<float> x(POINTS);
    std::vector<double> out(POINTS);
    for (std::size_t i = 0; i < POINTS; ++i) x[i] = -45.0f + 90.0f * static_cast<float>(i) / (POINTS - 1);
    dsp::block_math::log_cosh_block(x.data(), out.data(), POINTS);
    double worst = 0.0;
    for (std::size_t i = 0; i < POINTS; ++i) {
        const long double a = std::fabs(static_cast<long double>(x[i]));
        long double want = a - std::log(2.0L);
        if (a <= 20.0L) want += std::log1p(std::exp(-2.0L * a));
        const long double err = std::fabs(static_cast<long double>(out[i]) - want) / std::max(1.0L, std::fabs(want));
        worst = std::max(worst, static_cast<double>(err));
    }
    EXPECT_LE(worst, 1e-15);
}

}  // namespace

}  // namespace block_math_test
