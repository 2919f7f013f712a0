#include "tpdf_dither.h"

#include <cmath>

TpdfDither::TpdfDither(unsigned bits)
    : scale_(std::ldexp(1.0, static_cast<int>(bits) - 1)),
      minimum_(-(std::int32_t{1} << (bits - 1))),
      maximum_((std::int32_t{1} << (bits - 1)) - 1) {}

std::int32_t TpdfDither::quantise(float x) {
    if (x == 0.0f) return 0;
    double v = std::isfinite(x) ? static_cast<double>(x) * scale_ : 0.0;
    std::uint64_t s = state_;
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const std::uint64_t u1 = s;
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    state_ = s;
    const double r1 = static_cast<double>(u1 >> 11) * 0x1p-53;
    const double r2 = static_cast<double>(s >> 11) * 0x1p-53;
    v = std::round(v + (r1 - r2));  // halves away from zero
    // v is finite: |x| * 2^23 stays far inside the double range.
    if (v <= static_cast<double>(minimum_)) return minimum_;
    if (v >= static_cast<double>(maximum_)) return maximum_;
    return static_cast<std::int32_t>(v);
}
