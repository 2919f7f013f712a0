#pragma once
// The effect parameter smoother: one step moves a value v toward its target x
// as v <- x + (v - x) * c, and a value within 1e-6 of its target, before or
// after the step, becomes the target. A value that is not finite is replaced
// by its target first, and a target that is not finite is taken at once
// (stepping toward it would give inf - inf = NaN).
//
// Threads: pure, any thread; a smoother's state belongs to the render
// thread that owns the effect.
#include <cmath>
#include <cstddef>
#include <numbers>

namespace dsp::param_smoother {

inline constexpr float SNAP = 1e-6f;

inline float step(float v, float x, float c) noexcept {
    if (!std::isfinite(x) || !std::isfinite(v)) return x;
    if (std::fabs(v - x) < SNAP) return x;
    v = x + (v - x) * c;
    return std::fabs(v - x) < SNAP ? x : v;
}

// Whether a value stays where it is under every step (at its target, or
// stuck where the move rounds away): then stepping it frame by frame can be
// skipped.
inline bool holds(float v, float x, float c) noexcept {
    const float nv = step(v, x, c);
    return nv == v;
}

// One step of a value stepped frame by frame, skipped once settled: a step
// that left the value where it was would leave it there every later frame
// too, so it sets `settled` (false to begin with, or holds()).
inline float step_unless_settled(float v, float x, float c, bool& settled) noexcept {
    if (settled) return v;
    const float nv = step(v, x, c);
    settled = nv == v;
    return nv;
}

// As many steps as there are frames. A step that leaves the value where it
// was (a value stuck a unit or two from its target, where the move rounds
// away) leaves it there for every later step too, so the rest are skipped.
inline float advance(float v, float x, float c, std::size_t steps) noexcept {
    for (std::size_t i = 0; i < steps; ++i) {
        const float nv = step(v, x, c);
        if (nv == x || nv == v) return nv;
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

// A wet amount stepped frame by frame toward its target with its
// equal-power gains, worked out again only when the amount moved.
struct SmoothedMix {
    float wet;
    float target;
    float c;
    bool settled = holds(wet, target, c);
    float mixed_for = -1.0f;
    MixGains gains{0.0f, 1.0f};

    MixGains next() noexcept {
        wet = step_unless_settled(wet, target, c, settled);
        if (wet != mixed_for) {
            gains = equal_power(wet);
            mixed_for = wet;
        }
        return gains;
    }
    // The gains of the next len frames.
    void fill(float* wet_gain, float* dry_gain, std::size_t len) noexcept {
        for (std::size_t i = 0; i < len; ++i) {
            const MixGains g = next();
            wet_gain[i] = g.wet;
            dry_gain[i] = g.dry;
        }
    }
};

}  // namespace dsp::param_smoother
