/*
 * Keeps a patch per track and carries its changes into the voices already sounding there. A whole
 * patch is clamped into the track's slot, then applied to sources, filter, smoothers, routes,
 * LFOs, gain and envelope of the track's active voices; a single named parameter edits the slot
 * and updates a smaller part of them. Both paths derive RampValues first: a finite positive ramp
 * time lets smoothed parameters glide to their targets, and without one they jump. Voices take
 * their values from the stored patch, so the slot has to be written before the voice loop.
 */
#include "synth/track_patch.h"

#include <algorithm>
#include <cmath>

#include "dsp/wavetable_osc.h"
#include "numeric.h"
#include "synth/live_patch.h"
#include "synth/util.h"
#include "synth/voice_alloc.h"
#include "synth/voice_build.h"
#include "voice_engines.h"

namespace synth::track_patch {

StoredTrackPatch default_patch() noexcept { return StoredTrackPatch{}; }

// The cutoff passes through unclamped because its ceiling depends on the sample rate;
// cutoff_target limits it when voices are updated.
patch::SynthPatchSnapshot clamped(const patch::SynthPatchSnapshot& in) noexcept {
    patch::SynthPatchSnapshot p = in;
    p.gain = std::max(p.gain, 0.0f);
    p.velocity_to_amp = std::clamp(p.velocity_to_amp, 0.0f, 1.0f);
    p.keytrack = std::clamp(p.keytrack, 0.0f, 1.0f);
    p.velocity_to_filter = std::clamp(p.velocity_to_filter, 0.0f, 1.0f);
    p.master_level = std::clamp(p.master_level, 0.0f, 1.0f);
    p.sub_level = std::clamp(p.sub_level, 0.0f, 1.0f);
    p.noise_level = std::clamp(p.noise_level, 0.0f, 1.0f);
    for (auto* o : {&p.osc_a, &p.osc_b}) {
        o->level = std::clamp(o->level, 0.0f, 1.0f);
        o->waveform_position = std::clamp(o->waveform_position, 0.0f, dsp::wavetable_osc::MORPH_POSITION_MAX);
    }
    p.q = std::clamp(p.q, 0.5f, 12.0f);
    return p;
}

// At 48000 Hz a 20 ms ramp is 960 samples: crossfade is 960 and both coefficients are exp(-1/960),
// about 0.99896, which leaves some 37 percent of the distance after the ramp time. A zero,
// negative or non-finite ramp falls back to 10 ms for crossfade and gain_coefficient, while
// smoothing becomes 0, which smooth_step treats as a jump.
RampValues ramp_values(float ramp_ms, float sample_rate) noexcept {
    RampValues r;
    r.valid = std::isfinite(ramp_ms) && ramp_ms > 0.0f;
    double secs = r.valid ? static_cast<double>(ramp_ms) / 1000.0 : 0.01;
    if (secs == 0.0) secs = 0.01;
    const double samples = secs * static_cast<double>(sample_rate);
    // A ramp shorter than half a sample would round to 0, so the crossfade is held to at least one
    // sample.
    r.crossfade = std::max<std::uint32_t>(1, numeric::round_half_away<std::uint32_t>(samples));
    const float c = static_cast<float>(std::exp(-1.0 / samples));
    r.smoothing = r.valid ? c : 0.0f;
    r.gain_coefficient = c;
    return r;
}

}  // namespace synth::track_patch

