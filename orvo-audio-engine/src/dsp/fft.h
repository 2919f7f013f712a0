#pragma once
// The engine's own forward FFT: iterative radix-2, decimation in time, in place.
// Used by the live spectrum taps, the morph wavetable build and the offline
// analysers. Allocates nothing and keeps no tables (twiddles come from rotation),
// so it is safe on the render thread.
#include <cstddef>
#include <span>

namespace dsp::fft {

// X[k] = sum_n x[n] * e^(-2*pi*i*k*n/N), unscaled, N = re.size().
// N <= 1 does nothing. N must be a power of two and im at least as long as re;
// otherwise the data is left untouched rather than read out of bounds.
void fft_forward(std::span<float> re, std::span<float> im) noexcept;

// True for 1, 2, 4, 8, ...
constexpr bool is_power_of_two(std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace dsp::fft
