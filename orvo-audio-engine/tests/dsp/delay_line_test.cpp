// Runs of Hermite reads from a ring against the interpolation worked out
// independently (in double, from the four samples around each position).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/delay_line.h"

namespace delay_line_test {

namespace {

struct ReadCase {
    std::string name;
    std::size_t ring;
    std::size_t write;  // write position of the run's first frame
    std::size_t len;
    double delay;  // delay of the first frame, frames
    double slope;  // change of the delay per frame
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

// The sample `offset` frames from position `at` (the ring indexed modulo its size).
double sample(const std::vector<float>& ring, std::size_t at, std::int64_t offset) {
    const auto n = static_cast<std::int64_t>(ring.size());
    return ring[static_cast<std::size_t>(((static_cast<std::int64_t>(at) + offset) % n + n) % n)];
}

// Catmull-Rom (4-point Hermite) through the samples at floor(p) - 1 .. floor(p) + 2.
double expected_read(const std::vector<float>& ring, std::size_t w, double d) {
    const double p = static_cast<double>(w) - d;
    const double base = std::floor(p);
    const double t = p - base;
    const auto b = static_cast<std::int64_t>(base) - static_cast<std::int64_t>(w);
    const double y0 = sample(ring, w, b - 1), y1 = sample(ring, w, b), y2 = sample(ring, w, b + 1),
                 y3 = sample(ring, w, b + 2);
    const double c1 = 0.5 * (y2 - y0);
    const double c2 = y0 - 2.5 * y1 + 2.0 * y2 - 0.5 * y3;
    const double c3 = 1.5 * (y1 - y2) + 0.5 * (y3 - y0);
    return ((c3 * t + c2) * t + c1) * t + y1;
}

class HermiteRun : public testing::TestWithParam<ReadCase> {};

TEST_P(HermiteRun, AddsEachFramesReadToItsSum) {
    const ReadCase c = GetParam();
    std::vector<float> ring(c.ring);
    std::uint32_t s = 7;
    for (float& v : ring) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }
    std::vector<float> delays(c.len);
    for (std::size_t i = 0; i < c.len; ++i) delays[i] = static_cast<float>(c.delay + c.slope * static_cast<double>(i));
    std::vector<float> sum(c.len);
    for (std::size_t i = 0; i < c.len; ++i) sum[i] = 0.25f * static_cast<float>(i % 5);
    const std::vector<float> before = sum;
    dsp::delay_line::add_hermite_reads(ring.data(), ring.size(), c.write, delays.data(), c.len, sum.data());
    for (std::size_t i = 0; i < c.len; ++i) {
        const double want = before[i] + expected_read(ring, c.write + i, delays[i]);
        ASSERT_NEAR(sum[i], want, 2e-6) << "frame " << i << ", delay " << delays[i];
    }
}

// Runs that keep one whole delay over groups of frames and runs whose whole
// delay changes inside them, away from the ring's ends and across them
// (reads that wrap to the ring's end, taps that run past it), of lengths
// that are and are not multiples of eight.
INSTANTIATE_TEST_SUITE_P(Cases, HermiteRun,
                         testing::Values(ReadCase{"Fixed", 4096, 1000, 256, 300.25, 0.0},
                                         ReadCase{"FixedWhole", 4096, 1000, 64, 300.0, 0.0},
                                         ReadCase{"SlowlyRising", 4096, 1000, 256, 200.1, 0.013},
                                         ReadCase{"SlowlyFalling", 4096, 2000, 255, 200.9, -0.017},
                                         ReadCase{"FastChanging", 4096, 3000, 100, 40.5, 0.37},
                                         ReadCase{"ReadsWrapBelowZero", 4096, 10, 256, 120.6, 0.002},
                                         ReadCase{"TapsPassTheEnd", 1024, 700, 253, 700.3, 0.001},
                                         ReadCase{"ShortestDelay", 512, 100, 31, 2.0, 0.0},
                                         ReadCase{"ShortRun", 512, 500, 5, 20.7, 0.1}),
                         [](const testing::TestParamInfo<ReadCase>& p) { return p.param.name; });

}  // namespace

}  // namespace delay_line_test