namespace {

using synth::track_patch::RampValues;
using synth::voice::SynthVoice;

// The bound is tested first because the last operand indexes track_patches with the track number.
bool usable_track(const voice_engines::VoiceEngines& engine, std::uint32_t track, float sample_rate) noexcept {
    return track < synth::engine::TRACK_PATCH_COUNT && synth::voice_alloc::usable_sample_rate(sample_rate) &&
           engine.synth.track_patches[track].enabled;
}

// Smoother targets from the stored patch; immediate jumps the values there
// and advances once so the voice's base values take them now.
void retarget_smoothers(SynthVoice& v, const synth::patch::SynthPatchSnapshot& p, float cutoff_target,
                        const RampValues& ramp) noexcept {
    // The order has to follow synth_params::Param, since the loop below pairs targets and
    // smoothers by index.
    const std::array<float, synth_params::PARAM_COUNT> targets = {p.master_level,
                                                                  p.osc_a.level,
                                                                  p.osc_b.level,
                                                                  p.osc_a.waveform_position,
                                                                  p.osc_b.waveform_position,
                                                                  p.sub_level,
                                                                  p.noise_level,
                                                                  cutoff_target,
                                                                  p.q};
    v.smoothers.set_coefficients(ramp.smoothing);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        v.smoothers.smoothers[i].target = targets[i];
        if (!ramp.valid) v.smoothers.smoothers[i].value = targets[i];
    }
    for (std::size_t i = 0; i < v.route_count; ++i) v.routes[i].coefficient = ramp.smoothing;
    if (!ramp.valid) synth::voice_build::advance_param_smoothers(v);
}

// The matrix is applied first because the loop must reach the routes that call leaves on the
// voice. Without a ramp both current and amount take the target, so no glide remains.
void rebuild_routes(SynthVoice& v, const synth::patch::SynthPatchSnapshot& p, const RampValues& ramp) noexcept {
    synth::live_patch::apply_mod_routes_live(v, p.mod_matrix, ramp.valid ? 0 : 1);
    for (std::size_t i = 0; i < v.route_count; ++i) {
        auto& r = v.routes[i];
        r.coefficient = ramp.smoothing;
        if (!ramp.valid) {
            r.current = r.target;
            r.amount = r.target;
        }
    }
}

float cutoff_target(const synth::patch::SynthPatchSnapshot& p, float sample_rate) noexcept {
    return std::clamp(p.cutoff_hz, 20.0f, synth::util::frequency_ceiling_hz(sample_rate));
}

}  // namespace

namespace voice_engines {

void synth_set_track_patch(VoiceEngines& engine, std::uint32_t track, const synth::patch::SynthPatchSnapshot& patch,
                           float sample_rate, float ramp_ms) noexcept {
    namespace vb = synth::voice_build;
    if (track >= synth::engine::TRACK_PATCH_COUNT || !synth::voice_alloc::usable_sample_rate(sample_rate)) return;
    auto& s = engine.synth;
    const RampValues ramp = synth::track_patch::ramp_values(ramp_ms, sample_rate);
    // These two smoothers are held per track, so they are set once, outside the voice loop.
    for (auto* c : {&s.mod_wheel_smoothing[track], &s.pitch_bend_smoothing[track]}) {
        c->coefficient = ramp.smoothing;
        if (!ramp.valid) c->current = c->target;
    }
    auto& slot = s.track_patches[track];
    slot.patch = synth::track_patch::clamped(patch);
    slot.enabled = true;
    const auto& p = slot.patch;
    const float cutoff = cutoff_target(p, sample_rate);
    const std::uint32_t d = ramp.crossfade;
    for (auto& v : s.voices) {
        if (!v.active || v.track_id != track) continue;
        v.keytrack = p.keytrack;
        v.velocity_to_filter = p.velocity_to_filter;
        // Both factors are derived from the values just copied, so they have to come after them.
        v.keytrack_factor = vb::keytrack_factor(v.note_number, v.keytrack);
        v.velocity_filter_factor = vb::velocity_filter_factor(v.velocity, v.velocity_to_filter);
        synth::live_patch::apply_live_sources(engine.sampler_buffers, v, p, d, sample_rate);
        synth::live_patch::apply_live_filter(v, p, d);
        retarget_smoothers(v, p, cutoff, ramp);
        rebuild_routes(v, p, ramp);
        synth::live_patch::apply_live_lfos(v, p, d, sample_rate);
        if (v.build_state == synth::voice::BUILD_POPULATED) {
            if (p.gain != v.gain || p.velocity_to_amp != v.velocity_to_amp) {
                v.gain = p.gain;
                v.velocity_to_amp = p.velocity_to_amp;
                // The limit of 4 matters for high gains: velocity 0.8, gain 10 and velocity_to_amp
                // 1 would give 8. The gain glides even without a valid ramp, because
                // gain_coefficient does not drop to 0 as smoothing does.
                v.gain_smoother.target = std::clamp(v.velocity * v.gain * v.velocity_to_amp, 0.0f, 4.0f);
                v.gain_smoother.coefficient = ramp.gain_coefficient;
            }
            const auto& e = p.amp_envelope;
            const synth::voice::AmpEnvelopeTimes t{e.delay_ms, e.attack_ms, e.decay_ms, e.sustain, e.release_ms};
            const auto& o = v.amp_times;
            // Retiming runs only when a value differs, so an edit elsewhere in the patch does not
            // retime a running envelope.
            if (t.delay_ms != o.delay_ms || t.attack_ms != o.attack_ms || t.decay_ms != o.decay_ms ||
                t.sustain != o.sustain || t.release_ms != o.release_ms) {
                synth::live_patch::retime_amp_envelope(v, t, d, sample_rate);
            }
        }
    }
}

}  // namespace voice_engines

