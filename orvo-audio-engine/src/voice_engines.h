#pragma once
// The voice engines block: every voice, registered buffer and per-voice counter
// of one render engine in one fixed-size object. Allocated once on a control
// thread with every table at full capacity (VoiceEngines::boxed), then owned
// by exactly one rendering thread at a time; it has no internal
// synchronisation. Nothing in it grows; no operation on it allocates, frees,
// locks or throws.
//
// Engine library calling conventions: operations are free functions taking the
// block first; ids and flags u32, scopes i32, parameters f32 in natural units,
// the sample rate last; audio as one pointer per channel plane plus a frame
// count; refusable operations return an i32 status: 0 done, -1 bad argument or
// nothing done, -2 a fixed table full.
#include <array>
#include <cstdint>
#include <memory>

#include "sampler/region_player.h"
#include "sampler/sampler_voices.h"
#include "synth/engine.h"

namespace voice_engines {

// Owner of a voice; the code travels as i32.
enum class VoiceScope : std::int32_t {
    Playback = 0,          // playback plan and transport ("playback", the default)
    Monitor = 1,           // "monitor"
    Utility = 2,           // "utility"
    PreviewSequencer = 3,  // preview-note sequencer of the preview bus; never in JSON
};

inline constexpr std::int32_t scope_code(VoiceScope s) noexcept { return static_cast<std::int32_t>(s); }
inline constexpr std::int32_t PLAYBACK_SCOPE = scope_code(VoiceScope::Playback);
inline constexpr std::int32_t MONITOR_SCOPE = scope_code(VoiceScope::Monitor);
inline constexpr std::int32_t UTILITY_SCOPE = scope_code(VoiceScope::Utility);

// Note-off, retrigger and the stolen ring match all three fields; kill-by-scope the scope alone.
struct VoiceIdentity {
    std::uint32_t track_id = 0;
    std::uint32_t voice_id = 0;
    std::int32_t scope = 0;

    // An erased or never-written ring entry: every bit set.
    static constexpr VoiceIdentity erased() noexcept { return {0xFFFFFFFFu, 0xFFFFFFFFu, -1}; }
    friend constexpr bool operator==(const VoiceIdentity&, const VoiceIdentity&) = default;
};

inline constexpr std::uint32_t STOLEN_RING_CAPACITY = 768;

// Identities of voices taken away by a steal or a buffer removal, so that a
// later command continuing such a voice can be skipped.
struct StolenVoiceRing {
    std::array<VoiceIdentity, STOLEN_RING_CAPACITY> entries;
    std::uint64_t head = 0;
    std::uint64_t length = 0;

    StolenVoiceRing() noexcept { entries.fill(VoiceIdentity::erased()); }
    // Pushes at the head unless one of the current entries already equals it.
    void push(const VoiceIdentity& id) noexcept;
    bool contains(const VoiceIdentity& id) const noexcept;
    // Sets every entry equal to `id` to the erased value.
    void erase(const VoiceIdentity& id) noexcept;
};

struct SamplerCounters {
    std::uint32_t registered_buffers = 0;
    std::uint32_t active_voices = 0;
    std::uint32_t failed_note_ons = 0;
    std::uint32_t steals = 0;
    std::uint32_t note_on_sequence = 0;
};

struct VoiceEngines {
    synth::engine::SynthEngine synth;
    region_player::RegionEngine regions;
    std::array<sampler_voices::SamplerBufferSlot, sampler_voices::SAMPLER_BUFFER_CAPACITY> sampler_buffers{};
    std::array<sampler_voices::SamplerVoice, sampler_voices::SAMPLER_VOICE_CAPACITY> sampler_voices{};
    std::uint64_t sampler_voice_limit = sampler_voices::SAMPLER_VOICE_CAPACITY;  // 1..768
    StolenVoiceRing stolen_ring;
    SamplerCounters sampler_counters;

    // Allocates one block with every default filled. Control side only.
    static std::unique_ptr<VoiceEngines> boxed();

    // Sets the sampler voice limit, clamped to 1..768 (0 gives 1).
    void set_sampler_voice_limit(std::uint64_t limit) noexcept;
};

// Synth configure(128), every track patch at the default patch, controllers at
// their defaults, note-on counter 0. Transports and the focus track stay.
void synth_reset(VoiceEngines& engine) noexcept;

// Every sampler buffer slot unregistered (pointers, ids and rates stay until
// overwritten), every sampler voice idle, ring head and length 0 (entries left),
// the five sampler counters 0. The sampler voice limit stays.
void sampler_reset(VoiceEngines& engine) noexcept;

// Every region buffer cleared, every slot and twin idle, limit 256, counts 0,
// declick 0.003 s, start counter 0.
void region_reset(VoiceEngines& engine) noexcept;

// The full engine reset: sampler, then synth, then region.
void engine_reset(VoiceEngines& engine) noexcept;

// Synth note lifecycle (owner thread of the block).
// A note-on without a patch: the default patch with oscillator A's waveform
// from the code (0 sine, 1 saw, 2 square, 3 triangle, else sine) and the given
// envelopes and filter. 0 when a voice started, -1 when not (unusable sample
// rate, or no slot for the scope).
std::int32_t synth_note_on_scoped(VoiceEngines& engine, std::uint32_t track, std::uint32_t voice_id, std::int32_t scope,
                                  std::uint32_t waveform, std::uint32_t filter_enabled, float frequency_hz,
                                  float amplitude, float pan, float amp_delay_ms, float amp_attack_ms,
                                  float amp_decay_ms, float amp_sustain, float amp_release_ms,
                                  std::uint32_t filter_mode, float cutoff_hz, float q, float env2_attack_ms,
                                  float env2_decay_ms, float env2_sustain, float env2_release_ms, float env3_attack_ms,
                                  float env3_decay_ms, float env3_sustain, float env3_release_ms,
                                  float sample_rate) noexcept;
// Releases every held voice of the identity (all 128 slots).
void synth_note_off(VoiceEngines& engine, std::uint32_t track, std::uint32_t voice_id, std::int32_t scope) noexcept;
// Releases every held voice.
void synth_all_notes_off(VoiceEngines& engine) noexcept;
// Every slot idle at once, active count 0.
void synth_kill_voices(VoiceEngines& engine) noexcept;
// Every active voice of the scope idle; active count recounted.
void synth_kill_voices_by_scope(VoiceEngines& engine, std::int32_t scope) noexcept;

// Stores a track's patch (track < 64) and moves its sounding voices to it:
// values glide over the ramp, structural changes crossfade (10 ms without a
// valid ramp). Ignored for track >= 64 or an unusable sample rate.
void synth_set_track_patch(VoiceEngines& engine, std::uint32_t track, const synth::patch::SynthPatchSnapshot& patch,
                           float sample_rate, float ramp_ms) noexcept;

// Removes a sample buffer (non-zero id) from the block: the sampler slot holding
// it is unregistered and every sampler voice playing it is evicted (its identity
// goes to the stolen-voice ring); then the id is removed from the region player,
// whose voices on it stop at their next frame. Returns the number of evicted
// sampler voices. The caller frees the data only after this, through its
// retired-object path.
std::uint32_t remove_sample_buffer(VoiceEngines& engine, std::uint32_t id) noexcept;

}  // namespace voice_engines
