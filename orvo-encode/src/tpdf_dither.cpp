#include "tpdf_dither.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace {

// A linear map on 64-bit vectors over GF(2), by the images of the unit vectors.
using BitMatrix = std::array<std::uint64_t, 64>;

std::uint64_t apply(const BitMatrix& m, std::uint64_t v) {
    std::uint64_t out = 0;
    for (int i = 0; i < 64; ++i) out ^= m[static_cast<std::size_t>(i)] & (0 - ((v >> i) & 1));
    return out;
}

// The xorshift step applied STEPS_PER_LANE times: each step is linear, so the
// jump is the step's matrix raised to that power.
BitMatrix lane_jump() {
    BitMatrix m{};
    for (int i = 0; i < 64; ++i) m[static_cast<std::size_t>(i)] = TpdfDither::step(std::uint64_t{1} << i);
    for (std::size_t power = 1; power < TpdfDither::STEPS_PER_LANE; power *= 2) {
        BitMatrix squared{};
        for (std::size_t i = 0; i < 64; ++i) squared[i] = apply(m, m[i]);
        m = squared;
    }
    return m;
}

static_assert((TpdfDither::STEPS_PER_LANE & (TpdfDither::STEPS_PER_LANE - 1)) == 0, "jump by squaring needs a power of two");

const BitMatrix LANE_JUMP = lane_jump();

// (u >> 11) fits 53 bits, so the signed conversion (one instruction) is exact.
double unit(std::uint64_t u) { return static_cast<double>(static_cast<std::int64_t>(u >> 11)) * 0x1p-53; }

}  // namespace

namespace {

// Statistics of a span (see quantise_measuring) and whether it holds a zero.
struct SpanFacts {
    float peak;
    std::uint64_t clipped;
    bool has_zero;
};

// On the bits of the magnitudes: for non-negative floats the bit patterns
// order as the values do, so maxima and comparisons are integer operations
// (signed: a magnitude's bits fit 31 bits), each its own vectorised loop.
[[gnu::target_clones("avx2", "default")]] SpanFacts span_facts(const float* x, std::size_t n, float peak) {
    constexpr std::int32_t kLargest = std::bit_cast<std::int32_t>(std::numeric_limits<float>::max());
    constexpr std::int32_t kOne = std::bit_cast<std::int32_t>(1.0f);
    std::int32_t peak_bits = std::bit_cast<std::int32_t>(peak);
    std::uint32_t clipped = 0;  // per span: a chunk is far below 2^32 samples
    std::uint32_t zeros = 0;
    auto magnitude = [&](std::size_t i) { return std::bit_cast<std::int32_t>(x[i]) & 0x7FFFFFFF; };
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t m = magnitude(i);
        const std::int32_t finite = m <= kLargest ? m : 0;  // NaN and infinity lie above
        peak_bits = peak_bits > finite ? peak_bits : finite;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t m = magnitude(i);
        clipped += (m > kOne && m <= kLargest) ? 1u : 0u;
    }
    for (std::size_t i = 0; i < n; ++i) zeros |= magnitude(i) == 0 ? 1u : 0u;
    return {std::bit_cast<float>(peak_bits), clipped, zeros != 0};
}

// Every sample dithered with the next value: out[i] from x[i] and noise[i].
[[gnu::target_clones("avx2", "default")]] void quantise_run(const float* x, const double* noise, std::size_t n,
                                                           double scale, double lo, double hi, std::int32_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const float magnitude = std::fabs(x[i]);
        const bool finite = magnitude <= std::numeric_limits<float>::max();
        double v = (finite ? static_cast<double>(x[i]) * scale : 0.0) + noise[i];
        v = std::max(lo, std::min(v, hi));
        // Half away from zero, exact for |v| < 2^31 (the truncation and the
        // fraction are both exact).
        const auto whole = static_cast<std::int32_t>(v);
        const double fraction = v - static_cast<double>(whole);
        out[i] = whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0);
    }
}

}  // namespace

void TpdfDither::quantise_measuring(std::span<const float> samples, std::int32_t* out, float& peak,
                                    std::uint64_t& clipped) {
    const SpanFacts facts = span_facts(samples.data(), samples.size(), peak);
    peak = facts.peak;
    clipped += facts.clipped;
    if (facts.has_zero) {
        // Zeros stay zero without taking a dither value: the plain loop.
        quantise(samples, out);
        return;
    }
    std::size_t done = 0;
    while (done < samples.size()) {
        if (next_ == BATCH_SAMPLES) refill();
        const std::size_t n = std::min(samples.size() - done, BATCH_SAMPLES - next_);
        quantise_run(samples.data() + done, noise_.data() + next_, n, scale_, min_, max_, out + done);
        next_ += n;
        done += n;
    }
}

TpdfDither::TpdfDither(unsigned bits)
    : noise_(BATCH_SAMPLES),
      next_(BATCH_SAMPLES),
      scale_(std::ldexp(1.0, static_cast<int>(bits) - 1)),
      minimum_(-(std::int32_t{1} << (bits - 1))),
      maximum_((std::int32_t{1} << (bits - 1)) - 1),
      min_(static_cast<double>(minimum_)),
      max_(static_cast<double>(maximum_)) {}

void TpdfDither::refill() {
    // Lane j continues the sequence from step j * STEPS_PER_LANE of this batch.
    std::array<std::uint64_t, LANES> lane{};
    lane[0] = state_;
    for (std::size_t j = 1; j < LANES; ++j) lane[j] = apply(LANE_JUMP, lane[j - 1]);
    constexpr std::size_t per_lane = STEPS_PER_LANE / 2;
    for (std::size_t k = 0; k < per_lane; ++k) {
        for (std::size_t j = 0; j < LANES; ++j) {
            const std::uint64_t u1 = step(lane[j]);
            const std::uint64_t u2 = step(u1);
            lane[j] = u2;
            noise_[j * per_lane + k] = unit(u1) - unit(u2);
        }
    }
    state_ = lane[LANES - 1];
    next_ = 0;
}
