#pragma once
// A voice LFO: free-running (phase advanced by the voice render) or synced to
// the transport beat, with a linear fade-in counted in rendered samples. The
// steps of a value (angle, fade, shape, phase advance) are inline here, so
// the per-sample and block renders share them at no cost of a call.
// Threads: a VoiceLfo belongs to its voice on the render thread; the
// shape codes and value functions are pure, any thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>

#include "numeric.h"
#include "synth/util.h"

namespace synth_lfo {

inline constexpr std::uint8_t SHAPE_SINE = 0;
inline constexpr std::uint8_t SHAPE_TRIANGLE = 1;
inline constexpr std::uint8_t SHAPE_SAW = 2;
inline constexpr std::uint8_t SHAPE_SQUARE = 3;
inline constexpr std::uint8_t SHAPE_SAMPLE_HOLD = 4;

// The generator value of sample-and-hold cycle k (wrapping u32), in -1..1.
float held_value_for(std::uint32_t k) noexcept;
// u32 to the held-value range: x * 2^-32 * 2 - 1.
float unit_bipolar(std::uint32_t x) noexcept;
// The value a free-running sample-and-hold LFO takes when its phase wraps:
// one generator step from its sample counter spread by the golden ratio.
inline float held_value_at_wrap(std::uint32_t sample_counter) noexcept {
    return unit_bipolar(synth::util::lcg_step(sample_counter * synth::util::GOLDEN_RATIO_32));
}

// An angle (radians, double) wrapped into [0, 2 pi) by fmod, as a float.
inline float wrap_angle(double a) noexcept {
    double r = std::fmod(a, numeric::TWO_PI_D);
    if (r < 0.0) r += numeric::TWO_PI_D;
    return static_cast<float>(r);
}

// The phase a free-running LFO at rate_hz moves on each frame (radians).
inline float running_increment(float rate_hz, float sample_rate) noexcept {
    return rate_hz * numeric::TWO_PI / std::max(sample_rate, 1.0f);
}

// Whether a shape code plays a sine: every code but the four others (the
// block render evaluates its sines together).
constexpr bool sine_shaped(std::uint8_t shape) noexcept {
    return shape != SHAPE_TRIANGLE && shape != SHAPE_SAW && shape != SHAPE_SQUARE && shape != SHAPE_SAMPLE_HOLD;
}

// A shape's value at an angle in [0, 2 pi), before the fade (held: the
// sample-and-hold value).
inline float shape_value(std::uint8_t shape, float angle, float held) noexcept {
    constexpr float PI = std::numbers::pi_v<float>;
    switch (shape) {
        case SHAPE_TRIANGLE: {
            const float t = angle / numeric::TWO_PI;
            return 1.0f - 4.0f * std::fabs(t - std::floor(t + 0.25f));
        }
        case SHAPE_SAW: return angle / PI - 1.0f;
        case SHAPE_SQUARE: return angle < PI ? 1.0f : -1.0f;
        case SHAPE_SAMPLE_HOLD: return held;
        default: return std::sin(angle);
    }
}

struct VoiceLfo {
    std::optional<std::uint32_t> fade_in_override;  // samples; set by note-on modulation
    float rate_hz = 1.0f;
    float sync_period_beats = 1.0f;
    float phase_offset = 0.0f;  // radians
    std::uint32_t fade_in_samples = 0;
    std::uint8_t shape = SHAPE_SINE;
    std::uint8_t enabled = 0;
    std::uint8_t sync = 0;
    std::uint8_t retrigger = 0;
    float live_phase_offset = 0.0f;  // radians, from the phase destinations
    float running_phase = 0.0f;      // radians
    std::uint32_t sample_counter = 0;
    float sample_hold_value = 0.0f;
    std::int32_t sample_hold_cycle = 0;
    float last_angle = 0.0f;  // radians

    // The value at a transport time; counts the sample for the fade and, when
    // synced, follows the beat (sample-and-hold cycles included).
    float value_at(double seconds, float tempo_bpm, float note_on_beat) noexcept;

    // Whether the running phase advances (the LFO is not synced, or has no period).
    bool runs_free() const noexcept { return sync == 0 || sync_period_beats <= 0.0f; }

    // Whether the angle follows the transport beat rather than the running phase.
    bool follows_beat(float tempo_bpm) const noexcept {
        return sync == 1 && tempo_bpm > 0.0f && sync_period_beats > 0.0f;
    }

    // The angle at a transport time when it follows the beat; a
    // sample-and-hold LFO entering another cycle takes that cycle's value.
    float beat_angle(double seconds, float tempo_bpm, float note_on_beat) noexcept {
        const double beats = seconds * static_cast<double>(tempo_bpm) / 60.0 -
                             (retrigger != 0 ? static_cast<double>(note_on_beat) : 0.0);
        const double cycles = beats / static_cast<double>(sync_period_beats);
        if (shape == SHAPE_SAMPLE_HOLD) {
            const std::int32_t k = numeric::saturating_cast<std::int32_t>(std::floor(cycles));
            if (k != sample_hold_cycle) {
                sample_hold_cycle = k;
                sample_hold_value = held_value_for(static_cast<std::uint32_t>(k));
            }
        }
        const double fr = cycles - std::trunc(cycles);
        return wrap_angle(fr * numeric::TWO_PI_D + static_cast<double>(phase_offset));
    }

    // Fade-in length in force (samples; 0: none).
    std::uint32_t fade_length() const noexcept { return fade_in_override ? *fade_in_override : fade_in_samples; }

    // The fade factor (0..1) of the sample now valued, counting it.
    float count_sample(std::uint32_t fade) noexcept {
        const std::uint32_t c = sample_counter;
        sample_counter = c + 1u;
        if (fade == 0) return 1.0f;
        const float ratio = static_cast<float>(c) / static_cast<float>(fade);
        return ratio > 1.0f ? 1.0f : ratio;
    }

    // One frame of the running phase, wrapped below 2 pi by one subtraction;
    // a sample-and-hold LFO takes a new value when it wraps.
    void step_running_phase(float increment) noexcept {
        running_phase += increment;
        if (running_phase >= numeric::TWO_PI) {
            running_phase -= numeric::TWO_PI;
            if (shape == SHAPE_SAMPLE_HOLD) sample_hold_value = held_value_at_wrap(sample_counter);
        }
    }
};

}  // namespace synth_lfo
