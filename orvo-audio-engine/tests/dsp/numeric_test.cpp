// Numeric helpers: saturating casts at their edges, rounding half away from
// zero, IEEE narrowing to float, the id rule and the saturating add.
#include "numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace numeric_test {

namespace {

struct CastCase {
    double in;
    std::uint32_t u32;
    std::int32_t i32;
};

TEST(NumericSaturatingCast, TableOfEdges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const CastCase cases[] = {
        {0.0, 0, 0},
        {1.9, 1, 1},
        {-1.9, 0, -1},
        {nan, 0, 0},
        {inf, 4294967295u, 2147483647},
        {-inf, 0, -2147483647 - 1},
        {1e300, 4294967295u, 2147483647},
        {4294967295.0, 4294967295u, 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numeric::saturating_cast<std::uint32_t>(c.in), c.u32) << c.in;
        EXPECT_EQ(numeric::saturating_cast<std::int32_t>(c.in), c.i32) << c.in;
    }
}

TEST(NumericSaturatingCast, U64BoundsAreExact) {
    EXPECT_EQ(numeric::saturating_cast<std::uint64_t>(18446744073709551616.0),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(numeric::saturating_cast<std::uint64_t>(9007199254740993.0), 9007199254740992ull);
}

TEST(NumericRounding, HalfAwayFromZero) {
    EXPECT_EQ(numeric::round_half_away<int>(0.5), 1);
    EXPECT_EQ(numeric::round_half_away<int>(-0.5), -1);
    EXPECT_EQ(numeric::round_half_away<int>(1.49999), 1);
    EXPECT_EQ(numeric::round_half_away<std::uint32_t>(-3.7), 0u);
}

TEST(NumericToF32, NarrowingRoundsAsIeeeDoes) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    constexpr double MAX_F = std::numeric_limits<float>::max();
    const double half_ulp = std::ldexp(1.0, 103);  // half the spacing of floats at the top
    EXPECT_TRUE(std::isnan(numeric::to_f32(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(numeric::to_f32(1e300), INF);
    EXPECT_EQ(numeric::to_f32(-1e300), -INF);
    EXPECT_EQ(numeric::to_f32(std::numeric_limits<double>::infinity()), INF);
    // Just below the half-way point the largest float is nearest; the tie rounds to infinity.
    EXPECT_EQ(numeric::to_f32(MAX_F + half_ulp / 2), std::numeric_limits<float>::max());
    EXPECT_EQ(numeric::to_f32(-(MAX_F + half_ulp / 2)), -std::numeric_limits<float>::max());
    EXPECT_EQ(numeric::to_f32(MAX_F + half_ulp), INF);
    EXPECT_EQ(numeric::to_f32(0.15), 0.15f);
}

TEST(NumericU32ViaF32, IdRule) {
    EXPECT_EQ(numeric::u32_via_f32(-5.0), 0u);
    EXPECT_EQ(numeric::u32_via_f32(7.9), 7u);
    EXPECT_EQ(numeric::u32_via_f32(4294967040.0), 4294967040u);
    EXPECT_EQ(numeric::u32_via_f32(4294967200.0), 4294967295u);
    // Above 2^24 a float cannot hold every integer: the id goes through the float step.
    EXPECT_EQ(numeric::u32_via_f32(16777217.0), 16777216u);
}

TEST(NumericSaturatingAdd, StopsAtMax) {
    EXPECT_EQ(numeric::saturating_add<std::uint32_t>(4294967290u, 10u), 4294967295u);
    EXPECT_EQ(numeric::saturating_add<std::uint32_t>(1u, 2u), 3u);
}

}  // namespace

}  // namespace numeric_test
