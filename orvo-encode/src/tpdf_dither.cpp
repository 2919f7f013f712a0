#include "tpdf_dither.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace tpdf_dither {
namespace {

// An AVX2 version beside the baseline where the CPU has it; the
// ThreadSanitizer build keeps the baseline only (the clone resolver runs
// before that runtime is up).
#if defined(__SANITIZE_THREAD__)
#define ORVO_AVX2_CLONES
#else
#define ORVO_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

// A linear map on 64-bit vectors over GF(2), by the images of the unit vectors.
using BitMatrix = std::array<std::uint64_t, 64>;

std::uint64_t apply_map(const BitMatrix& m, std::uint64_t v) {
    std::uint64_t out = 0;
    for (int i = 0; i < 64; ++i) out ^= m[static_cast<std::size_t>(i)] & (0 - ((v >> i) & 1));
    return out;
}

// The xorshift step applied `power` times (a power of two): each step is
// linear, so the jump is the step's matrix raised to that power.
BitMatrix xorshift_jump(std::size_t power) {
    BitMatrix m{};
    for (int i = 0; i < 64; ++i) m[static_cast<std::size_t>(i)] = TpdfDither::step(std::uint64_t{1} << i);
    for (std::size_t done = 1; done < power; done *= 2) {
        BitMatrix squared{};
        for (std::size_t i = 0; i < 64; ++i) squared[i] = apply_map(m, m[i]);
        m = squared;
    }
    return m;
}

constexpr std::size_t BATCH_STEPS = TpdfDither::LANES * TpdfDither::STEPS_PER_LANE;
static_assert(std::has_single_bit(TpdfDither::STEPS_PER_LANE) && std::has_single_bit(BATCH_STEPS),
              "jumps by squaring need powers of two");

const BitMatrix LANE_JUMP = xorshift_jump(TpdfDither::STEPS_PER_LANE);  // from one chain's start to the next's
const BitMatrix BATCH_JUMP = xorshift_jump(BATCH_STEPS);                // from a chain's start to its next start

// Every lane's state moved by the map `m`, the lanes side by side (a vector
// loop over the lanes for each bit).
ORVO_AVX2_CLONES void jump_lanes(const BitMatrix& m, std::uint64_t* lanes) {
    std::uint64_t out[TpdfDither::LANES] = {};
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint64_t row = m[i];
        for (std::size_t j = 0; j < TpdfDither::LANES; ++j) out[j] ^= row & (0 - ((lanes[j] >> i) & 1));
    }
    std::memcpy(lanes, out, sizeof out);
}

// Steps the LANES chains side by side in vectors of four, from the states
// in `lanes` (left at the chains' last states); chain j writes its values to
// noise[j * per_lane ...]. A uniform is r = (u >> 11) * 2^-53
// = (u >> 32) * 2^-32 + (u & 0xFFFFF800) * 2^-64. Vectors of 64-bit integers
// have no conversion to double before AVX-512, so each 32-bit part is
// converted by placing it in the mantissa of 2^52; the differences of the
// parts of r1 and r2, and their scaled sum, are exact. Four values of each
// chain are made before they are stored, so that a 4x4 transpose gives whole
// vectors per chain. No lambdas or helpers here: they would not share the
// clone's target.
ORVO_AVX2_CLONES void make_noise(std::uint64_t* lanes, double* noise) {
    using U = std::uint64_t __attribute__((vector_size(32)));
    using F = double __attribute__((vector_size(32)));
    using Pick = std::int64_t __attribute__((vector_size(32)));
    using Stored = double __attribute__((vector_size(32), aligned(8), may_alias));  // unaligned store
    constexpr std::size_t WIDTH = 4;
    constexpr std::size_t PER_LANE = TpdfDither::STEPS_PER_LANE / 2;
    constexpr std::size_t GROUPS = TpdfDither::LANES / WIDTH;
    static_assert(TpdfDither::LANES % WIDTH == 0 && PER_LANE % WIDTH == 0);
    U chains[GROUPS];
    std::memcpy(chains, lanes, sizeof chains);
    const U exponent = U{} + 0x4330000000000000ull;  // 2^52, mantissa empty
    const U low_bits = U{} + 0xFFFFF800ull;          // bits 11 to 31 of u
    for (std::size_t k = 0; k < PER_LANE; k += WIDTH) {
        F made[GROUPS][WIDTH];
        for (std::size_t t = 0; t < WIDTH; ++t) {
            for (std::size_t c = 0; c < GROUPS; ++c) {
                U u1 = chains[c];
                u1 ^= u1 << 13;
                u1 ^= u1 >> 7;
                u1 ^= u1 << 17;
                U u2 = u1;
                u2 ^= u2 << 13;
                u2 ^= u2 >> 7;
                u2 ^= u2 << 17;
                chains[c] = u2;
                const F high =
                    __builtin_bit_cast(F, (u1 >> 32) | exponent) - __builtin_bit_cast(F, (u2 >> 32) | exponent);
                const F low = __builtin_bit_cast(F, (u1 & low_bits) | exponent) -
                              __builtin_bit_cast(F, (u2 & low_bits) | exponent);
                made[c][t] = high * 0x1p-32 + low * 0x1p-64;
            }
        }
        for (std::size_t c = 0; c < GROUPS; ++c) {
            const F* v = made[c];
            const F t0 = __builtin_shuffle(v[0], v[1], Pick{0, 4, 2, 6});
            const F t1 = __builtin_shuffle(v[0], v[1], Pick{1, 5, 3, 7});
            const F t2 = __builtin_shuffle(v[2], v[3], Pick{0, 4, 2, 6});
            const F t3 = __builtin_shuffle(v[2], v[3], Pick{1, 5, 3, 7});
            double* row = noise + c * WIDTH * PER_LANE + k;  // chain c * WIDTH, values k to k + 3
            *reinterpret_cast<Stored*>(row) = __builtin_shuffle(t0, t2, Pick{0, 1, 4, 5});
            *reinterpret_cast<Stored*>(row + PER_LANE) = __builtin_shuffle(t1, t3, Pick{0, 1, 4, 5});
            *reinterpret_cast<Stored*>(row + 2 * PER_LANE) = __builtin_shuffle(t0, t2, Pick{2, 3, 6, 7});
            *reinterpret_cast<Stored*>(row + 3 * PER_LANE) = __builtin_shuffle(t1, t3, Pick{2, 3, 6, 7});
        }
    }
    std::memcpy(lanes, chains, sizeof chains);
}

