// Frozen copy of the synth voice render as it was before its rework: sample by
// sample, voice by voice, every helper it called copied beside it. Kept for
// the equivalence tests; the reworked render must match it within tolerance.
#include "synth_reference.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

#include "dsp/wavetable_osc.h"
#include "numeric.h"
#include "sampler_reference.h"
#include "sampler/sample_interpolation.h"
#include "synth/live_patch.h"
#include "synth/synth_mod.h"
#include "synth/voice_build.h"

namespace reference::synth_render {
using namespace ::synth;
namespace {

using voice::SynthVoice;
namespace sm = synth_mod;

// ---- envelopes
float release_level(std::uint32_t position, std::uint32_t release_start, float start_level,
                    std::uint32_t release) noexcept {
    // The elapsed time is floored at zero because the positions are unsigned: a position before
    // release_start would otherwise wrap to a huge value and end the release at once.
    const std::uint32_t e = position > release_start ? position - release_start : 0;
    // The test also keeps the division valid, since a release of 0 samples never enters the branch
    // and drops straight to 0. With a start level of 0.8 and a release of 100 samples, 25 samples
    // in gives 0.8 * 0.75 = 0.6.
    if (e < release) return start_level * (1.0f - static_cast<float>(e) / static_cast<float>(release));
    return 0.0f;
}
// The stages are tested in time order, so each unsigned subtraction is known not to wrap and a
// stage of zero length is skipped before it can divide by its length. The attack starts at
// attack_start_level rather than at 0: with delay 10, attack 100 and start level 0.2, position 60
// gives 0.2 + 0.8 * 0.5 = 0.6.
float amp_level(const voice::AmpEnvelope& a) noexcept {
    if (a.released()) return release_level(a.position, a.release_start, a.release_start_level, a.release);
    if (a.position < a.delay) return 0.0f;
    const std::uint32_t d = a.position - a.delay;
    if (d < a.attack) {
        return a.attack_start_level +
               (1.0f - a.attack_start_level) * static_cast<float>(d) / static_cast<float>(a.attack);
    }
    if (d - a.attack < a.decay) {
        return a.decay_start_level +
               (a.sustain - a.decay_start_level) * static_cast<float>(d - a.attack) / static_cast<float>(a.decay);
    }
    return a.sustain;
}
// A released envelope ends when its time is up or as soon as its level falls to FINISHED_LEVEL. An
// unreleased one can end only if its sustain is at or below that level, and then only after the
// decay, so a quiet delay or attack start does not kill the voice.
bool amp_finished(const voice::AmpEnvelope& a) noexcept {
    if (a.released()) {
        const std::uint32_t e = a.position > a.release_start ? a.position - a.release_start : 0;
        return e >= a.release || amp_level(a) <= voice::FINISHED_LEVEL;
    }
    if (a.sustain > voice::FINISHED_LEVEL) return false;
    // Summed in 64 bits because three 32-bit stage lengths can exceed the 32-bit range, and a
    // wrapped end would finish the voice early.
    const std::uint64_t end = static_cast<std::uint64_t>(a.delay) + a.attack + a.decay;
    return a.position >= end;
}
// Unlike the amplitude envelope there is no delay stage, the attack starts at 0 and the decay
// starts at 1. A decay of 200 samples to a sustain of 0.5 stands at 0.75 after 100 samples.
float mod_level(const voice::ModEnvelope& m) noexcept {
    if (m.released()) return release_level(m.position, m.release_start, m.release_start_level, m.release);
    if (m.attack > 0 && m.position < m.attack) return static_cast<float>(m.position) / static_cast<float>(m.attack);
    const std::uint32_t d = m.position > m.attack ? m.position - m.attack : 0;
    if (d < m.decay) return 1.0f + (m.sustain - 1.0f) * static_cast<float>(d) / static_cast<float>(m.decay);
    return m.sustain;
}
float level_of(const voice::AmpEnvelope& a) noexcept { return amp_level(a); }
float level_of(const voice::ModEnvelope& m) noexcept { return mod_level(m); }

// ---- LFO
constexpr double TWO_PI_D = 2.0 * std::numbers::pi;
// The remainder from fmod keeps the sign of its input, so a negative one needs a full turn added:
// -pi/2 becomes 3pi/2. The work is done in double and narrowed at the end, which keeps precision
// for large angles.
float wrap_angle(double a) noexcept {
    double r = std::fmod(a, TWO_PI_D);
    if (r < 0.0) r += TWO_PI_D;
    return static_cast<float>(r);
}
// Maps the 32-bit range linearly onto -1 to 1: 0 gives -1 and 2147483648 gives 0. The scaling runs
// in double because a float cannot hold all 32 bits.
float unit_bipolar(std::uint32_t x) noexcept {
    return static_cast<float>(static_cast<double>(x) * (1.0 / 4294967296.0) * 2.0 - 1.0);
}
// One wrapping multiply-and-add turns the cycle number into a value, with no stored generator
// state. The same cycle therefore yields the same held value whenever the song position returns to
// it.
float held_value_for(std::uint32_t k) noexcept { return unit_bipolar(k * 1664525u + 1013904223u); }
float lfo_value_at(synth_lfo::VoiceLfo& l, double seconds, float tempo_bpm, float note_on_beat) noexcept {
    using namespace synth_lfo;
    // A disabled LFO returns before any state changes, so its fade-in counter and last_angle stand
    // still. For an enabled one each call moves the fade-in on by a sample, so it must be called
    // once per rendered sample and no more.
    if (l.enabled == 0) return 0.0f;
    float angle = l.running_phase;
    // A synced LFO takes its angle from the song position instead of running_phase. At 120 bpm,
    // 1.25 seconds is 2.5 beats; with a period of 2 beats that is 1.25 cycles, a fraction of 0.25
    // and an angle of pi/2. With retrigger set, the beats are counted from the note start.
    if (l.sync == 1 && tempo_bpm > 0.0f && l.sync_period_beats > 0.0f) {
        const double beats = seconds * static_cast<double>(tempo_bpm) / 60.0 -
                             (l.retrigger != 0 ? static_cast<double>(note_on_beat) : 0.0);
        const double cycles = beats / static_cast<double>(l.sync_period_beats);
        if (l.shape == SHAPE_SAMPLE_HOLD) {
            // Rounding down rather than toward zero keeps cycles distinct on both sides of beat
            // zero: -0.25 belongs to cycle -1 and 0.25 to cycle 0. The saturating cast keeps an
            // extreme count from being an undefined conversion.
            const std::int32_t k = numeric::saturating_cast<std::int32_t>(std::floor(cycles));
            if (k != l.sample_hold_cycle) {
                l.sample_hold_cycle = k;
                l.sample_hold_value = held_value_for(static_cast<std::uint32_t>(k));
            }
        }
        // The fraction keeps the sign of the cycle count, so it can be negative before beat zero;
        // wrap_angle then brings it into range, for example -0.25 of a cycle to 3pi/2.
        const double fr = cycles - std::trunc(cycles);
        angle = wrap_angle(fr * TWO_PI_D + static_cast<double>(l.phase_offset));
    }
    // This offset was stored by advance_lfo at the end of the previous sample. The one-sample
    // delay lets an LFO be a source for its own phase without a circular dependency.
    if (l.live_phase_offset != 0.0f) {
        angle = wrap_angle(static_cast<double>(angle) + static_cast<double>(l.live_phase_offset));
    }
    // Kept for telemetry, which reports it as a fraction of a turn; the next sample does not
    // compute from it.
    l.last_angle = angle;
    // An override that is present wins even when it is 0, and 0 means no fade at all. With a fade
    // of 4800 samples the first sample is scaled by 0 and sample 1200 by 0.25.
    const std::uint32_t f = l.fade_in_override ? *l.fade_in_override : l.fade_in_samples;
    const std::uint32_t c = l.sample_counter;
    l.sample_counter = c + 1u;
    float factor = 1.0f;
    if (f != 0) {
        const float ratio = static_cast<float>(c) / static_cast<float>(f);
        factor = ratio > 1.0f ? 1.0f : ratio;
    }
    constexpr float PI_F = std::numbers::pi_v<float>;
    float shaped = 0.0f;
    switch (l.shape) {
        case SHAPE_TRIANGLE: {
            const float t = angle / (2.0f * PI_F);
            shaped = 1.0f - 4.0f * std::fabs(t - std::floor(t + 0.25f));
            break;
        }
        case SHAPE_SAW: shaped = angle / PI_F - 1.0f; break;
        case SHAPE_SQUARE: shaped = angle < PI_F ? 1.0f : -1.0f; break;
        case SHAPE_SAMPLE_HOLD: shaped = l.sample_hold_value; break;
        // The sine is also the result for any shape value that has no case of its own.
        default: shaped = std::sin(angle); break;
    }
    return factor * shaped;
}

// ---- parameter smoothers
void smooth_step(float& x, float y, float c) noexcept {
    // A coefficient of zero or less means no smoothing: the value jumps to its target in one step.
    if (c <= 0.0f) {
        x = y;
        return;
    }
    // The distance to the target shrinks by the factor c at each step: from 1 toward 0 with c =
    // 0.9 the values run 0.9, 0.81 and so on. Such a decay alone might never arrive, so a distance
    // below 1e-6 is closed exactly, both before and after the step. The test of value against
    // target in advance_smoothers relies on that exact arrival.
    const float d = x - y;
    if (d < 1e-6f && d > -1e-6f) {
        x = y;
        return;
    }
    const float n = y + c * d;
    const float e = n - y;
    x = (e < 1e-6f && e > -1e-6f) ? y : n;
}
void advance_smoothers(synth_params::VoiceParamSmoothers& sm_,
                       std::array<float, synth_params::PARAM_COUNT>& out) noexcept {
    for (std::size_t i = 0; i < synth_params::PARAM_COUNT; ++i) {
        auto& s = sm_.smoothers[i];
        // Cutoff moves in the logarithmic domain, so each step covers an equal ratio rather than
        // an equal number of hertz. From 1000 toward 4000 with a coefficient of 0.5 the first step
        // lands on 2000, not 2500. The floor of 1 keeps the logarithm defined for zero or negative
        // values.
        if (i == synth_params::CUTOFF && s.value != s.target) {
            float lx = std::log(std::max(s.value, 1.0f));
            smooth_step(lx, std::log(std::max(s.target, 1.0f)), s.coefficient);
            s.value = std::exp(lx);
            // Taking exp of a log rarely returns the exact input. Once the logarithm has arrived
            // the target is copied over, or value would never equal target and this costlier
            // branch would run for every later sample.
            if (lx == std::log(std::max(s.target, 1.0f))) s.value = s.target;
        } else {
            smooth_step(s.value, s.target, s.coefficient);
        }
        out[i] = s.value;
    }
}
// The switch points lie halfway between the whole morph positions, and a tie goes to the lower
// one: 1.5 is still a triangle while 1.6 is a saw.
std::uint8_t nearest_waveform(float morph_position) noexcept {
    const float m = std::clamp(morph_position, 0.0f, 3.0f);
    if (m <= 0.5f) return voice::WAVE_SINE;
    if (m <= 1.5f) return voice::WAVE_TRIANGLE;
    if (m <= 2.5f) return voice::WAVE_SAW;
    return voice::WAVE_SQUARE;
}
// The smoothers own these voice fields and overwrite them at every sample. A value written
// straight into a field such as cutoff_hz is lost at the next step; a lasting change has to go
// through the smoother's target.
void advance_param_smoothers(SynthVoice& v) noexcept {
    std::array<float, synth_params::PARAM_COUNT> out{};
    advance_smoothers(v.smoothers, out);
    v.master_level = out[synth_params::MASTER_LEVEL];
    v.osc_a.level = out[synth_params::OSC_A_LEVEL];
    v.osc_b.level = out[synth_params::OSC_B_LEVEL];
    v.osc_a.morph_position = out[synth_params::OSC_A_MORPH];
    v.osc_b.morph_position = out[synth_params::OSC_B_MORPH];
    v.nearest_waveform = nearest_waveform(v.osc_a.morph_position);
    v.sub.level = out[synth_params::SUB_LEVEL];
    v.noise.level = out[synth_params::NOISE_LEVEL];
    v.cutoff_hz = out[synth_params::CUTOFF];
    v.q = out[synth_params::Q];
}

// ---- unison
void unison_detune_ratios(std::array<float, 8>& out, std::uint8_t count, float detune_cents) noexcept {
    // Filling with 1 first means that entries past the voice count, and all entries when there is
    // no detune, leave the pitch unchanged. The negated comparison below sends a NaN detune the
    // same way.
    out.fill(1.0f);
    if (count <= 1 || !(detune_cents > 0.0f)) return;
    const std::uint8_t n = std::min<std::uint8_t>(count, 8);
    for (std::uint8_t i = 0; i < n; ++i) {
        // Spreads the voices evenly over -1 to 1, so three voices get -1, 0 and 1. The early
        // return for a count of one or less keeps n - 1 above zero.
        const float x = static_cast<float>(i) / static_cast<float>(n - 1) * 2.0f - 1.0f;
        const float sign = x < 0.0f ? -1.0f : 1.0f;
        // The exponential curve draws inner voices toward the centre; 3.481689 is e^1.5 - 1 and
        // scales the outermost voice to exactly half the detune. With 20 cents and five voices the
        // offsets are about -10, -3.2, 0, 3.2 and 10 cents.
        const float c = sign * (std::exp(1.5f * std::fabs(x)) - 1.0f) / 3.481689f * detune_cents * 0.5f;
        out[i] = std::exp2(c / 1200.0f);
    }
}
void transition_unison_ratios(std::array<float, 8>& out, const voice::OscillatorVoice& osc) noexcept {
    out = osc.unison_ratios;
    if (osc.transition_countdown == 0 || osc.transition_length == 0) return;
    // The weight of the old ratios falls from 1 to 0 as the countdown runs out: 25 samples left of
    // 100 gives a quarter old and three quarters new.
    const float g = static_cast<float>(osc.transition_countdown) / static_cast<float>(osc.transition_length);
    // The larger of the two counts is used so that voices on their way out glide as well as those
    // coming in. The cap keeps the index inside the fixed arrays.
    const std::size_t n =
        std::min<std::size_t>(std::max<std::uint64_t>(osc.previous_count, osc.unison_count), voice::MAX_UNISON);
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
        out[i] = osc.unison_ratios[i] + (osc.previous_ratios[i] - osc.unison_ratios[i]) * g;
    }
}

// ---- filter and factors
float keytrack_factor(std::uint32_t note, float keytrack) noexcept {
    // Pitch is measured in octaves from note 60, where the factor is 1 for any amount. Note 72
    // gives 2 at full keytracking and about 1.41 at 0.5.
    return keytrack > 0.0f ? std::exp2((static_cast<float>(note) - 60.0f) / 12.0f * keytrack) : 1.0f;
}
float velocity_filter_factor(float velocity, float amount) noexcept {
    // Full velocity leaves the cutoff alone and lower velocities pull it down by up to two
    // octaves: velocity 0.5 at amount 1 gives 2^-1, velocity 0 gives 0.25.
    return amount > 0.0f ? std::exp2((std::clamp(velocity, 0.0f, 1.0f) - 1.0f) * amount * 2.0f) : 1.0f;
}
void set_filter_coefficients(SynthVoice& v, float cutoff_hz, float q, float sample_rate) noexcept {
    // The clamp keeps a q of zero from dividing by zero.
    v.filter_k = 1.0f / std::clamp(q, 0.001f, 24.0f);
    // The tangent below has a pole at half the sample rate, so the cutoff is held to 0.45 of it,
    // which is 21600 Hz at 48000.
    const float fc = std::min(0.45f * sample_rate, std::max(cutoff_hz, 20.0f));
    const float g = std::tan(std::numbers::pi_v<float> * fc / sample_rate);
    v.filter_a1 = 1.0f / (1.0f + g * (g + v.filter_k));
    v.filter_a2 = g * v.filter_a1;
    v.filter_a3 = g * v.filter_a2;
    // These record the arguments as passed, before the clamps above, because render_voice_sample
    // compares its next cutoff and q with them to decide whether the coefficients still serve.
    v.last_cutoff_hz = cutoff_hz;
    v.last_q = q;
    v.coefficients_valid = 1;
}
float amp_level_factor(float amount, float source_value, bool bipolar) noexcept {
    // Bipolar sources are first mapped to 0..1, so -1 becomes 0 and 0 becomes 0.5. A positive
    // amount then lowers the level where the source is low, a negative one where it is high: for a
    // unipolar source of 0.4, amount 0.5 gives 0.7 and -0.5 gives 0.8. The result can only
    // attenuate.
    const float u =
        bipolar ? (std::clamp(source_value, -1.0f, 1.0f) + 1.0f) * 0.5f : std::clamp(source_value, 0.0f, 1.0f);
    return std::clamp(1.0f - std::fabs(amount) * (amount >= 0.0f ? 1.0f - u : u), 0.0f, 1.0f);
}

// ---- waveforms
constexpr float TWO_PI_W = 2.0f * std::numbers::pi_v<float>;

// Polynomial correction that rounds off a jump at phase 0, with x and dt in cycles. Just after the
// jump it runs from -1 up to 0, just before it from 0 up to 1, and elsewhere it is 0. With dt =
// 0.02, x = 0.01 gives 2 * 0.5 - 0.25 - 1 = -0.25.
float blep(float x, float dt) noexcept {
    if (dt <= 0.0f) return 0.0f;
    if (x < dt) {
        const float y = x / dt;
        return 2.0f * y - y * y - 1.0f;
    }
    if (x > 1.0f - dt) {
        const float y = (x - 1.0f) / dt;
        return y * y + 2.0f * y + 1.0f;
    }
    return 0.0f;
}

// Counterpart of blep for a corner, where the slope jumps rather than the value. It covers one
// side only, over two samples' worth of phase, so a corner needs one call with the distance after
// it and one with the distance before it. It is never positive and meets 0 at x = 2 * dt.
float blamp(float x, float dt) noexcept {
    if (dt <= 0.0f || x < 0.0f || x >= 2.0f * dt) return 0.0f;
    const float y = x / dt;
    const float b = 2.0f - y;
    const float b5 = b * b * b * b * b;
    if (y < 1.0f) {
        const float a = 1.0f - y;
        return dt / 15.0f * (4.0f * a * a * a * a * a - b5);
    }
    return dt / 15.0f * -b5;
}

float frac(float x) noexcept { return x - std::floor(x); }

// Phase and increment are in radians. Waveform 0 is a sine, 1 a rising saw, 2 a square, and any
// other value a triangle. The sine returns early because it has no edges or corners to correct.
float render_waveform(std::uint8_t waveform, float phase, float increment) noexcept {
    if (waveform == 0) return std::sin(phase);
    float p = std::fmod(phase, TWO_PI_W);
    if (p < 0.0f) p += TWO_PI_W;
    const float t = p / TWO_PI_W;
    // The phase step as a fraction of a cycle sets the width of the corrections. Capping it at 0.5
    // keeps the zones before and after an edge from overlapping in blep.
    const float dt = std::clamp(increment / TWO_PI_W, 0.0f, 0.5f);
    switch (waveform) {
        // The saw falls by 2 at the wrap, so the correction is subtracted: at t = 0 the plain
        // value of -1 becomes 0, the middle of the jump.
        case 1: return (2.0f * t - 1.0f) - blep(t, dt);
        // The square has two edges, rising at t = 0 and falling at t = 0.5. The half-cycle shift
        // moves the second edge to phase 0, where blep expects it, and the sign flips with its
        // direction.
        case 2: return (t < 0.5f ? 1.0f : -1.0f) + blep(t, dt) - blep(frac(t + 0.5f), dt);
        default: {
            const float u = frac(t + 0.5f);
            // The peak is at t = 0 and the trough at t = 0.5. Since blamp is never positive,
            // adding it lowers the peak and subtracting it at u lifts the trough.
            return 2.0f * std::fabs(2.0f * t - 1.0f) - 1.0f + blamp(t, dt) + blamp(1.0f - t, dt) - blamp(u, dt) -
                   blamp(1.0f - u, dt);
        }
    }
}

// Interpolates linearly between two neighbouring samples of frame a, does the same in frame b, and
// mixes them by w. Here p is a position in table samples and level picks the band-limited copy of
// the frames; the caller must keep a, b and level inside the table.
float ref_render_classic_morph(const dsp::wavetable_osc::ClassicMorphTable& table, std::uint32_t a, std::uint32_t b,
                               float w, float p, std::uint32_t level) noexcept {
    const float* d = table.data.data();
    // Converting a negative, NaN or too large float to an unsigned integer is undefined, so these
    // are sent to 0 or to the maximum first. 4294967040 is the largest float below 2^32.
    const std::uint32_t i = p > 0.0f ? (p < 4294967040.0f ? static_cast<std::uint32_t>(p) : 0xFFFFFFFFu) : 0u;
    const float f = p - static_cast<float>(i);
    // The masks wrap the index, so the last sample interpolates toward the first. This works only
    // while FRAME_LENGTH is a power of two.
    const std::uint32_t i0 = i & (dsp::wavetable_osc::FRAME_LENGTH - 1);
    const std::uint32_t i1 = (i + 1) & (dsp::wavetable_osc::FRAME_LENGTH - 1);
    // Frames are stored level by level: all frames of level 0, then all of level 1, so one level
    // spans FRAME_COUNT * FRAME_LENGTH samples.
    const float* fa =
        d + (static_cast<std::size_t>(a) + static_cast<std::size_t>(level) * dsp::wavetable_osc::FRAME_COUNT) *
                dsp::wavetable_osc::FRAME_LENGTH;
    const float s = fa[i0] + (fa[i1] - fa[i0]) * f;
    // Equal frames or a zero weight make the second read pointless, which is also the case at the
    // last morph frame.
    if (b == a || w == 0.0f) return s;
    const float* fb =
        d + (static_cast<std::size_t>(b) + static_cast<std::size_t>(level) * dsp::wavetable_osc::FRAME_COUNT) *
                dsp::wavetable_osc::FRAME_LENGTH;
    const float t = fb[i0] + (fb[i1] - fb[i0]) * f;
    return s + w * (t - s);
}

namespace voice_dsp {
// Modulation sums that reach one oscillator for one sample.
struct OscillatorMods {
    // osc_mods fills this struct by position, so the order of the fields here has to match its two
    // lists. All are floats, and a swap would compile without complaint.
    float pitch_cents = 0.0f;
    float fine_cents = 0.0f;
    float detune_cents = 0.0f;
    float spread = 0.0f;
    float level = 0.0f;
    float morph = 0.0f;
};

// Values settled once per sample by oscillator_frame and then read by both the render and the
// advance of an oscillator. Sharing them ensures that the phase moves at the same pitch that chose
// the table level.
struct OscillatorFrame {
    std::array<float, voice::MAX_UNISON> ratios{1, 1, 1, 1, 1, 1, 1, 1};
    std::uint32_t voice_count = 1;
    float pitch_multiplier = 1.0f;  // 2^(cents / 1200)
    float level_mod = 0.0f;
    float morph_mod = 0.0f;
    float detune_cents = 0.0f;  // in force (base plus modulation)
    float spread = 0.0f;        // effective, 0..1
};

// Everything the advance of a voice needs from this sample's modulation.
struct VoiceMods {
    // Rates are offsets in octaves and phases are in degrees. The zero defaults are what a silent
    // sample passes on, meaning no modulation.
    float lfo1_rate_oct = 0.0f;
    float lfo2_rate_oct = 0.0f;
    float lfo1_phase_deg = 0.0f;
    float lfo2_phase_deg = 0.0f;
};

// Trapezoidal state-variable filter (Simper's form), one channel, one sample.
// Outputs band b and low l; the modes derive from them.
struct SvfTaps {
    float x = 0.0f;
    float band = 0.0f;
    float low = 0.0f;
};
// Both outputs are computed from the old state before either state variable changes; updating s1
// earlier would alter l. The caller keeps one s1 and s2 pair per channel, while the coefficients
// can be shared.
inline SvfTaps svf_tick(float x, float& s1, float& s2, float a1, float a2, float a3) noexcept {
    const float t = x - s2;
    const float b = a1 * s1 + a2 * t;
    const float l = s2 + a2 * s1 + a3 * t;
    s1 = 2.0f * b - s1;
    s2 = 2.0f * l - s2;
    if (s1 < 1e-20f && s1 > -1e-20f) s1 = 0.0f;  // keep denormals out of the state
    if (s2 < 1e-20f && s2 > -1e-20f) s2 = 0.0f;
    return {x, b, l};
}
// 0 lowpass, 1 highpass, 2 bandpass (unity at the centre), 3 notch; 255 the input.
inline float svf_mode_output(std::uint8_t mode, float k, const SvfTaps& t) noexcept {
    switch (mode) {
        case 0: return t.low;
        case 1: return t.x - k * t.band - t.low;
        case 2: return k * t.band;
        case 3: return t.x - k * t.band;
        default: return t.x;
    }
}

namespace {

constexpr float PI = std::numbers::pi_v<float>;
constexpr float TWO_PI = 2.0f * PI;
constexpr float TWO_POW_0_75 = 1.6817929f;
constexpr float LEVEL_BLEND_SPAN = 0.31820714f;  // 2 - 2^0.75

// floor(log2 x) for a normal float x >= 1: its exponent field.
std::uint32_t floor_log2(float x) noexcept { return (std::bit_cast<std::uint32_t>(x) >> 23) - 127u; }

// Rendering and advancing both take a voice's frequency from here, so the two cannot drift apart.
// The limits are applied after detune and modulation, to each unison voice by itself.
float wavetable_voice_frequency(float ratio, const OscillatorFrame& frame, const voice::OscillatorVoice& osc,
                                float frequency_hz, float sample_rate) noexcept {
    return std::min(std::max(ratio * frame.pitch_multiplier * frequency_hz * osc.pitch_ratio, 20.0f),
                    0.45f * sample_rate);
}

// The last step assigns the target instead of adding once more, which removes the accumulated
// rounding error. A ramp down to 0 must land on 0 exactly, because advance_voice tests for that to
// stop the sub's phase.
void step_ramp(voice::GainRamp& r) noexcept {
    if (r.remaining == 0) return;
    r.remaining -= 1;
    r.value = r.remaining == 0 ? r.target : r.value + r.step;
}

void count_down(std::uint32_t& c) noexcept {
    if (c > 0) --c;
}

// Stopping at the maximum keeps a very long note from wrapping to position 0, which would start
// its envelopes or its sample fade-in again.
void inc_sat(std::uint32_t& x) noexcept {
    if (x != 0xFFFFFFFFu) ++x;
}

}  // namespace

void oscillator_frame(OscillatorFrame& out, const voice::OscillatorVoice& osc, const OscillatorMods& mods) noexcept {
    float cents = mods.pitch_cents;
    // The limit of 100 cents applies to base plus modulation, but only the difference from the
    // base is added to the pitch. A base of 80 with modulation of 50 is held to 100, so cents
    // grows by 20.
    if (mods.fine_cents != 0.0f)
        cents += std::clamp(osc.fine_cents + mods.fine_cents, -100.0f, 100.0f) - osc.fine_cents;
    out.pitch_multiplier = cents != 0.0f ? std::exp2(cents / 1200.0f) : 1.0f;
    out.detune_cents = osc.detune_cents;
    // Modulated detune computes fresh ratios for the current voice count and does not glide from
    // the previous ones. Without it the stored ratios are used, blended while a transition runs.
    if (mods.detune_cents != 0.0f) {
        out.detune_cents = std::clamp(osc.detune_cents + mods.detune_cents, 0.0f, 100.0f);
        unison_detune_ratios(out.ratios, osc.unison_count, out.detune_cents);
    } else {
        transition_unison_ratios(out.ratios, osc);
    }
    const bool in_transition = osc.transition_countdown > 0 && osc.transition_length > 0;
    float spread = osc.spread;
    out.voice_count = osc.unison_count;
    if (in_transition) {
        // While the unison count changes, the larger count stays in force so that departing voices
        // can still be faded. The spread glides by the same weight as the ratios.
        out.voice_count = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::max<std::uint64_t>(osc.unison_count, osc.previous_count), voice::MAX_UNISON));
        const float g = static_cast<float>(osc.transition_countdown) / static_cast<float>(osc.transition_length);
        spread = spread + (osc.previous_spread - spread) * g;
    }
    out.spread = std::clamp(spread + mods.spread, 0.0f, 1.0f);
    out.level_mod = mods.level;
    out.morph_mod = mods.morph;
}

