// Dispatch of the frozen effect kinds, as the effect block did it.
#include "effects_reference.h"

namespace reference {

// Checks the buffers, then runs the unit for the kind in place on left and right. An early return
// leaves the audio as it came in, and the counts that units such as the chorus and compressor
// return are dropped.
void process_effect_block(std::uint32_t kind, std::span<const float> slot, std::span<const float> bank,
                          std::span<float> state, std::span<float> ring_left, std::span<float> ring_right,
                          float sample_rate_hz, float smoothing, std::span<float> left,
                          std::span<float> right) noexcept {
    using effect_slot::EffectKind;
    // Kinds outside 1..8 are handed on with their arguments unchanged, before the size, smoothing
    // and rate checks below.
    if (kind < 1 || kind > 8) {
        effect_block::process_effect_block(kind, slot, bank, state, ring_left, ring_right, sample_rate_hz, smoothing,
                                           left, right);
        return;
    }
    // Units index the state without checking its size, so it must hold all the floats of its kind.
    if (slot.size() < effect_slot::HEADER_VALUES || state.size() < effect_block::state_floats(kind)) return;
    if (left.size() != right.size() || left.empty()) return;
    const effect_params::SlotParams p(slot, bank);
    // Not-a-number fails both comparisons and so becomes 0, as does a coefficient outside 0..1.
    const float c = (smoothing >= 0.0f && smoothing <= 1.0f) ? smoothing : 0.0f;
    const auto k = static_cast<EffectKind>(kind);
    // Filter and limiter are dispatched ahead of the rate check, so they also run at rates that
    // usable_rate rejects. Moving them into the switch would change their output at such rates.
    if (k == EffectKind::Filter) {
        effects_filter::process_filter_slot(p, state, sample_rate_hz, c, left, right);
        return;
    }
    if (k == EffectKind::Limiter) {
        effects_limiter::process_limiter_slot(p, state, ring_left, ring_right, sample_rate_hz, left, right);
        return;
    }
    if (!effect_params::usable_rate(sample_rate_hz)) return;
    switch (k) {
        case EffectKind::Eq: effects_eq::process_eq_slot(p, state, sample_rate_hz, left, right); break;
        case EffectKind::Compressor:
            effects_compressor::process_compressor_slot(p, state, sample_rate_hz, c, left, right);
            break;
        case EffectKind::Delay:
            effects_delay::process_delay_slot(p, state, ring_left, ring_right, sample_rate_hz, c, left, right);
            break;
        case EffectKind::Chorus:
            effects_chorus::process_chorus_slot(p, state, ring_left, ring_right, sample_rate_hz, c, left, right);
            break;
        case EffectKind::Reverb:
            effects_reverb::process_reverb_slot(p, state, ring_left, ring_right, sample_rate_hz, c, left, right);
            break;
        case EffectKind::Distortion:
            effects_distortion::process_distortion_slot(p, state, sample_rate_hz, c, left, right);
            break;
        default: break;
    }
}

}  // namespace reference
