/*
 * Turns a patch and a note into the starting state of one synth voice.
 * populate_voice_with_velocity runs the build: the oscillator, LFO, sub and noise builders each
 * reset their part to defaults, then fill it from the patch. Oscillator A must come before the
 * sub, which takes its pitch ratio, and before the nearest waveform, which reads its morph
 * position. The voice's seed and voice_id are read but not set, so they must be in place first.
 * advance_param_smoothers stands apart from the build and later overwrites the levels, morph
 * positions, cutoff and Q.
 */
#include "synth/voice_build.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/wavetable_osc.h"
#include "numeric.h"
#include "synth/util.h"

namespace synth::voice_build {
namespace {

using numeric::TWO_PI;

// LFO 2's held value starts from the voice id spread by an odd multiplier
// (LFO 1's from the id itself), so a voice's two LFOs hold different values.
constexpr std::uint32_t LFO2_SEED_SPREAD = 0x517CC1B7u;

// fmod keeps the sign of its argument, so a negative remainder is lifted by one turn: -pi/2
// becomes 3*pi/2.
float wrap_phase(float a) noexcept {
    float r = std::fmod(a, TWO_PI);
    if (r < 0.0f) r += TWO_PI;
    return r;
}

}  // namespace

const sampler_voices::SamplerBufferSlot* find_buffer(BufferTable buffers, std::uint32_t id) noexcept {
    if (id == 0) return nullptr;
    for (const auto& slot : buffers) {
        // An unregistered slot may still carry a matching id, so both tests are needed.
        if (slot.registered && slot.id == id) return &slot;
    }
    return nullptr;
}

// With the same seed for both oscillators, unison voice i of A and of B would start at the same
// phase.
std::uint32_t osc_b_seed(std::uint32_t seed) noexcept { return util::lowbias(seed ^ 0xB0B00B0Bu); }

void build_oscillator_voice(voice::OscillatorVoice& out, BufferTable buffers, const patch::OscillatorPatch& osc,
                            std::uint32_t seed, float frequency_hz, float sample_rate) noexcept {
    // The reset comes before the enabled test, so a disabled oscillator is left at its defaults
    // and not with the last note's state.
    out = voice::OscillatorVoice{};
    if (osc.enabled == 0) return;
    out.enabled = 1;
    // The three tunings are added in octaves before one exp2: octave 1 plus 7 semitones gives 2^(1
    // + 7/12), about 2.997.
    out.pitch_ratio = std::exp2(osc.fine_cents / 1200.0f + static_cast<float>(osc.coarse_semitones) / 12.0f +
                                static_cast<float>(osc.octave));
    out.fine_cents = osc.fine_cents;
    out.morph_position = std::clamp(osc.waveform_position, 0.0f, dsp::wavetable_osc::MORPH_POSITION_MAX);
    out.level = std::clamp(osc.level, 0.0f, 1.0f);
    if (osc.sample_mode == 1) {
        out.is_sample = 1;
        out.buffer_id = osc.buffer_id;
        const auto* buf = find_buffer(buffers, osc.buffer_id);
        // Start and end times convert with the engine rate, like every other time.
        out.start_frame = static_cast<float>(sampler_voices::ms_to_samples(osc.start_ms, sample_rate));
        if (osc.end_ms > 0.0f) {
            out.end_frame = static_cast<float>(sampler_voices::ms_to_samples(osc.end_ms, sample_rate));
        } else {
            // With no end time the region runs to the buffer's last frame. A missing buffer gives
            // 0, which the max below lifts to the start, leaving an empty region that renders as
            // silence.
            out.end_frame = (buf != nullptr && buf->frames > 0) ? static_cast<float>(buf->frames - 1) : 0.0f;
        }
        out.end_frame = std::max(out.end_frame, out.start_frame);
        // Buffer frames per output sample: a 44100 Hz buffer in a 48000 Hz engine gives 0.91875,
        // which keeps the recorded pitch.
        const float r = buf != nullptr ? buf->sample_rate / sample_rate : 1.0f;
        float inc = r;
        // Without pitch tracking the speed stays at r for every note, and the oscillator's own
        // tuning is left out too.
        if (osc.pitch_tracking != 0) {
            // Root 0 counts as 1, and roots 1 to 15 lie under 20 Hz and are treated as 20 Hz. Root
            // 69 with an 880 Hz note and a pitch ratio of 1 gives 2 * r.
            const std::uint32_t root = std::max<std::uint32_t>(osc.root_midi_note, 1);
            const float root_hz = 440.0f * std::exp2((static_cast<float>(root) - 69.0f) / 12.0f);
            inc = frequency_hz * out.pitch_ratio / std::max(root_hz, 20.0f) * r;
        }
        // Limits the base speed to five octaves down and three up. Pitch modulation is multiplied
        // in later, outside this clamp.
        out.increment = std::clamp(inc, 1.0f / 32.0f, 8.0f);
        out.sample_positions[0] = out.start_frame;
        out.fade_in_samples = sampler_voices::ms_to_samples(osc.fade_in_ms, sample_rate);
        out.fade_out_samples = sampler_voices::ms_to_samples(osc.fade_out_ms, sample_rate);
        return;
    }
    out.detune_cents = std::clamp(osc.unison_detune_cents, 0.0f, 100.0f);
    out.spread = std::clamp(osc.unison_spread, 0.0f, 1.0f);
    out.unison_count = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(osc.unison_voices, 1, 8));
    util::unison_detune_ratios(out.unison_ratios, out.unison_count, out.detune_cents);
    // Detuned voices each get their own start phase, so they do not all begin aligned. A single
    // voice, or voices without detune, keep the reset phases.
    if (out.unison_count >= 2 && out.detune_cents > 0.0f) {
        for (std::uint32_t i = 0; i < out.unison_count; ++i) {
            // i + 1 keeps the factor from being zero for voice 0. The hash depends only on seed
            // and index, so the same seed gives the same phases again.
            std::uint32_t h = seed ^ ((i + 1u) * util::GOLDEN_RATIO_32);
            h ^= h >> 16;
            h *= 0x7FEB352Du;
            h ^= h >> 15;
            h *= 0x846CA68Bu;
            // h >> 8 leaves 24 bits and the xor folds the top byte into the lowest eight, so bits
            // stays below 2^24 and the division gives a fraction of a turn below 1. Bits of
            // 8388608 give pi.
            const std::uint32_t bits = (h >> 8) ^ (h >> 24);
            out.unison_phases[i] =
                static_cast<float>(static_cast<double>(bits) * (1.0 / 16777216.0) * 2.0 * std::numbers::pi);
        }
    }
}

