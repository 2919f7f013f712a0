/*
 * Renders the sounding synth voices of one block, adding each into the input plane of its track.
 * render_into_inputs lists the voices whose track is being rendered, lets waiting patch changes
 * start and picks one voice for telemetry. It then works in runs of up to MAX_FRAMES: voices that
 * qualify go to a VoiceGroup, while the others and the telemetry voice go through
 * render_voice_sample. The controller records move only after a run's voices are done, because
 * ChannelFrames works out their steps on copies. Telemetry comes next and compaction last, since
 * the list refers to voices by slot number.
 */
#include "synth/render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "dsp/oscillator.h"
#include "dsp/wavetable_osc.h"
#include "numeric.h"
#include "synth/live_patch.h"
#include "synth/util.h"
#include "synth/voice_alloc.h"
#include "synth/voice_block.h"
#include "synth/voice_dsp.h"

namespace synth {
namespace {

using voice::SynthVoice;
using voice_dsp::OscillatorFrame;
using voice_dsp::OscillatorMods;
namespace sm = synth_mod;

constexpr float PI = std::numbers::pi_v<float>;
using dsp::wavetable_osc::MORPH_POSITION_MAX;
using numeric::TWO_PI;

// One voice to render in this call. The plane offset counts floats: track index 3 with a stride of
// 128 starts at 384 in both the left and the right buffer.
struct Entry {
    std::uint32_t slot = 0;
    std::uint64_t plane_offset = 0;
    std::uint32_t track = 0;
};

// What the focus voice showed on its last rendered sample.
struct Capture {
    // Stays false when the voice was silent for the whole call; write_telemetry then builds its
    // values from the voice state instead.
    bool valid = false;
    std::array<float, telemetry::SOURCE_COUNT> sources{};
    std::array<float, 2> lfo_phases{};
    std::array<float, telemetry::DESTINATION_VALUE_COUNT> destinations{};
    std::array<float, telemetry::TARGET_AMOUNT_COUNT> targets{};
};

// Controller values a voice sees on one frame: its track channel, or neutral
// for tracks >= 64.
struct Controllers {
    float mod_wheel = 0.0f;
    float pitch_bend = 0.0f;
    float cc10 = 1.0f;
    float cc7 = 1.0f;
};

// What a voice sample needs from outside the voice. Time and controllers are rewritten for each
// frame, the rest holds for the whole call.
struct Context {
    voice_build::BufferTable buffers;
    float sample_rate = 48000.0f;
    double time = 0.0;
    float tempo = 120.0f;
    Controllers controllers;
};

// Fades from the outgoing LFO to the current one by the share of the countdown left. With 25 of
// 100 left, a new value of 0.8 and an old one of 0.0 give 0.8 + 0.25 * (0.0 - 0.8) = 0.6. The
// countdown is only read here.
float lfo_value(synth_lfo::VoiceLfo& lfo, voice::OutgoingLfo& out, const Context& c, float note_on_beat) noexcept {
    float v = lfo.value_at(c.time, c.tempo, note_on_beat);
    if (out.countdown > 0 && out.length > 0) {
        const float ov = out.lfo.value_at(c.time, c.tempo, note_on_beat);
        v += static_cast<float>(out.countdown) / static_cast<float>(out.length) * (ov - v);
    }
    return v;
}

// Moves the voice's glides on by one sample. The smoothed route value is copied into amount, which
// is what the modulation sum and the telemetry read, so this has to run before either of them.
void step_smoothers(SynthVoice& v) noexcept {
    voice_build::advance_param_smoothers(v);
    for (std::size_t i = 0; i < v.route_count; ++i) {
        auto& r = v.routes[i];
        synth_params::smooth_step(r.current, r.target, r.coefficient);
        r.amount = r.current;
    }
    synth_params::smooth_step(v.gain_smoother.value, v.gain_smoother.target, v.gain_smoother.coefficient);
}

// Picks one oscillator's entries from the sums. The braces fill OscillatorMods by position, so
// this order has to match its member order.
OscillatorMods osc_mods(const std::array<float, 25>& s, bool b) noexcept {
    if (!b)
        return {s[sm::OSC_A_PITCH],  s[sm::OSC_A_FINE],  s[sm::OSC_A_DETUNE],
                s[sm::OSC_A_SPREAD], s[sm::OSC_A_LEVEL], s[sm::OSC_A_MORPH]};
    return {s[sm::OSC_B_PITCH],  s[sm::OSC_B_FINE],  s[sm::OSC_B_DETUNE],
            s[sm::OSC_B_SPREAD], s[sm::OSC_B_LEVEL], s[sm::OSC_B_MORPH]};
}

// Plays the oscillator and, during a crossfade, the outgoing copy at the same frequency. The two
// weights add up to 1: with 48 of 192 left, the old copy counts 0.25 and the new one 0.75. Without
// a crossfade out_frame is not read.
std::pair<float, float> render_with_outgoing(const Context& c, const voice::OscillatorVoice& osc,
                                             const voice::OutgoingOscillator& out, const OscillatorFrame& frame,
                                             const OscillatorFrame& out_frame, float frequency) noexcept {
    auto [l, r] = voice_dsp::render_oscillator_stereo(c.buffers, osc, frame, frequency, c.sample_rate);
    if (out.countdown > 0 && out.length > 0) {
        const auto [ol, orr] =
            voice_dsp::render_oscillator_stereo(c.buffers, out.osc, out_frame, frequency, c.sample_rate);
        const float g = static_cast<float>(out.countdown) / static_cast<float>(out.length);
        l = l * (1.0f - g) + ol * g;
        r = r * (1.0f - g) + orr * g;
    }
    return {l, r};
}

// Both waveforms are read at the same phase and increment, so a waveform change blends two shapes
// in step and needs no second phase.
float sub_sample(const SynthVoice& v, float sample_rate) noexcept {
    const float inc = voice_dsp::sub_frequency(v, sample_rate) * TWO_PI / sample_rate;
    const float now = dsp::oscillator::render_waveform(v.sub.waveform, v.sub.phase, inc);
    if (v.sub.wave_countdown == 0 || v.sub.wave_length == 0) return now;
    const float old = dsp::oscillator::render_waveform(v.sub.previous_waveform, v.sub.phase, inc);
    return now + (old - now) * static_cast<float>(v.sub.wave_countdown) / static_cast<float>(v.sub.wave_length);
}

// Summed route amount x source value per destination, for telemetry.
void target_amounts(const SynthVoice& v, const std::array<float, 10>& src, Capture& cap) noexcept {
    cap.targets.fill(0.0f);
    for (std::size_t i = 0; i < v.route_count; ++i) {
        const auto& r = v.routes[i];
        // Destination ids start at 1, the telemetry slots at 0. The amounts are summed without the
        // destination's scale, so they stay relative and can be limited to -1..1 below.
        cap.targets[r.destination - 1u] += r.amount * src[r.source];
    }
    const bool lfo1_free = v.lfo1.enabled != 0 && v.lfo1.runs_free();
    const bool lfo2_free = v.lfo2.enabled != 0 && v.lfo2.runs_free();
    for (std::uint8_t d = 1; d <= sm::CONTINUOUS_DESTINATIONS; ++d) {
        bool counts = true;
        // A route whose target is not in use shows 0: filter destinations need the filter on, LFO
        // phase needs its LFO enabled, and LFO rate also needs it to run free.
        if (d == sm::FILTER_CUTOFF || d == sm::FILTER_Q || d == sm::FILTER_KEYTRACK || d == sm::FILTER_VELOCITY) {
            counts = v.filter_enabled != 0;
        } else if (d == sm::LFO1_PHASE) {
            counts = v.lfo1.enabled != 0;
        } else if (d == sm::LFO2_PHASE) {
            counts = v.lfo2.enabled != 0;
        } else if (d == sm::LFO1_RATE) {
            counts = lfo1_free;
        } else if (d == sm::LFO2_RATE) {
            counts = lfo2_free;
        }
        float& t = cap.targets[d - 1u];
        t = counts ? std::clamp(t, -1.0f, 1.0f) : 0.0f;
    }
    for (std::size_t i = 0; i < sm::NOTE_ON_AMOUNT_COUNT; ++i)
        cap.targets[sm::CONTINUOUS_DESTINATIONS + i] = v.note_on_amounts[i];
    // Has to follow the copy of the note-on amounts, which would otherwise write the fade amounts
    // back.
    if (v.lfo1.enabled == 0) cap.targets[sm::LFO1_FADE - 1u] = 0.0f;
    if (v.lfo2.enabled == 0) cap.targets[sm::LFO2_FADE - 1u] = 0.0f;
}

// One sample of one voice. Returns false when the voice finished.
bool render_voice_sample(SynthVoice& v, const Context& c, float& out_l, float& out_r, Capture* cap) noexcept {
    const float sr = c.sample_rate;
    // Checked before any state moves, so a finished voice adds nothing and is marked inactive on
    // the spot.
    if (v.amp_env.finished()) {
        v.active = false;
        return false;
    }
    step_smoothers(v);
    const float a = v.amp_env.level();
    // Indexed by destination id, with slot 0 unused. A route's destination must therefore lie in
    // 1..24; the ids above that act at note-on and have no slot here.
    std::array<float, 25> sums{};
    OscillatorFrame fa, fb, oa, ob;
    voice_dsp::VoiceMods vm;
    // Too quiet to be heard: oscillators, filter and capture are skipped, but the frames are still
    // built without modulation because advance_voice needs them to move the voice on. It returns
    // true, as the envelope has not finished and the voice may still become audible.
    if (a <= voice::FINISHED_LEVEL) {
        voice_dsp::oscillator_frame(fa, v.osc_a, {});
        voice_dsp::oscillator_frame(fb, v.osc_b, {});
        if (v.outgoing_a.countdown > 0) voice_dsp::oscillator_frame(oa, v.outgoing_a.osc, {});
        if (v.outgoing_b.countdown > 0) voice_dsp::oscillator_frame(ob, v.outgoing_b.osc, {});
        voice_dsp::advance_voice(v, vm, fa, fb, oa, ob, sr);
        return true;
    }
    const Controllers& ctl = c.controllers;
    std::array<float, 10> src{};  // by source id
    src[sm::SRC_LFO1] = lfo_value(v.lfo1, v.outgoing_lfo1, c, v.note_on_beat);
    src[sm::SRC_LFO2] = lfo_value(v.lfo2, v.outgoing_lfo2, c, v.note_on_beat);
    src[sm::SRC_ENV2] = v.env2.level();
    src[sm::SRC_AMP_ENV] = a;
    src[sm::SRC_VELOCITY] = v.velocity;
    // Octaves away from note 60: note 72 gives 1, note 36 gives -2. The limit bites at the far
    // ends, where note 0 would give -5 and is held at -4.
    src[sm::SRC_KEYTRACK] = std::clamp((static_cast<float>(v.note_number) - 60.0f) / 12.0f, -4.0f, 4.0f);
    src[sm::SRC_MOD_WHEEL] = ctl.mod_wheel;
    src[sm::SRC_PITCH_BEND] = ctl.pitch_bend;
    src[sm::SRC_ENV3] = v.env3.level();
    float amp_factor = 1.0f;
    for (std::size_t i = 0; i < v.route_count; ++i) {
        const auto& r = v.routes[i];
        if (r.amount == 0.0f) continue;
        const float s = src[r.source];
        // Amp level routes multiply into one factor that starts at 1, so several of them scale
        // each other. Routes to other destinations add up, each scaled to its destination's unit.
        if (r.destination == sm::AMP_LEVEL) {
            amp_factor *= sm::amp_level_factor(r.amount, s, sm::source_is_bipolar(r.source));
        } else {
            sums[r.destination] += r.amount * s * sm::destination(r.destination).scale;
        }
    }
    // The limits apply to the finished sums, not to single routes, so opposing routes can cancel
    // out before anything is cut off.
    sums[sm::PAN] = std::clamp(sums[sm::PAN], -2.0f, 2.0f);
    for (auto d : {sm::OSC_A_MORPH, sm::OSC_B_MORPH}) {
        sums[d] = std::clamp(sums[d], -sm::MORPH_SUM_LIMIT, sm::MORPH_SUM_LIMIT);
    }
    for (auto d :
         {sm::OSC_A_LEVEL, sm::OSC_B_LEVEL, sm::SUB_LEVEL, sm::NOISE_LEVEL, sm::OSC_A_SPREAD, sm::OSC_B_SPREAD}) {
        sums[d] = std::clamp(sums[d], -1.0f, 1.0f);
    }
    for (auto d : {sm::OSC_A_DETUNE, sm::OSC_B_DETUNE}) sums[d] = std::clamp(sums[d], -100.0f, 100.0f);
    for (auto d : {sm::LFO1_RATE, sm::LFO2_RATE}) sums[d] = std::clamp(sums[d], -12.0f, 12.0f);
    // The cutoff sum is in octaves: 1 doubles the cutoff, -2 quarters it, and the limit of 10
    // allows a factor of up to 1024. A sum of exactly 0 skips the exp2 call.
    const float cutoff_factor =
        sums[sm::FILTER_CUTOFF] != 0.0f ? std::exp2(std::clamp(sums[sm::FILTER_CUTOFF], -10.0f, 10.0f)) : 1.0f;
    // The limit allows a factor between 1/24 and 24, just enough to take q from one end of its
    // 0.5..12 range to the other.
    const float q_factor =
        sums[sm::FILTER_Q] != 0.0f ? std::exp2(std::clamp(sums[sm::FILTER_Q], -sm::LOG2_OF_24, sm::LOG2_OF_24)) : 1.0f;

    voice_dsp::oscillator_frame(fa, v.osc_a, osc_mods(sums, false));
    voice_dsp::oscillator_frame(fb, v.osc_b, osc_mods(sums, true));
    // The outgoing copies get the same modulation as the current oscillators, so both sides of a
    // crossfade bend together.
    if (v.outgoing_a.countdown > 0) voice_dsp::oscillator_frame(oa, v.outgoing_a.osc, osc_mods(sums, false));
    if (v.outgoing_b.countdown > 0) voice_dsp::oscillator_frame(ob, v.outgoing_b.osc, osc_mods(sums, true));
    const auto [al, ar] = render_with_outgoing(c, v.osc_a, v.outgoing_a, fa, oa, v.frequency_hz);
    const auto [bl, br] = render_with_outgoing(c, v.osc_b, v.outgoing_b, fb, ob, v.frequency_hz);
    float l = al + bl;
    float r = ar + br;
    if (v.sub.ramp.value > 0.0f) {
        const float lvl = std::clamp(v.sub.level + sums[sm::SUB_LEVEL], 0.0f, 1.0f);
        // The ramp tells whether the source sounds at all; the modulated level is tested
        // separately, so a source turned down to nothing costs no waveform work.
        if (lvl > 1e-6f) {
            const float s = v.sub.ramp.value * lvl * sub_sample(v, sr);
            l += s;
            r += s;
        }
    }
    if (v.noise.ramp.value > 0.0f) {
        const float lvl = std::clamp(v.noise.level + sums[sm::NOISE_LEVEL], 0.0f, 1.0f);
        if (lvl > 1e-6f) {
            // The noise state steps only when noise is heard, so its sequence pauses while the
            // level is at zero.
            v.noise.state = util::lcg_step(v.noise.state);
            const float s = v.noise.ramp.value * lvl * synth_lfo::unit_bipolar(v.noise.state);
            l += s;
            r += s;
        }
    }
    // A negative or NaN master level fails the comparison and becomes 0.
    const float master = v.master_level > 0.0f ? v.master_level : 0.0f;
    l *= master;
    r *= master;

    float cutoff = v.cutoff_hz;
    float q = v.q;
    // A filter being switched off keeps running until its crossfade ends; stopping at once would
    // cut the old mode off mid-fade.
    const bool filtering = v.filter_enabled != 0 || v.filter_crossfade.countdown > 0;
    if (filtering) {
        float ktf = v.keytrack_factor;
        // The stored factor is used unless a route moves the tracking amount; only then is it
        // worked out again for this sample. The velocity factor below follows the same pattern.
        if (sums[sm::FILTER_KEYTRACK] != 0.0f) {
            ktf = voice_build::keytrack_factor(v.note_number,
                                               std::clamp(v.keytrack + sums[sm::FILTER_KEYTRACK], 0.0f, 1.0f));
        }
        float vff = v.velocity_filter_factor;
        if (sums[sm::FILTER_VELOCITY] != 0.0f) {
            vff = voice_build::velocity_filter_factor(
                v.velocity, std::clamp(v.velocity_to_filter + sums[sm::FILTER_VELOCITY], 0.0f, 1.0f));
        }
        cutoff = std::clamp(v.cutoff_hz * ktf * cutoff_factor * vff, 20.0f, util::frequency_ceiling_hz(sr));
        q = std::clamp(v.q * q_factor, 0.5f, 12.0f);
        // Coefficients are renewed only for a change that matters. Near 1000 Hz the cutoff has to
        // differ from the last one by about 0.101 Hz (0.1 relative plus 0.001 fixed). Cleared
        // coefficients_valid forces a renewal whatever the distance.
        if (std::fabs(v.last_cutoff_hz - cutoff) > std::max(v.last_cutoff_hz, cutoff) * 1e-4f + 0.001f ||
            std::fabs(v.last_q - q) > 1e-4f || v.coefficients_valid == 0) {
            voice_alloc::set_filter_coefficients(v, cutoff, q, sr);
        }
        // Slots 0 and 1 hold the left channel's filter state, 2 and 3 the right's. Each channel
        // ticks once per sample; old and new mode are both read from that one tick, so a mode
        // crossfade needs no second filter and both share filter_k.
        auto& st = v.filter_state;
        const auto tl = voice_dsp::svf_tick(l, st[0], st[1], v.filter_a1, v.filter_a2, v.filter_a3);
        const auto tr = voice_dsp::svf_tick(r, st[2], st[3], v.filter_a1, v.filter_a2, v.filter_a3);
        const std::uint8_t mode = v.filter_enabled != 0 ? v.filter_mode : voice::FILTER_OFF;
        float yl = voice_dsp::svf_mode_output(mode, v.filter_k, tl);
        float yr = voice_dsp::svf_mode_output(mode, v.filter_k, tr);
        const auto& xf = v.filter_crossfade;
        if (xf.countdown > 0 && xf.length > 0) {
            const float g = static_cast<float>(xf.countdown) / static_cast<float>(xf.length);
            yl += (voice_dsp::svf_mode_output(xf.previous_mode, v.filter_k, tl) - yl) * g;
            yr += (voice_dsp::svf_mode_output(xf.previous_mode, v.filter_k, tr) - yr) * g;
        }
        l = yl;
        r = yr;
    }
    const float g = ctl.cc7 * ctl.cc10 * amp_factor * a * v.gain_smoother.value * v.amplitude;
    const float pan = std::clamp(v.pan + sums[sm::PAN], -1.0f, 1.0f);
    // Sine and cosine are computed only when the pan moves. The angle runs from 0 to a quarter
    // turn: pan -1 gives left 1 and right 0, pan 0 gives about 0.707 on both sides, which keeps
    // the power even.
    if (pan != v.pan_cache.pan) {
        const float theta = (pan + 1.0f) * PI * 0.25f;
        v.pan_cache = {pan, std::cos(theta), std::sin(theta)};
    }
    out_l += l * g * v.pan_cache.left;
    out_r += r * g * v.pan_cache.right;

    // Taken before advance_voice, so the values belong to the sample just mixed. Each audible
    // sample overwrites the one before it, and the last one remains for write_telemetry.
    if (cap != nullptr) {
        cap->valid = true;
        cap->sources = {src[sm::SRC_LFO1],     src[sm::SRC_LFO2],     src[sm::SRC_ENV2],      src[sm::SRC_ENV3],      a,
                        src[sm::SRC_VELOCITY], src[sm::SRC_KEYTRACK], src[sm::SRC_MOD_WHEEL], src[sm::SRC_PITCH_BEND]};
        cap->lfo_phases = {v.lfo1.last_angle / TWO_PI, v.lfo2.last_angle / TWO_PI};
        cap->destinations = {cutoff,
                             q,
                             sums[sm::OSC_A_PITCH],
                             sums[sm::OSC_B_PITCH],
                             std::clamp(v.osc_a.level + sums[sm::OSC_A_LEVEL], 0.0f, 1.0f),
                             std::clamp(v.osc_b.level + sums[sm::OSC_B_LEVEL], 0.0f, 1.0f),
                             std::clamp(v.sub.level + sums[sm::SUB_LEVEL], 0.0f, 1.0f),
                             std::clamp(v.noise.level + sums[sm::NOISE_LEVEL], 0.0f, 1.0f),
                             amp_factor,
                             pan,
                             std::clamp(v.osc_a.morph_position + sums[sm::OSC_A_MORPH], 0.0f, MORPH_POSITION_MAX),
                             std::clamp(v.osc_b.morph_position + sums[sm::OSC_B_MORPH], 0.0f, MORPH_POSITION_MAX)};
        target_amounts(v, src, *cap);
    }
    // The LFO values for this sample were read at the top, so rate and phase modulation takes
    // effect from the next sample on. That lets an LFO modulate itself without a circular
    // dependency.
    vm.lfo1_rate_oct = sums[sm::LFO1_RATE];
    vm.lfo2_rate_oct = sums[sm::LFO2_RATE];
    vm.lfo1_phase_deg = sums[sm::LFO1_PHASE];
    vm.lfo2_phase_deg = sums[sm::LFO2_PHASE];
    voice_dsp::advance_voice(v, vm, fa, fb, oa, ob, sr);
    return true;
}

// Turns the envelope position into a stage and the fraction of it already passed. With delay 100,
// attack 200 and decay 400, position 500 is 200 samples into the decay and reports 0.5. A delay,
// attack or decay of length 0 fails its test and is passed over, so it is never divided by.
telemetry::EnvelopeState amp_state(const voice::AmpEnvelope& e) noexcept {
    using namespace telemetry;
    const float level = e.level();
    if (e.finished()) return {0.0f, level, STAGE_IDLE};
    if (e.released()) {
        // The comparison keeps the unsigned subtraction from wrapping when the position has not
        // yet passed the release start.
        const std::uint32_t el = e.position > e.release_start ? e.position - e.release_start : 0;
        return {static_cast<float>(el) / static_cast<float>(e.release), level, STAGE_RELEASE};
    }
    const std::uint32_t p = e.position;
    if (p < e.delay) return {static_cast<float>(p) / static_cast<float>(e.delay), level, STAGE_DELAY};
    const std::uint32_t d = p - e.delay;
    if (d < e.attack) return {static_cast<float>(d) / static_cast<float>(e.attack), level, STAGE_ATTACK};
    if (d - e.attack < e.decay) {
        return {static_cast<float>(d - e.attack) / static_cast<float>(e.decay), level, STAGE_DECAY};
    }
    return {0.0f, level, STAGE_SUSTAIN};
}

// Same idea as amp_state, but without a delay stage. Idle is decided here from the time since
// release, and that test also catches a release length of 0 before the division.
telemetry::EnvelopeState mod_state(const voice::ModEnvelope& e) noexcept {
    using namespace telemetry;
    const float level = e.level();
    if (e.released()) {
        const std::uint32_t el = e.position > e.release_start ? e.position - e.release_start : 0;
        if (el >= e.release) return {0.0f, level, STAGE_IDLE};
        return {static_cast<float>(el) / static_cast<float>(e.release), level, STAGE_RELEASE};
    }
    const std::uint32_t p = e.position;
    if (e.attack > 0 && p < e.attack)
        return {static_cast<float>(p) / static_cast<float>(e.attack), level, STAGE_ATTACK};
    const std::uint32_t d = p > e.attack ? p - e.attack : 0;
    if (d < e.decay) return {static_cast<float>(d) / static_cast<float>(e.decay), level, STAGE_DECAY};
    return {0.0f, level, STAGE_SUSTAIN};
}

void write_telemetry(engine::SynthEngine& e, const SynthVoice& v, const Capture& cap) noexcept {
    telemetry::SynthModTelemetry t;
    t.amp = amp_state(v.amp_env);
    t.env2 = mod_state(v.env2);
    t.env3 = mod_state(v.env3);
    t.track_id = v.track_id;
    t.voice_id = v.voice_id;
    if (cap.valid) {
        t.sources = cap.sources;
        t.lfo_phases = cap.lfo_phases;
        t.destinations = cap.destinations;
        t.target_amounts = cap.targets;
    } else {
        // Silent for the whole call: its state with zero modulation.
        t.sources = {0.0f,
                     0.0f,
                     v.env2.level(),
                     v.env3.level(),
                     v.amp_env.level(),
                     v.velocity,
                     std::clamp((static_cast<float>(v.note_number) - 60.0f) / 12.0f, -4.0f, 4.0f),
                     0.0f,
                     0.0f};
        t.lfo_phases = {v.lfo1.last_angle / TWO_PI, v.lfo2.last_angle / TWO_PI};
        // Same slot order as the captured destinations, with 1 as the neutral amp factor. The
        // cutoff and q are the voice's own values, without tracking or modulation.
        t.destinations = {v.cutoff_hz, v.q,           0.0f, 0.0f,  v.osc_a.level,          v.osc_b.level,
                          v.sub.level, v.noise.level, 1.0f, v.pan, v.osc_a.morph_position, v.osc_b.morph_position};
        for (std::size_t i = 0; i < synth_mod::NOTE_ON_AMOUNT_COUNT; ++i) {
            t.target_amounts[synth_mod::CONTINUOUS_DESTINATIONS + i] = v.note_on_amounts[i];
        }
    }
    t.filter_enabled = v.filter_enabled != 0;
    e.telemetry = t;
}

// Controller records still moving at the start of a call. A record at its
// target stays there (a step changes nothing), so only these need stepping.
struct MovingControllers {
    // Room for the records of all four controller arrays, so a call in which everything moves
    // still fits.
    std::array<engine::ControllerSmoother*, 4 * engine::CONTROLLER_CHANNELS> records{};
    std::size_t count = 0;
};

void find_moving_controllers(engine::SynthEngine& e, MovingControllers& out) noexcept {
    out.count = 0;
    for (auto* arr : {&e.mod_wheel_smoothing, &e.pitch_bend_smoothing, &e.cc10_smoothing, &e.cc7_smoothing}) {
        for (auto& c : *arr) {
            if (c.current != c.target) out.records[out.count++] = &c;
        }
    }
}

void advance_controllers(MovingControllers& m) noexcept {
    for (std::size_t i = 0; i < m.count; ++i) {
        auto& c = *m.records[i];
        synth_params::smooth_step(c.current, c.target, c.coefficient);
    }
}

// The controller values a voice sees on each frame of a run: a settled record
// holds its value, a moving one is stepped ahead on a copy, as the frames
// will step the record itself.
class ChannelFrames {
public:
    // Tracks without a controller channel get neutral constants, which also keeps the track number
    // from indexing past the arrays. Moving values are written to values_ and last until the next
    // call; n must not exceed MAX_FRAMES.
    voice_block::ControllerFrames frames(const engine::SynthEngine& e, std::uint32_t track, std::size_t n) noexcept {
        if (track >= engine::CONTROLLER_CHANNELS) {
            return {{&ZERO, 0}, {&ZERO, 0}, {&ONE, 0}, {&ONE, 0}};
        }
        return {series(e.mod_wheel_smoothing[track], 0, n), series(e.pitch_bend_smoothing[track], 1, n),
                series(e.cc10_smoothing[track], 2, n), series(e.cc7_smoothing[track], 3, n)};
    }

private:
    voice_block::Series series(const engine::ControllerSmoother& c, std::size_t which, std::size_t n) noexcept {
        // Step 0 makes each frame read the same float. Pointing into the engine works because a
        // settled record is not stepped during the call.
        if (c.current == c.target) return {&c.current, 0};
        engine::ControllerSmoother copy = c;
        float* out = values_[which].data();
        for (std::size_t t = 0; t < n; ++t) {
            // Stepped before it is stored, so frame 0 already sees the first move. After n real
            // steps the record equals out[n - 1], and the next run carries on from there without a
            // jump.
            synth_params::smooth_step(copy.current, copy.target, copy.coefficient);
            out[t] = copy.current;
        }
        return {out, 1};
    }

