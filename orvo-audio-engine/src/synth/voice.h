#pragma once
// One synthesiser voice slot. This record holds the identity, ordering and
// lifecycle fields that the engine block, voice allocation and the diagnostics
// counts rely on; the sound-producing sub-records (oscillators, envelopes,
// filter, LFOs, modulation routes, smoothers) are added by the synth voice code.
#include <cstdint>

namespace synth::voice {

// Build states of a slot: idle, or populated from a patch (every started note).
inline constexpr std::uint8_t kBuildIdle = 0;
inline constexpr std::uint8_t kBuildPopulated = 2;

struct SynthVoice {
    std::uint32_t track_id = 0;
    std::uint32_t voice_id = 0;
    std::uint32_t seed = 0;               // per-note random seed
    std::uint32_t note_on_sequence = 0;   // note-on counter value at the start; age = counter - this
    std::int32_t scope = 0;               // voice_engines::VoiceScope code
    float frequency_hz = 440.0f;
    std::uint32_t note_number = 69;
    bool active = false;
    std::uint8_t build_state = kBuildIdle;
};

// The idle default voice (every slot after construction, configure and kill).
SynthVoice idle_voice() noexcept;

}  // namespace synth::voice