float unison_voice_gain(std::uint32_t n, float detune_cents) noexcept {
    // Detuned voices drift in phase and add up roughly in power, hence 1/sqrt(n); without detune
    // they can add in full, hence 1/n. Four voices get 0.5 each in the first case and 0.25 in the
    // second.
    if (n >= 2 && detune_cents > 0.0f) return 1.0f / std::sqrt(static_cast<float>(n));
    return 1.0f / static_cast<float>(std::max<std::uint32_t>(n, 1));
}

// Sides alternate inward from the first voice, and the mirror voice takes the opposite side, so
// each detuned pair is balanced. Four voices give -1, 1, -1, 1 and five give -1, 1, 0, -1, 1. The
// index must be below n, or the unsigned subtraction wraps.
float unison_base_position(std::uint32_t i, std::uint32_t n) noexcept {
    if (n == 0) return 0.0f;
    const std::uint32_t j = n - 1 - i;
    if (i == j) return 0.0f;
    if (i < j) return (i % 2 == 0) ? -1.0f : 1.0f;
    return -((j % 2 == 0) ? -1.0f : 1.0f);
}

// Reads the oscillator without changing it; phases, sample positions and counters move later in
// advance_oscillator. Rendering must come first, since the sample would otherwise be taken one
// step ahead.
std::pair<float, float> render_oscillator_stereo(voice_build::BufferTable buffers, const voice::OscillatorVoice& osc,
                                                 const OscillatorFrame& frame, float frequency_hz,
                                                 float sample_rate) noexcept {
    const float level = std::clamp(osc.level + frame.level_mod, 0.0f, 1.0f);
    if (osc.enabled == 0 || level <= 1e-6f) return {0.0f, 0.0f};
    if (osc.is_sample != 0) {
        const auto* buf = voice_build::find_buffer(buffers, osc.buffer_id);
        if (buf == nullptr) return {0.0f, 0.0f};
        const double pos = osc.sample_positions[0];
        // Written as a negation so that a NaN position yields silence as well as one past the end.
        if (!(pos < static_cast<double>(osc.end_frame))) return {0.0f, 0.0f};
        ::sample_interpolation::SampleReader reader;
        reader.left = buf->left;
        reader.right = buf->right;
        reader.start = numeric::saturating_cast<std::int64_t>(std::ceil(static_cast<double>(osc.start_frame)));
        // The region end is limited to the length of the buffer, so a region set longer than its
        // sample does not extend the reader beyond it.
        reader.end = std::min<std::int64_t>(
            numeric::saturating_cast<std::int64_t>(std::ceil(static_cast<double>(osc.end_frame))),
            numeric::saturating_cast<std::int64_t>(static_cast<double>(buf->frames)));
        reader.level_offsets = buf->level_offsets;
        reader.level_left = buf->level_left;
        reader.level_right = buf->level_right;
        reader.level_frames = buf->level_frames;
        const auto fr = reference::sample_interpolation::read(
            reader, pos, static_cast<double>(osc.increment * frame.pitch_multiplier));
        // A sample is folded to mono and goes equally to both sides. Unison and spread have no
        // part in this branch.
        float v = (fr.left + fr.right) * 0.5f;
        const std::uint32_t counter = osc.sample_counters[0];
        if (osc.fade_in_samples > 0 && counter < osc.fade_in_samples) {
            v *= static_cast<float>(counter) / static_cast<float>(osc.fade_in_samples);
        }
        // What remains is measured in frames of the sample, not in output samples, so playing at
        // double speed halves the duration of the fade. With 50 frames left of a 200-frame fade
        // the gain is 0.25.
        const float remaining = static_cast<float>(static_cast<double>(osc.end_frame) - pos);
        if (osc.fade_out_samples > 0 && remaining < static_cast<float>(osc.fade_out_samples)) {
            v *= std::min(1.0f, remaining / static_cast<float>(osc.fade_out_samples));
        }
        return {level * v, level * v};
    }
    const auto& table = dsp::wavetable_osc::classic_table();
    const std::uint32_t n = std::max<std::uint32_t>(frame.voice_count, 1);
    // With one voice, no detune or no spread, each voice goes to both sides at unity and the
    // panning work below is skipped.
    const bool mono = n < 2 || frame.detune_cents <= 0.0f || frame.spread <= 0.0f;
    const float gain = unison_voice_gain(osc.unison_count, frame.detune_cents);
    const bool in_transition = osc.transition_countdown > 0 && osc.transition_length > 0;
    const float tg =
        in_transition ? static_cast<float>(osc.transition_countdown) / static_cast<float>(osc.transition_length) : 0.0f;
    // Morph positions 0 to 3 are stretched over the 64 frames, putting the whole positions at
    // frames 0, 21, 42 and 63. Position 1.5 becomes 31.5: frames 31 and 32 in equal parts. At 3
    // both indices are 63.
    const float morph = std::clamp(osc.morph_position + frame.morph_mod, 0.0f, 3.0f) * 21.0f;
    // A NaN route amount reaches here unclamped; the cast must not be undefined.
    const std::uint32_t fa = std::min<std::uint32_t>(numeric::saturating_cast<std::uint32_t>(morph), 63);
    const std::uint32_t fb = std::min<std::uint32_t>(fa + 1, 63);
    const float weight = morph - static_cast<float>(fa);
    // Outside a transition every voice sits at -spread, 0 or +spread: one
    // sincos serves all (the mirror position swaps the two gains).
    float side_a = 1.0f;
    float side_b = 1.0f;
    if (!mono && !in_transition) {
        // Constant-power gains for a voice at +spread, scaled by sqrt(2) so that a centred voice
        // would have gain 1. A spread of 0.5 gives about 0.54 on the far side and 1.31 on the near
        // side.
        const float theta = (1.0f + std::min(frame.spread, 1.0f)) * PI * 0.25f;
        side_a = std::cos(theta) * std::numbers::sqrt2_v<float>;
        side_b = std::sin(theta) * std::numbers::sqrt2_v<float>;
    }
    float left = 0.0f;
    float right = 0.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Voices beyond the current count aim at a gain of 0, and during a transition they fade
        // there from their previous gain. A voice skipped for zero gain still has its phase
        // advanced, so it comes back in step.
        float g = i < osc.unison_count ? gain : 0.0f;
        if (in_transition) g = g + (osc.previous_gains[i] - g) * tg;
        if (g == 0.0f) continue;
        const float f = wavetable_voice_frequency(frame.ratios[i], frame, osc, frequency_hz, sample_rate);
        const float w = f * TWO_PI / sample_rate;
        if (w >= PI) continue;
        float ph = osc.unison_phases[i];
        // The table position below needs a phase within one turn, so a stored phase outside it is
        // wrapped in a local copy. The division by fmod is only paid when needed.
        if (ph >= TWO_PI || ph < 0.0f) {
            ph = std::fmod(ph, TWO_PI);
            if (ph < 0.0f) ph += TWO_PI;
        }
        const float p = 2048.0f * ph / TWO_PI;
        const float bandwidth = w * 2048.0f / PI;
        std::uint32_t level_index = 0;
        // Each level serves one octave of bandwidth. At 48000 Hz, 440 Hz gives about 37.5, whose
        // base-2 logarithm rounds down to 5. The guard is needed because floor_log2 holds only for
        // values of 1 or more.
        if (bandwidth > 1.0f) level_index = std::min<std::uint32_t>(floor_log2(bandwidth), 10);
        float value = ref_render_classic_morph(table, fa, fb, weight, p, level_index);
        if (level_index < 10) {
            // Over the top quarter of each octave the next level is faded in, reaching full weight
            // where that level takes over, so a pitch glide has no step in tone. For 690 Hz at
            // 48000 the bandwidth is 58.88; divided by 32 that is 1.84, and the weight is about
            // 0.5.
            const float h = std::clamp(
                (bandwidth / static_cast<float>(1u << level_index) - TWO_POW_0_75) / LEVEL_BLEND_SPAN, 0.0f, 1.0f);
            if (h > 0.0f) {
                value += (ref_render_classic_morph(table, fa, fb, weight, p, level_index + 1) - value) * h;
            }
        }
        const float s = level * g * value;
        if (mono) {
            left += s;
            right += s;
            continue;
        }
        // A voice beyond the current count has no place in the new layout, so its position is
        // taken from the layout of n voices instead.
        float pos = unison_base_position(i, i < osc.unison_count ? osc.unison_count : n);
        if (!in_transition) {
            const float gl = pos > 0.0f ? side_a : (pos < 0.0f ? side_b : 1.0f);
            const float gr = pos > 0.0f ? side_b : (pos < 0.0f ? side_a : 1.0f);
            left += s * gl;
            right += s * gr;
            continue;
        }
        // In a transition each voice has its own position between its old pan and its new one, so
        // the shared side gains do not apply and the sine and cosine are taken per voice. The
        // spread scales the position after the blend.
        pos = pos + (osc.previous_pans[i] - pos) * tg;
        pos = std::clamp(pos * frame.spread, -1.0f, 1.0f);
        const float theta = (1.0f + pos) * PI * 0.25f;
        left += s * std::cos(theta) * std::numbers::sqrt2_v<float>;
        right += s * std::sin(theta) * std::numbers::sqrt2_v<float>;
    }
    return {left, right};
}

