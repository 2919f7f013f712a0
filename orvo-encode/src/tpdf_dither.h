#pragma once
// Triangular dither for float -> 16/24-bit integer samples. The seed is fixed
// and every output starts afresh, so the same input always gives the same
// integers, and a WAV and a FLAC of one input carry identical samples.
#include <cstdint>

class TpdfDither {
public:
    static constexpr std::uint64_t SEED = 0x9E3779B97F4A7C15ull;

    explicit TpdfDither(unsigned bits);  // 16 or 24

    // The integer for one sample, within [minimum, maximum]. Zero stays zero
    // without advancing the state; non-finite samples dither around zero.
    std::int32_t quantise(float x);

    std::uint64_t state() const { return state_; }

private:
    std::uint64_t state_ = SEED;
    double scale_;
    std::int32_t minimum_;
    std::int32_t maximum_;
};
