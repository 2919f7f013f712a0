#pragma once
// Frozen copy of the effect parameter smoother as the units used it before
// their rework. The effect parameter smoother: one step moves a value v toward its target x
// as v <- x + (v - x) * c, and a value within 1e-6 of its target, before or
// after the step, becomes the target. A value that is not finite is replaced
// by its target first, and a target that is not finite is taken at once
// (stepping toward it would give inf - inf = NaN).
#include <cmath>
#include <cstddef>
#include <numbers>

namespace reference::param_smoother {

inline constexpr float SNAP = 1e-6f;

inline float step(float v, float x, float c) noexcept {
    if (!std::isfinite(x) || !std::isfinite(v)) return x;
    if (std::fabs(v - x) < SNAP) return x;
    v = x + (v - x) * c;
    return std::fabs(v - x) < SNAP ? x : v;
}

// As many steps as there are frames.
inline float advance(float v, float x, float c, std::size_t steps) noexcept {
    for (std::size_t i = 0; i < steps; ++i) {
        const float nv = step(v, x, c);
        if (nv == x) return x;
        v = nv;
    }
    return v;
}

// Smoothed values kept in a zeroed-at-install state are stored as value + 8:
// a stored value that is finite and at least 4 yields value - 8, anything
// else means "start from the target".
inline float read_offset8(float stored, float target) noexcept {
    return (std::isfinite(stored) && stored >= 4.0f) ? stored - 8.0f : target;
}
inline float store_offset8(float value) noexcept { return value + 8.0f; }

// Equal-power dry/wet gains for a wet amount clamped to 0..1:
// wet gain sin(w * pi / 2), dry gain cos(w * pi / 2).
struct MixGains {
    float wet;
    float dry;
};
inline MixGains equal_power(float wet) noexcept {
    const float w = (std::isnan(wet) ? 0.0f : std::fmin(std::fmax(wet, 0.0f), 1.0f)) * std::numbers::pi_v<float> * 0.5f;
    return {std::sin(w), std::cos(w)};
}

}  // namespace reference::param_smoother
