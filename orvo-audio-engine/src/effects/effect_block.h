#pragma once
// The one entry through which the mixer runs an effect slot on one stereo
// block, in place: filter, eq, compressor, limiter, delay, chorus, reverb and
// distortion. Render thread only: allocates nothing, locks nothing, never
// throws. The slot layout and kind codes are effect_slot's.
#include <cstddef>
#include <cstdint>
#include <span>

#include "effects/effect_slot.h"
#include "effects/effects_chorus.h"
#include "effects/effects_compressor.h"
#include "effects/effects_delay.h"
#include "effects/effects_distortion.h"
#include "effects/effects_eq.h"
#include "effects/effects_filter.h"
#include "effects/effects_limiter.h"
#include "effects/effects_reverb.h"

namespace effect_block {

// Longest block the effects accept; the mixer cuts segments into chunks of
// at most this many frames.
inline constexpr std::size_t MAX_BLOCK_FRAMES = effect_params::MAX_BLOCK_FRAMES;

// Whether a kind code names a kind with a DSP unit here: filter to distortion.
constexpr bool has_unit(std::uint32_t kind) noexcept {
    using effect_slot::EffectKind;
    return kind >= effect_slot::kind_code(EffectKind::Filter) && kind <= effect_slot::kind_code(EffectKind::Distortion);
}

// Effect-state floats of the kinds without a unit (spectrum, unknown codes).
inline constexpr std::size_t OTHER_KIND_STATE_FLOATS = 16;

// Effect-state floats of a kind code (filter 24, eq 19, compressor 18, limiter
// 276, delay 24, chorus 20, reverb 26, distortion 75, any other kind 16). The
// layouts belong to the effect units; arenas are sized from this.
constexpr std::size_t state_floats(std::uint32_t kind) noexcept {
    using effect_slot::EffectKind;
    switch (EffectKind{kind}) {
        case EffectKind::Filter: return effects_filter::STATE_FLOATS;
        case EffectKind::Eq: return effects_eq::STATE_FLOATS;
        case EffectKind::Compressor: return effects_compressor::STATE_FLOATS;
        case EffectKind::Limiter: return effects_limiter::STATE_FLOATS;
        case EffectKind::Delay: return effects_delay::STATE_FLOATS;
        case EffectKind::Chorus: return effects_chorus::STATE_FLOATS;
        case EffectKind::Reverb: return effects_reverb::STATE_FLOATS;
        case EffectKind::Distortion: return effects_distortion::STATE_FLOATS;
        default: return OTHER_KIND_STATE_FLOATS;
    }
}

// Smoothing coefficient of a slot from its ramp time (slot header 8, ms):
// t = ms / 1000 when ms is a positive normal number, else 10 ms;
// exp(-1 / (t * rate)) when t is a positive normal number, else 0.
float slot_smoothing_coefficient(float ramp_ms, float sample_rate_hz) noexcept;

// Seam for the live spectrum analyser: a spectrum slot leaves the audio
// alone and hands the block to this sink when one is given.
struct SpectrumSink {
    void (*feed)(void* context, std::span<const float> left, std::span<const float> right) = nullptr;
    void* context = nullptr;
};

// Runs one effect slot over left/right in place.
// - slot: the slot's 9 header floats (parameter offset at H_BANK_OFFSET,
//   count at H_PARAM_COUNT); bank: the parameter bank;
// - state: the slot's effect state (state_floats(kind) floats, zeroed at install);
// - ring_left/ring_right: the slot's delay memory as the arena lays it out
//   (empty when the kind has none); the ring length is the shorter of the two;
// - smoothing: per-frame parameter smoothing coefficient (slot_smoothing_coefficient).
// Unknown kinds, unequal/empty blocks, an unusable rate, a short state or
// missing rings leave the audio untouched.
void process_effect_block(std::uint32_t kind, std::span<const float> slot, std::span<const float> bank,
                          std::span<float> state, std::span<float> ring_left, std::span<float> ring_right,
                          float sample_rate_hz, float smoothing, std::span<float> left, std::span<float> right,
                          const SpectrumSink* spectrum = nullptr) noexcept;

// Times an effect found a non-finite value in its state or memory and
// restarted it (process-wide, for diagnostics).
std::uint64_t state_recovery_count() noexcept;

}  // namespace effect_block
