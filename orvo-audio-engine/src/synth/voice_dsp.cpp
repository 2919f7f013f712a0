/*
 * Renders and moves a playing voice one sample at a time. oscillator_frame folds a sample's
 * modulation into an OscillatorFrame, render_oscillator_stereo reads that frame and the unchanged
 * oscillator to give a left and right value, and advance_voice then moves phases, sample
 * positions, LFOs, ramps and counters. Render and advance work out pitch from the frame, so both
 * need the same one, and render has to come first for the current phase to be heard. Unison
 * changes are blended with a weight of countdown over length, which is the share of the old state
 * and falls to zero.
 */
#include "synth/voice_dsp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "dsp/wavetable_osc.h"
#include "numeric.h"
#include "sampler/sample_interpolation.h"
#include "synth/osc_transition.h"
#include "synth/util.h"

namespace synth::voice_dsp {
namespace {

constexpr float PI = std::numbers::pi_v<float>;
using dsp::wavetable_osc::FRAMES_PER_MORPH_UNIT;
using dsp::wavetable_osc::LAST_FRAME;
using dsp::wavetable_osc::LEVEL_BLEND_SPAN;
using dsp::wavetable_osc::LEVEL_BLEND_START;
using dsp::wavetable_osc::MORPH_POSITION_MAX;
using dsp::wavetable_osc::TABLE_POSITIONS;
using dsp::wavetable_osc::TOP_LEVEL;
using numeric::TWO_PI;

// floor(log2 x) for a normal float x >= 1: its exponent field.
std::uint32_t floor_log2(float x) noexcept { return (std::bit_cast<std::uint32_t>(x) >> 23) - 127u; }

// Shared by render and advance, so the table level chosen for a sample fits the phase step that
// follows. The ceiling is applied last and wins over the 20 Hz floor.
float wavetable_voice_frequency(float ratio, const OscillatorFrame& frame, const voice::OscillatorVoice& osc,
                                float frequency_hz, float sample_rate) noexcept {
    return std::min(std::max(ratio * frame.pitch_multiplier * frequency_hz * osc.pitch_ratio, 20.0f),
                    util::frequency_ceiling_hz(sample_rate));
}

// The last step assigns the target instead of adding, so rounding does not build up. advance_voice
// depends on this: it compares the sub's ramp value with exactly 0.
void step_ramp(voice::GainRamp& r) noexcept {
    if (r.remaining == 0) return;
    r.remaining -= 1;
    r.value = r.remaining == 0 ? r.target : r.value + r.step;
}

void count_down(std::uint32_t& c) noexcept {
    if (c > 0) --c;
}

// Stops at the maximum, since wrapping to 0 would, for one, start a sample's fade-in again on a
// very long note.
void inc_sat(std::uint32_t& x) noexcept {
    if (x != 0xFFFFFFFFu) ++x;
}

}  // namespace

void oscillator_frame(OscillatorFrame& out, const voice::OscillatorVoice& osc, const OscillatorMods& mods) noexcept {
    float cents = mods.pitch_cents;
    // The base fine tuning is already inside osc.pitch_ratio, so only the change is added, with
    // the sum held to 100 cents either way. Base 80 with modulation 50 is held at 100 and adds 20.
    if (mods.fine_cents != 0.0f)
        cents += std::clamp(osc.fine_cents + mods.fine_cents, -100.0f, 100.0f) - osc.fine_cents;
    out.pitch_multiplier = cents != 0.0f ? std::exp2(cents / 1200.0f) : 1.0f;
    out.detune_cents = osc.detune_cents;
    if (mods.detune_cents != 0.0f) {
        out.detune_cents = std::clamp(osc.detune_cents + mods.detune_cents, 0.0f, 100.0f);
        util::unison_detune_ratios(out.ratios, osc.unison_count, out.detune_cents);
    } else {
        osc_transition::unison_ratios(out.ratios, osc);
    }
    const bool in_transition = osc.transition_countdown > 0 && osc.transition_length > 0;
    float spread = osc.spread;
    out.voice_count = osc.unison_count;
    // Old and new unison voices sound together during a transition: going from 7 voices to 3 keeps
    // 7 running while the last four fade out.
    if (in_transition) {
        out.voice_count = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::max<std::uint64_t>(osc.unison_count, osc.previous_count), voice::MAX_UNISON));
        const float g = static_cast<float>(osc.transition_countdown) / static_cast<float>(osc.transition_length);
        // Halfway through, a spread going from 0.8 to 0.2 stands at 0.5. Modulation is added after
        // this blend.
        spread = spread + (osc.previous_spread - spread) * g;
    }
    out.spread = std::clamp(spread + mods.spread, 0.0f, 1.0f);
    out.level_mod = mods.level;
    out.morph_mod = mods.morph;
}