// Must receive the same frame that the render used for this sample. A disabled oscillator holds
// its phases and sample position, while its transition countdown still runs.
void advance_oscillator(voice::OscillatorVoice& osc, const OscillatorFrame& frame, float frequency_hz,
                        float sample_rate) noexcept {
    if (osc.enabled != 0) {
        if (osc.is_sample != 0) {
            const double step = static_cast<double>(osc.increment * frame.pitch_multiplier);
            osc.sample_positions[0] += step;
            inc_sat(osc.sample_counters[0]);
        } else {
            const std::uint32_t n = std::max<std::uint32_t>(frame.voice_count, 1);
            for (std::uint32_t i = 0; i < n; ++i) {
                const float f = wavetable_voice_frequency(frame.ratios[i], frame, osc, frequency_hz, sample_rate);
                float ph = osc.unison_phases[i] + f * TWO_PI / sample_rate;
                while (ph >= TWO_PI) ph -= TWO_PI;
                osc.unison_phases[i] = ph;
            }
        }
    }
    count_down(osc.transition_countdown);
}

void advance_lfo(synth_lfo::VoiceLfo& lfo, voice::OutgoingLfo& outgoing, float sample_rate, float rate_mod_oct,
                 float phase_mod_deg) noexcept {
    auto step = [&](synth_lfo::VoiceLfo& l) {
        // Stored before the early return, because a synced LFO takes this offset too. It is read
        // when lfo_value_at runs for the next sample.
        l.live_phase_offset = phase_mod_deg != 0.0f ? phase_mod_deg * PI / 180.0f : 0.0f;
        // Only a free-running LFO accumulates phase here; a synced one gets its angle from the
        // song position.
        const bool free_running = l.sync == 0 || l.sync_period_beats <= 0.0f;
        if (!free_running || l.enabled == 0 || !(l.rate_hz > 0.0f)) return;
        // The limits of 0.01 and 40 Hz apply only when the rate is modulated. A rate of 2 Hz
        // raised by one octave becomes 4 Hz.
        const float r =
            rate_mod_oct != 0.0f ? std::clamp(std::exp2(rate_mod_oct) * l.rate_hz, 0.01f, 40.0f) : l.rate_hz;
        l.running_phase += r * TWO_PI / std::max(sample_rate, 1.0f);
        if (l.running_phase >= TWO_PI) {
            l.running_phase -= TWO_PI;
            // A free-running sample-and-hold draws a new value each time its phase wraps, seeded
            // by the sample counter at that moment.
            if (l.shape == synth_lfo::SHAPE_SAMPLE_HOLD) {
                l.sample_hold_value = unit_bipolar(l.sample_counter * 107078757u + 1013904223u);
            }
        }
    };
    step(lfo);
    // The LFO being replaced keeps running, with the same modulation, until its crossfade is over,
    // so it does not freeze while still audible.
    if (outgoing.countdown > 0) {
        step(outgoing.lfo);
        outgoing.countdown -= 1;
    }
}