void build_lfo(synth_lfo::VoiceLfo& out, const patch::LfoPatch& lfo, float sample_rate) noexcept {
    out = synth_lfo::VoiceLfo{};
    // The range test runs before the narrowing cast, so a large code falls back to shape 0 instead
    // of wrapping to some other shape.
    out.shape = lfo.shape >= 5 ? 0 : static_cast<std::uint8_t>(lfo.shape);
    out.rate_hz = std::clamp(lfo.rate_hz, 0.01f, 40.0f);
    out.sync_period_beats = std::max(lfo.sync_period_beats, 0.0625f);
    out.phase_offset = lfo.phase_deg * std::numbers::pi_v<float> / 180.0f;
    // Milliseconds convert with the sample rate (a fade of N ms lasts N ms).
    out.fade_in_samples = sampler_voices::ms_to_samples(lfo.fade_in_ms, sample_rate);
    out.enabled = lfo.enabled;
    out.sync = lfo.synced == 1 ? 1 : 0;
    out.retrigger = lfo.retrigger;
    // The LFO starts at its phase offset brought into one turn: -90 degrees starts at 3*pi/2.
    // phase_offset itself keeps the unwrapped value.
    out.running_phase = wrap_phase(out.phase_offset);
    out.last_angle = out.running_phase;
}

float lfo1_held_seed(std::uint32_t voice_id) noexcept { return synth_lfo::unit_bipolar(util::lcg_step(voice_id)); }

