#pragma once
// Sampler buffer slots and sampler voices: registration, note-on with
// retrigger and stealing, the stolen-voice ring, note-off, release-all and the
// kills. Every operation takes the voice engines block first, runs on the
// thread that owns the block and never allocates, locks or throws.
#include <array>
#include <cstdint>

namespace voice_engines {
struct VoiceEngines;
}
namespace sample_levels {
struct SampleLevels;
}

namespace sampler_voices {

inline constexpr std::uint32_t SAMPLER_BUFFER_CAPACITY = 4096;
inline constexpr std::uint32_t SAMPLER_VOICE_CAPACITY = 768;
inline constexpr std::uint32_t NOT_RELEASED = 0xFFFFFFFFu;
inline constexpr float MIN_RATE = 1.0f / 64.0f;
inline constexpr float MAX_RATE = 64.0f;

// A registered buffer. Channel data and level arrays are borrowed: the
// runtime's buffer store keeps them alive while the slot refers to them.
struct SamplerBufferSlot {
    const float* left = nullptr;
    const float* right = nullptr;  // same data as left for mono
    std::uint64_t frames = 0;
    std::array<std::uint64_t, 6> level_offsets{};  // start of levels 0..5 in the level data
    const float* level_left = nullptr;             // null without levels
    const float* level_right = nullptr;
    std::uint64_t level_frames = 0;  // 0 without levels
    std::uint32_t id = 0;
    float sample_rate = 48000.0f;  // rate of the stored samples
    float source_rate = 48000.0f;  // rate of the file they came from
    float loop_start = -1.0f;      // frames; -1 = no loop
    float loop_end = -1.0f;
    bool registered = false;
};

struct SamplerVoice {
    double play_position = 0.0;  // buffer frames
    double loop_start = -1.0;
    double loop_end = -1.0;
    double loop_crossfade = 0.0;  // whole frames; 0 = none
    std::uint32_t track_id = 0;
    std::uint32_t voice_id = 0;
    std::int32_t scope = 0;
    std::uint32_t buffer_id = 0;
    float playback_rate = 1.0f;
    float gain = 0.0f;
    float left_gain = 0.70710677f;
    float right_gain = 0.70710677f;
    std::uint32_t delay_samples = 0;
    std::uint32_t attack_samples = 1;
    std::uint32_t hold_samples = 0;
    std::uint32_t decay_samples = 0;
    float sustain = 1.0f;
    std::uint32_t release_samples = 1;
    std::uint32_t elapsed = 0;
    std::uint32_t release_start = NOT_RELEASED;
    float release_level = 1.0f;
    std::uint32_t hold_duration_samples = 0;
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    std::array<float, 8> filter_history{};  // left x1 x2 y1 y2, right x1 x2 y1 y2
    float own_attack_ms = 2.0f;
    float own_release_ms = 80.0f;
    float cutoff_hz = 0.0f;
    float q = 1.0f;
    std::uint32_t note_on_sequence = 0;
    // Buffer slot index found at note-on: a lookup hint, checked before use
    // (ids are unique among registered slots, so a match is the slot).
    std::uint32_t buffer_slot = 0;
    bool active = false;
    bool wrapped = false;
    bool filter_enabled = false;

    bool released() const noexcept { return release_start != NOT_RELEASED; }
};

// Low-pass biquad coefficients, already divided by a0.
struct BiquadCoefficients {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
};

// RBJ cookbook low-pass for a cutoff (Hz, clamped to 20..0.45*sr) and Q (>= 0.001).
BiquadCoefficients lowpass_coefficients(float cutoff_hz, float q, float sample_rate) noexcept;

// Envelope level of a voice that is not released, at elapsed count `a`:
// 0 in the delay, attack ramp, 1 in the hold, decay ramp, then sustain.
// Inline: the renderer evaluates it for every frame of every voice.
inline float held_envelope_level(const SamplerVoice& v, std::uint32_t a) noexcept {
    if (a < v.delay_samples) return 0.0f;
    std::uint64_t d = a - v.delay_samples;
    const std::uint32_t attack = v.attack_samples > 0 ? v.attack_samples : 1;
    if (d < attack) return static_cast<float>(d) / static_cast<float>(attack);
    d -= attack;
    if (d < v.hold_samples) return 1.0f;
    d -= v.hold_samples;
    if (d < v.decay_samples) {
        return 1.0f + (v.sustain - 1.0f) * static_cast<float>(d) / static_cast<float>(v.decay_samples);
    }
    return v.sustain;
}

// Starts the release of a voice from its current envelope level.
void release_voice(SamplerVoice& voice) noexcept;

// Milliseconds (negative as 0) to samples, rounded half away from zero.
std::uint32_t ms_to_samples(float ms, float sample_rate) noexcept;

// 0 registered, -1 refused (id 0, frames 0, rate not above 0), -2 table full.
std::int32_t sampler_register_buffer(voice_engines::VoiceEngines& engine, std::uint32_t id, const float* left,
                                     const float* right, std::uint64_t frames,
                                     const sample_levels::SampleLevels* levels, float sample_rate, float source_rate,
                                     float loop_start, float loop_end) noexcept;

// Removes a sample buffer: unregisters the slot holding the id and evicts every
// active voice playing it (identity pushed to the stolen ring, voice idle).
// Returns the number of evicted voices, or -1 when no slot held the id.
std::int32_t sampler_remove_buffer(voice_engines::VoiceEngines& engine, std::uint32_t id) noexcept;

// 0 started, -1 failed (failed note-on count incremented).
std::int32_t sampler_note_on_scoped(voice_engines::VoiceEngines& engine, std::uint32_t track, std::uint32_t voice_id,
                                    std::int32_t scope, std::uint32_t buffer_id, std::uint32_t separate_pans,
                                    float start_frame, float rate, float gain, float pan, float left_pan,
                                    float right_pan, float loop_start, float loop_end, float delay_ms, float attack_ms,
                                    float hold_ms, float decay_ms, float sustain, float release_ms,
                                    float hold_duration_ms, std::uint32_t filter_enabled, float cutoff_hz, float q,
                                    float sample_rate) noexcept;

// Note-off: every active, unreleased voice with the identity starts its release
// from its current envelope level. Returns the number of voices released.
std::uint32_t sampler_note_off(voice_engines::VoiceEngines& engine, std::uint32_t track, std::uint32_t voice_id,
                               std::int32_t scope) noexcept;

// Release-all for one scope: every active, unreleased voice of the scope
// releases from its current level. Returns the number of voices released.
std::uint32_t sampler_release_all_by_scope(voice_engines::VoiceEngines& engine, std::int32_t scope) noexcept;

bool sampler_voice_stolen_or_evicted(const voice_engines::VoiceEngines& engine, std::uint32_t track,
                                     std::uint32_t voice_id, std::int32_t scope) noexcept;

void sampler_kill_voices(voice_engines::VoiceEngines& engine) noexcept;
void sampler_kill_voices_by_scope(voice_engines::VoiceEngines& engine, std::int32_t scope) noexcept;

// The registered slot holding the voice's buffer id (hint first, then a scan
// that refreshes the hint), or null when no registered slot holds it.
const SamplerBufferSlot* find_voice_buffer(const voice_engines::VoiceEngines& engine, SamplerVoice& voice) noexcept;

// Number of active voices below the sampler voice limit.
std::uint32_t count_active_voices(const voice_engines::VoiceEngines& engine) noexcept;

}  // namespace sampler_voices
