/*
 * Carries patch edits into a voice that is already sounding, without restarting its note. Values
 * that can change in place are written straight to the voice; structural changes, such as another
 * sample, LFO shape or filter mode, keep the old state aside and set a crossfade countdown. There
 * is room for one outgoing state per crossfade, so an edit arriving midway is marked pending
 * unless it can reverse the running one. apply_deferred retakes pending groups from the patch it
 * is given once their countdown is 0. Amp envelope times go a separate way, by rescaling what
 * remains of the current stage.
 */
#include "synth/live_patch.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "numeric.h"
#include "synth/note_mod.h"
#include "synth/osc_transition.h"
#include "synth/util.h"
#include "synth/voice_dsp.h"

namespace synth::live_patch {
namespace {

using voice::OscillatorVoice;
using voice::SynthVoice;

std::uint32_t scaled(std::uint32_t remaining, double ratio) noexcept {
    return numeric::round_half_away<std::uint32_t>(static_cast<double>(remaining) * ratio);
}

// max(min(remaining, D), remaining * ratio)
std::uint32_t restart_length(std::uint32_t remaining, double ratio, std::uint32_t crossfade) noexcept {
    // The min keeps a drastic shortening from jumping: with 1000 samples left, ratio 0.01 and
    // crossfade 240 the result is 240, not 10. With only 100 left it is 100, so the floor never
    // lengthens a stage.
    return std::max(std::min(remaining, crossfade), scaled(remaining, ratio));
}

// True when the unison voices do not differ in pitch: a single voice, or no detune.
bool coherent(std::uint32_t count, float detune) noexcept { return detune <= 0.0f || count < 2; }

void start_gain_ramp(voice::GainRamp& r, float target, std::uint32_t crossfade) noexcept {
    // An unchanged target leaves a running ramp alone; restarting it on every edit would keep
    // putting off its end.
    if (r.target == target) return;
    r.target = target;
    r.remaining = std::max<std::uint32_t>(crossfade, 1);
    // The step starts from the present value, so a ramp turned round midway has no jump: value
    // 0.25, target 0 and 100 samples give -0.0025 per sample.
    r.step = (target - r.value) / static_cast<float>(r.remaining);
}

void start_oscillator_crossfade(voice_build::BufferTable buffers, OscillatorVoice& osc,
                                voice::OutgoingOscillator& outgoing, const patch::OscillatorPatch& p,
                                std::uint32_t seed, std::uint32_t crossfade, float frequency_hz,
                                float sample_rate) noexcept {
    // The outgoing slot still holds a sounding oscillator. Overwriting it would cut that off, so
    // the live oscillator stays as it is and apply_deferred repeats the edit later.
    if (outgoing.countdown > 0) {
        outgoing.pending = 1;
        return;
    }
    // Copy first: the build below overwrites osc in place.
    outgoing.osc = osc;
    outgoing.countdown = crossfade;
    outgoing.length = crossfade;
    voice_build::build_oscillator_voice(osc, buffers, p, seed, frequency_hz, sample_rate);
}

void live_lfo(synth_lfo::VoiceLfo& lfo, voice::OutgoingLfo& outgoing, const patch::LfoPatch& p, float held_seed,
              std::uint32_t crossfade, float sample_rate) noexcept {
    if (outgoing.countdown > 0) {
        // Tries the patch on a copy, since a structural change must wait for the running
        // crossfade. A change of rate, sync period or enable alone falls through and is applied to
        // the real LFO at once.
        synth_lfo::VoiceLfo probe = lfo;
        if (take_lfo_settings(probe, p, held_seed, sample_rate)) {
            outgoing.pending = 1;
            return;
        }
    }
    const synth_lfo::VoiceLfo old = lfo;
    if (take_lfo_settings(lfo, p, held_seed, sample_rate)) {
        outgoing.lfo = old;
        outgoing.countdown = crossfade;
        outgoing.length = crossfade;
    }
}

}  // namespace

bool take_lfo_settings(synth_lfo::VoiceLfo& lfo, const patch::LfoPatch& p, float held_seed,
                       float sample_rate) noexcept {
    synth_lfo::VoiceLfo fresh;
    voice_build::build_lfo(fresh, p, sample_rate);
    // These settings cannot be swapped under a running LFO without a jump, so they replace it
    // whole. The return value tells live_lfo to crossfade from the old one.
    const bool structural = fresh.shape != lfo.shape || fresh.sync != lfo.sync || fresh.retrigger != lfo.retrigger ||
                            std::fabs(fresh.phase_offset - lfo.phase_offset) > 1e-4f ||
                            fresh.fade_in_samples != lfo.fade_in_samples;
    if (structural) {
        // The rebuilt LFO takes the caller's held value, and keeps the voice's fade-in override,
        // which does not come from the patch.
        fresh.sample_hold_value = held_seed;
        fresh.fade_in_override = lfo.fade_in_override;
        lfo = fresh;
    } else {
        // Only these three fields are written, so the LFO runs on from where it is.
        lfo.rate_hz = fresh.rate_hz;
        lfo.sync_period_beats = fresh.sync_period_beats;
        lfo.enabled = fresh.enabled;
    }
    return structural;
}

void apply_mod_routes_live(SynthVoice& v, const std::array<float, patch::MOD_MATRIX_CELLS>& matrix,
                           std::uint8_t immediate) noexcept {
    // Built apart from v.routes, which is still being read as the old list. Cells are visited in
    // ascending order, so one forward pass of old_index finds the matches, and the new list is
    // ascending again for the next call.
    std::array<voice::ModRoute, voice::MAX_ROUTES> out{};
    std::size_t count = 0;
    std::size_t old_index = 0;  // old routes are in ascending matrix order
    for (std::uint8_t s = 1; s <= synth_mod::SOURCE_COUNT; ++s) {
        for (std::uint8_t d = 1; d <= synth_mod::CONTINUOUS_DESTINATIONS; ++d) {
            const auto cell = static_cast<std::uint16_t>((s - 1) * patch::MOD_DESTINATIONS + (d - 1));
            while (old_index < v.route_count && v.routes[old_index].matrix_index < cell) ++old_index;
            const voice::ModRoute* old = (old_index < v.route_count && v.routes[old_index].matrix_index == cell)
                                             ? &v.routes[old_index]
                                             : nullptr;
            const float a = std::clamp(matrix[cell], -1.0f, 1.0f);
            // Once the list is full, later cells are dropped, so low matrix indices win. Routes
            // fading to zero take up places too.
            if (count >= voice::MAX_ROUTES) continue;
            if (a == 0.0f) {
                // A removed route that still has an audible amount stays with target 0 so that it
                // can glide out. A later call drops it once its amount is within 1e-4 of zero; an
                // immediate call drops it at once.
                if (old != nullptr && immediate == 0 && std::fabs(old->amount) > 1e-4f) {
                    out[count] = *old;
                    out[count++].target = 0.0f;
                }
                continue;
            }
            if (old != nullptr && immediate == 0) {
                // Keeps the route's current amount and moves just the target, so the change
                // glides.
                out[count] = *old;
                out[count++].target = a;
            } else {
                out[count++] = voice::ModRoute{a, a, a, 0.0f, cell, d, s};
            }
        }
    }
    v.routes = out;
    v.route_count = count;
}

void apply_live_oscillator(voice_build::BufferTable buffers, OscillatorVoice& osc, voice::OutgoingOscillator& outgoing,
                           const patch::OscillatorPatch& p, std::uint32_t seed, std::uint32_t crossfade,
                           float frequency_hz, float sample_rate) noexcept {
    const std::uint8_t enabled = p.enabled != 0 ? 1 : 0;
    // Off before and after: nothing sounds, so the other settings are not taken over.
    if (enabled == 0 && osc.enabled == 0) return;
    const std::uint8_t is_sample = p.sample_mode == 1 ? 1 : 0;
    if (enabled != osc.enabled || (enabled != 0 && is_sample != osc.is_sample)) {
        start_oscillator_crossfade(buffers, osc, outgoing, p, seed, crossfade, frequency_hz, sample_rate);
        return;
    }
    // Built as a scratch oscillator to compare against and copy from; osc keeps its running state
    // unless a crossfade is needed.
    OscillatorVoice fresh;
    voice_build::build_oscillator_voice(fresh, buffers, p, seed, frequency_hz, sample_rate);
    if (is_sample != 0) {
        // Another buffer or a region edge moved by more than half a frame would make playback
        // jump, hence the crossfade. Otherwise pitch and fades are updated in place and playback
        // goes on.
        if (fresh.buffer_id != osc.buffer_id || std::fabs(fresh.start_frame - osc.start_frame) > 0.5f ||
            std::fabs(fresh.end_frame - osc.end_frame) > 0.5f) {
            start_oscillator_crossfade(buffers, osc, outgoing, p, seed, crossfade, frequency_hz, sample_rate);
            return;
        }
        osc.pitch_ratio = fresh.pitch_ratio;
        osc.fine_cents = fresh.fine_cents;
        osc.increment = fresh.increment;
        osc.fade_in_samples = fresh.fade_in_samples;
        osc.fade_out_samples = fresh.fade_out_samples;
        return;
    }
    // Going between coherent and detuned unison, such as 1 voice to 5 voices with detune, swaps
    // the whole oscillator instead of using the per-voice transition below.
    if (coherent(osc.unison_count, osc.detune_cents) != coherent(fresh.unison_count, fresh.detune_cents)) {
        start_oscillator_crossfade(buffers, osc, outgoing, p, seed, crossfade, frequency_hz, sample_rate);
        return;
    }
    osc.pitch_ratio = fresh.pitch_ratio;
    osc.fine_cents = fresh.fine_cents;
    if (fresh.unison_count == osc.unison_count && fresh.detune_cents == osc.detune_cents &&
        fresh.spread == osc.spread) {
        return;
    }
    // Unison transition: what sounds now becomes the previous state.
    std::array<float, 8> in_force{};
    // Must run before the osc fields change: it takes the ratios from the old settings and any
    // transition still in progress.
    osc_transition::unison_ratios(in_force, osc);
    const bool running = osc.transition_countdown > 0 && osc.transition_length > 0;
    // Share of the previous state still in force, 1 at the start of a transition and 0 at its end.
    const float tg =
        running ? static_cast<float>(osc.transition_countdown) / static_cast<float>(osc.transition_length) : 0.0f;
    const float gain = voice_dsp::unison_voice_gain(osc.unison_count, osc.detune_cents);
    // Freezes the gain and position each voice has right now as the new starting point, so an edit
    // during a transition does not jump. With 25 of 100 samples left, previous gain 1.0 and
    // current gain 0.5 give 0.625. Voices beyond the count have gain 0, which lets added or
    // removed ones fade.
    for (std::uint32_t i = 0; i < voice::MAX_UNISON; ++i) {
        float g = i < osc.unison_count ? gain : 0.0f;
        float pos = voice_dsp::unison_base_position(i, osc.unison_count);
        if (running) {
            g += (osc.previous_gains[i] - g) * tg;
            pos += (osc.previous_pans[i] - pos) * tg;
        }
        osc.previous_gains[i] = g;
        osc.previous_pans[i] = pos;
    }
    osc.previous_ratios = in_force;
    // Spread and count are read here before the new values replace them. The larger count is kept
    // during a transition because voices of the earlier state may still be fading out.
    osc.previous_spread = running ? osc.spread + (osc.previous_spread - osc.spread) * tg : osc.spread;
    osc.previous_count = running ? std::max<std::uint64_t>(osc.previous_count, osc.unison_count) : osc.unison_count;
    osc.transition_countdown = crossfade;
    osc.transition_length = crossfade;
    osc.unison_count = fresh.unison_count;
    osc.detune_cents = fresh.detune_cents;
    osc.spread = fresh.spread;
    osc.unison_ratios = fresh.unison_ratios;
}

void apply_live_sources(voice_build::BufferTable buffers, SynthVoice& v, const patch::SynthPatchSnapshot& p,
                        std::uint32_t crossfade, float sample_rate) noexcept {
    apply_live_oscillator(buffers, v.osc_a, v.outgoing_a, p.osc_a, v.seed, crossfade, v.frequency_hz, sample_rate);
    apply_live_oscillator(buffers, v.osc_b, v.outgoing_b, p.osc_b, voice_build::osc_b_seed(v.seed), crossfade,
                          v.frequency_hz, sample_rate);
    auto& sub = v.sub;
    start_gain_ramp(sub.ramp, p.sub_enabled != 0 ? 1.0f : 0.0f, crossfade);
    // The flag changes at once; the ramp carries the fade.
    sub.enabled = p.sub_enabled != 0 ? 1 : 0;
    const std::uint8_t wave = p.sub_waveform == 2 ? voice::WAVE_SQUARE : voice::WAVE_SINE;
    // The ramp value, not the flag, tells whether the sub can be heard.
    if (sub.ramp.value != 0.0f) {
        if (sub.wave_countdown > 0) {
            if (wave == sub.previous_waveform && wave != sub.waveform) {
                std::swap(sub.previous_waveform, sub.waveform);
                // Back to the waveform being left: swapping the two and mirroring the countdown
                // keeps the mix where it is, so 30 of 100 left becomes 70.
                sub.wave_countdown = sub.wave_length - sub.wave_countdown;
            } else if (wave != sub.waveform) {
                sub.pending = 1;
            }
        } else if (wave != sub.waveform) {
            sub.previous_waveform = sub.waveform;
            sub.waveform = wave;
            sub.wave_countdown = crossfade;
            sub.wave_length = crossfade;
        }
    } else {
        // Silent, so the waveform can switch directly. Setting both to the same one makes any
        // leftover countdown harmless.
        sub.waveform = wave;
        sub.previous_waveform = wave;
    }
    // Follows oscillator A's pitch, so it has to come after A's update above: half the frequency
    // for one octave down, a quarter for anything lower.
    sub.ratio = v.osc_a.pitch_ratio * (p.sub_octave >= -1 ? 0.5f : 0.25f);
    v.noise.enabled = p.noise_enabled != 0 ? 1 : 0;
    start_gain_ramp(v.noise.ramp, p.noise_enabled != 0 ? 1.0f : 0.0f, crossfade);
}

void apply_live_lfos(SynthVoice& v, const patch::SynthPatchSnapshot& p, std::uint32_t crossfade,
                     float sample_rate) noexcept {
    live_lfo(v.lfo1, v.outgoing_lfo1, p.lfo1, voice_build::lfo1_held_seed(v.voice_id), crossfade, sample_rate);
    live_lfo(v.lfo2, v.outgoing_lfo2, p.lfo2, voice_build::lfo2_held_seed(v.voice_id), crossfade, sample_rate);
}

void apply_live_filter(SynthVoice& v, const patch::SynthPatchSnapshot& p, std::uint32_t crossfade) noexcept {
    auto& xf = v.filter_crossfade;
    const bool running = xf.countdown > 0;
    // Off is treated as one more mode, so switching the filter on or off crossfades like a change
    // of type. Patch modes of 4 and above fall back to 0.
    const std::uint8_t cur = v.filter_enabled != 0 ? v.filter_mode : voice::FILTER_OFF;
    const std::uint8_t want =
        p.filter_enabled != 0 ? static_cast<std::uint8_t>(p.filter_mode < 4 ? p.filter_mode : 0) : voice::FILTER_OFF;
    if (want == cur) return;
    auto set_state = [&](std::uint8_t mode) {
        if (mode == voice::FILTER_OFF) {
            v.filter_enabled = 0;
        } else {
            v.filter_enabled = 1;
            v.filter_mode = mode;
        }
    };
    if (running) {
        if (want == xf.previous_mode) {  // back to where the crossfade came from: reverse it
            xf.previous_mode = cur;
            set_state(want);
            // Mirrors the progress, for example 48 of 64 left becomes 16, so the mix carries on
            // from its present point.
            xf.countdown = xf.length - xf.countdown;
        } else {
            xf.pending = 1;
        }
        return;
    }
    // Clears history from the last time the filter ran, which would otherwise sound as a burst
    // when it comes back on.
    if (cur == voice::FILTER_OFF) v.filter_state.fill(0.0f);
    xf.previous_mode = cur;
    set_state(want);
    xf.countdown = crossfade;
    xf.length = crossfade;
}

void apply_deferred(voice_build::BufferTable buffers, SynthVoice& v, const patch::SynthPatchSnapshot& p,
                    float sample_rate) noexcept {
    // Claims a pending edit only when its crossfade has ended, and hands on that crossfade's
    // length, at least 1, for the next one.
    auto take = [](std::uint8_t& pending, std::uint32_t countdown, std::uint32_t length, std::uint32_t& out_length) {
        if (pending == 0 || countdown != 0) return false;
        pending = 0;
        out_length = std::max<std::uint32_t>(length, 1);
        return true;
    };
    std::uint32_t len = 1;
    bool sources = take(v.outgoing_a.pending, v.outgoing_a.countdown, v.outgoing_a.length, len);
    // take stands left of the || so that it runs even when sources is already true; otherwise its
    // flag would stay set.
    sources = take(v.outgoing_b.pending, v.outgoing_b.countdown, v.outgoing_b.length, len) || sources;
    sources = take(v.sub.pending, v.sub.wave_countdown, v.sub.wave_length, len) || sources;
    // Reapplies the whole group with the given patch, so edits made in between collapse into the
    // latest. A member still crossfading simply marks itself pending again.
    if (sources) apply_live_sources(buffers, v, p, len, sample_rate);
    bool lfos = take(v.outgoing_lfo1.pending, v.outgoing_lfo1.countdown, v.outgoing_lfo1.length, len);
    lfos = take(v.outgoing_lfo2.pending, v.outgoing_lfo2.countdown, v.outgoing_lfo2.length, len) || lfos;
    if (lfos) apply_live_lfos(v, p, len, sample_rate);
    if (take(v.filter_crossfade.pending, v.filter_crossfade.countdown, v.filter_crossfade.length, len)) {
        apply_live_filter(v, p, len);
    }
}

void retime_amp_envelope(SynthVoice& v, const voice::AmpEnvelopeTimes& new_times, std::uint32_t crossfade,
                         float sample_rate) noexcept {
    using sampler_voices::ms_to_samples;
    // Amounts fixed at note-on for delay, attack, decay, sustain and release, in that order. Old
    // and new times both pass through them, so the ratios below compare the lengths this voice
    // really uses.
    const std::array<float, 5> amounts = {v.note_on_amounts[2], v.note_on_amounts[3], v.note_on_amounts[4],
                                          v.note_on_amounts[5], v.note_on_amounts[6]};
    auto modulated = [&](const voice::AmpEnvelopeTimes& t) {
        note_mod::AmpTimesResult r;
        note_mod::modulate_all(r, amounts, t.delay_ms, t.attack_ms, t.decay_ms, t.sustain, t.release_ms);
        return r.values;
    };
    // Has to be evaluated before amp_times is overwritten.
    const auto o = modulated(v.amp_times);
    const auto n = modulated(new_times);
    v.amp_times = new_times;
    const std::uint32_t old_delay = ms_to_samples(o[0], sample_rate);
    const std::uint32_t old_attack = util::ms_to_samples_min1(o[1], sample_rate);
    const std::uint32_t old_decay = ms_to_samples(o[2], sample_rate);
    const std::uint32_t old_release = util::ms_to_samples_min1(o[4], sample_rate);
    const std::uint32_t new_delay = ms_to_samples(n[0], sample_rate);
    const std::uint32_t new_attack = util::ms_to_samples_min1(n[1], sample_rate);
    const std::uint32_t new_decay = ms_to_samples(n[2], sample_rate);
    const float new_sustain = std::clamp(n[3], 0.0f, 1.0f);
    const std::uint32_t new_release = util::ms_to_samples_min1(n[4], sample_rate);
    auto& e = v.amp_env;
    // A zero delay or decay has no ratio and counts as 1; attack and release are at least one
    // sample, so they divide without a check.
    const double d_ratio = old_delay > 0 ? static_cast<double>(new_delay) / old_delay : 1.0;
    const double a_ratio = static_cast<double>(new_attack) / old_attack;
    const double dc_ratio = old_decay > 0 ? static_cast<double>(new_decay) / old_decay : 1.0;
    const double r_ratio = static_cast<double>(new_release) / old_release;
    // Taken before any stage is edited; the rewritten stage starts from it so the output does not
    // step.
    const float level = e.level();
    if (e.released()) {
        const std::uint32_t el = e.position > e.release_start ? e.position - e.release_start : 0;
        if (el >= e.release) return;  // a finished release is left alone
        // With release 1000, 600 elapsed, ratio 0.5 and crossfade 240, 400 samples remain and
        // become max(240, 200) = 240, counted from the current position.
        e.release = std::max<std::uint32_t>(restart_length(e.release - el, r_ratio, crossfade), 1);
        e.release_start = e.position;
        e.release_start_level = level;
        return;
    }
    const std::uint32_t p = e.position;
    if (p < e.delay) {
        // Time already waited stays and the rest is scaled: delay 100 at position 40 with ratio 2
        // gives 40 + 120 = 160.
        e.delay = p + scaled(e.delay - p, d_ratio);
        e.attack = new_attack;
        e.decay = new_decay;
        e.sustain = new_sustain;
        e.attack_start_level = 0.0f;
        e.decay_start_level = 1.0f;
    } else if (p - e.delay < e.attack) {
        const std::uint32_t remaining = e.attack - (p - e.delay);
        // position is never rewound; moving the end of the delay to it makes the shortened or
        // stretched attack begin now, from the current level.
        e.delay = p;
        e.attack = std::max<std::uint32_t>(restart_length(remaining, a_ratio, crossfade), 1);
        e.attack_start_level = level;
        e.decay_start_level = 1.0f;
        e.decay = new_decay;
        e.sustain = new_sustain;
    } else if (p - e.delay - e.attack < e.decay) {
        const std::uint32_t remaining = e.decay - (p - e.delay - e.attack);
        // Places the start of decay at the current position. The subtraction cannot wrap, since p
        // is at least delay plus attack here.
        e.delay = p - e.attack;
        e.decay = restart_length(remaining, dc_ratio, crossfade);
        e.decay_start_level = level;
        e.sustain = new_sustain;
    } else if (new_sustain != e.sustain) {
        // In sustain, a new level is reached by reusing the decay stage as a glide of crossfade
        // samples from the old sustain, which must be copied before it is replaced.
        e.delay = p - e.attack;
        e.decay = crossfade;
        e.decay_start_level = e.sustain;
        e.sustain = new_sustain;
    }
    // Not released yet, so the new length simply waits for note-off.
    e.release = new_release;
}

}  // namespace synth::live_patch