// Used for both the waveform's edge correction and the phase step, so the correction width always
// fits the actual pitch.
float sub_frequency(const voice::SynthVoice& v, float sample_rate) noexcept {
    return std::clamp(v.frequency_hz * v.sub.ratio, 20.0f, 0.45f * sample_rate);
}

// Closes each sample, audible or silent, moving all running state on by one. Everything rendered
// for the sample has to be read before this call, since countdowns, ramps and envelope positions
// change here.
void advance_voice(voice::SynthVoice& v, const VoiceMods& mods, const OscillatorFrame& frame_a,
                   const OscillatorFrame& frame_b, const OscillatorFrame& out_frame_a,
                   const OscillatorFrame& out_frame_b, float sample_rate) noexcept {
    advance_lfo(v.lfo1, v.outgoing_lfo1, sample_rate, mods.lfo1_rate_oct, mods.lfo1_phase_deg);
    advance_lfo(v.lfo2, v.outgoing_lfo2, sample_rate, mods.lfo2_rate_oct, mods.lfo2_phase_deg);
    advance_oscillator(v.osc_a, frame_a, v.frequency_hz, sample_rate);
    advance_oscillator(v.osc_b, frame_b, v.frequency_hz, sample_rate);
    // The outgoing frame is filled only while this countdown is above zero, so it is read under
    // the same condition and the countdown drops afterwards.
    if (v.outgoing_a.countdown > 0) {
        advance_oscillator(v.outgoing_a.osc, out_frame_a, v.frequency_hz, sample_rate);
        v.outgoing_a.countdown -= 1;
    }
    if (v.outgoing_b.countdown > 0) {
        advance_oscillator(v.outgoing_b.osc, out_frame_b, v.frequency_hz, sample_rate);
        v.outgoing_b.countdown -= 1;
    }
    // The sub's phase stands still once its ramp has settled at 0, and resumes from there when the
    // ramp starts again.
    if (v.sub.ramp.value != 0.0f || v.sub.ramp.remaining > 0) {
        v.sub.phase += sub_frequency(v, sample_rate) * TWO_PI / sample_rate;
        while (v.sub.phase >= TWO_PI) v.sub.phase -= TWO_PI;
    }
    step_ramp(v.sub.ramp);
    count_down(v.sub.wave_countdown);
    step_ramp(v.noise.ramp);
    count_down(v.filter_crossfade.countdown);
    inc_sat(v.amp_env.position);
    inc_sat(v.env2.position);
    inc_sat(v.env3.position);
}

}  // namespace voice_dsp

