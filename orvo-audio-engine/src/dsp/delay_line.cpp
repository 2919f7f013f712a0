#include "dsp/delay_line.h"

#include <cstdint>

#include "dsp/block_math.h"
#include "numeric.h"

namespace dsp::delay_line {

std::size_t stored_position(float stored, std::size_t n) noexcept {
    if (n == 0) return 0;
    return static_cast<std::size_t>(numeric::saturating_cast<std::uint64_t>(stored) % n);
}

// Branch-free, 32-bit indices: a vector loop with gathers where the CPU has them.
ORVO_AVX2_CLONES void add_hermite_reads(const float* __restrict ring, std::size_t n, std::size_t w,
                                        const float* __restrict delays, std::size_t len,
                                        float* __restrict sum) noexcept {
    const auto size = static_cast<std::int32_t>(n);
    const auto first = static_cast<std::int32_t>(w);
    for (std::size_t i = 0; i < len; ++i) {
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
}

}  // namespace dsp::delay_line