// Detuned voices drift apart in phase and add roughly by power, so each gets 1/sqrt(n); aligned
// voices add in full and get 1/n. Four voices get 0.5 or 0.25 each.
float unison_voice_gain(std::uint32_t n, float detune_cents) noexcept {
    if (n >= 2 && detune_cents > 0.0f) return 1.0f / std::sqrt(static_cast<float>(n));
    return 1.0f / static_cast<float>(std::max<std::uint32_t>(n, 1));
}

// Voice i and its mirror j take opposite sides, and the middle voice of an odd count sits in the
// centre: n = 5 gives -1, 1, 0, -1, 1. i must be below n, or the unsigned subtraction wraps.
float unison_base_position(std::uint32_t i, std::uint32_t n) noexcept {
    if (n == 0) return 0.0f;
    const std::uint32_t j = n - 1 - i;
    if (i == j) return 0.0f;
    if (i < j) return (i % 2 == 0) ? -1.0f : 1.0f;
    return -((j % 2 == 0) ? -1.0f : 1.0f);
}

std::pair<float, float> render_oscillator_stereo(voice_build::BufferTable buffers, const voice::OscillatorVoice& osc,
                                                 const OscillatorFrame& frame, float frequency_hz,
                                                 float sample_rate) noexcept {
    const float level = std::clamp(osc.level + frame.level_mod, 0.0f, 1.0f);
    // A silent oscillator skips the render work only; its phases still move in advance_oscillator,
    // so it comes back in step.
    if (osc.enabled == 0 || level <= 1e-6f) return {0.0f, 0.0f};
    if (osc.is_sample != 0) {
        const auto* buf = voice_build::find_buffer(buffers, osc.buffer_id);
        if (buf == nullptr) return {0.0f, 0.0f};
        const double pos = osc.sample_positions[0];
        // Written as a negated test so that a NaN position also gives silence.
        if (!(pos < static_cast<double>(osc.end_frame))) return {0.0f, 0.0f};
        sample_interpolation::SampleReader reader;
        reader.left = buf->left;
        reader.right = buf->right;
        reader.start = numeric::saturating_cast<std::int64_t>(std::ceil(static_cast<double>(osc.start_frame)));
        // The end may come from a time in the patch and lie past the buffer, so it is capped at
        // the buffer's frame count.
        reader.end = std::min<std::int64_t>(
            numeric::saturating_cast<std::int64_t>(std::ceil(static_cast<double>(osc.end_frame))),
            numeric::saturating_cast<std::int64_t>(static_cast<double>(buf->frames)));
        reader.level_offsets = buf->level_offsets;
        reader.level_left = buf->level_left;
        reader.level_right = buf->level_right;
        reader.level_frames = buf->level_frames;
        // This is the same step that advance_oscillator adds to the position afterwards.
        const auto fr = reader.read(pos, static_cast<double>(osc.increment * frame.pitch_multiplier));
        // The channels are averaged, so a stereo buffer plays in the centre and spread has no
        // effect on it.
        float v = (fr.left + fr.right) * 0.5f;
        const std::uint32_t counter = osc.sample_counters[0];
        if (osc.fade_in_samples > 0 && counter < osc.fade_in_samples) {
            // Counted in output samples from the first, which is silent: sample 120 of a
            // 480-sample fade has gain 0.25.
            v *= static_cast<float>(counter) / static_cast<float>(osc.fade_in_samples);
        }
        // Measured in buffer frames left before end_frame, unlike the fade-in's output samples.
        const float remaining = static_cast<float>(static_cast<double>(osc.end_frame) - pos);
        if (osc.fade_out_samples > 0 && remaining < static_cast<float>(osc.fade_out_samples)) {
            v *= std::min(1.0f, remaining / static_cast<float>(osc.fade_out_samples));
        }
        return {level * v, level * v};
    }
    const auto& table = dsp::wavetable_osc::classic_table();
    const std::uint32_t n = std::max<std::uint32_t>(frame.voice_count, 1);
    const bool mono = n < 2 || frame.detune_cents <= 0.0f || frame.spread <= 0.0f;
    // Uses the new unison count and not n, which can include outgoing voices during a transition.
    const float gain = unison_voice_gain(osc.unison_count, frame.detune_cents);
    const bool in_transition = osc.transition_countdown > 0 && osc.transition_length > 0;
    const float tg =
        in_transition ? static_cast<float>(osc.transition_countdown) / static_cast<float>(osc.transition_length) : 0.0f;
    const float morph =
        std::clamp(osc.morph_position + frame.morph_mod, 0.0f, MORPH_POSITION_MAX) * FRAMES_PER_MORPH_UNIT;
    // A NaN route amount reaches here unclamped; the cast must not be undefined.
    const std::uint32_t fa = std::min<std::uint32_t>(numeric::saturating_cast<std::uint32_t>(morph), LAST_FRAME);
    // At the last frame fb equals fa, so no frame past the table is asked for.
    const std::uint32_t fb = std::min<std::uint32_t>(fa + 1, LAST_FRAME);
    const float weight = morph - static_cast<float>(fa);
    // Outside a transition every voice sits at -spread, 0 or +spread: one
    // sincos serves all (the mirror position swaps the two gains).
    float side_a = 1.0f;
    float side_b = 1.0f;
    if (!mono && !in_transition) {
        // Equal-power pan scaled by sqrt(2), so the centre has gain 1 on both sides. Spread 1
        // gives an angle of pi/2: side_a is about 0 and side_b about 1.41.
        const float theta = (1.0f + std::min(frame.spread, 1.0f)) * PI * 0.25f;
        side_a = std::cos(theta) * std::numbers::sqrt2_v<float>;
        side_b = std::sin(theta) * std::numbers::sqrt2_v<float>;
    }
    float left = 0.0f;
    float right = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        float g = i < osc.unison_count ? gain : 0.0f;
        // Voices past the new count have a new gain of 0 and so fade out from their previous gain.
        // A voice going from 0 to 0.5 has 0.375 when tg is 0.25.
        if (in_transition) g = g + (osc.previous_gains[i] - g) * tg;
        if (g == 0.0f) continue;
        const float f = wavetable_voice_frequency(frame.ratios[i], frame, osc, frequency_hz, sample_rate);
        const float w = f * TWO_PI / sample_rate;
        // w is radians per sample, so pi is half the sample rate; a fundamental there or above
        // would alias and is left out.
        if (w >= PI) continue;
        float ph = osc.unison_phases[i];
        // fmod runs only for a phase outside one turn, and the wrapped value stays local because
        // osc is const here.
        if (ph >= TWO_PI || ph < 0.0f) {
            ph = std::fmod(ph, TWO_PI);
            if (ph < 0.0f) ph += TWO_PI;
        }
        const float p = TABLE_POSITIONS * ph / TWO_PI;
        const float bandwidth = w * TABLE_POSITIONS / PI;
        std::uint32_t level_index = 0;
        // Each doubling of bandwidth moves up one table level: 5 gives level 2. Bandwidths up to 1
        // must stay out of floor_log2, whose unsigned result wraps below 1.
        if (bandwidth > 1.0f) level_index = std::min<std::uint32_t>(floor_log2(bandwidth), TOP_LEVEL);
        float value = dsp::wavetable_osc::render_classic_morph(table, fa, fb, weight, p, level_index);
        if (level_index < TOP_LEVEL) {
            // Within a level above 0 the quotient runs from 1 towards 2, so bandwidth 7 at level 2
            // gives 1.75. Blending towards the next level near the upper end softens the change of
            // table as pitch glides.
            const float h = std::clamp(
                (bandwidth / static_cast<float>(1u << level_index) - LEVEL_BLEND_START) / LEVEL_BLEND_SPAN, 0.0f, 1.0f);
            if (h > 0.0f) {
                value +=
                    (dsp::wavetable_osc::render_classic_morph(table, fa, fb, weight, p, level_index + 1) - value) * h;
            }
        }
        const float s = level * g * value;
        if (mono) {
            left += s;
            right += s;
            continue;
        }
        // A voice inside the new layout takes its new place; an outgoing one is placed by the
        // larger count n.
        float pos = unison_base_position(i, i < osc.unison_count ? osc.unison_count : n);
        if (!in_transition) {
            // A positive position leans right, so its left gain is the smaller side_a.
            const float gl = pos > 0.0f ? side_a : (pos < 0.0f ? side_b : 1.0f);
            const float gr = pos > 0.0f ? side_b : (pos < 0.0f ? side_a : 1.0f);
            left += s * gl;
            right += s * gr;
            continue;
        }
        // Each voice moves from its old pan at its own rate, so the shared side gains do not fit
        // and the angle is worked out per voice. From 1 to -1 at tg 0.5 it passes the centre.
        pos = pos + (osc.previous_pans[i] - pos) * tg;
        pos = std::clamp(pos * frame.spread, -1.0f, 1.0f);
        const float theta = (1.0f + pos) * PI * 0.25f;
        left += s * std::cos(theta) * std::numbers::sqrt2_v<float>;
        right += s * std::sin(theta) * std::numbers::sqrt2_v<float>;
    }
    return {left, right};
}