using voice::SynthVoice;
using voice_dsp::OscillatorFrame;
using voice_dsp::OscillatorMods;
namespace sm = synth_mod;

constexpr float PI = std::numbers::pi_v<float>;
constexpr float TWO_PI = 2.0f * PI;

struct Entry {
    // slot indexes the engine's voices and plane_offset is where the voice's track begins in the
    // output arrays. Slots stay fixed during the sample loop because voices are moved only after
    // it.
    std::uint32_t slot = 0;
    std::uint64_t plane_offset = 0;
    std::uint32_t track = 0;
};

// What the focus voice showed on its last rendered sample.
struct Capture {
    bool valid = false;
    std::array<float, telemetry::SOURCE_COUNT> sources{};
    std::array<float, 2> lfo_phases{};
    std::array<float, telemetry::DESTINATION_VALUE_COUNT> destinations{};
    std::array<float, telemetry::TARGET_AMOUNT_COUNT> targets{};
};

struct Context {
    const engine::SynthEngine* engine = nullptr;
    voice_build::BufferTable buffers;
    float sample_rate = 48000.0f;
    double time = 0.0;
    float tempo = 120.0f;
};

// Controller values a voice sees: its track channel, or neutral for tracks >= 64.
struct Controllers {
    float mod_wheel = 0.0f;
    float pitch_bend = 0.0f;
    float cc10 = 1.0f;
    float cc7 = 1.0f;
};

