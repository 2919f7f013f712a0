#pragma once
// A voice LFO: free-running (phase advanced by the voice render) or synced to
// the transport beat, with a linear fade-in counted in rendered samples.
// Threads: a VoiceLfo belongs to its voice on the render thread; the
// shape codes and value functions are pure, any thread.
#include <cstdint>
#include <optional>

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
};

}  // namespace synth_lfo
