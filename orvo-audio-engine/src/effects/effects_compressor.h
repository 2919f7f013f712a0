#pragma once
// Stereo-linked compressor with a side-chain high-pass, peak or RMS
// detection, soft knee and make-up gain.
// Reads its parameters from an effect slot; render thread only.
#include <cstddef>
#include <span>

#include "effects/effect_params.h"

namespace effects_compressor {

// Effect-state floats of one slot.
inline constexpr std::size_t STATE_FLOATS = 18;
// The meters in that state, which the mixer reads for its track meters.
inline constexpr std::size_t S_GAIN_REDUCTION_DB = 1;
inline constexpr std::size_t S_LEVEL_DB = 2;

// Runs one slot over left/right in place (equal, non-empty blocks). Returns
// the number of state values that were not finite and were restarted.
std::size_t process_compressor_slot(const effect_params::SlotParams& p, std::span<float> state, float sample_rate_hz,
                                    float smoothing, std::span<float> left, std::span<float> right) noexcept;

}  // namespace effects_compressor
