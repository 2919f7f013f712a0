#include "dsp/block_math.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace dsp::block_math {
namespace {

// Adding and subtracting 1.5 * 2^52 rounds a double to the nearest integer
// (ties to even), and the sum's low bits hold that integer.
constexpr double ROUNDING_SHIFT = 0x1.8p52;
constexpr std::uint64_t ROUNDING_SHIFT_BITS = 0x4338000000000000ull;

// pi in two parts, the first with 31 significant bits (k * PI_HI exact for |k| < 2^22).
constexpr double PI_HI = 3.1415926534682512e+00;
constexpr double PI_LO = 1.2154201013012384e-10;
constexpr double ONE_OVER_PI = 0.31830988618379067154;
constexpr double LN2 = 0.69314718055994530942;
// ln 2 in two parts for the reduction y = k ln 2 + r (the first exact for |k| < 2^20).
constexpr double LN2_HI = 6.93147180369123816490e-01;
constexpr double LN2_LO = 1.90821492927058770002e-10;
constexpr double INV_LN2 = 1.44269504088896338700;

// Taylor series of the exponential, evaluated by Estrin's scheme (pairs, then
// pairs of pairs: a short dependency chain where Horner's would be 13 steps
// long). For |y| <= ln 2 / 2 the terms up to y^13 leave an error below 1e-17
// relative.
[[gnu::always_inline]] inline double exp_tail(double y) noexcept {
    // y/2 + y^2/6 + ... + y^12/13!, so that e^y = 1 + y (1 + exp_tail(y)).
    const double y2 = y * y;
    const double y4 = y2 * y2;
    const double y8 = y4 * y4;
    const double p01 = 1.0 / 2.0 + y * (1.0 / 6.0);
    const double p23 = 1.0 / 24.0 + y * (1.0 / 120.0);
    const double p45 = 1.0 / 720.0 + y * (1.0 / 5040.0);
    const double p67 = 1.0 / 40320.0 + y * (1.0 / 362880.0);
    const double p89 = 1.0 / 3628800.0 + y * (1.0 / 39916800.0);
    const double p1011 = 1.0 / 479001600.0 + y * (1.0 / 6227020800.0);
    const double q0 = p01 + p23 * y2;
    const double q1 = p45 + p67 * y2;
    const double q2 = p89 + p1011 * y2;
    return y * ((q0 + q1 * y4) + q2 * y8);
}

[[gnu::always_inline]] inline double exp_poly(double y) noexcept { return 1.0 + y * (1.0 + exp_tail(y)); }

// e^y - 1 for |y| <= ln 2 / 2 (without the leading 1, so small arguments keep
// their full relative precision).
[[gnu::always_inline]] inline double expm1_poly(double y) noexcept { return y * (1.0 + exp_tail(y)); }

// e^y for -746 < y < 709, through y = k ln 2 + r.
[[gnu::always_inline]] inline double exp_reduced(double y) noexcept {
    const double shifted = y * INV_LN2 + ROUNDING_SHIFT;
    const double k = shifted - ROUNDING_SHIFT;
    const std::uint64_t scale = (std::bit_cast<std::uint64_t>(shifted) - ROUNDING_SHIFT_BITS + 1023) << 52;
    const double r = (y - k * LN2_HI) - k * LN2_LO;
    return exp_poly(r) * std::bit_cast<double>(scale);
}

// ln(1 + u) for 0 <= u <= 1 as 2 atanh(s): s = u / (2 + u) up to u = sqrt 2 - 1,
// above it s = (w - c) / (w + c) with w = 1 + u and c = sqrt 2 (rounded; its
// logarithm, ln 2 / 2 to within 1e-16, is added back). Either way s <= 0.172,
// and the odd series up to s^21 (Estrin's scheme) leaves an error below 1e-16.
constexpr double SQRT2 = 1.41421356237309504880;
[[gnu::always_inline]] inline double log1p_ratio(double u) noexcept {
    const bool upper = u > SQRT2 - 1.0;
    const double w = 1.0 + u;
    return (upper ? w - SQRT2 : u) / (upper ? w + SQRT2 : 2.0 + u);
}
// The rest, from s = log1p_ratio(u) (kept apart so a loop can take the
// divisions in a pass of their own).
[[gnu::always_inline]] inline double log1p_from_ratio(double s, double u) noexcept {
    constexpr double HALF_LN2 = 0.34657359027997265471;
    const bool upper = u > SQRT2 - 1.0;
    const double z = s * s;
    const double z2 = z * z;
    const double z4 = z2 * z2;
    const double z8 = z4 * z4;
    const double p01 = 1.0 / 3.0 + z * (1.0 / 5.0);
    const double p23 = 1.0 / 7.0 + z * (1.0 / 9.0);
    const double p45 = 1.0 / 11.0 + z * (1.0 / 13.0);
    const double p67 = 1.0 / 15.0 + z * (1.0 / 17.0);
    const double p89 = 1.0 / 19.0 + z * (1.0 / 21.0);
    const double series = ((p01 + p23 * z2) + (p45 + p67 * z2) * z4) + p89 * z8;
    return 2.0 * (s + s * z * series) + (upper ? HALF_LN2 : 0.0);
}

// ln x for a positive normal float x: x = m 2^e with m in [sqrt(1/2),
// sqrt(2)), ln m = 2 atanh(s) with s = (m - 1) / (m + 1), |s| <= 0.172, the
// odd series up to s^21 (error below 1e-16); e ln 2 added (no cancellation:
// |ln m| <= ln 2 / 2).
[[gnu::always_inline]] inline double log_reduced(double x) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    // The exponent of x / sqrt(1/2): m = x 2^-e falls in [sqrt(1/2), sqrt(2)).
    constexpr std::uint64_t SQRT_HALF_BITS = 0x3FE6A09E667F3BCDull;
    // (The exponent through the high 32 bits: 64-bit arithmetic shifts and
    // conversions have no AVX2 instructions, 32-bit ones do.)
    const auto high = static_cast<std::int32_t>(static_cast<std::uint32_t>((bits - SQRT_HALF_BITS) >> 32));
    const std::int32_t e = high >> 20;
    const double m = std::bit_cast<double>(bits - (static_cast<std::uint64_t>(static_cast<std::int64_t>(e)) << 52));
    const double s = (m - 1.0) / (m + 1.0);
    const double z = s * s;
    const double z2 = z * z;
    const double z4 = z2 * z2;
    const double z8 = z4 * z4;
    const double p01 = 1.0 / 3.0 + z * (1.0 / 5.0);
    const double p23 = 1.0 / 7.0 + z * (1.0 / 9.0);
    const double p45 = 1.0 / 11.0 + z * (1.0 / 13.0);
    const double p67 = 1.0 / 15.0 + z * (1.0 / 17.0);
    const double p89 = 1.0 / 19.0 + z * (1.0 / 21.0);
    const double series = ((p01 + p23 * z2) + (p45 + p67 * z2) * z4) + p89 * z8;
    return static_cast<double>(e) * LN2 + 2.0 * (s + s * z * series);
}