Controllers controllers_for(const engine::SynthEngine& e, std::uint32_t track) noexcept {
    if (track >= engine::CONTROLLER_CHANNELS) return {};
    return {e.mod_wheel_smoothing[track].current, e.pitch_bend_smoothing[track].current,
            e.cc10_smoothing[track].current, e.cc7_smoothing[track].current};
}

// Both LFOs are evaluated because each evaluation also advances that LFO's fade-in. The weight of
// the old one falls linearly with the countdown.
float lfo_value(synth_lfo::VoiceLfo& lfo, voice::OutgoingLfo& out, const Context& c, float note_on_beat) noexcept {
    float v = lfo_value_at(lfo, c.time, c.tempo, note_on_beat);
    if (out.countdown > 0 && out.length > 0) {
        const float ov = lfo_value_at(out.lfo, c.time, c.tempo, note_on_beat);
        v += static_cast<float>(out.countdown) / static_cast<float>(out.length) * (ov - v);
    }
    return v;
}

void step_smoothers(SynthVoice& v) noexcept {
    advance_param_smoothers(v);
    for (std::size_t i = 0; i < v.route_count; ++i) {
        auto& r = v.routes[i];
        // Smoothing works on current, and amount is a copy that the modulation code reads, so
        // writing amount directly has no effect past the next sample. Routes keep settling during
        // silent samples too.
        synth_params::smooth_step(r.current, r.target, r.coefficient);
        r.amount = r.current;
    }
    synth_params::smooth_step(v.gain_smoother.value, v.gain_smoother.target, v.gain_smoother.coefficient);
}

OscillatorMods osc_mods(const std::array<float, 25>& s, bool b) noexcept {
    if (!b)
        return {s[sm::OSC_A_PITCH],  s[sm::OSC_A_FINE],  s[sm::OSC_A_DETUNE],
                s[sm::OSC_A_SPREAD], s[sm::OSC_A_LEVEL], s[sm::OSC_A_MORPH]};
    return {s[sm::OSC_B_PITCH],  s[sm::OSC_B_FINE],  s[sm::OSC_B_DETUNE],
            s[sm::OSC_B_SPREAD], s[sm::OSC_B_LEVEL], s[sm::OSC_B_MORPH]};
}

std::pair<float, float> render_with_outgoing(const Context& c, const voice::OscillatorVoice& osc,
                                             const voice::OutgoingOscillator& out, const OscillatorFrame& frame,
                                             const OscillatorFrame& out_frame, float frequency) noexcept {
    auto [l, r] = voice_dsp::render_oscillator_stereo(c.buffers, osc, frame, frequency, c.sample_rate);
    if (out.countdown > 0 && out.length > 0) {
        const auto [ol, orr] =
            voice_dsp::render_oscillator_stereo(c.buffers, out.osc, out_frame, frequency, c.sample_rate);
        const float g = static_cast<float>(out.countdown) / static_cast<float>(out.length);
        // A linear crossfade from the replaced oscillator to the new one: with 30 of 120 samples
        // left, the old one contributes a quarter.
        l = l * (1.0f - g) + ol * g;
        r = r * (1.0f - g) + orr * g;
    }
    return {l, r};
}

float sub_sample(const SynthVoice& v, float sample_rate) noexcept {
    const float inc = voice_dsp::sub_frequency(v, sample_rate) * TWO_PI / sample_rate;
    const float now = render_waveform(v.sub.waveform, v.sub.phase, inc);
    if (v.sub.wave_countdown == 0 || v.sub.wave_length == 0) return now;
    // Both waveforms are read at the same phase, so a change of waveform is a plain crossfade
    // between shapes in step with each other.
    const float old = render_waveform(v.sub.previous_waveform, v.sub.phase, inc);
    return now + (old - now) * static_cast<float>(v.sub.wave_countdown) / static_cast<float>(v.sub.wave_length);
}

