#pragma once
// Level summaries of a sample buffer: five successively half-band filtered and
// decimated copies (1/2 .. 1/32 of the rate) that the sample reader uses when
// a buffer is played pitched up by 1.8 or more. Built once on a control-side
// thread (this allocates), immutable afterwards and shared by reference count.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace sample_levels {

inline constexpr std::size_t LEVEL_COUNT = 5;
inline constexpr std::size_t HALF_LENGTH = 43;  // the FIR spans taps -43..43

// One-sided taps h[0..43] of the 87-tap half-band filter (Kaiser, beta 7.85726),
// even taps other than the centre exactly 0, DC gain 1.
using HalfBandTaps = std::array<double, HALF_LENGTH + 1>;
const HalfBandTaps& half_band_taps() noexcept;

// Modified Bessel function of order 0 by its power series.
double bessel_i0(double x) noexcept;

// Start of levels 0..5 inside one channel's level array for an n-frame buffer:
// level 0 (the buffer itself) 0, level 1 0, level 2 ceil(n/2), level 3 that +
// ceil(n/4), and so on.
std::array<std::uint64_t, 6> level_offsets(std::uint64_t n) noexcept;

// Frames of level L (1..5) of an n-frame buffer: ceil(n / 2^L).
std::uint64_t level_frames(std::uint64_t n, unsigned level) noexcept;

// Total length of one channel's level array.
std::uint64_t total_level_length(std::uint64_t n) noexcept;

// Builds the five levels of one channel (the first n samples) one after another.
std::vector<float> build_channel(const float* channel, std::uint64_t n, const HalfBandTaps& taps);

struct SampleLevels {
    std::vector<float> left;                  // levels 1..5 of the left channel
    std::uint64_t frames = 0;                 // frame count of the described buffer
    std::optional<std::vector<float>> right;  // absent when both channels are identical

    // n = the shorter length; pass the same array twice for a mono buffer.
    static SampleLevels build(const float* left, std::uint64_t left_len, const float* right, std::uint64_t right_len);

    // Data of the right channel's levels (the left ones when identical).
    const float* right_data() const noexcept { return right ? right->data() : left.data(); }
};

}  // namespace sample_levels
