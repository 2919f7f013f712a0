/*
 * Computes one sample of a test tone from its phase alone, keeping no state between calls. The
 * naive shape is corrected near its jumps and corners by short polynomials whose width follows the
 * increment.
 */
#include "dsp/oscillator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dsp::oscillator {
namespace {

constexpr float TWO_PI = 2.0f * std::numbers::pi_v<float>;

// Runs from 0 up to 1 just before the wrap and from -1 back to 0 after it. The saw subtracts it,
// so its ends at 1 and -1 both meet at 0.
float blep(float x, float dt) noexcept {
    if (dt <= 0.0f) return 0.0f;
    if (x < dt) {
        const float y = x / dt;
        return 2.0f * y - y * y - 1.0f;
    }
    if (x > 1.0f - dt) {
        const float y = (x - 1.0f) / dt;
        return y * y + 2.0f * y + 1.0f;
    }
    return 0.0f;
}

// Covers one side of a corner, so callers pass both x and 1 - x.
float blamp(float x, float dt) noexcept {
    if (dt <= 0.0f || x < 0.0f || x >= 2.0f * dt) return 0.0f;
    const float y = x / dt;
    const float b = 2.0f - y;
    const float b5 = b * b * b * b * b;
    if (y < 1.0f) {
        const float a = 1.0f - y;
        return dt / 15.0f * (4.0f * a * a * a * a * a - b5);
    }
    return dt / 15.0f * -b5;
}

float frac(float x) noexcept { return x - std::floor(x); }

}  // namespace

float render_waveform(std::uint8_t waveform, float phase, float increment) noexcept {
    if (waveform == 0) return std::sin(phase);
    float p = std::fmod(phase, TWO_PI);
    if (p < 0.0f) p += TWO_PI;
    const float t = p / TWO_PI;
    // A zero or negative increment gives dt = 0, which turns the corrections off.
    const float dt = std::clamp(increment / TWO_PI, 0.0f, 0.5f);
    switch (waveform) {
        case 1: return (2.0f * t - 1.0f) - blep(t, dt);
        case 2: return (t < 0.5f ? 1.0f : -1.0f) + blep(t, dt) - blep(frac(t + 0.5f), dt);
        default: {
            // u is 0 at the trough (t = 0.5), where the corrections change sign.
            const float u = frac(t + 0.5f);
            return 2.0f * std::fabs(2.0f * t - 1.0f) - 1.0f + blamp(t, dt) + blamp(1.0f - t, dt) - blamp(u, dt) -
                   blamp(1.0f - u, dt);
        }
    }
}

}  // namespace dsp::oscillator