// Statistics of a run (see quantise_measuring) and whether it holds a zero.
struct RunFacts {
    std::int32_t peak_bits;  // bits of the largest finite magnitude
    std::uint32_t clipped;   // a run is at most a batch
    bool has_zero;
};

// Every sample dithered with the next value, out[i] from x[i] and noise[i],
// and in the same pass the run's statistics. The statistics work on the bits
// of the magnitudes: for non-negative floats the bit patterns order as the
// values do (and fit 31 bits), so they are integer operations; NaN and
// infinity lie above the largest finite pattern.
ORVO_AVX2_CLONES RunFacts quantise_run(const float* x, const double* noise, std::size_t n, double scale, double lo,
                                       double hi, std::int32_t* out, std::int32_t peak_bits) {
    constexpr std::int32_t LARGEST = std::bit_cast<std::int32_t>(std::numeric_limits<float>::max());
    constexpr std::int32_t ONE = std::bit_cast<std::int32_t>(1.0f);
    // Counters of the element width and plain forms keep the loop one the
    // compiler vectorises.
    std::int32_t clipped = 0;
    std::int32_t zeros = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t m = std::bit_cast<std::int32_t>(x[i]) & 0x7FFFFFFF;
        peak_bits = std::max(peak_bits, m <= LARGEST ? m : 0);
        clipped += (m > ONE) & (m <= LARGEST);
        zeros |= m == 0;
        // Non-finite samples become zero while still 32 bits wide (no
        // 64-bit mask needed), then dither around it.
        const float finite = std::bit_cast<float>(std::bit_cast<std::int32_t>(x[i]) & (m <= LARGEST ? -1 : 0));
        double v = static_cast<double>(finite) * scale + noise[i];
        v = std::max(lo, std::min(v, hi));
        // Half away from zero, exact for |v| < 2^31 (the truncation and the
        // fraction are both exact). The step is added in doubles, so the
        // comparisons need not be narrowed to 32-bit lanes.
        const double whole = static_cast<double>(static_cast<std::int32_t>(v));
        const double fraction = v - whole;
        out[i] = static_cast<std::int32_t>(whole + (fraction >= 0.5 ? 1.0 : 0.0) - (fraction <= -0.5 ? 1.0 : 0.0));
    }
    return {peak_bits, static_cast<std::uint32_t>(clipped), zeros != 0};
}

}  // namespace

void TpdfDither::quantise_measuring(std::span<const float> samples, std::int32_t* out, float& peak,
                                    std::uint64_t& clipped) {
    std::int32_t peak_bits = std::bit_cast<std::int32_t>(peak);
    std::size_t done = 0;
    while (done < samples.size()) {
        if (next_ == BATCH_SAMPLES) refill();
        const std::size_t n = std::min(samples.size() - done, BATCH_SAMPLES - next_);
        const RunFacts facts =
            quantise_run(samples.data() + done, noise_.get() + next_, n, scale_, min_, max_, out + done, peak_bits);
        peak_bits = facts.peak_bits;
        clipped += facts.clipped;
        if (facts.has_zero) {
            // Zeros stay zero without taking a dither value: this run again
            // through the plain loop (its values are not used up yet).
            quantise(samples.subspan(done, n), out + done);
        } else {
            next_ += n;
        }
        done += n;
    }
    peak = std::bit_cast<float>(peak_bits);
}

TpdfDither::TpdfDither(unsigned bits)
    : noise_(std::make_unique_for_overwrite<double[]>(BATCH_SAMPLES)),
      next_(BATCH_SAMPLES),
      scale_(std::ldexp(1.0, static_cast<int>(bits) - 1)),
      minimum_(-(std::int32_t{1} << (bits - 1))),
      maximum_((std::int32_t{1} << (bits - 1)) - 1),
      min_(static_cast<double>(minimum_)),
      max_(static_cast<double>(maximum_)) {
    starts_[0] = SEED;
    for (std::size_t j = 1; j < LANES; ++j) starts_[j] = apply_map(LANE_JUMP, starts_[j - 1]);
}

void TpdfDither::refill() {
    std::array<std::uint64_t, LANES> lanes = starts_;
    make_noise(lanes.data(), noise_.get());
    jump_lanes(BATCH_JUMP, starts_.data());
    next_ = 0;
}

void pack_little_endian(std::span<const std::int32_t> integers, unsigned bytes, std::uint8_t* out) {
    if (bytes == 2) {
        for (std::int32_t v : integers) {
            const auto u = static_cast<std::uint32_t>(v);
            *out++ = static_cast<std::uint8_t>(u);
            *out++ = static_cast<std::uint8_t>(u >> 8);
        }
    } else {
        for (std::int32_t v : integers) {
            const auto u = static_cast<std::uint32_t>(v);
            *out++ = static_cast<std::uint8_t>(u);
            *out++ = static_cast<std::uint8_t>(u >> 8);
            *out++ = static_cast<std::uint8_t>(u >> 16);
        }
    }
}

}  // namespace tpdf_dither