float lfo2_held_seed(std::uint32_t voice_id) noexcept {
    return synth_lfo::unit_bipolar(util::lcg_step(voice_id * LFO2_SEED_SPREAD));
}

void build_sub(voice::SubOscillator& sub, const patch::SynthPatchSnapshot& patch, float osc_a_ratio) noexcept {
    sub = voice::SubOscillator{};
    if (patch.sub_enabled != 0) {
        sub.enabled = 1;
        sub.level = std::clamp(patch.sub_level, 0.0f, 1.0f);
        // Octave -1 or higher gives half of oscillator A's ratio, anything lower a quarter: with a
        // ratio of 1 and a 440 Hz note, 220 Hz or 110 Hz.
        sub.ratio = osc_a_ratio * (patch.sub_octave >= -1 ? 0.5f : 0.25f);
        sub.waveform = patch.sub_waveform == 2 ? voice::WAVE_SQUARE : voice::WAVE_SINE;
        sub.previous_waveform = sub.waveform;
        // Value and target both at 1 start the sub without a ramp. A non-zero value is also what
        // lets advance_voice move the sub's phase.
        sub.ramp.value = 1.0f;
        sub.ramp.target = 1.0f;
    }
}

void build_noise(voice::NoiseSource& noise, const patch::SynthPatchSnapshot& patch, std::uint32_t voice_id) noexcept {
    noise = voice::NoiseSource{};
    if (patch.noise_enabled != 0) {
        noise.enabled = 1;
        noise.level = std::clamp(patch.noise_level, 0.0f, 1.0f);
        // The added 1 gives voice id 0 a non-zero state.
        noise.state = voice_id * util::GOLDEN_RATIO_32 + 1u;
        noise.ramp.value = 1.0f;
        noise.ramp.target = 1.0f;
    }
}

void build_routes(voice::SynthVoice& v, const std::array<float, patch::MOD_MATRIX_CELLS>& matrix) noexcept {
    // Resetting the count is enough to drop old routes; entries past it are stale and must not be
    // read.
    v.route_count = 0;
    for (std::uint8_t s = 1; s <= synth_mod::SOURCE_COUNT; ++s) {
        for (std::uint8_t d = 1; d <= synth_mod::CONTINUOUS_DESTINATIONS; ++d) {
            // Rows are sources and columns destinations, both numbered from 1. The row stride is
            // the full destination count, not the loop's limit: source 2, destination 3 is cell
            // MOD_DESTINATIONS + 2.
            const std::size_t cell = static_cast<std::size_t>(s - 1) * patch::MOD_DESTINATIONS + (d - 1);
            const float a = matrix[cell];
            if (a == 0.0f || v.route_count >= voice::MAX_ROUTES) continue;  // NaN passes as non-zero
            const float c = std::clamp(a, -1.0f, 1.0f);
            // The fields are filled by position, so a change to ModRoute's field order has to be
            // matched here.
            v.routes[v.route_count++] = voice::ModRoute{c, c, c, 0.0f, static_cast<std::uint16_t>(cell), d, s};
        }
    }
}

// Note 72 with keytrack 0.5 gives 2^0.5, about 1.41; note 60 gives 1 at any amount.
float keytrack_factor(std::uint32_t note, float keytrack) noexcept {
    return keytrack > 0.0f ? std::exp2((static_cast<float>(note) - 60.0f) / 12.0f * keytrack) : 1.0f;
}

// Full velocity gives 1 and softer notes give less: velocity 0.5 with amount 1 gives 0.5, velocity
// 0 gives 0.25.
float velocity_filter_factor(float velocity, float amount) noexcept {
    return amount > 0.0f ? std::exp2((std::clamp(velocity, 0.0f, 1.0f) - 1.0f) * amount * 2.0f) : 1.0f;
}

