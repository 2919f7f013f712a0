#pragma once
// One synthesiser voice slot: identity, oscillators, envelopes, filter, LFOs,
// modulation routes, smoothers and the copies crossfaded out by live patch
// changes. A plain fixed-size record: built in a scratch copy and copied into
// its slot, never allocating.
// Threads: value types and pure functions, any thread; a voice in an
// engine's slots is touched only by the thread that owns the engine, the
// render thread (device callback or offline loop). idle_voice and
// reset_to_idle read nothing but a constant built before main.
#include <array>
#include <cstdint>
#include <limits>

#include "synth/synth_lfo.h"
#include "synth/synth_mod.h"
#include "synth/synth_params.h"

namespace synth::voice {

// Build states of a slot: idle, or populated from a patch (every started note).
inline constexpr std::uint8_t BUILD_IDLE = 0;
inline constexpr std::uint8_t BUILD_POPULATED = 2;

inline constexpr std::uint32_t NOT_RELEASED = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::size_t MAX_ROUTES = 216;
inline constexpr std::size_t MAX_UNISON = 8;
inline constexpr std::uint8_t FILTER_OFF = 255;  // previous filter mode: the filter was off
inline constexpr float FINISHED_LEVEL = 1e-5f;

// Waveform codes of the nearest-waveform field and the sub oscillator.
inline constexpr std::uint8_t WAVE_SINE = 0;
inline constexpr std::uint8_t WAVE_SAW = 1;
inline constexpr std::uint8_t WAVE_SQUARE = 2;
inline constexpr std::uint8_t WAVE_TRIANGLE = 3;

struct ModRoute {
    float amount = 0.0f;  // what the render uses; equals current after each step
    float current = 0.0f;
    float target = 0.0f;
    float coefficient = 0.0f;
    std::uint16_t matrix_index = 0;  // (source - 1) * 41 + (destination - 1)
    std::uint8_t destination = 0;    // 1..24
    std::uint8_t source = 0;         // 1..9
};

struct OscillatorVoice {
    std::array<double, MAX_UNISON> sample_positions{};  // frames
    std::array<float, MAX_UNISON> unison_ratios{1, 1, 1, 1, 1, 1, 1, 1};
    std::array<float, MAX_UNISON> unison_phases{};  // radians in [0, 2 pi)
    std::array<std::uint32_t, MAX_UNISON> sample_counters{};
    std::array<float, MAX_UNISON> previous_gains{};
    std::array<float, MAX_UNISON> previous_pans{};
    std::array<float, MAX_UNISON> previous_ratios{1, 1, 1, 1, 1, 1, 1, 1};
    std::uint64_t previous_count = 0;
    float previous_spread = 0.0f;
    std::uint32_t transition_countdown = 0;
    std::uint32_t transition_length = 0;
    float morph_position = 0.0f;  // 0..3
    float level = 0.0f;           // 0..1
    float pitch_ratio = 1.0f;
    float fine_cents = 0.0f;
    float detune_cents = 0.0f;  // 0..100
    float spread = 0.0f;        // 0..1
    std::uint32_t buffer_id = 0;
    float increment = 1.0f;  // frames per output sample at the base frequency, 1/32..8
    float start_frame = 0.0f;
    float end_frame = 0.0f;
    std::uint32_t fade_in_samples = 0;
    std::uint32_t fade_out_samples = 0;
    std::uint8_t is_sample = 0;
    std::uint8_t unison_count = 1;  // 1..8
    std::uint8_t enabled = 0;
};

// A copy being crossfaded out; countdown = samples left of `length`.
struct OutgoingOscillator {
    OscillatorVoice osc;
    std::uint32_t countdown = 0;
    std::uint32_t length = 0;
    std::uint8_t pending = 0;  // a structural change waits for this crossfade
};

struct OutgoingLfo {
    synth_lfo::VoiceLfo lfo;
    std::uint32_t countdown = 0;
    std::uint32_t length = 0;  // pending crossfade length
    std::uint8_t pending = 0;
};

struct FilterModeCrossfade {
    std::uint32_t countdown = 0;
    std::uint32_t length = 0;
    std::uint8_t pending = 0;
    std::uint8_t previous_mode = FILTER_OFF;
};

// Linear gain ramp toward a target over `remaining` samples.
struct GainRamp {
    float value = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    std::uint32_t remaining = 0;
};

struct SubOscillator {
    GainRamp ramp;
    float level = 0.0f;
    float ratio = 0.5f;  // of the voice frequency
    float phase = 0.0f;  // radians
    std::uint32_t wave_countdown = 0;
    std::uint32_t wave_length = 1;
    std::uint8_t pending = 0;
    std::uint8_t previous_waveform = WAVE_SINE;
    std::uint8_t waveform = WAVE_SINE;  // 0 sine, 2 square
    std::uint8_t enabled = 0;
};

struct NoiseSource {
    float level = 0.0f;
    std::uint32_t state = 0x12345678u;
    GainRamp ramp;
    std::uint8_t enabled = 0;
};

// Level of an envelope released at release_start from start_level over
// release samples, at position: linear to 0, then 0.
inline float release_level(std::uint32_t position, std::uint32_t release_start, float start_level,
                           std::uint32_t release) noexcept {
    const std::uint32_t e = position > release_start ? position - release_start : 0;
    if (e < release) return start_level * (1.0f - static_cast<float>(e) / static_cast<float>(release));
    return 0.0f;
}

// Durations in samples.
struct AmpEnvelope {
    std::uint32_t delay = 0;
    std::uint32_t attack = 1;
    std::uint32_t decay = 0;
    float sustain = 1.0f;
    std::uint32_t release = 1;
    std::uint32_t position = 0;
    std::uint32_t release_start = NOT_RELEASED;
    float release_start_level = 1.0f;
    float attack_start_level = 0.0f;
    float decay_start_level = 1.0f;

