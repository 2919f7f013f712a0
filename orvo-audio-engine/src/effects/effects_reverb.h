#pragma once
// Plate reverb after J. Dattorro, "Effect Design" (JAES, 1997): four input
// diffusers feeding two cross-coupled tank halves, with delay lengths given at
// 29761 Hz and scaled to the engine rate and the size parameter. Extended with
// a predelay, an input low cut, per-element decay gains from a decay time,
// soft limiting inside the tank and a stereo width control.
//
// Threads: the render thread (through the effect block); the element
// lengths and ring sizes are pure, any thread.
#include <array>
#include <cstddef>
#include <span>

#include "effects/effect_params.h"

namespace effects_reverb {

inline constexpr std::size_t STATE_FLOATS = 26;
inline constexpr std::size_t ELEMENT_COUNT = 12;
// The ring length the kind works with at its smallest.
inline constexpr std::size_t MIN_RING_FRAMES = 512;

// Parameters as they arrive from the slot (natural units, not yet clamped).
struct ReverbParams {
    float decay_seconds;
    float wet;
    float pre_delay_ms;
    float size;
    float damping_hz;
    float low_cut_hz;
    float width;
};

// Element lengths in use (samples), in element-table order: diffusers 1..4,
// left modulated allpass, left delay 1, left allpass, left delay 2, right
// modulated allpass, right delay 1, right allpass, right delay 2.
std::array<std::size_t, ELEMENT_COUNT> element_lengths(float sample_rate_hz, float size) noexcept;

// Frames each ring must hold for the packed element regions at a rate.
std::size_t left_ring_frames_needed(float sample_rate_hz) noexcept;
std::size_t right_ring_frames_needed(float sample_rate_hz) noexcept;

// Result of one modulated-allpass sample.
struct AllpassStep {
    std::size_t write_position;
    float output;
};

// One sample of a modulated allpass (coefficient 0.7) whose memory is
// buffer[region_start, region_start + region_size); base delay and modulation
// in samples, gain g applied to the read. A region outside the buffer or
// smaller than 4 samples returns the input with write position 0.
AllpassStep mod_allpass_in_region(std::span<float> buffer, std::size_t region_start, std::size_t region_size,
                                  std::size_t write_position, std::size_t base_delay, float modulation, float gain,
                                  float x) noexcept;

// Runs the reverb in place. Returns the number of state values that were not
// finite and were reset. Leaves everything untouched when the rings are
// missing, shorter than MIN_RING_FRAMES or too short for the element regions.
std::size_t process_reverb_block(std::span<float> state, std::span<float> ring_left, std::span<float> ring_right,
                                 float sample_rate_hz, float smoothing, const ReverbParams& params,
                                 std::span<float> left, std::span<float> right) noexcept;

// Runs a reverb effect slot in place (parameters in ReverbParams order).
std::size_t process_reverb_slot(const effect_params::SlotParams& p, std::span<float> state, std::span<float> ring_left,
                                std::span<float> ring_right, float sample_rate_hz, float smoothing,
                                std::span<float> left, std::span<float> right) noexcept;

}  // namespace effects_reverb