    static constexpr float ZERO = 0.0f;
    static constexpr float ONE = 1.0f;
    std::array<std::array<float, voice_block::MAX_FRAMES>, 4> values_{};
};

}  // namespace

void render_into_inputs(engine::SynthEngine& engine, voice_build::BufferTable buffers, float* left, float* right,
                        std::uint64_t stride, std::uint64_t frames, float sample_rate, const float* track_records,
                        std::uint64_t track_count) noexcept {
    // Written as a negated comparison so that a NaN sample rate returns here too. The telemetry of
    // the previous call is left as it was.
    if (frames == 0 || !(sample_rate > 0.0f)) return;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(engine.voice_limit, engine.voices.size()));
    std::array<Entry, engine::SYNTH_VOICE_CAPACITY> list;
    std::size_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
        auto& v = engine.voices[k];
        if (!v.active) continue;
        const auto index =
            track_lookup::find_track(track_records, track_count, track_lookup::TRACK_RECORD_STRIDE, v.track_id);
        if (!index) {
            v.active = false;  // its track is not rendered: dropped without a tail
            continue;
        }
        // Done before rendering, so a change that waited for its crossfade is in place from the
        // first frame. The track number is checked first because it indexes the patch slots.
        if (v.track_id < engine::TRACK_PATCH_COUNT && engine.track_patches[v.track_id].enabled) {
            live_patch::apply_deferred(buffers, v, engine.track_patches[v.track_id].patch, sample_rate);
        }
        list[count++] = {static_cast<std::uint32_t>(k), static_cast<std::uint64_t>(*index) * stride, v.track_id};
    }
    std::int64_t focus = -1;  // index into list
    if (engine.telemetry_focus_track != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto& v = engine.voices[list[i].slot];
            // Only voices past their delay and not yet finished can be shown. Of those, the one
            // least far into its envelope wins, which is normally the latest note.
            if (v.track_id != engine.telemetry_focus_track || v.amp_env.position < v.amp_env.delay ||
                v.amp_env.finished()) {
                continue;
            }
            if (focus < 0) {
                focus = static_cast<std::int64_t>(i);
                continue;
            }
            const auto& f = engine.voices[list[static_cast<std::size_t>(focus)].slot];
            // The signed difference keeps the order right when the counter wraps: sequence 2
            // against 4294967295 gives 3, so 2 counts as newer.
            const bool newer = static_cast<std::int32_t>(v.note_on_sequence - f.note_on_sequence) > 0;
            if (v.amp_env.position < f.amp_env.position || (v.amp_env.position == f.amp_env.position && newer)) {
                focus = static_cast<std::int64_t>(i);
            }
        }
    }
    MovingControllers moving;
    find_moving_controllers(engine, moving);
    Capture capture;
    Context ctx{buffers, sample_rate, 0.0, engine.mix_transport.tempo_bpm, {}};
    // Voice by voice over runs of frames: each voice adds into its own plane
    // and reads its own state only, so the order of the loops changes no sum.
    // Controllers move frame by frame for every voice alike.
    ChannelFrames channel;
    voice_block::VoiceGroup group;
    for (std::uint64_t run = 0; run < frames; run += voice_block::MAX_FRAMES) {
        const auto run_frames =
            static_cast<std::size_t>(std::min<std::uint64_t>(voice_block::MAX_FRAMES, frames - run));
        for (std::size_t i = 0; i < count; ++i) {
            auto& v = engine.voices[list[i].slot];
            if (!v.active) continue;
            const voice_block::ControllerFrames ctl = channel.frames(engine, v.track_id, run_frames);
            float* out_l = left + list[i].plane_offset + run;
            float* out_r = right + list[i].plane_offset + run;
            const bool focused = static_cast<std::int64_t>(i) == focus;
            // The telemetry voice always takes the sample-by-sample path, as only that one fills
            // the capture.
            if (!focused && voice_block::takes(v)) {
                group.render(v, ctl, {engine.mix_transport.seconds, engine.mix_transport.tempo_bpm, run}, sample_rate,
                             out_l, out_r, run_frames);
                continue;
            }
            group.flush();  // the voices before this one add first
            // The loop ends with the sample on which the voice finishes, so nothing more is added
            // for the rest of the run.
            for (std::size_t t = 0; t < run_frames && v.active; ++t) {
                // Worked out from the block start for each frame instead of being added up, so
                // rounding errors do not build up.
                ctx.time =
                    engine.mix_transport.seconds + static_cast<double>(run + t) / static_cast<double>(sample_rate);
                ctx.controllers = {ctl.mod_wheel.at(t), ctl.pitch_bend.at(t), ctl.cc10.at(t), ctl.cc7.at(t)};
                float l = 0.0f;
                float r = 0.0f;
                if (!render_voice_sample(v, ctx, l, r, focused ? &capture : nullptr)) continue;
                out_l[t] += l;
                out_r[t] += r;
            }
        }
        group.flush();
        // The records catch up only after all voices have rendered the run. Moving them earlier
        // would make ChannelFrames start its copies from values that are too far ahead.
        for (std::size_t t = 0; t < run_frames; ++t) advance_controllers(moving);
    }
    // Cleared first, so a call without a voice to show leaves no stale values behind.
    engine.telemetry.reset();
    if (focus >= 0) {
        const auto& v = engine.voices[list[static_cast<std::size_t>(focus)].slot];
        if (v.active && !v.amp_env.finished()) write_telemetry(engine, v, capture);
    }
    // Compaction: finished voices leave; the rest move down in order.
    std::size_t m = 0;
    // Moving voices makes the slot numbers in the list and the focus out of date, so nothing may
    // use them from here on. The first pass also catches voices whose envelope ended with the last
    // sample.
    for (std::size_t k = 0; k < n; ++k) {
        auto& v = engine.voices[k];
        if (v.active && v.amp_env.finished()) v.active = false;
        if (!v.active) continue;
        if (k != m) engine.voices[m] = v;
        ++m;
    }
    // Slots past the kept voices may still hold the originals of voices that were copied down,
    // which would sound twice in the next call. With slots 0, 2 and 3 of 4 active, the voices end
    // up in 0, 1 and 2, and slot 3 is reset. Slots already idle are left alone.
    for (std::size_t k = m; k < n; ++k) {
        if (engine.voices[k].active || engine.voices[k].build_state != voice::BUILD_IDLE ||
            engine.voices[k].route_count != 0) {
            voice::reset_to_idle(engine.voices[k]);
        }
    }
    engine.active_voice_count = static_cast<std::uint32_t>(m);
}

}  // namespace synth
