#pragma once
// Effect filter: highpass, lowpass, bandpass or notch, 12 or 24 dB per
// octave, with a dry/wet mix.
// Reads its parameters from an effect slot; render thread only.
#include <cstddef>
#include <span>

#include "effects/effect_params.h"

namespace effects_filter {

// Effect-state floats of one slot.
inline constexpr std::size_t STATE_FLOATS = 24;

// Runs one slot over left/right in place (equal, non-empty blocks). Returns
// the number of state values that were not finite and were restarted.
std::size_t process_filter_slot(const effect_params::SlotParams& p, std::span<float> state, float sample_rate_hz,
                                float smoothing, std::span<float> left, std::span<float> right) noexcept;

}  // namespace effects_filter
