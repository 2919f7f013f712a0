#include "dsp/delay_line.h"

#include "numeric.h"

namespace dsp::delay_line {

std::size_t stored_position(float stored, std::size_t n) noexcept {
    if (n == 0) return 0;
    return static_cast<std::size_t>(numeric::saturating_cast<std::uint64_t>(stored) % n);
}

}  // namespace dsp::delay_line
