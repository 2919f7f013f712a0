#pragma once
// Half-band 2x interpolation and decimation for the oversampled waveshaper.
// Kernel of both stages: -1/32, 0, 9/32, 1/2, 9/32, 0, -1/32 (gain 2 when
// interpolating a zero-stuffed stream, gain 1 when decimating).
// Threads: pure over the caller's history, any thread (the waveshaper runs
// it on the render thread).
#include <cstddef>
#include <span>

namespace dsp::oversample {

inline constexpr std::size_t HISTORY_FLOATS = 7;

// Writes 2 * count samples to out. The history holds the zero-stuffed input
// stream newest first (x[n-1], 0, x[n-2], 0, x[n-3], 0, x[n-4]). Delays the
// signal by two input samples.
void upsample_2x(std::span<const float> in, std::span<float> out, std::span<float, HISTORY_FLOATS> history,
                 std::size_t count) noexcept;

// Reads 2 * count samples, writes count samples. The history holds the last
// seven inputs newest first.
void downsample_2x(std::span<const float> in, std::span<float> out, std::span<float, HISTORY_FLOATS> history,
                   std::size_t count) noexcept;

}  // namespace dsp::oversample
