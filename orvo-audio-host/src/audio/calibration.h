#pragma once
// The calibration tone: a sine on every channel of an interleaved buffer,
// added to what the buffer holds. Runs on the render thread; no allocation.
// A request's tone settings are read from its JSON in calibration_params.h,
// so that the render callback's includes reach no JSON header.
#include <cstddef>
#include <optional>

namespace calibration {

inline constexpr float DEFAULT_FREQUENCY_HZ = 440.0f;
inline constexpr float DEFAULT_GAIN = 0.15f;
inline constexpr float MIN_FREQUENCY_HZ = 20.0f;
inline constexpr float MAX_FREQUENCY_HZ = 12000.0f;

// Adds the tone to `samples` interleaved values of `channels` channels and
// returns the phase after the last frame (radians, kept within [0, 2pi]).
// Writes nothing when there are no samples, the rate is not a positive
// finite number or there are more channels than samples.
float render_calibration_interleaved(float* buffer, std::size_t samples, std::size_t channels, float sample_rate,
                                     float frequency_hz, float gain, float phase) noexcept;

}  // namespace calibration
