#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <set>

#include "../fixtures.h"
#include "tpdf_dither.h"

namespace {

using fixtures::PlainDither;

TEST(TpdfDither, FollowsThePlainGeneratorAcrossBatches) {
    for (unsigned bits : {16u, 24u}) {
        TpdfDither dither(bits);
        PlainDither plain{.scale = std::ldexp(1.0, static_cast<int>(bits) - 1)};
        // Zeros (which do not advance the generator), clipping and non-finite
        // samples spread over several batches of made-ahead values.
        for (std::size_t i = 0; i < 5 * TpdfDither::BATCH_SAMPLES + 123; ++i) {
            float x = std::sin(static_cast<float>(i) * 0.013f) * 1.2f;
            if (i % 7 == 0) x = 0.0f;
            if (i % 1000 == 1) x = std::numeric_limits<float>::quiet_NaN();
            if (i % 997 == 3) x = 0.5f / 32768.0f;  // lands on a half step before the dither
            ASSERT_EQ(dither.quantise(x), plain.quantise(x)) << "sample " << i << " bits " << bits;
        }
    }
}

TEST(TpdfDither, ZeroStaysZeroAndDoesNotAdvance) {
    TpdfDither a(16), b(16);
    EXPECT_EQ(a.quantise(0.0f), 0);
    EXPECT_EQ(a.quantise(-0.0f), 0);
    EXPECT_EQ(a.quantise(0.3f), b.quantise(0.3f));
}

TEST(TpdfDither, QuarterScaleLandsWithinOneStep) {
    TpdfDither dither(16);
    std::set<std::int32_t> seen;
    double sum = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const auto v = dither.quantise(0.25f);
        ASSERT_GE(v, 8191);
        ASSERT_LE(v, 8193);
        seen.insert(v);
        sum += v;
    }
    EXPECT_EQ(seen.size(), 3u);             // all three outcomes occur
    EXPECT_NEAR(sum / n, 8192.0, 0.02);     // triangular dither has zero mean
}

TEST(TpdfDither, ClampsAndTreatsNonFiniteAsZero) {
    for (unsigned bits : {16u, 24u}) {
        const std::int32_t max = (1 << (bits - 1)) - 1;
        TpdfDither dither(bits);
        EXPECT_EQ(dither.quantise(1.5f), max);
        EXPECT_EQ(dither.quantise(-3.0f), -max - 1);
        EXPECT_EQ(dither.quantise(std::numeric_limits<float>::max()), max);
        const std::int32_t minus_one = dither.quantise(-1.0f);
        EXPECT_TRUE(minus_one == -max - 1 || minus_one == -max) << minus_one;
        EXPECT_EQ(dither.quantise(1.0f) >= max - 1, true);
        for (float x : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()}) {
            const auto v = dither.quantise(x);
            EXPECT_GE(v, -1);
            EXPECT_LE(v, 1);
        }
    }
}

TEST(TpdfDither, SameInputGivesSameIntegers) {
    TpdfDither a(24), b(24);
    for (int i = 0; i < 1000; ++i) {
        const float x = std::sin(static_cast<float>(i) * 0.01f) * 0.7f;
        ASSERT_EQ(a.quantise(x), b.quantise(x));
    }
}

}  // namespace
