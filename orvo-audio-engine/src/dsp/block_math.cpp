#include "dsp/block_math.h"

#include <bit>
#include <cstdint>

namespace dsp::block_math {
namespace {

// Adding and subtracting 1.5 * 2^52 rounds a double to the nearest integer
// (ties to even), and the sum's low bits hold that integer.
constexpr double kRoundingShift = 0x1.8p52;
constexpr std::uint64_t kRoundingShiftBits = 0x4338000000000000ull;

// pi / 2 in two parts: the first has 33 significant bits, so k * kPiOver2Hi is
// exact for |k| < 2^20, and the second carries the rest (Cody and Waite).
constexpr double kPiOver2Hi = 1.5707963267341256e+00;
constexpr double kPiOver2Lo = 6.0771005065061922e-11;
constexpr double kTwoOverPi = 0.63661977236758134308;
constexpr double kLn2 = 0.69314718055994530942;

// Taylor series, Horner form. For |y| <= ln 2 / 2 the exponential's terms up
// to y^13 leave an error below 1e-17 relative; for |r| <= pi / 4 the sine's up
// to r^15 and the cosine's up to r^16 leave errors below 1e-16.
double exp_poly(double y) noexcept {
    double p = 1.0 / 6227020800.0;  // 1/13!
    p = p * y + 1.0 / 479001600.0;
    p = p * y + 1.0 / 39916800.0;
    p = p * y + 1.0 / 3628800.0;
    p = p * y + 1.0 / 362880.0;
    p = p * y + 1.0 / 40320.0;
    p = p * y + 1.0 / 5040.0;
    p = p * y + 1.0 / 720.0;
    p = p * y + 1.0 / 120.0;
    p = p * y + 1.0 / 24.0;
    p = p * y + 1.0 / 6.0;
    p = p * y + 0.5;
    p = p * y + 1.0;
    return p * y + 1.0;
}

double sin_poly(double r) noexcept {
    const double z = r * r;
    double p = -1.0 / 1307674368000.0;  // -1/15!
    p = p * z + 1.0 / 6227020800.0;
    p = p * z - 1.0 / 39916800.0;
    p = p * z + 1.0 / 362880.0;
    p = p * z - 1.0 / 5040.0;
    p = p * z + 1.0 / 120.0;
    p = p * z - 1.0 / 6.0;
    return r + r * z * p;
}

double cos_poly(double r) noexcept {
    const double z = r * r;
    double p = 1.0 / 20922789888000.0;  // 1/16!
    p = p * z - 1.0 / 87178291200.0;
    p = p * z + 1.0 / 479001600.0;
    p = p * z - 1.0 / 3628800.0;
    p = p * z + 1.0 / 40320.0;
    p = p * z - 1.0 / 720.0;
    p = p * z + 1.0 / 24.0;
    p = p * z - 0.5;
    return 1.0 + z * p;
}

struct SinCos {
    double s;
    double c;
};

// sin and cos of x through x = k pi/2 + r, |r| <= pi/4. Quadrant k mod 4
// picks (s, c) among (sin r, cos r), (cos r, -sin r), (-sin r, -cos r),
// (-cos r, sin r): bit selects and sign flips, so the loops stay branch-free.
inline SinCos sin_cos(double x) noexcept {
    const double shifted = x * kTwoOverPi + kRoundingShift;
    const double k = shifted - kRoundingShift;
    const std::uint64_t quadrant = std::bit_cast<std::uint64_t>(shifted) - kRoundingShiftBits;
    const double r = (x - k * kPiOver2Hi) - k * kPiOver2Lo;
    const std::uint64_t sr = std::bit_cast<std::uint64_t>(sin_poly(r));
    const std::uint64_t cr = std::bit_cast<std::uint64_t>(cos_poly(r));
    const std::uint64_t odd = 0 - (quadrant & 1);  // all ones in odd quadrants
    const std::uint64_t s = (cr & odd) | (sr & ~odd);
    const std::uint64_t c = (sr & odd) | (cr & ~odd);
    const std::uint64_t s_sign = (quadrant & 2) << 62;
    const std::uint64_t c_sign = ((quadrant + 1) & 2) << 62;
    return {std::bit_cast<double>(s ^ s_sign), std::bit_cast<double>(c ^ c_sign)};
}

}  // namespace

[[gnu::target_clones("avx2", "default")]] void exp2_block(const float* x, float* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const double xd = x[i];
        const double shifted = xd + kRoundingShift;
        const double k = shifted - kRoundingShift;
        // 2^k from its exponent bits: (k + 1023) << 52, k read from the low bits.
        const std::uint64_t scale = (std::bit_cast<std::uint64_t>(shifted) - kRoundingShiftBits + 1023) << 52;
        out[i] = static_cast<float>(exp_poly((xd - k) * kLn2) * std::bit_cast<double>(scale));
    }
}

[[gnu::target_clones("avx2", "default")]] void sin_block(const float* x, float* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(sin_cos(x[i]).s);
}

[[gnu::target_clones("avx2", "default")]] void tan_block(const float* x, float* out, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const SinCos sc = sin_cos(x[i]);
        out[i] = static_cast<float>(sc.s / sc.c);
    }
}

}  // namespace dsp::block_math
