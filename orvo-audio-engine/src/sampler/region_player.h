#pragma once
// Audio regions: stretches of a registered buffer played at the buffer's own
// speed (forwards or reversed) with fades, crossfades, a gain and short
// declicks. Lives inside the voice engines block; every operation runs on the
// thread that owns the block and never allocates.
#include <array>
#include <cstdint>
#include <optional>

#include "track_lookup.h"

namespace voice_engines {
struct VoiceEngines;
}

namespace region_player {

inline constexpr std::uint32_t REGION_BUFFER_CAPACITY = 4096;
inline constexpr std::uint32_t REGION_SLOT_CAPACITY = 256;
inline constexpr float DEFAULT_DECLICK_SECONDS = 0.003f;
inline constexpr float MAX_REGION_GAIN = 15.848932f;  // +24 dB

// A registered buffer; the sample data is borrowed from the runtime's buffer store.
struct RegionBuffer {
    const float* left = nullptr;
    const float* right = nullptr;
    std::uint64_t frames = 0;
    std::uint32_t id = 0;
    float sample_rate = 48000.0f;
    bool registered = false;
};

// One region slot or outgoing twin. Frames are output frames at the engine rate.
struct RegionVoice {
    double source_start = 0.0;  // first buffer frame (clamped to the buffer)
    double source_end = 0.0;    // frame after the last buffer frame
    double position = 0.0;      // current buffer frame
    double direction = 1.0;     // +1 forward, -1 reverse
    double elapsed = 0.0;       // frames since the region's timeline start
    double length = 0.0;        // frames of the region on the timeline
    double fade_in = 0.0;
    double fade_out = 0.0;
    double crossfade_in = 0.0;
    double crossfade_out = 0.0;
    bool allow_declick_in = true;
    bool allow_declick_out = true;
    std::uint32_t track_id = 0;
    std::uint32_t voice_id = 0;
    std::uint32_t buffer_id = 0;
    float gain = 0.0f;  // linear, 0..15.848932
    float gain_glide_start = 0.0f;
    std::uint32_t gain_glide_remaining = 0;
    std::uint32_t gain_glide_length = 0;
    float envelope_glide_level = 1.0f;
    std::uint32_t envelope_glide_remaining = 0;
    std::uint32_t envelope_glide_length = 0;
    std::uint32_t declick_remaining = 0;
    std::uint32_t declick_length = 0;
    float release_level = 1.0f;  // level the release declick starts from
    std::uint32_t start_stamp = 0;
    std::uint32_t buffer_slot = 0;  // buffer index found at start: a lookup hint, checked before use
    bool active = false;
    bool released = false;
    bool playing_through_release = false;
};

// Built by the mix segment for one segment. Planes point at the segment's
// first frame of track plane 0; a track's plane is `plane_stride` floats long
// from there, and no frame at or beyond it is ever written.
struct RegionRenderContext {
    float* planes_left = nullptr;
    float* planes_right = nullptr;
    std::uint64_t plane_stride = 0;
    const float* track_records = nullptr;
    std::uint64_t track_count = 0;
    std::uint64_t record_stride = track_lookup::TRACK_RECORD_STRIDE;
    std::uint32_t declick_frames = 1;
};

// Fields of a region start command (times in seconds).
struct RegionStart {
    std::uint32_t track_id = 0;
    std::uint32_t voice_id = 0;
    std::uint32_t buffer_id = 0;
    double source_start_seconds = 0.0;
    double duration_seconds = 0.0;
    double entry_offset_seconds = 0.0;
    double length_seconds = 0.0;
    double fade_in_seconds = 0.0;
    double fade_out_seconds = 0.0;
    double crossfade_in_seconds = 0.0;
    double crossfade_out_seconds = 0.0;
    float gain = 1.0f;
    bool reverse = false;
    bool allow_declick_in = true;
    bool allow_declick_out = true;
};

struct RegionEngine {
    std::array<RegionBuffer, REGION_BUFFER_CAPACITY> buffers{};
    std::array<RegionVoice, REGION_SLOT_CAPACITY> slots{};
    std::array<RegionVoice, REGION_SLOT_CAPACITY> outgoing{};
    std::uint64_t slot_limit = REGION_SLOT_CAPACITY;
    std::uint64_t outgoing_active_count = 0;
    std::uint32_t registered_buffer_count = 0;
    std::uint32_t active_slot_count = 0;
    float declick_seconds = DEFAULT_DECLICK_SECONDS;
    std::uint32_t region_start_counter = 0;

    // Every buffer cleared, every voice idle, counters and settings at their defaults.
    void reset() noexcept;

    // Declick length in frames at this rate (at least 1).
    std::uint32_t declick_frames(float sample_rate) const noexcept;

    void release_slot(std::size_t slot, bool hand_over, float sample_rate) noexcept;
    void release_with_declick(std::size_t slot, bool keep_playing, float sample_rate) noexcept;
    void hand_to_outgoing(std::size_t slot, float sample_rate) noexcept;
    std::optional<std::size_t> steal_slot() const noexcept;
    static float envelope_multiplier(const RegionVoice& voice) noexcept;
    // Renders frame `frame` of the segment for one voice (slot or twin).
    void render_voice_frame(RegionVoice& voice, const RegionRenderContext& ctx, std::uint64_t frame) const noexcept;

    // Recounts active slots below the limit and active outgoing twins.
    void recount_active() noexcept;
    void recount_outgoing() noexcept;

    // Index of the registered buffer with this id.
    std::optional<std::size_t> find_buffer(std::uint32_t id) const noexcept;
    // The registered buffer of a voice: its hint when that still holds the id,
    // else a scan (ids are unique among registered buffers).
    std::optional<std::size_t> find_voice_buffer(const RegionVoice& voice) const noexcept;
};

// Declick time rule: a value that is not a positive finite number counts as 0.003 s.
// Frames = round(sample_rate * seconds) half away from zero, saturated, at least 1.
std::uint32_t declick_frames_for(float declick_seconds, float sample_rate) noexcept;

// Registers (or re-points) a region buffer; id 0, 0 frames or a full table are ignored.
void region_register_buffer(voice_engines::VoiceEngines& engine, std::uint32_t id, const float* left,
                            const float* right, std::uint64_t frames, float sample_rate) noexcept;

// Removes the buffer with this id from the region table (voices using it stop
// at their next frame). Returns whether a registered buffer held the id.
bool region_remove_buffer(voice_engines::VoiceEngines& engine, std::uint32_t id) noexcept;

// Applies a region start command.
void region_start(voice_engines::VoiceEngines& engine, const RegionStart& start, float sample_rate) noexcept;

// Releases the first active, unreleased slot with the identity (declick, no hand-over).
void region_stop(voice_engines::VoiceEngines& engine, std::uint32_t track_id, std::uint32_t voice_id,
                 float sample_rate) noexcept;

// As region_stop, but the region keeps playing through its release declick.
void region_hand_over(voice_engines::VoiceEngines& engine, std::uint32_t track_id, std::uint32_t voice_id,
                      float sample_rate) noexcept;

// Releases every active, unreleased region slot with a declick (release-all).
void region_release_all(voice_engines::VoiceEngines& engine, float sample_rate) noexcept;

// The region stage of a mix segment: frame by frame, every active slot below
// the limit, then every active outgoing twin; recounts both afterwards.
void render_regions(voice_engines::VoiceEngines& engine, const RegionRenderContext& ctx, std::uint64_t frames) noexcept;

}  // namespace region_player
