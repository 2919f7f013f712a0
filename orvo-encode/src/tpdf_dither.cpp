#include "tpdf_dither.h"

#include <cmath>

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
