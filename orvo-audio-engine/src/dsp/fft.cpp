#include "dsp/fft.h"

#include <cmath>
#include <numbers>
#include <utility>

namespace dsp::fft {

void fft_forward(std::span<float> re, std::span<float> im) noexcept {
    const std::size_t n = re.size();
    if (n <= 1 || !is_power_of_two(n) || im.size() < n) return;
    float* const xr = re.data();
    float* const xi = im.data();

    // Bit-reversal permutation with the reversed index kept incrementally.
    std::size_t j = 0;
    for (std::size_t i = 1; i < n; ++i) {
        std::size_t bit = n >> 1;
        while (j & bit) {
            j ^= bit;
            bit >>= 1;
        }
        j ^= bit;
        if (i < j) {
            std::swap(xr[i], xr[j]);
            std::swap(xi[i], xi[j]);
        }
    }

    // Butterflies. The twiddle advances by complex multiplication in double
    // precision (no table, no drift worth measuring at 4096 points); each twiddle
    // is applied to every block of the stage before it advances.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t half = len >> 1;
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        const double wr = std::cos(angle);
        const double wi = std::sin(angle);
        double tr = 1.0;
        double ti = 0.0;
        for (std::size_t k = 0; k < half; ++k) {
            const float fr = static_cast<float>(tr);
            const float fi = static_cast<float>(ti);
            for (std::size_t b = k; b < n; b += len) {
                const std::size_t c = b + half;
                const float vr = xr[c] * fr - xi[c] * fi;
                const float vi = xr[c] * fi + xi[c] * fr;
                xr[c] = xr[b] - vr;
                xi[c] = xi[b] - vi;
                xr[b] += vr;
                xi[b] += vi;
            }
            const double nr = tr * wr - ti * wi;
            ti = tr * wi + ti * wr;
            tr = nr;
        }
    }
}

}  // namespace dsp::fft
