#include "dsp/delay_line.h"

#include <cstdint>
#include <cstring>

#include "dsp/block_math.h"
#include "numeric.h"

namespace dsp::delay_line {

std::size_t stored_position(float stored, std::size_t n) noexcept {
    if (n == 0) return 0;
    return static_cast<std::size_t>(numeric::saturating_cast<std::uint64_t>(stored) % n);
}

namespace {

// One frame of add_hermite_reads: branch-free, 32-bit indices.
[[gnu::always_inline]] inline void add_one_read(const float* __restrict ring, std::int32_t size, std::int32_t first,
                                                const float* __restrict delays, std::size_t i,
                                                float* __restrict sum) noexcept {
    const float d = delays[i];
    const auto whole = static_cast<std::int32_t>(d);
    const float frac = 1.0f - (d - static_cast<float>(whole));
    std::int32_t i0 = first + static_cast<std::int32_t>(i) - whole - 2;
    i0 += i0 < 0 ? size : 0;
    std::int32_t i1 = i0 + 1;
    i1 -= i1 >= size ? size : 0;
    std::int32_t i2 = i0 + 2;
    i2 -= i2 >= size ? size : 0;
    std::int32_t i3 = i0 + 3;
    i3 -= i3 >= size ? size : 0;
    sum[i] += hermite(ring[i0], ring[i1], ring[i2], ring[i3], frac);
}

using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));

}  // namespace

// Eight frames at a time. A delay that changes slowly (a modulated line)
// keeps its whole part over most groups of eight, and then, away from the
// ring's ends, each of the four taps is a run of eight consecutive samples:
// four plain loads in place of per-frame index arithmetic and gathers (the
// same samples, the same arithmetic). Other groups go frame by frame.
ORVO_AVX2_CLONES void add_hermite_reads(const float* __restrict ring, std::size_t n, std::size_t w,
                                        const float* __restrict delays, std::size_t len,
                                        float* __restrict sum) noexcept {
    const auto size = static_cast<std::int32_t>(n);
    const auto first = static_cast<std::int32_t>(w);
    constexpr std::size_t LANES = 8;
    std::size_t i = 0;
    for (; i + LANES <= len; i += LANES) {
        Floats8 d;
        std::memcpy(&d, delays + i, sizeof d);
        const Ints8 whole = __builtin_convertvector(d, Ints8);
        const Ints8 other = whole ^ (Ints8{} + whole[0]);
        std::int32_t differs = 0;
        for (std::size_t k = 0; k < LANES; ++k) differs |= other[k];
        // A group behind the ring's start reads from its end, all of it when
        // all its taps are there.
        std::int32_t i0 = first + static_cast<std::int32_t>(i) - whole[0] - 2;
        i0 += i0 < 0 ? size : 0;
        if (differs == 0 && i0 >= 0 && i0 + static_cast<std::int32_t>(LANES) + 2 < size) {
            Floats8 y0, y1, y2, y3, s;
            std::memcpy(&y0, ring + i0, sizeof y0);
            std::memcpy(&y1, ring + i0 + 1, sizeof y1);
            std::memcpy(&y2, ring + i0 + 2, sizeof y2);
            std::memcpy(&y3, ring + i0 + 3, sizeof y3);
            std::memcpy(&s, sum + i, sizeof s);
            const Floats8 frac = 1.0f - (d - __builtin_convertvector(whole, Floats8));
            Floats8 h;
            hermite_into(y0, y1, y2, y3, frac, h);
            s += h;
            std::memcpy(sum + i, &s, sizeof s);
        } else {
            for (std::size_t k = i; k < i + LANES; ++k) add_one_read(ring, size, first, delays, k, sum);
        }
    }
    for (; i < len; ++i) add_one_read(ring, size, first, delays, i, sum);
}

}  // namespace dsp::delay_line