// sin r for |r| <= pi/2: the odd Taylor terms up to r^17, in Horner's
// scheme on r^2 (the first left-out term, below 5e-14, bounds the error).
[[gnu::always_inline]] inline double sin_poly(double r) noexcept {
    const double z = r * r;
    double p = 1.0 / 355687428096000.0;  // 1/17!
    p = p * z - 1.0 / 1307674368000.0;
    p = p * z + 1.0 / 6227020800.0;
    p = p * z - 1.0 / 39916800.0;
    p = p * z + 1.0 / 362880.0;
    p = p * z - 1.0 / 5040.0;
    p = p * z + 1.0 / 120.0;
    p = p * z - 1.0 / 6.0;
    return r + r * z * p;
}

// cos r for |r| <= 1.5: the even Taylor terms up to r^18 (the first
// left-out term is below 2e-15, 3e-14 of cos 1.5).
[[gnu::always_inline]] inline double cos_poly(double r) noexcept {
    const double z = r * r;
    double p = -1.0 / 6402373705728000.0;  // -1/18!
    p = p * z + 1.0 / 20922789888000.0;
    p = p * z - 1.0 / 87178291200.0;
    p = p * z + 1.0 / 479001600.0;
    p = p * z - 1.0 / 3628800.0;
    p = p * z + 1.0 / 40320.0;
    p = p * z - 1.0 / 720.0;
    p = p * z + 1.0 / 24.0;
    p = p * z - 0.5;
    return 1.0 + z * p;
}

}  // namespace

ORVO_AVX2_CLONES void exp2_block(const float* x, float* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double xd = x[i];
        const double shifted = xd + ROUNDING_SHIFT;
        const double k = shifted - ROUNDING_SHIFT;
        // 2^k from its exponent bits: (k + 1023) << 52, k read from the low bits.
        const std::uint64_t scale = (std::bit_cast<std::uint64_t>(shifted) - ROUNDING_SHIFT_BITS + 1023) << 52;
        out[i] = static_cast<float>(exp_poly((xd - k) * LN2) * std::bit_cast<double>(scale));
    }
}

