// TPDF dither: the batched generator and the measuring pass against the plain
// one, zero, clamping and non-finite input, and repeatable integers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <set>
#include <vector>

#include "../fixtures.h"
#include "tpdf_dither.h"

namespace dither_test {

namespace {

using fixtures::PlainDither;
using tpdf_dither::TpdfDither;

// Both generators see the same samples one at a time, so they must draw random values at the same
// points. The first mismatch ends the test, because once the two sequences slip apart the later
// samples tell nothing new.
TEST(TpdfDither, FollowsThePlainGeneratorAcrossBatches) {
    for (unsigned bits : {16u, 24u}) {
        TpdfDither dither(bits);
        // Full scale is two to the power of bits minus one: 32768 for 16 bits, 8388608 for 24.
        PlainDither plain{.scale = std::ldexp(1.0, static_cast<int>(bits) - 1)};
        // Zeros (which do not advance the generator), clipping and non-finite
        // samples spread over several batches of made-ahead values.
        for (std::size_t i = 0; i < 5 * TpdfDither::BATCH_SAMPLES + 123; ++i) {
            // The 1.2 amplitude takes the peaks past full scale. The replacements below run in
            // order and the last match wins: sample 1001 is a multiple of 7 but ends up NaN.
            float x = std::sin(static_cast<float>(i) * 0.013f) * 1.2f;
            if (i % 7 == 0) x = 0.0f;
            if (i % 1000 == 1) x = std::numeric_limits<float>::quiet_NaN();
            // Times 32768 this is exactly 0.5 at 16 bits, where a difference in rounding would
            // show; at 24 bits it is a whole 128 steps.
            if (i % 997 == 3) x = 0.5f / 32768.0f;  // lands on a half step before the dither
            ASSERT_EQ(dither.quantise(x), plain.quantise(x)) << "sample " << i << " bits " << bits;
        }
    }
}

// The one-pass conversion with statistics gives the plain dither's integers
// and the plain statistics, over spans with and without zeros, non-finite and
// clipped samples, across batches of made-ahead values.
TEST(TpdfDither, MeasuringPassMatchesThePlainDitherAndStatistics) {
    struct Case {
        const char* what;
        int zero_every;  // 0: no zeros
        std::size_t span;
    };
    const Case cases[] = {{"no zeros, large spans", 0, 8192},
                          {"no zeros, odd spans", 0, 1237},
                          {"zeros", 5, 4096},
                          {"a zero in some runs only", 7001, 8192},
                          {"single samples", 3, 1}};
    for (const Case& c : cases) {
        for (unsigned bits : {16u, 24u}) {
            TpdfDither dither(bits);
            PlainDither plain{.scale = std::ldexp(1.0, static_cast<int>(bits) - 1)};
            // The extra 777 samples carry the run past the third batch.
            std::vector<float> x(3 * TpdfDither::BATCH_SAMPLES + 777);
            for (std::size_t i = 0; i < x.size(); ++i) {
                x[i] = std::sin(static_cast<float>(i) * 0.0137f) * 1.3f;
                // The check for 0 comes first because a remainder by zero is undefined.
                if (c.zero_every > 0 && i % static_cast<std::size_t>(c.zero_every) == 0) x[i] = 0.0f;
                // This comes after the zeros, so NaN wins where both match, as at sample 2010 with
                // a zero every 3 or 5.
                if (i % 1999 == 11) x[i] = std::numeric_limits<float>::quiet_NaN();
                if (i % 2999 == 13) x[i] = std::numeric_limits<float>::infinity();
            }
            std::vector<std::int32_t> got(x.size());
            // Peak and count live outside the span loop and go into each call, so they build up
            // over the whole input and not per span.
            float peak = 0.0f;
            std::uint64_t clipped = 0;
            for (std::size_t at = 0; at < x.size(); at += c.span) {
                // The last span is cut to what is left, so no read or write passes the end of the
                // vectors.
                const std::size_t n = std::min(c.span, x.size() - at);
                dither.quantise_measuring(std::span<const float>(x.data() + at, n), got.data() + at, peak, clipped);
            }
            for (std::size_t i = 0; i < x.size(); ++i) {
                // The plain dither runs over the whole input without spans, so equality also shows
                // that the span length has no effect on the integers.
                ASSERT_EQ(got[i], plain.quantise(x[i])) << c.what << " bits " << bits << " sample " << i;
            }
            const fixtures::PlainStats stats(x);
            EXPECT_EQ(peak, stats.peak) << c.what;
            EXPECT_EQ(clipped, stats.clipped) << c.what;
        }
    }
}

TEST(TpdfDither, ZeroStaysZeroAndDoesNotAdvance) {
    TpdfDither a(16), b(16);
    EXPECT_EQ(a.quantise(0.0f), 0);
    EXPECT_EQ(a.quantise(-0.0f), 0);
    // Only `a` has been given zeros. If either had drawn a random value, `a` would now be ahead of
    // `b`.
    EXPECT_EQ(a.quantise(0.3f), b.quantise(0.3f));
}

TEST(TpdfDither, QuarterScaleLandsWithinOneStep) {
    TpdfDither dither(16);
    std::set<std::int32_t> seen;
    double sum = 0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const auto v = dither.quantise(0.25f);
        // 0.25 times 32768 is 8192 exactly, and the dither moves it by less than one step before
        // rounding.
        ASSERT_GE(v, 8191);
        ASSERT_LE(v, 8193);
        seen.insert(v);
        sum += v;
    }
    EXPECT_EQ(seen.size(), 3u);          // all three outcomes occur
    // Each neighbour comes up about one time in eight, a deviation of 0.5 per sample or about
    // 0.0035 for the mean of 20000, so 0.02 is a wide margin.
    EXPECT_NEAR(sum / n, 8192.0, 0.02);  // triangular dither has zero mean
}

TEST(TpdfDither, ClampsAndTreatsNonFiniteAsZero) {
    for (unsigned bits : {16u, 24u}) {
        // 32767 at 16 bits, with -32768 as the lowest value.
        const std::int32_t max = (1 << (bits - 1)) - 1;
        TpdfDither dither(bits);
        EXPECT_EQ(dither.quantise(1.5f), max);
        EXPECT_EQ(dither.quantise(-3.0f), -max - 1);
        EXPECT_EQ(dither.quantise(std::numeric_limits<float>::max()), max);
        // -1.0 scales to the lowest integer itself. Dither downwards is clamped there and dither
        // upwards can reach one step above, so two results are valid.
        const std::int32_t minus_one = dither.quantise(-1.0f);
        EXPECT_TRUE(minus_one == -max - 1 || minus_one == -max) << minus_one;
        EXPECT_EQ(dither.quantise(1.0f) >= max - 1, true);
        for (float x : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN()}) {
            const auto v = dither.quantise(x);
            // Unlike a true zero, a replaced value may come out one step either side.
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

}  // namespace dither_test
