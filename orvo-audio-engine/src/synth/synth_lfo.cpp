/*
 * Computes a voice LFO's value for one sample: the beat or running angle is chosen, shifted by the
 * live offset, and its shape scaled by the fade.
 */
#include "synth/synth_lfo.h"

namespace synth_lfo {

float unit_bipolar(std::uint32_t x) noexcept {
    return static_cast<float>(static_cast<double>(x) * (1.0 / 4294967296.0) * 2.0 - 1.0);
}

float held_value_for(std::uint32_t k) noexcept { return unit_bipolar(synth::util::lcg_step(k)); }

float VoiceLfo::value_at(double seconds, float tempo_bpm, float note_on_beat) noexcept {
    // Returning before count_sample means the fade does not progress while the LFO is disabled.
    if (enabled == 0) return 0.0f;
    float angle = follows_beat(tempo_bpm) ? beat_angle(seconds, tempo_bpm, note_on_beat) : running_phase;
    if (live_phase_offset != 0.0f) {
        angle = wrap_angle(static_cast<double>(angle) + static_cast<double>(live_phase_offset));
    }
    last_angle = angle;
    const float factor = count_sample(fade_length());
    return factor * shape_value(shape, angle, sample_hold_value);
}

}  // namespace synth_lfo
