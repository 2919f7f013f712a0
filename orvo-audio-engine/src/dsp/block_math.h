#pragma once
// Transcendentals over whole blocks, for loops that compute one per frame.
// Each is evaluated in double precision with a polynomial whose error is below
// 1e-13 relative (1e-15 for the exponentials and logarithms) and then rounded
// to float, so a result differs from the correctly rounded float (what the
// float functions of the C library return) by at most one unit in the last
// place, and only where the exact value lies that close to a rounding
// boundary (a few in a million). No branches, no library calls: the compiler
// vectorises the loops. Arguments outside the stated ranges give unspecified
// (but finite-or-NaN, never undefined) results.
//
// Threads: pure, any thread (the render thread's hot loops above all).
#include <cstddef>

// An AVX2 version beside the baseline where the CPU has it. The clone
// resolver runs while the program is still being relocated, before
// ThreadSanitizer's runtime is up, so that build keeps the baseline only; the
// other sanitizer builds keep it only too (ORVO_BASELINE_ONLY), so that the
// suite also runs the baseline bodies on machines that have AVX2.
#if defined(__SANITIZE_THREAD__) || defined(ORVO_BASELINE_ONLY)
#define ORVO_AVX2_CLONES
#else
#define ORVO_AVX2_CLONES [[gnu::target_clones("avx2", "default")]]
#endif

namespace dsp::block_math {

// x / d as the float division rounds it, with a multiplication: reciprocal
// is 1.0 / d in double. The quotient of two floats is either a float or at
// least 2^-49 (relative) away from every rounding boundary of float, and the
// double product is within 2^-52 of it, so both round to the same float
// (for quotients in the normal range).
[[gnu::always_inline]] inline float divide(float x, double reciprocal) noexcept {
    return static_cast<float>(static_cast<double>(x) * reciprocal);
}

// out[i] = 2^x[i] for |x[i]| <= 126.
void exp2_block(const float* x, float* out, std::size_t n) noexcept;

// out[i] = e^x[i] for any x[i] (0 below -104, infinity above the last
// finite result, NaN for NaN).
void exp_block(const float* x, float* out, std::size_t n) noexcept;

// out[i] = log10(x[i]) for positive normal x[i], infinity and NaN.
void log10_block(const float* x, float* out, std::size_t n) noexcept;

// out[i] = log10(x[i]) in float arithmetic, for meters: for positive normal
// x[i] within 2e-7 + 1.5e-7 |log10 x[i]| of the exact value (a few units in
// the last place); infinity and NaN pass. Cheaper than log10_block.
void log10_meter_block(const float* x, float* out, std::size_t n) noexcept;

// out[i] = e^x[i] in float arithmetic, for gains: within 4e-7 relative of
// the exact value (a few units in the last place) for -87.3 <= x[i] <= 88;
// 0 below -87.3, infinity above 88, NaN for NaN. Cheaper than exp_block;
// x and out must not overlap.
void exp_gain_block(const float* x, float* out, std::size_t n) noexcept;

// out[i] = sin(x[i]) for |x[i]| <= 64 (radians).
void sin_block(const float* x, float* out, std::size_t n) noexcept;

// out[i] = tan(x[i]) for 0 <= x[i] <= 1.5 (radians).
void tan_block(const float* x, float* out, std::size_t n) noexcept;

// out[i] = tanh(x[i]) for any x[i]: +-1 from |x| = 20 on and for the
// infinities, NaN for NaN. x and out may be the same block.
void tanh_block(const float* x, float* out, std::size_t n) noexcept;

// out[i] = ln cosh x[i] in double precision (relative error below 1e-15), as
// |x| - ln 2 + log1p(exp(-2|x|)), the last term left out for |x| > 20.
void log_cosh_block(const float* x, double* out, std::size_t n) noexcept;

// The first-order recursion y[i] = a y[i-1] + e[i] over a block (one-pole
// filters, with e the filter's input term): y holds y[-1] on entry and
// y[n-1] on return. Four frames per serial step, y[i+j] = a^(j+1) y[i-1] +
// E_j with E_j = a E_(j-1) + e[i+j], so the recursion's chain is one
// multiply-add per four frames; the sums round differently from the plain
// recursion (a few units in the last place for |a| < 1). e and out may be
// the same array.
void first_order_block(float a, const float* e, float* out, std::size_t n, float& y) noexcept;

}  // namespace dsp::block_math
