#include "synth/synth_lfo.h"

#include <cmath>
#include <numbers>

#include "numeric.h"

namespace synth_lfo {
namespace {

using numeric::TWO_PI_D;

float wrap_angle(double a) noexcept {
    double r = std::fmod(a, TWO_PI_D);
    if (r < 0.0) r += TWO_PI_D;
    return static_cast<float>(r);
}

}  // namespace

float unit_bipolar(std::uint32_t x) noexcept {
    return static_cast<float>(static_cast<double>(x) * (1.0 / 4294967296.0) * 2.0 - 1.0);
}

float held_value_for(std::uint32_t k) noexcept { return unit_bipolar(synth::util::lcg_step(k)); }

float VoiceLfo::value_at(double seconds, float tempo_bpm, float note_on_beat) noexcept {
    if (enabled == 0) return 0.0f;
    float angle = running_phase;
    if (sync == 1 && tempo_bpm > 0.0f && sync_period_beats > 0.0f) {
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
        angle = wrap_angle(fr * TWO_PI_D + static_cast<double>(phase_offset));
    }
    if (live_phase_offset != 0.0f) {
        angle = wrap_angle(static_cast<double>(angle) + static_cast<double>(live_phase_offset));
    }
    last_angle = angle;
    const std::uint32_t f = fade_in_override ? *fade_in_override : fade_in_samples;
    const std::uint32_t c = sample_counter;
    sample_counter = c + 1u;
    float factor = 1.0f;
    if (f != 0) {
        const float ratio = static_cast<float>(c) / static_cast<float>(f);
        factor = ratio > 1.0f ? 1.0f : ratio;
    }
    constexpr float PI = std::numbers::pi_v<float>;
    float shaped = 0.0f;
    switch (shape) {
        case SHAPE_TRIANGLE: {
            const float t = angle / numeric::TWO_PI;
            shaped = 1.0f - 4.0f * std::fabs(t - std::floor(t + 0.25f));
            break;
        }
        case SHAPE_SAW: shaped = angle / PI - 1.0f; break;
        case SHAPE_SQUARE: shaped = angle < PI ? 1.0f : -1.0f; break;
        case SHAPE_SAMPLE_HOLD: shaped = sample_hold_value; break;
        default: shaped = std::sin(angle); break;
    }
    return factor * shaped;
}

}  // namespace synth_lfo