// Summed route amount x source value per destination, for telemetry.
void target_amounts(const SynthVoice& v, const std::array<float, 10>& src, Capture& cap) noexcept {
    cap.targets.fill(0.0f);
    for (std::size_t i = 0; i < v.route_count; ++i) {
        const auto& r = v.routes[i];
        // Destination numbers start at 1 while the array starts at 0, hence the shift. The amounts
        // here are not multiplied by the destination's scale, so the totals stay comparable across
        // destinations.
        cap.targets[r.destination - 1u] += r.amount * src[r.source];
    }
    // Same condition as in advance_lfo: a rate modulation acts only on an LFO that runs freely, so
    // for the others its amount is reported as 0.
    const bool lfo1_free = v.lfo1.enabled != 0 && (v.lfo1.sync == 0 || v.lfo1.sync_period_beats <= 0.0f);
    const bool lfo2_free = v.lfo2.enabled != 0 && (v.lfo2.sync == 0 || v.lfo2.sync_period_beats <= 0.0f);
    for (std::uint8_t d = 1; d <= sm::CONTINUOUS_DESTINATIONS; ++d) {
        bool counts = true;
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
    // Amounts fixed at note start are placed after the continuous destinations and copied without
    // the clamp.
    for (std::size_t i = 0; i < sm::NOTE_ON_AMOUNT_COUNT; ++i)
        cap.targets[sm::CONTINUOUS_DESTINATIONS + i] = v.note_on_amounts[i];
    if (v.lfo1.enabled == 0) cap.targets[sm::LFO1_FADE - 1u] = 0.0f;
    if (v.lfo2.enabled == 0) cap.targets[sm::LFO2_FADE - 1u] = 0.0f;
}

// One sample of one voice. Returns false when the voice finished.
bool render_voice_sample(SynthVoice& v, const Context& c, float& out_l, float& out_r, Capture* cap) noexcept {
    const float sr = c.sample_rate;
    // A finished voice is only marked inactive here. Its slot is reclaimed by the compaction in
    // render_into_inputs, so the slot list stays valid for the rest of the call.
    if (amp_finished(v.amp_env)) {
        v.active = false;
        return false;
    }
    step_smoothers(v);
    const float a = amp_level(v.amp_env);
    std::array<float, 25> sums{};
    OscillatorFrame fa, fb, oa, ob;
    voice_dsp::VoiceMods vm;
    // A silent sample, such as one in the delay stage, skips the audio but still advances phases,
    // ramps and envelopes, so the voice enters in the right state. The LFOs are not evaluated, so
    // their fade-ins wait until the voice is heard, and the capture keeps its earlier content.
    if (a <= voice::FINISHED_LEVEL) {
        voice_dsp::oscillator_frame(fa, v.osc_a, {});
        voice_dsp::oscillator_frame(fb, v.osc_b, {});
        if (v.outgoing_a.countdown > 0) voice_dsp::oscillator_frame(oa, v.outgoing_a.osc, {});
        if (v.outgoing_b.countdown > 0) voice_dsp::oscillator_frame(ob, v.outgoing_b.osc, {});
        voice_dsp::advance_voice(v, vm, fa, fb, oa, ob, sr);
        return true;
    }
    const Controllers ctl = controllers_for(*c.engine, v.track_id);
    std::array<float, 10> src{};  // by source id
    src[sm::SRC_LFO1] = lfo_value(v.lfo1, v.outgoing_lfo1, c, v.note_on_beat);
    src[sm::SRC_LFO2] = lfo_value(v.lfo2, v.outgoing_lfo2, c, v.note_on_beat);
    src[sm::SRC_ENV2] = mod_level(v.env2);
    src[sm::SRC_AMP_ENV] = a;
    src[sm::SRC_VELOCITY] = v.velocity;
    // In octaves from note 60, limited to four either way: note 84 gives 2.
    src[sm::SRC_KEYTRACK] = std::clamp((static_cast<float>(v.note_number) - 60.0f) / 12.0f, -4.0f, 4.0f);
    src[sm::SRC_MOD_WHEEL] = ctl.mod_wheel;
    src[sm::SRC_PITCH_BEND] = ctl.pitch_bend;
    src[sm::SRC_ENV3] = mod_level(v.env3);
    float amp_factor = 1.0f;
    for (std::size_t i = 0; i < v.route_count; ++i) {
        const auto& r = v.routes[i];
        if (r.amount == 0.0f) continue;
        const float s = src[r.source];
        // Routes to the amplitude level multiply while others add, so two routes that each halve
        // the level leave a quarter of it.
        if (r.destination == sm::AMP_LEVEL) {
            amp_factor *= amp_level_factor(r.amount, s, sm::source_is_bipolar(r.source));
        } else {
            sums[r.destination] += r.amount * s * sm::destination(r.destination).scale;
        }
    }
    // Two units either way is enough to carry a voice from hard left to hard right: a pan of -1
    // plus 2 is 1. The later clamp brings the final position back into range.
    sums[sm::PAN] = std::clamp(sums[sm::PAN], -2.0f, 2.0f);
    for (auto d : {sm::OSC_A_MORPH, sm::OSC_B_MORPH}) sums[d] = std::clamp(sums[d], -3.0f, 3.0f);
    for (auto d :
         {sm::OSC_A_LEVEL, sm::OSC_B_LEVEL, sm::SUB_LEVEL, sm::NOISE_LEVEL, sm::OSC_A_SPREAD, sm::OSC_B_SPREAD}) {
        sums[d] = std::clamp(sums[d], -1.0f, 1.0f);
    }
    for (auto d : {sm::OSC_A_DETUNE, sm::OSC_B_DETUNE}) sums[d] = std::clamp(sums[d], -100.0f, 100.0f);
    for (auto d : {sm::LFO1_RATE, sm::LFO2_RATE}) sums[d] = std::clamp(sums[d], -12.0f, 12.0f);
    // The cutoff sum is in octaves and becomes a ratio: 1 doubles the cutoff, -1 halves it.
    const float cutoff_factor =
        sums[sm::FILTER_CUTOFF] != 0.0f ? std::exp2(std::clamp(sums[sm::FILTER_CUTOFF], -10.0f, 10.0f)) : 1.0f;
    // A ratio of 24 spans the whole q range used below, from 0.5 to 12, so modulation can reach
    // either end from the other.
    const float q_factor =
        sums[sm::FILTER_Q] != 0.0f ? std::exp2(std::clamp(sums[sm::FILTER_Q], -sm::LOG2_OF_24, sm::LOG2_OF_24)) : 1.0f;

    voice_dsp::oscillator_frame(fa, v.osc_a, osc_mods(sums, false));
    voice_dsp::oscillator_frame(fb, v.osc_b, osc_mods(sums, true));
    if (v.outgoing_a.countdown > 0) voice_dsp::oscillator_frame(oa, v.outgoing_a.osc, osc_mods(sums, false));
    if (v.outgoing_b.countdown > 0) voice_dsp::oscillator_frame(ob, v.outgoing_b.osc, osc_mods(sums, true));
    const auto [al, ar] = render_with_outgoing(c, v.osc_a, v.outgoing_a, fa, oa, v.frequency_hz);
    const auto [bl, br] = render_with_outgoing(c, v.osc_b, v.outgoing_b, fb, ob, v.frequency_hz);
    float l = al + bl;
    float r = ar + br;
    if (v.sub.ramp.value > 0.0f) {
        const float lvl = std::clamp(v.sub.level + sums[sm::SUB_LEVEL], 0.0f, 1.0f);
        if (lvl > 1e-6f) {
            const float s = v.sub.ramp.value * lvl * sub_sample(v, sr);
            l += s;
            r += s;
        }
    }
    if (v.noise.ramp.value > 0.0f) {
        const float lvl = std::clamp(v.noise.level + sums[sm::NOISE_LEVEL], 0.0f, 1.0f);
        if (lvl > 1e-6f) {
            // The noise generator moves on only when noise is heard. One draw feeds both sides, so
            // the noise is centred before panning.
            v.noise.state = v.noise.state * 1664525u + 1013904223u;
            const float s = v.noise.ramp.value * lvl * unit_bipolar(v.noise.state);
            l += s;
            r += s;
        }
    }
    // Written so that a negative or NaN master level becomes silence.
    const float master = v.master_level > 0.0f ? v.master_level : 0.0f;
    l *= master;
    r *= master;

    float cutoff = v.cutoff_hz;
    float q = v.q;
    // A filter that has just been switched off keeps running until its crossfade ends, because the
    // fade still needs the output of the previous mode.
    const bool filtering = v.filter_enabled != 0 || v.filter_crossfade.countdown > 0;
    if (filtering) {
        float ktf = v.keytrack_factor;
        // The stored keytrack and velocity factors are reused unless a route moves them, which
        // saves an exponential per sample.
        if (sums[sm::FILTER_KEYTRACK] != 0.0f) {
            ktf = keytrack_factor(v.note_number, std::clamp(v.keytrack + sums[sm::FILTER_KEYTRACK], 0.0f, 1.0f));
        }
        float vff = v.velocity_filter_factor;
        if (sums[sm::FILTER_VELOCITY] != 0.0f) {
            vff = velocity_filter_factor(v.velocity,
                                         std::clamp(v.velocity_to_filter + sums[sm::FILTER_VELOCITY], 0.0f, 1.0f));
        }
        cutoff = std::clamp(v.cutoff_hz * ktf * cutoff_factor * vff, 20.0f, 0.45f * sr);
        q = std::clamp(v.q * q_factor, 0.5f, 12.0f);
        // The coefficients are kept until cutoff or q has moved noticeably from the values they
        // were computed for; at 1000 Hz the threshold is about 0.1 Hz. Because the comparison is
        // with those values and not with the previous sample, a slow drift still triggers an
        // update.
        if (std::fabs(v.last_cutoff_hz - cutoff) > std::max(v.last_cutoff_hz, cutoff) * 1e-4f + 0.001f ||
            std::fabs(v.last_q - q) > 1e-4f || v.coefficients_valid == 0) {
            set_filter_coefficients(v, cutoff, q, sr);
        }
        auto& st = v.filter_state;
        // The first two state values belong to the left channel and the last two to the right.
        // Both modes of a crossfade read the same taps, so the filter is ticked once per sample.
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
    // Sine and cosine are recomputed only when the pan changes. The law is constant power: -1
    // gives 1 and 0, the centre gives about 0.707 on each side.
    if (pan != v.pan_cache.pan) {
        const float theta = (pan + 1.0f) * PI * 0.25f;
        v.pan_cache = {pan, std::cos(theta), std::sin(theta)};
    }
    out_l += l * g * v.pan_cache.left;
    out_r += r * g * v.pan_cache.right;

    // Each audible sample overwrites the capture, so after the loop it holds the last one. The
    // order of sources and destinations must stay the same as in the fallback lists of
    // write_telemetry.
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
                             std::clamp(v.osc_a.morph_position + sums[sm::OSC_A_MORPH], 0.0f, 3.0f),
                             std::clamp(v.osc_b.morph_position + sums[sm::OSC_B_MORPH], 0.0f, 3.0f)};
        target_amounts(v, src, *cap);
    }
    // The modulated rate and phase reach the LFOs at the end of this sample and are first heard in
    // the next.
    vm.lfo1_rate_oct = sums[sm::LFO1_RATE];
    vm.lfo2_rate_oct = sums[sm::LFO2_RATE];
    vm.lfo1_phase_deg = sums[sm::LFO1_PHASE];
    vm.lfo2_phase_deg = sums[sm::LFO2_PHASE];
    voice_dsp::advance_voice(v, vm, fa, fb, oa, ob, sr);
    return true;
}