ORVO_AVX2_CLONES void sin_block(const float* x, float* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        // x = k pi + r with |r| <= pi/2: sin x = (-1)^k sin r.
        const double xd = x[i];
        const double shifted = xd * ONE_OVER_PI + ROUNDING_SHIFT;
        const double k = shifted - ROUNDING_SHIFT;
        const std::uint64_t odd = (std::bit_cast<std::uint64_t>(shifted) - ROUNDING_SHIFT_BITS) & 1;
        const double r = (xd - k * PI_HI) - k * PI_LO;
        out[i] = static_cast<float>(std::bit_cast<double>(std::bit_cast<std::uint64_t>(sin_poly(r)) ^ (odd << 63)));
    }
}

ORVO_AVX2_CLONES void tan_block(const float* x, float* out, std::size_t n) noexcept {
    // 0 <= x <= 1.5 needs no reduction.
    for (std::size_t i = 0; i < n; ++i) {
        const double xd = x[i];
        out[i] = static_cast<float>(sin_poly(xd) / cos_poly(xd));
    }
}

ORVO_AVX2_CLONES void exp_block(const float* x, float* out, std::size_t n) noexcept {
    constexpr float LAST = 88.72283172607421875f;  // the largest float whose e^x is a finite float
    for (std::size_t i = 0; i < n; ++i) {
        // Clamped (NaN passes) to where the double stays finite and its float
        // is 0 below; above the last finite float, infinity.
        const float xc = std::min(std::max(x[i], -104.0f), LAST);
        const auto v = static_cast<float>(exp_reduced(static_cast<double>(xc)));
        out[i] = x[i] > LAST ? std::numeric_limits<float>::infinity() : v;
    }
}

ORVO_AVX2_CLONES void log10_block(const float* x, float* out, std::size_t n) noexcept {
    constexpr double LOG10_OF_E = 0.43429448190325182765;
    for (std::size_t i = 0; i < n; ++i) {
        // Positive normal floats are normal doubles; infinity and NaN pass.
        const auto v = static_cast<float>(log_reduced(static_cast<double>(x[i])) * LOG10_OF_E);
        out[i] = x[i] < std::numeric_limits<float>::infinity() ? v : x[i];
    }
}

ORVO_AVX2_CLONES void log10_meter_block(const float* x, float* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        // x = m 2^e with m in [sqrt(1/2), sqrt(2)); ln m = f - f^2/2 + f^3 P(f)
        // for f = m - 1 (a minimax fit of degree 8); e ln 2 in two parts.
        const auto bits = std::bit_cast<std::int32_t>(x[i]);
        const std::int32_t e = (bits - 0x3F3504F3) >> 23;
        const float f =
            std::bit_cast<float>(bits - static_cast<std::int32_t>(static_cast<std::uint32_t>(e) << 23)) - 1.0f;
        const float z = f * f;
        float p = 7.0376836292e-2f;
        p = p * f - 1.1514610310e-1f;
        p = p * f + 1.1676998740e-1f;
        p = p * f - 1.2420140846e-1f;
        p = p * f + 1.4249322787e-1f;
        p = p * f - 1.6668057665e-1f;
        p = p * f + 2.0000714765e-1f;
        p = p * f - 2.4999993993e-1f;
        p = p * f + 3.3333331174e-1f;
        const auto ef = static_cast<float>(e);
        const float ln = (f + (z * f * p - 0.5f * z + ef * -2.12194440e-4f)) + ef * 0.693359375f;
        const float v = ln * 0.43429448190325182765f;
        out[i] = x[i] < std::numeric_limits<float>::infinity() ? v : x[i];
    }
}

ORVO_AVX2_CLONES void exp_gain_block(const float* x, float* out, std::size_t n) noexcept {
    constexpr float LOW = -87.3f;  // 2^k stays a normal float down to k = -126
    constexpr float HIGH = 88.0f;  // and up to k = 127
    for (std::size_t i = 0; i < n; ++i) {
        // x = k ln 2 + r with |r| <= ln 2 / 2 (ln 2 in two parts, the first
        // exact in k * 0.693359375 for |k| < 2^15); e^r by its Taylor terms
        // up to r^7 (the first left-out term is below 6e-9). Arguments out of
        // range give garbage here, replaced below.
        const float xi = x[i];
        const float shifted = xi * 1.44269504f + 0x1.8p23f;
        const float k = shifted - 0x1.8p23f;
        const float r = (xi - k * 0.693359375f) - k * -2.12194440e-4f;
        float p = 1.0f / 5040.0f;
        p = p * r + 1.0f / 720.0f;
        p = p * r + 1.0f / 120.0f;
        p = p * r + 1.0f / 24.0f;
        p = p * r + 1.0f / 6.0f;
        p = p * r + 0.5f;
        p = p * r + 1.0f;
        p = p * r + 1.0f;
        const std::uint32_t biased = std::bit_cast<std::uint32_t>(shifted) - 0x4B400000u + 127u;
        out[i] = p * std::bit_cast<float>(biased << 23);
    }
    // The ends in a pass of their own: clamps or selects in the loop above
    // would keep it from vectorising.
    for (std::size_t i = 0; i < n; ++i) {
        float v = x[i] < LOW ? 0.0f : out[i];
        v = x[i] > HIGH ? std::numeric_limits<float>::infinity() : v;
        out[i] = x[i] == x[i] ? v : x[i];
    }
}