    bool released() const noexcept { return release_start != NOT_RELEASED; }
    // (Here rather than out of line: the block render reads it frame by frame.)
    float level() const noexcept {
        if (released()) return release_level(position, release_start, release_start_level, release);
        if (position < delay) return 0.0f;
        const std::uint32_t d = position - delay;
        if (d < attack) {
            return attack_start_level +
                   (1.0f - attack_start_level) * static_cast<float>(d) / static_cast<float>(attack);
        }
        if (d - attack < decay) {
            return decay_start_level +
                   (sustain - decay_start_level) * static_cast<float>(d - attack) / static_cast<float>(decay);
        }
        return sustain;
    }
    // Released and decayed, or held at a sustain at or below 1e-5 after the decay.
    bool finished() const noexcept {
        if (released()) {
            const std::uint32_t e = position > release_start ? position - release_start : 0;
            return e >= release || level() <= FINISHED_LEVEL;
        }
        if (sustain > FINISHED_LEVEL) return false;
        const std::uint64_t end = static_cast<std::uint64_t>(delay) + attack + decay;
        return position >= end;
    }
    void release_now() noexcept {
        release_start_level = level();
        release_start = position;
    }
};

struct ModEnvelope {
    std::uint32_t attack = 1;
    std::uint32_t decay = 0;
    float sustain = 1.0f;
    std::uint32_t release = 1;
    std::uint32_t position = 0;
    std::uint32_t release_start = NOT_RELEASED;
    float release_start_level = 1.0f;