telemetry::EnvelopeState amp_state(const voice::AmpEnvelope& e) noexcept {
    using namespace telemetry;
    const float level = level_of(e);
    // Tested first because a release can end early by level as well as by time. Past this point a
    // released envelope has elapsed less than its release, so the length divided by below is not
    // 0.
    if (amp_finished(e)) return {0.0f, level, STAGE_IDLE};
    if (e.released()) {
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

telemetry::EnvelopeState mod_state(const voice::ModEnvelope& e) noexcept {
    using namespace telemetry;
    const float level = level_of(e);
    if (e.released()) {
        const std::uint32_t el = e.position > e.release_start ? e.position - e.release_start : 0;
        // Only the end of the release makes a modulation envelope idle, whatever its level. The
        // test also rules out a division by a zero release.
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
    // The capture is preferred because the voice has already advanced past the sample it
    // describes. The envelope states above are read after that advance.
    if (cap.valid) {
        t.sources = cap.sources;
        t.lfo_phases = cap.lfo_phases;
        t.destinations = cap.destinations;
        t.target_amounts = cap.targets;
    } else {
        // Silent for the whole call: its state with zero modulation.
        t.sources = {0.0f,
                     0.0f,
                     mod_level(v.env2),
                     mod_level(v.env3),
                     amp_level(v.amp_env),
                     v.velocity,
                     std::clamp((static_cast<float>(v.note_number) - 60.0f) / 12.0f, -4.0f, 4.0f),
                     0.0f,
                     0.0f};
        t.lfo_phases = {v.lfo1.last_angle / TWO_PI, v.lfo2.last_angle / TWO_PI};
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
    std::array<engine::ControllerSmoother*, 4 * engine::CONTROLLER_CHANNELS> records{};
    std::size_t count = 0;
};

void find_moving_controllers(engine::SynthEngine& e, MovingControllers& out) noexcept {
    out.count = 0;
    for (auto* arr : {&e.mod_wheel_smoothing, &e.pitch_bend_smoothing, &e.cc10_smoothing, &e.cc7_smoothing}) {
        for (auto& c : *arr) {
            // An exact comparison works because the smoother lands on its target. The pointers
            // lead into the engine, so the list is good for this call only.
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

}  // namespace

// Adds each voice to the plane of its track and never clears the output, so the caller must supply
// planes with defined content. A track's plane starts at its record index times stride.
void render_into_inputs(engine::SynthEngine& engine, voice_build::BufferTable buffers, float* left, float* right,
                        std::uint64_t stride, std::uint64_t frames, float sample_rate, const float* track_records,
                        std::uint64_t track_count) noexcept {
    // The negation also rejects a NaN sample rate. An early return leaves voices, controllers and
    // telemetry as they were.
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
        // Patch changes are applied before the focus is chosen and before the first sample, so a
        // voice plays the whole call with them.
        if (v.track_id < engine::TRACK_PATCH_COUNT && engine.track_patches[v.track_id].enabled) {
            live_patch::apply_deferred(buffers, v, engine.track_patches[v.track_id].patch, sample_rate);
        }
        list[count++] = {static_cast<std::uint32_t>(k), static_cast<std::uint64_t>(*index) * stride, v.track_id};
    }
    std::int64_t focus = -1;  // index into list
    // Picks the most recently started voice of the focus track that is past its delay and not
    // finished; a track id of 0 turns the search off.
    if (engine.telemetry_focus_track != 0) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto& v = engine.voices[list[i].slot];
            if (v.track_id != engine.telemetry_focus_track || v.amp_env.position < v.amp_env.delay ||
                amp_finished(v.amp_env)) {
                continue;
            }
            if (focus < 0) {
                focus = static_cast<std::int64_t>(i);
                continue;
            }
            const auto& f = engine.voices[list[static_cast<std::size_t>(focus)].slot];
            // The signed difference keeps the order right when the sequence counter wraps: 2
            // counts as newer than 4294967295 because the difference is 3. It only decides between
            // voices of equal envelope position.
            const bool newer = static_cast<std::int32_t>(v.note_on_sequence - f.note_on_sequence) > 0;
            if (v.amp_env.position < f.amp_env.position || (v.amp_env.position == f.amp_env.position && newer)) {
                focus = static_cast<std::int64_t>(i);
            }
        }
    }
    MovingControllers moving;
    find_moving_controllers(engine, moving);
    Capture capture;
    Context ctx{&engine, buffers, sample_rate, 0.0, engine.mix_transport.tempo_bpm};
    // Time is the outer loop so that controllers advance once per sample and all voices on a track
    // see the same value. They move on even when no voice sounds.
    for (std::uint64_t t = 0; t < frames; ++t) {
        advance_controllers(moving);
        // Computed from the sample index rather than summed step by step, so no rounding error
        // builds up over a call.
        ctx.time = engine.mix_transport.seconds + static_cast<double>(t) / static_cast<double>(sample_rate);
        for (std::size_t i = 0; i < count; ++i) {
            auto& v = engine.voices[list[i].slot];
            // A voice that ended earlier in this call is still in the list and has to be passed
            // over.
            if (!v.active) continue;
            float l = 0.0f;
            float r = 0.0f;
            Capture* cap = static_cast<std::int64_t>(i) == focus ? &capture : nullptr;
            if (!render_voice_sample(v, ctx, l, r, cap)) continue;
            left[list[i].plane_offset + t] += l;
            right[list[i].plane_offset + t] += r;
        }
    }
    // Cleared first, so when there is no focus voice, or it finished during the call, no stale
    // reading is left behind.
    engine.telemetry.reset();
    if (focus >= 0) {
        const auto& v = engine.voices[list[static_cast<std::size_t>(focus)].slot];
        if (v.active && !amp_finished(v.amp_env)) write_telemetry(engine, v, capture);
    }
    // Compaction: finished voices leave; the rest move down in order.
    std::size_t m = 0;
    for (std::size_t k = 0; k < n; ++k) {
        auto& v = engine.voices[k];
        // Catches a voice whose envelope ended with its very last advance, so it frees its slot
        // now instead of in the next call.
        if (v.active && amp_finished(v.amp_env)) v.active = false;
        if (!v.active) continue;
        if (k != m) engine.voices[m] = v;
        ++m;
    }
    for (std::size_t k = m; k < n; ++k) {
        // Only slots that still hold something are reset, which avoids rewriting the idle ones on
        // each call. Afterwards the live voices fill slots 0 to m - 1 without gaps.
        if (engine.voices[k].active || engine.voices[k].build_state != voice::BUILD_IDLE ||
            engine.voices[k].route_count != 0) {
            engine.voices[k] = voice::idle_voice();
        }
    }
    engine.active_voice_count = static_cast<std::uint32_t>(m);
}

}  // namespace reference::synth_render
