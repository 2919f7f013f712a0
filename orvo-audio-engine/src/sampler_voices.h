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

inline constexpr std::uint32_t kSamplerBufferCapacity = 4096;
inline constexpr std::uint32_t kSamplerVoiceCapacity = 768;
inline constexpr std::uint32_t kNotReleased = 0xFFFFFFFFu;
inline constexpr float kMinRate = 1.0f / 64.0f;
inline constexpr float kMaxRate = 64.0f;

// A registered buffer. Channel data and level arrays are borrowed: the
// runtime's buffer store keeps them alive while the slot refers to them.
struct SamplerBufferSlot {
    const float* left = nullptr;
    const float* right = nullptr;  // same data as left for mono
    std::uint64_t frames = 0;
    std::array<std::uint64_t, 6> level_offsets{};  // start of levels 0..5 in the level data
    const float* level_left = nullptr;   // null without levels
    const float* level_right = nullptr;
    std::uint64_t level_frames = 0;      // 0 without levels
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
    std::uint32_t release_start = kNotReleased;
    float release_level = 1.0f;
    std::uint32_t hold_duration_samples = 0;
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    std::array<float, 8> filter_history{};  // left x1 x2 y1 y2, right x1 x2 y1 y2
    float own_attack_ms = 2.0f;
    float own_release_ms = 80.0f;
    float cutoff_hz = 0.0f;
    float q = 1.0f;
    std::uint32_t note_on_sequence = 0;
    bool active = false;
    bool wrapped = false;
    bool filter_enabled = false;

    bool released() const noexcept { return release_start != kNotReleased; }
};

}  // namespace sampler_voices