void advance_oscillator(voice::OscillatorVoice& osc, const OscillatorFrame& frame, float frequency_hz,
                        float sample_rate) noexcept {
    if (osc.enabled != 0) {
        if (osc.is_sample != 0) {
            const double step = static_cast<double>(osc.increment * frame.pitch_multiplier);
            // The position is a double, so small fractional steps are not lost far into a long
            // buffer. It keeps growing past end_frame, where render returns silence.
            osc.sample_positions[0] += step;
            inc_sat(osc.sample_counters[0]);
        } else {
            const std::uint32_t n = std::max<std::uint32_t>(frame.voice_count, 1);
            for (std::uint32_t i = 0; i < n; ++i) {
                const float f = wavetable_voice_frequency(frame.ratios[i], frame, osc, frequency_hz, sample_rate);
                // Voices that render skips for zero gain still move, so a later fade does not find
                // a stopped phase.
                float ph = osc.unison_phases[i] + f * TWO_PI / sample_rate;
                while (ph >= TWO_PI) ph -= TWO_PI;
                osc.unison_phases[i] = ph;
            }
        }
    }
    // Runs for a disabled oscillator too, so its transition still ends.
    count_down(osc.transition_countdown);
}

void advance_lfo(synth_lfo::VoiceLfo& lfo, voice::OutgoingLfo& outgoing, float sample_rate, float rate_mod_oct,
                 float phase_mod_deg) noexcept {
    auto step = [&](synth_lfo::VoiceLfo& l) {
        // Set before the early return, so phase modulation also reaches an LFO whose running phase
        // is not stepped here.
        l.live_phase_offset = phase_mod_deg != 0.0f ? phase_mod_deg * PI / 180.0f : 0.0f;
        if (!l.runs_free() || l.enabled == 0 || !(l.rate_hz > 0.0f)) return;
        // Rate modulation is in octaves: 2 Hz with +1 gives 4 Hz. The result is held to the same
        // range as in build_lfo.
        const float r =
            rate_mod_oct != 0.0f ? std::clamp(std::exp2(rate_mod_oct) * l.rate_hz, 0.01f, 40.0f) : l.rate_hz;
        l.step_running_phase(synth_lfo::running_increment(r, sample_rate));
    };
    step(lfo);
    if (outgoing.countdown > 0) {
        // The outgoing LFO gets the same modulation, so it keeps moving while it is still in use.
        step(outgoing.lfo);
        outgoing.countdown -= 1;
    }
}

