#pragma once
// The band-limited sample reader every stored-sample voice reads through:
// Hermite at unit step, a 16-tap polyphase windowed sinc below unit step,
// stretched kernels above it, and the decimated level summaries from a step of
// 1.8 up. Pure, never allocates, never fails: missing data reads as silence.
#include <array>
#include <cstdint>

namespace sample_interpolation {

inline constexpr std::size_t kKernelSize = 2049;         // k(i/256), i = 0..2048
inline constexpr std::size_t kPolyphaseRows = 257;
inline constexpr std::size_t kPolyphaseTaps = 16;
inline constexpr std::size_t kStretchFactors = 33;       // s_g = 1 + g/32
inline constexpr std::size_t kStretchPhases = 65;
inline constexpr std::size_t kStretchSlots = 32;
inline constexpr double kMaxStep = 64.0;
inline constexpr double kLevelStep = 1.8;  // levels are read from this step up

using Kernel = std::array<float, kKernelSize>;
using Polyphase = std::array<std::array<float, kPolyphaseTaps>, kPolyphaseRows>;
using Stretch = std::array<std::array<std::array<float, kStretchSlots>, kStretchPhases>, kStretchFactors>;

// Tables built from one kernel, k(x) = 0.94 sinc(0.94 x) * Blackman(x / 8) for
// |x| < 8: cutoff 0.94 of Nyquist, 8 samples each side. Filled before main.
extern const Kernel KERNEL;
extern const Polyphase POLYPHASE;  // row p: taps for frames floor(pos)-7 .. +8 at offset p/256
extern const Stretch STRETCH;      // [g][p][j]: frame floor(pos)+j-15 at offset p/64, factor s_g
extern const std::array<std::uint64_t, kStretchFactors> STRETCH_HALF_WIDTHS;

// The kernel in double precision (k = 0 for |x| >= 8).
double kernel_value(double x) noexcept;

struct Frame {
    float left = 0.0f;
    float right = 0.0f;
};

// Filled by the caller for each read; everything is borrowed.
struct SampleReader {
    const float* left = nullptr;   // either null reads as silence
    const float* right = nullptr;  // same as left for mono
    std::int64_t start = 0;        // first readable frame
    std::int64_t end = 0;          // one past the last readable frame
    std::int64_t loop_start = 0;   // used only when looping
    std::array<std::uint64_t, 6> level_offsets{};
    const float* level_left = nullptr;  // either null: no levels
    const float* level_right = nullptr;
    std::uint64_t level_frames = 0;
    bool looping = false;                 // [loop_start, end) is a loop
    bool wrap_before_loop_start = false;  // positions before the loop start wrap into it too

    // One stereo frame at a fractional position (frames) for a read step
    // (frames advanced per output sample); only |step| matters, capped at 64.
    Frame read(double position, double step) const noexcept;
};

// Accumulates, for i in 0..count, w = KERNEL linearly interpolated at
// |x0 + i*dx| * 256 (0 from index 2048 up): sums[0] += w*left[i],
// sums[1] += w*right[i], sums[2] += w.
void stretched_sum(std::array<float, 3>& sums, const float* left, const float* right, std::size_t count,
                   float x0, float dx) noexcept;

}  // namespace sample_interpolation