    bool released() const noexcept { return release_start != NOT_RELEASED; }
    float level() const noexcept {
        if (released()) return release_level(position, release_start, release_start_level, release);
        if (attack > 0 && position < attack) return static_cast<float>(position) / static_cast<float>(attack);
        const std::uint32_t d = position > attack ? position - attack : 0;
        if (d < decay) return 1.0f + (sustain - 1.0f) * static_cast<float>(d) / static_cast<float>(decay);
        return sustain;
    }
    void release_now() noexcept {
        release_start_level = level();
        release_start = position;
    }
};

// The patch's amp envelope times, kept for live changes (ms; sustain 0..1).
struct AmpEnvelopeTimes {
    float delay_ms = 0.0f;
    float attack_ms = 2.0f;
    float decay_ms = 0.0f;
    float sustain = 1.0f;
    float release_ms = 80.0f;
};

struct GainSmoother {
    float value = 0.0f;
    float target = 0.0f;
    float coefficient = 0.0f;
};

// Channel gains of the last pan value the render saw (recomputed when it moves).
struct PanCache {
    float pan = 2.0f;  // outside -1..1: nothing cached yet
    float left = 0.0f;
    float right = 0.0f;
};

struct SynthVoice {
    OutgoingLfo outgoing_lfo1;
    OutgoingLfo outgoing_lfo2;
    FilterModeCrossfade filter_crossfade;
    SubOscillator sub;
    OscillatorVoice osc_a;
    OscillatorVoice osc_b;
    OutgoingOscillator outgoing_a;
    OutgoingOscillator outgoing_b;
    std::array<ModRoute, MAX_ROUTES> routes{};
    std::uint64_t route_count = 0;
    float filter_k = 0.0f;
    float filter_a1 = 0.0f;
    float filter_a2 = 0.0f;
    float filter_a3 = 0.0f;
    synth_lfo::VoiceLfo lfo1;
    synth_lfo::VoiceLfo lfo2;
    NoiseSource noise;
    std::uint32_t track_id = 0;
    std::uint32_t voice_id = 0;
    std::uint32_t seed = 0;              // per-note random seed
    std::uint32_t note_on_sequence = 0;  // note-on counter value at the start; age = counter - this
    std::int32_t scope = 0;              // voice_engines::VoiceScope code
    float frequency_hz = 440.0f;
    std::uint32_t note_number = 69;
    float master_level = 1.0f;
    float velocity = 1.0f;
    float keytrack = 0.0f;
    float velocity_to_filter = 0.0f;
    float keytrack_factor = 1.0f;
    float velocity_filter_factor = 1.0f;
    float note_on_beat = 0.0f;
    std::array<float, synth_mod::NOTE_ON_AMOUNT_COUNT> note_on_amounts{};  // destinations 25..41
    float amplitude = 0.0f;                                                // 0..4
    float gain = 1.0f;
    float velocity_to_amp = 1.0f;
    GainSmoother gain_smoother;
    float pan = 0.0f;
    PanCache pan_cache;
    AmpEnvelope amp_env;
    AmpEnvelopeTimes amp_times;
    float cutoff_hz = 4000.0f;
    float q = 0.7f;
    ModEnvelope env2;
    ModEnvelope env3;
    std::array<float, 4> filter_state{};  // s1 L, s2 L, s1 R, s2 R
    float last_cutoff_hz = 0.0f;
    float last_q = 0.0f;
    synth_params::VoiceParamSmoothers smoothers;
    bool active = false;
    std::uint8_t filter_enabled = 0;
    std::uint8_t coefficients_valid = 0;
    std::uint8_t nearest_waveform = WAVE_SINE;
    std::uint8_t filter_mode = 0;  // 0 lowpass, 1 highpass, 2 bandpass, 3 notch
    std::uint8_t build_state = BUILD_IDLE;

    // Releases the amp envelope and envelopes 2 and 3 from their current levels.
    void release_all_envelopes() noexcept {
        amp_env.release_now();
        env2.release_now();
        env3.release_now();
    }
};

// The idle default voice (every slot after construction, configure and kill).
SynthVoice idle_voice() noexcept;

// The idle voice written over v in place, but for the routes: the reset
// leaves route_count 0, and nothing reads a route past route_count, so the
// 4 KB route table keeps its old entries unwritten. What a new note or a
// finished voice costs is then a third of a whole voice's copy.
void reset_to_idle(SynthVoice& v) noexcept;

}  // namespace synth::voice
