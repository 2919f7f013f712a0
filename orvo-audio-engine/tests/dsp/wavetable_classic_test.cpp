// The classic morph wavetable: harmonic series of its frames, equal RMS,
// band-limited levels, lookups, and one table under concurrent first use.
#include "dsp/wavetable_osc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "dsp/fft.h"

namespace wavetable_classic_test {

namespace {

using namespace dsp::wavetable_osc;

// Levels lie one after another, each with its frames end to end: level 3, frame 5 starts at (3 *
// 64 + 5) * 2048 = 403456. The pointer goes into the table's own data and is good only while the
// table lives.
const float* frame_ptr(const ClassicMorphTable& t, std::uint32_t level, std::uint32_t frame) {
    return t.data.data() + (static_cast<std::size_t>(level) * FRAME_COUNT + frame) * FRAME_LENGTH;
}

// Sine-series amplitude per harmonic (index = harmonic number), from our FFT.
std::vector<double> harmonic_amplitudes(const float* frame) {
    // The transform works in place, so the frame is copied. A real sine of amplitude 1 puts half
    // the frame length into bin n and the same into its mirror, hence the factor 2 / FRAME_LENGTH.
    // Magnitudes drop the sign of a harmonic.
    std::vector<float> re(frame, frame + FRAME_LENGTH), im(FRAME_LENGTH, 0.0f);
    dsp::fft::fft_forward(re, im);
    std::vector<double> a(FRAME_LENGTH / 2 + 1);
    for (std::size_t n = 0; n <= FRAME_LENGTH / 2; ++n) a[n] = std::hypot(re[n], im[n]) * 2.0 / FRAME_LENGTH;
    return a;
}

TEST(ClassicMorphTable, ShapeAndSize) {
    const auto& t = classic_table();
    EXPECT_EQ(t.frames_per_level, 64u);
    EXPECT_EQ(t.frame_length, 2048u);
    EXPECT_EQ(t.data.size(), 11u * 64u * 2048u);
}

// Anchor frames: expected amplitude of harmonic n relative to the fundamental.
struct Anchor {
    std::uint32_t frame;
    // A plain function pointer, so the lambdas in the list below cannot capture.
    double (*relative)(int n);
};

// The anchors sit 21 frames apart and hold a sine, a triangle, a sawtooth and a square. Dividing
// by the fundamental takes out each frame's level, leaving the shape: harmonic 3 of frame 21 must
// be 1/9.
TEST(ClassicMorphTable, AnchorFramesHaveTheirHarmonicSeries) {
    const Anchor anchors[] = {
        {0, [](int n) { return n == 1 ? 1.0 : 0.0; }},
        {21, [](int n) { return n % 2 ? 1.0 / (n * n) : 0.0; }},
        {42, [](int n) { return 1.0 / n; }},
        {63, [](int n) { return n % 2 ? 1.0 / n : 0.0; }},
    };
    const auto& t = classic_table();
    for (const auto& an : anchors) {
        const auto a = harmonic_amplitudes(frame_ptr(t, 0, an.frame));
        for (int n = 2; n <= 200; ++n) {
            EXPECT_NEAR(a[n] / a[1], an.relative(n), 2e-4) << "frame " << an.frame << " harmonic " << n;
        }
        EXPECT_LT(a[0], 1e-4) << "no DC in frame " << an.frame;
    }
}

TEST(ClassicMorphTable, EveryFrameHasTheRmsOfAUnitSine) {
    const auto& t = classic_table();
    for (std::uint32_t j = 0; j < FRAME_COUNT; ++j) {
        const float* f = frame_ptr(t, 0, j);
        double sum = 0.0;
        for (std::uint32_t i = 0; i < FRAME_LENGTH; ++i) sum += static_cast<double>(f[i]) * f[i];
        EXPECT_NEAR(std::sqrt(sum / FRAME_LENGTH), std::sqrt(0.5), 1e-3) << "frame " << j;
    }
    // Peaks as documented: sine 1, triangle about 1.2, square about 0.7 (plus ripple).
    auto peak = [&](std::uint32_t j) {
        float p = 0.0f;
        for (std::uint32_t i = 0; i < FRAME_LENGTH; ++i) p = std::max(p, std::fabs(frame_ptr(t, 0, j)[i]));
        return p;
    };
    EXPECT_NEAR(peak(0), 1.0f, 1e-3f);
    // A triangle's peak is the square root of 3 times its RMS: 1.7321 * 0.7071 = 1.2247.
    EXPECT_NEAR(peak(21), 1.2247f, 0.02f);
    EXPECT_GT(peak(63), 0.7f);
    // An ideal square peaks at its RMS, 0.707. Cutting the series short overshoots by about 18
    // percent of that, to roughly 0.83.
    EXPECT_LT(peak(63), 0.85f);
}

TEST(ClassicMorphTable, LevelsKeepOnlyHarmonicsUpToTheirLimit) {
    const auto& t = classic_table();
    for (std::uint32_t level : {1u, 4u, 7u, 10u}) {
        // Each level halves the harmonics kept: 512 at level 1, 64 at level 4, 8 at level 7 and 1
        // at level 10.
        const std::uint32_t keep = 1024u >> level;
        for (std::uint32_t j : {21u, 42u, 50u, 63u}) {
            const auto ref = harmonic_amplitudes(frame_ptr(t, 0, j));
            const auto a = harmonic_amplitudes(frame_ptr(t, level, j));
            double above = 0.0;
            for (std::size_t n = keep + 1; n < a.size(); ++n) above = std::max(above, a[n]);
            EXPECT_LT(above, 1e-5) << "level " << level << " frame " << j;
            // Steps through about 16 harmonics. For a keep of 8 the division gives 0, and the max
            // keeps the loop moving.
            for (std::size_t n = 1; n <= keep; n += std::max<std::size_t>(1, keep / 16)) {
                // Compared with level 0 as absolute amplitudes, so a level must not be scaled up
                // again for the harmonics it lost.
                EXPECT_NEAR(a[n], ref[n], 1e-4) << "level " << level << " frame " << j << " harmonic " << n;
            }
        }
    }
    // Level 10 of the square is a pure sine at the fundamental.
    const float* sq = frame_ptr(t, 10, 63);
    const auto a = harmonic_amplitudes(sq);
    for (std::uint32_t i = 0; i < FRAME_LENGTH; i += 97) {
        // Uses the measured amplitude but a fixed phase, so an inverted or shifted sine would
        // fail.
        const double expect = a[1] * std::sin(2.0 * 3.14159265358979 * i / FRAME_LENGTH);
        EXPECT_NEAR(sq[i], expect, 1e-4);
    }
}

TEST(ClassicMorphTable, LevelZeroIsTheSourceDataExactly) {
    const auto src = classic_source_data();
    // An 8-byte header, then 64 * 2048 = 131072 floats of 4 bytes.
    ASSERT_EQ(src.size(), 8u + 131072u * 4u);
    EXPECT_EQ(src[0], 64u);
    EXPECT_EQ(src[4], 0u);
    EXPECT_EQ(src[5], 8u);  // 2048 little-endian
    const auto& t = classic_table();
    // Compares bytes, not values, so level 0 has to be a plain copy and not the result of a
    // transform there and back.
    EXPECT_EQ(std::memcmp(src.data() + 8, t.data.data(), 131072u * 4u), 0);
    // A malformed header builds nothing.
    auto bad = src;
    bad[0] = 63;
    EXPECT_TRUE(build_classic_table(bad).data.empty());
}

TEST(ClassicMorphTable, LookupInterpolatesWrapsAndMorphs) {
    const auto& t = classic_table();
    const float* f5 = frame_ptr(t, 3, 5);
    const float* f6 = frame_ptr(t, 3, 6);
    // Position 2047.5 lies halfway between the last sample and the first, so the lookup must wrap
    // to index 0 for its second point.
    EXPECT_FLOAT_EQ(render_classic_morph(t, 5, 5, 0.0f, 2047.5f, 3), 0.5f * (f5[2047] + f5[0]));
    EXPECT_FLOAT_EQ(render_classic_morph(t, 5, 5, 0.0f, 10.25f, 3), f5[10] + 0.25f * (f5[11] - f5[10]));
    // A whole-number position takes sample interpolation out, leaving only the blend of a quarter
    // from frame 5 towards frame 6.
    const float s = f5[100];
    const float u = f6[100];
    EXPECT_FLOAT_EQ(render_classic_morph(t, 5, 6, 0.25f, 100.0f, 3), s + 0.25f * (u - s));
    // Morph position 3 reads frame 63 only (b = a); positions wrap at the frame length.
    EXPECT_FLOAT_EQ(render_classic_morph(t, 63, 63, 0.7f, 7.0f, 0), frame_ptr(t, 0, 63)[7]);
    EXPECT_FLOAT_EQ(render_classic_morph(t, 63, 63, 0.0f, 2048.0f + 7.0f, 0), frame_ptr(t, 0, 63)[7]);
}

// The vector has its full size before the threads start and each writes only its own element, so
// they need no lock. Joining them all makes the pointers readable here.
TEST(ClassicMorphTable, ConcurrentFirstUseSeesOneTable) {
    std::vector<const ClassicMorphTable*> seen(6, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &classic_table(); });
    }
    for (auto& th : threads) th.join();
    for (const auto* p : seen) {
        EXPECT_EQ(p, seen[0]);
        EXPECT_EQ(p->data.size(), 11u * 64u * 2048u);
    }
}

}  // namespace

}  // namespace wavetable_classic_test
