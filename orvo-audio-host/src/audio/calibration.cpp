#include "audio/calibration.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "numeric.h"

namespace calibration {

namespace {

using numeric::TWO_PI;

}  // namespace

float render_calibration_interleaved(float* buffer, std::size_t samples, std::size_t channels, float sample_rate,
                                     float frequency_hz, float gain, float phase) noexcept {
    if (samples == 0 || !(std::isfinite(sample_rate) && sample_rate > 0.0f) || channels > samples) return phase;
    const std::size_t width = std::max<std::size_t>(channels, 1);
    const std::size_t frames = samples / width;
    if (!std::isfinite(phase)) phase = 0.0f;
    const float level = gain > 0.0f ? std::min(gain, 1.0f) : 0.0f;  // NaN gives silence
    // Above 12 kHz the tone stays at 12 kHz (a NaN frequency gives the lowest).
    const float hz =
        std::isnan(frequency_hz) ? MIN_FREQUENCY_HZ : std::clamp(frequency_hz, MIN_FREQUENCY_HZ, MAX_FREQUENCY_HZ);
    const float increment = TWO_PI * hz / sample_rate;
    for (std::size_t f = 0; f < frames; ++f) {
        const float s = std::sin(phase) * level;
        float* frame = buffer + f * width;
        for (std::size_t c = 0; c < width; ++c) frame[c] += s;
        phase += increment;
        // A full wrap: an increment above 2pi (12 kHz at 8 kHz) must not let
        // the phase grow until f32 can no longer advance it.
        if (phase > TWO_PI) phase = std::fmod(phase, TWO_PI);
    }
    return phase;
}

}  // namespace calibration
