#pragma once
// Chorus of two or three modulated voices per channel with feedback.
// Reads its parameters from an effect slot; render thread only.
#include <cstddef>
#include <span>

#include "effects/effect_params.h"

namespace effects_chorus {

// Effect-state floats of one slot.
inline constexpr std::size_t STATE_FLOATS = 20;

// Runs one slot over left/right in place (equal, non-empty blocks). Returns
// the number of state values that were not finite and were restarted.
std::size_t process_chorus_slot(const effect_params::SlotParams& p, std::span<float> state, std::span<float> ring_left,
                                std::span<float> ring_right, float sample_rate_hz, float smoothing,
                                std::span<float> left, std::span<float> right) noexcept;

}  // namespace effects_chorus
