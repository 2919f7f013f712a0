#include "dsp/fft.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "numeric.h"

namespace dsp::fft {

namespace {
// Twiddles staged on the stack per stage: 16 KiB covers transforms up to 4096
// points, the largest the engine runs.
constexpr std::size_t MAX_STACK_TWIDDLES = 2048;
}  // namespace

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

    // The first two stages have trivial twiddles (1, and 1 or -i).
    for (std::size_t b = 0; b < n; b += 2) {
        const float ar = xr[b], ai = xi[b], br = xr[b + 1], bi = xi[b + 1];
        xr[b] = ar + br;
        xi[b] = ai + bi;
        xr[b + 1] = ar - br;
        xi[b + 1] = ai - bi;
    }
    if (n >= 4) {
        for (std::size_t b = 0; b < n; b += 4) {
            float ar = xr[b], ai = xi[b], cr = xr[b + 2], ci = xi[b + 2];
            xr[b] = ar + cr;
            xi[b] = ai + ci;
            xr[b + 2] = ar - cr;
            xi[b + 2] = ai - ci;
            // Twiddle -i: v = (im, -re).
            ar = xr[b + 1];
            ai = xi[b + 1];
            const float vr = xi[b + 3];
            const float vi = -xr[b + 3];
            xr[b + 1] = ar + vr;
            xi[b + 1] = ai + vi;
            xr[b + 3] = ar - vr;
            xi[b + 3] = ai - vi;
        }
    }

    // Later stages. The stage's twiddles come from rotation by complex
    // multiplication in double precision (no table kept between calls, no drift
    // worth measuring at 4096 points), staged on the stack so that the
    // butterfly loop runs over contiguous memory and vectorises.
    float tw_re[MAX_STACK_TWIDDLES];
    float tw_im[MAX_STACK_TWIDDLES];
    for (std::size_t len = 8; len <= n; len <<= 1) {
        const std::size_t half = len >> 1;
        const double angle = -numeric::TWO_PI_D / static_cast<double>(len);
        const double wr = std::cos(angle);
        const double wi = std::sin(angle);
        double tr = 1.0;
        double ti = 0.0;
        if (half <= MAX_STACK_TWIDDLES) {
            for (std::size_t k = 0; k < half; ++k) {
                tw_re[k] = static_cast<float>(tr);
                tw_im[k] = static_cast<float>(ti);
                const double nr = tr * wr - ti * wi;
                ti = tr * wi + ti * wr;
                tr = nr;
            }
            for (std::size_t b = 0; b < n; b += len) {
                float* __restrict ar = xr + b;
                float* __restrict ai = xi + b;
                float* __restrict cr = xr + b + half;
                float* __restrict ci = xi + b + half;
                for (std::size_t k = 0; k < half; ++k) {
                    const float vr = cr[k] * tw_re[k] - ci[k] * tw_im[k];
                    const float vi = cr[k] * tw_im[k] + ci[k] * tw_re[k];
                    cr[k] = ar[k] - vr;
                    ci[k] = ai[k] - vi;
                    ar[k] += vr;
                    ai[k] += vi;
                }
            }
            continue;
        }
        // Very long transforms: advance the twiddle per position, apply it to
        // every block before moving on.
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