std::uint8_t nearest_waveform(float morph_position) noexcept {
    // Ties (exact halves) go to the lower position.
    const float m = std::clamp(morph_position, 0.0f, dsp::wavetable_osc::MORPH_POSITION_MAX);
    // Positions and waveform codes run in different orders, so the position cannot just be rounded
    // and cast.
    if (m <= 0.5f) return voice::WAVE_SINE;
    if (m <= 1.5f) return voice::WAVE_TRIANGLE;
    if (m <= 2.5f) return voice::WAVE_SAW;
    return voice::WAVE_SQUARE;
}

void advance_param_smoothers(voice::SynthVoice& v) noexcept {
    std::array<float, synth_params::PARAM_COUNT> out{};
    // The populate functions do not touch the smoothers, so these need their values before the
    // first call; otherwise the patch's levels are replaced by whatever they hold.
    v.smoothers.advance(out);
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

void populate_voice_from_patch(BufferTable buffers, voice::SynthVoice& v, std::uint32_t note_number,
                               const patch::SynthPatchSnapshot& patch, float frequency_hz, float sample_rate,
                               double transport_seconds, float tempo_bpm) noexcept {
    populate_voice_with_velocity(buffers, v, note_number, patch, patch.velocity, frequency_hz, sample_rate,
                                 transport_seconds, tempo_bpm);
}

void populate_voice_with_velocity(BufferTable buffers, voice::SynthVoice& v, std::uint32_t note_number,
                                  const patch::SynthPatchSnapshot& patch, float velocity, float frequency_hz,
                                  float sample_rate, double transport_seconds, float tempo_bpm) noexcept {
    v.build_state = voice::BUILD_POPULATED;
    v.frequency_hz = frequency_hz;
    v.note_number = note_number;
    v.master_level = std::clamp(patch.master_level, 0.0f, 1.0f);
    build_oscillator_voice(v.osc_a, buffers, patch.osc_a, v.seed, frequency_hz, sample_rate);
    build_oscillator_voice(v.osc_b, buffers, patch.osc_b, osc_b_seed(v.seed), frequency_hz, sample_rate);
    build_sub(v.sub, patch, v.osc_a.pitch_ratio);
    build_noise(v.noise, patch, v.voice_id);
    v.gain = std::max(patch.gain, 0.0f);
    v.velocity_to_amp = std::clamp(patch.velocity_to_amp, 0.0f, 1.0f);
    v.velocity = std::clamp(velocity, 0.0f, 1.0f);
    v.keytrack = std::clamp(patch.keytrack, 0.0f, 1.0f);
    v.velocity_to_filter = std::clamp(patch.velocity_to_filter, 0.0f, 1.0f);
    v.gain_smoother.value = std::clamp(v.gain * v.velocity * v.velocity_to_amp, 0.0f, 4.0f);
    // Target equals value, so the note starts at its gain with no glide.
    v.gain_smoother.target = v.gain_smoother.value;
    const auto& e = patch.amp_envelope;
    v.amp_times = voice::AmpEnvelopeTimes{e.delay_ms, e.attack_ms, e.decay_ms, e.sustain, e.release_ms};
    v.keytrack_factor = keytrack_factor(note_number, v.keytrack);
    v.velocity_filter_factor = velocity_filter_factor(v.velocity, v.velocity_to_filter);
    build_lfo(v.lfo1, patch.lfo1, sample_rate);
    build_lfo(v.lfo2, patch.lfo2, sample_rate);
    // Must follow build_lfo, whose reset would wipe the held value.
    v.lfo1.sample_hold_value = lfo1_held_seed(v.voice_id);
    v.lfo2.sample_hold_value = lfo2_held_seed(v.voice_id);
    // Beats from transport zero, worked out in double and narrowed last: 120 bpm at 30 s gives 60
    // beats. A negative time counts as 0 and a tempo under 1 as 1.
    v.note_on_beat =
        numeric::to_f32(std::max(static_cast<double>(tempo_bpm), 1.0) * std::max(transport_seconds, 0.0) / 60.0);
    build_routes(v, patch.mod_matrix);
    v.nearest_waveform = nearest_waveform(v.osc_a.morph_position);
}

}  // namespace synth::voice_build