namespace synth {

void set_track_param(voice_engines::VoiceEngines& engine, std::uint32_t track, std::string_view name, float value,
                     float sample_rate, float ramp_ms) noexcept {
    if (!usable_track(engine, track, sample_rate)) return;
    auto& s = engine.synth;
    auto& p = s.track_patches[track].patch;
    const RampValues ramp = track_patch::ramp_values(ramp_ms, sample_rate);
    enum class Which { Cutoff, OscALevel, Lfo1Rate, Lfo1Depth } which;
    if (name == "filter.cutoffHz") {
        which = Which::Cutoff;
        p.cutoff_hz = std::clamp(value, 20.0f, util::frequency_ceiling_hz(sample_rate));
    } else if (name == "oscA.level") {
        which = Which::OscALevel;
        p.osc_a.level = std::clamp(value, 0.0f, 1.0f);
    } else if (name == "lfo1.rateHz") {
        which = Which::Lfo1Rate;
        p.lfo1.rate_hz = std::clamp(value, 0.01f, 40.0f);
    } else if (name == "lfo1.depth") {
        // Depth is stored as the matrix amount of the lfo1 route; with no route, or an index above
        // 368, the patch and the voices stay as they are.
        if (!p.lfo1_route || *p.lfo1_route > 368) return;
        which = Which::Lfo1Depth;
        p.mod_matrix[*p.lfo1_route] = std::clamp(value, -1.0f, 1.0f);
    } else {
        return;
    }
    const float cutoff = cutoff_target(p, sample_rate);
    for (auto& v : s.voices) {
        if (!v.active || v.track_id != track) continue;
        switch (which) {
            // Both cases retarget all the smoothers from the stored patch, so parameters that were
            // not edited are given their stored values again.
            case Which::Cutoff:
            case Which::OscALevel: retarget_smoothers(v, p, cutoff, ramp); break;
            case Which::Lfo1Rate: {
                v.smoothers.set_coefficients(ramp.smoothing);
                for (std::size_t i = 0; i < v.route_count; ++i) v.routes[i].coefficient = ramp.smoothing;
                // A structural change restarts the LFO at once (no crossfade here).
                live_patch::take_lfo_settings(v.lfo1, p.lfo1, voice_build::lfo1_held_seed(v.voice_id), sample_rate);
                break;
            }
            // The new depth lies in the matrix, so the routes are rebuilt; the parameter smoothers
            // keep their targets and change only their coefficient.
            case Which::Lfo1Depth:
                v.smoothers.set_coefficients(ramp.smoothing);
                rebuild_routes(v, p, ramp);
                break;
        }
    }
}

}  // namespace synth