float sub_frequency(const voice::SynthVoice& v, float sample_rate) noexcept {
    return std::clamp(v.frequency_hz * v.sub.ratio, 20.0f, util::frequency_ceiling_hz(sample_rate));
}

void advance_voice(voice::SynthVoice& v, const VoiceMods& mods, const OscillatorFrame& frame_a,
                   const OscillatorFrame& frame_b, const OscillatorFrame& out_frame_a,
                   const OscillatorFrame& out_frame_b, float sample_rate) noexcept {
    advance_lfo(v.lfo1, v.outgoing_lfo1, sample_rate, mods.lfo1_rate_oct, mods.lfo1_phase_deg);
    advance_lfo(v.lfo2, v.outgoing_lfo2, sample_rate, mods.lfo2_rate_oct, mods.lfo2_phase_deg);
    advance_oscillator(v.osc_a, frame_a, v.frequency_hz, sample_rate);
    advance_oscillator(v.osc_b, frame_b, v.frequency_hz, sample_rate);
    // The outgoing frames are read only while their countdown runs, so they need valid contents
    // only then.
    if (v.outgoing_a.countdown > 0) {
        advance_oscillator(v.outgoing_a.osc, out_frame_a, v.frequency_hz, sample_rate);
        v.outgoing_a.countdown -= 1;
    }
    if (v.outgoing_b.countdown > 0) {
        advance_oscillator(v.outgoing_b.osc, out_frame_b, v.frequency_hz, sample_rate);
        v.outgoing_b.countdown -= 1;
    }
    // The sub's phase stands still when its ramp rests at 0. Testing remaining as well lets it
    // move from the first sample of a ramp up from 0.
    if (v.sub.ramp.value != 0.0f || v.sub.ramp.remaining > 0) {
        v.sub.phase += sub_frequency(v, sample_rate) * TWO_PI / sample_rate;
        while (v.sub.phase >= TWO_PI) v.sub.phase -= TWO_PI;
    }
    step_ramp(v.sub.ramp);
    count_down(v.sub.wave_countdown);
    step_ramp(v.noise.ramp);
    count_down(v.filter_crossfade.countdown);
    // The envelope positions saturate, so a very long note does not fall back to the start of its
    // envelopes.
    inc_sat(v.amp_env.position);
    inc_sat(v.env2.position);
    inc_sat(v.env3.position);
}

}  // namespace synth::voice_dsp
