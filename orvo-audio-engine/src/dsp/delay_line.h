#pragma once
// Reads from circular delay rings. A ring of length n is indexed modulo n
// with a non-negative result for negative positions. The write position w
// holds the oldest sample until it is overwritten, so a read at w - d sees
// the sample written d frames ago.
//
// Threads: pure, any thread; a ring belongs to the render thread that
// owns its effect state.
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace dsp::delay_line {

// Wraps an index known to lie in [-2n, 2n) into [0, n).
inline std::size_t wrap_near(std::int64_t i, std::size_t n) noexcept {
    const auto sn = static_cast<std::int64_t>(n);
    if (i < 0) i += sn;
    if (i < 0) i += sn;
    if (i >= sn) i -= sn;
    return static_cast<std::size_t>(i);
}

// Wraps any index into [0, n); n > 0.
inline std::size_t wrap(std::int64_t i, std::size_t n) noexcept {
    const auto sn = static_cast<std::int64_t>(n);
    std::int64_t r = i % sn;
    if (r < 0) r += sn;
    return static_cast<std::size_t>(r);
}

// 4-point, third-order Hermite through y0..y3 at fraction f between y1 and y2,
// for float or a vector of floats (lane by lane; by reference, so vectors
// wider than the baseline's pass the same way in every build).
template <class T>
inline void hermite_into(const T& y0, const T& y1, const T& y2, const T& y3, const T& f, T& out) noexcept {
    const T c1 = 0.5f * (y2 - y0);
    const T c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const T c3 = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
    out = ((c3 * f + c2) * f + c1) * f + y1;
}
inline float hermite(float y0, float y1, float y2, float y3, float f) noexcept {
    float out;
    hermite_into(y0, y1, y2, y3, f, out);
    return out;
}

// Position p = w - d split into floor(p) (as an index relative to w) and the
// fraction p - floor(p), by truncating d (d >= 0), which avoids a call to
// floor on the baseline target.
struct SplitPosition {
    std::int64_t base;  // floor(p) - w
    float frac;
};
inline SplitPosition split_behind(float d) noexcept {
    d = d > 0.0f ? d : 0.0f;
    const auto whole = static_cast<std::int64_t>(d);
    const float f = d - static_cast<float>(whole);
    if (f == 0.0f) return {-whole, 0.0f};
    return {-whole - 1, 1.0f - f};
}

// Linear read d frames (fractional, 0 <= d < n) behind write position w.
inline float read_linear(const float* ring, std::size_t n, std::size_t w, float d) noexcept {
    const SplitPosition sp = split_behind(d);
    const std::size_t i0 = wrap_near(static_cast<std::int64_t>(w) + sp.base, n);
    const std::size_t i1 = (i0 + 1 == n) ? 0 : i0 + 1;
    return ring[i0] + (ring[i1] - ring[i0]) * sp.frac;
}

// Hermite read d frames (fractional, 0 <= d < n) behind write position w:
// the samples at floor(p) - 1 .. floor(p) + 2 around p = w - d.
inline float read_hermite(const float* ring, std::size_t n, std::size_t w, float d) noexcept {
    const SplitPosition sp = split_behind(d);
    const std::size_t i0 = wrap_near(static_cast<std::int64_t>(w) + sp.base - 1, n);
    const std::size_t i1 = (i0 + 1 == n) ? 0 : i0 + 1;
    const std::size_t i2 = (i1 + 1 == n) ? 0 : i1 + 1;
    const std::size_t i3 = (i2 + 1 == n) ? 0 : i2 + 1;
    return hermite(ring[i0], ring[i1], ring[i2], ring[i3], sp.frac);
}

// A run of Hermite reads, one per frame, for a ring written once per frame:
// sum[i] += the read delays[i] frames behind write position w + i, the
// samples at floor(p) - 1 .. floor(p) + 2 around p = w + i - delays[i]
// (a whole delay is taken as the fraction 1 past the sample before it, the
// same value up to rounding). Needs 2 <= delays[i] <= n - 2 and w + len <= n:
// no read then reaches the slot about to be written, and one wrap at most
// brings an index into the ring. The reads only see samples written before
// the run when len <= the run's smallest delay, floored, minus 1.
void add_hermite_reads(const float* ring, std::size_t n, std::size_t w, const float* delays, std::size_t len,
                       float* sum) noexcept;

// Whole-number position kept in a state float, reduced modulo n (NaN, negative
// and out-of-range values saturate first).
std::size_t stored_position(float stored, std::size_t n) noexcept;

}  // namespace dsp::delay_line
