/*
 * Routes one stereo block to the DSP unit its kind code selects, after checking that the buffers
 * are large enough and the channels match. Each unit works in place on left/right and keeps its
 * history in the caller's state and rings, so the caller must pass the same spans for a slot on
 * every block. The restart counts that units return are summed into one process-wide atomic, the
 * only data this code itself keeps between calls.
 */
#include "effects/effect_block.h"

#include <atomic>
#include <cmath>

#include "effects/effect_params.h"
#include "effects/effects_chorus.h"
#include "effects/effects_compressor.h"
#include "effects/effects_delay.h"
#include "effects/effects_eq.h"
#include "effects/effects_filter.h"

namespace effect_block {
namespace {

using effect_slot::EffectKind;

// Relaxed: a diagnostics figure, written from whichever thread renders.
std::atomic<std::uint64_t> g_recoveries{0};

void count_recoveries(std::size_t n) noexcept {
    if (n > 0) g_recoveries.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace

float slot_smoothing_coefficient(float ramp_ms, float sample_rate_hz) noexcept {
    const float t = (std::isnormal(ramp_ms) && ramp_ms > 0.0f) ? ramp_ms / 1000.0f : 0.01f;
    // Dividing by 1000 can push a normal ramp below the normal range: 1e-37 ms becomes 1e-40 s,
    // which gives 0, so no smoothing.
    if (!(std::isnormal(t) && t > 0.0f)) return 0.0f;
    // The default 10 ms at 48000 Hz gives exp(-1/480), about 0.9979. A NaN rate fails both
    // comparisons below and ends as 0.
    const float c = std::exp(-1.0f / (t * sample_rate_hz));
    return (c >= 0.0f && c <= 1.0f) ? c : 0.0f;
}

void process_effect_block(std::uint32_t kind, std::span<const float> slot, std::span<const float> bank,
                          std::span<float> state, std::span<float> ring_left, std::span<float> ring_right,
                          float sample_rate_hz, float smoothing, std::span<float> left, std::span<float> right,
                          const SpectrumSink* spectrum) noexcept {
    const EffectKind k{kind};
    // Spectrum lies outside the range has_unit accepts, so it must be handled before that check.
    if (k == EffectKind::Spectrum) {
        if (spectrum != nullptr && spectrum->feed != nullptr && left.size() == right.size() && !left.empty()) {
            spectrum->feed(spectrum->context, left, right);
        }
        return;
    }
    if (!has_unit(kind)) return;
    // SlotParams indexes the header without a bounds check, and units index state directly, so
    // both sizes must be settled first.
    if (slot.size() < effect_slot::HEADER_VALUES || state.size() < state_floats(kind)) return;
    if (left.size() != right.size() || left.empty()) return;
    const effect_params::SlotParams p(slot, bank);
    // A coefficient outside 0..1 would make the smoother diverge.
    const float c = (smoothing >= 0.0f && smoothing <= 1.0f) ? smoothing : 0.0f;
    if (k == EffectKind::Filter) {
        count_recoveries(effects_filter::process_filter_slot(p, state, sample_rate_hz, c, left, right));
        return;
    }
    if (k == EffectKind::Limiter) {
        effects_limiter::process_limiter_slot(p, state, ring_left, ring_right, sample_rate_hz, left, right);
        return;
    }
    // Filter and limiter have already been given the rate as it came; the kinds below need a
    // positive normal one, as chorus, for instance, divides by it.
    if (!effect_params::usable_rate(sample_rate_hz)) return;
    switch (k) {
        case EffectKind::Eq:
            count_recoveries(effects_eq::process_eq_slot(p, state, sample_rate_hz, left, right));
            break;
        case EffectKind::Compressor:
            count_recoveries(effects_compressor::process_compressor_slot(p, state, sample_rate_hz, c, left, right));
            break;
        case EffectKind::Delay:
            count_recoveries(
                effects_delay::process_delay_slot(p, state, ring_left, ring_right, sample_rate_hz, c, left, right));
            break;
        case EffectKind::Chorus:
            count_recoveries(
                effects_chorus::process_chorus_slot(p, state, ring_left, ring_right, sample_rate_hz, c, left, right));
            break;
        case EffectKind::Reverb:
            count_recoveries(
                effects_reverb::process_reverb_slot(p, state, ring_left, ring_right, sample_rate_hz, c, left, right));
            break;
        case EffectKind::Distortion:
            count_recoveries(effects_distortion::process_distortion_slot(p, state, sample_rate_hz, c, left, right));
            break;
        default: break;
    }
}

std::uint64_t state_recovery_count() noexcept { return g_recoveries.load(std::memory_order_relaxed); }

}  // namespace effect_block