// e^y - 1 for 0 <= y <= 40 through y = k ln 2 + r: 2^k expm1(r) + (2^k - 1),
// which keeps its relative precision for small y (k = 0 leaves expm1(r)).
[[gnu::always_inline]] inline double expm1_reduced(double y) noexcept {
    const double shifted = y * INV_LN2 + ROUNDING_SHIFT;
    const double k = shifted - ROUNDING_SHIFT;
    const double scale =
        std::bit_cast<double>((std::bit_cast<std::uint64_t>(shifted) - ROUNDING_SHIFT_BITS + 1023) << 52);
    const double r = (y - k * LN2_HI) - k * LN2_LO;
    return scale * expm1_poly(r) + (scale - 1.0);
}

// Chunks of doubles for the functions whose inner loops work on doubles only.
constexpr std::size_t CHUNK = 64;

ORVO_AVX2_CLONES void tanh_block(const float* x, float* out, std::size_t n) noexcept {
    for (std::size_t start = 0; start < n; start += CHUNK) {
        const std::size_t len = n - start < CHUNK ? n - start : CHUNK;
        double v[CHUNK];
        for (std::size_t i = 0; i < len; ++i) v[i] = x[start + i];
        for (std::size_t i = 0; i < len; ++i) {
            // tanh |x| = m / (m + 2) with m = e^(2|x|) - 1. From |x| = 20 on
            // that ratio is 1 in double precision, so |x| is capped there.
            const double a = std::fabs(v[i]);
            const double m = expm1_reduced(2.0 * (std::isless(a, 20.0) ? a : 20.0));
            // NaN stays NaN, as std::tanh keeps it: the cap would turn it into
            // +-1, a finite sample that hides the fault from the output guard.
            v[i] = a == a ? std::copysign(m / (m + 2.0), v[i]) : v[i];
        }
        for (std::size_t i = 0; i < len; ++i) out[start + i] = static_cast<float>(v[i]);
    }
}

ORVO_AVX2_CLONES void log_cosh_block(const float* x, double* out, std::size_t n) noexcept {
    for (std::size_t start = 0; start < n; start += CHUNK) {
        const std::size_t len = n - start < CHUNK ? n - start : CHUNK;
        double v[CHUNK];
        double e[CHUNK];
        for (std::size_t i = 0; i < len; ++i) v[i] = std::fabs(static_cast<double>(x[start + i]));
        // The exponentials, the logarithms' divisions and their series in
        // loops of their own: together a long dependent chain, shorter apart,
        // so more of a loop's independent steps overlap.
        for (std::size_t i = 0; i < len; ++i) {
            // From |x| = 20 on the log1p term (below 5e-18) no longer changes
            // the double sum, which is how ln cosh leaves it out there.
            const double a = v[i];
            e[i] = exp_reduced(-2.0 * (std::isless(a, 20.0) ? a : 20.0));
        }
        double ratio[CHUNK];
        for (std::size_t i = 0; i < len; ++i) ratio[i] = log1p_ratio(e[i]);
        for (std::size_t i = 0; i < len; ++i) v[i] = (v[i] - LN2) + log1p_from_ratio(ratio[i], e[i]);
        for (std::size_t i = 0; i < len; ++i) out[start + i] = v[i];
    }
}

void first_order_block(float a, const float* e, float* out, std::size_t n, float& y) noexcept {
    const float a2 = a * a;
    const float a3 = a2 * a;
    const float a4 = a2 * a2;
    float v = y;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float e0 = e[i];
        const float e1 = a * e0 + e[i + 1];
        const float e2 = a * e1 + e[i + 2];
        const float e3 = a * e2 + e[i + 3];
        out[i] = a * v + e0;
        out[i + 1] = a2 * v + e1;
        out[i + 2] = a3 * v + e2;
        v = a4 * v + e3;
        out[i + 3] = v;
    }
    for (; i < n; ++i) {
        v = a * v + e[i];
        out[i] = v;
    }
    y = v;
}

}  // namespace dsp::block_math
