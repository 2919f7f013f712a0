#pragma once
// Peak limiter with linked channels, instant or with lookahead (up to 255
// frames), make-up from threshold to ceiling and a final ceiling guard.
// Serves limiter effect slots and the output slot.
// Threads: the render thread (through the effect block and the output
// slot); the window arithmetic is pure, any thread.
#include <cstddef>
#include <span>

#include "effects/effect_params.h"

namespace effects_limiter {

// State floats of one limiter (an effect-state slice or the output slot's own).
inline constexpr std::size_t STATE_FLOATS = 276;
// Gain ring of required gains inside the state.
inline constexpr std::size_t GAIN_RING_FRAMES = 256;
inline constexpr std::size_t MAX_WINDOW_FRAMES = 255;

// State layout.
inline constexpr std::size_t S_GAIN = 8;
inline constexpr std::size_t S_DELAY_POS = 9;
inline constexpr std::size_t S_CLIP_COUNT = 10;
inline constexpr std::size_t S_RING_POS = 11;  // kept below GAIN_RING_FRAMES
inline constexpr std::size_t S_LEVEL_DB = 12;
inline constexpr std::size_t S_GAIN_REDUCTION_DB = 13;
inline constexpr std::size_t S_INIT = 15;
inline constexpr std::size_t S_RELEASE_COEF = 16;
inline constexpr std::size_t S_MAKEUP = 17;
inline constexpr std::size_t S_THRESHOLD_LIN = 18;
inline constexpr std::size_t S_CEILING_LIN = 19;
inline constexpr std::size_t S_GAIN_RING = 20;

// Lookahead frames for a lookahead time: ceil(rate * seconds), at least 1, at
// most ring length - 1, and at most 255 for the window.
std::size_t lookahead_window_frames(float sample_rate_hz, float lookahead_ms, std::size_t ring_frames) noexcept;

// Processes left/right in place. Parameters in natural units: threshold and
// ceiling in dBFS (-80..0), release in ms (20..500), lookahead in ms, mode
// >= 0.5 for lookahead; non-finite values take their defaults. Rings may be
// empty (then only instant mode runs). Leaves everything untouched for an
// unusable sample rate, a short state or unequal/empty blocks.
void process_limiter_block(std::span<float> state, std::span<float> ring_left, std::span<float> ring_right,
                           float sample_rate_hz, float threshold_db, float release_ms, float ceiling_db,
                           float lookahead_ms, float mode, std::span<float> left, std::span<float> right) noexcept;

// Runs a limiter effect slot (threshold, release, ceiling, lookahead, mode)
// in place; a slot's rings shorter than 2 frames leave instant mode only.
void process_limiter_slot(const effect_params::SlotParams& p, std::span<float> state, std::span<float> ring_left,
                          std::span<float> ring_right, float sample_rate_hz, std::span<float> left,
                          std::span<float> right) noexcept;

}  // namespace effects_limiter
