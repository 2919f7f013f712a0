#pragma once
// Modulation telemetry of one synth voice of the focus track: written by synth
// rendering, copied out of the engine block by the render loop, read by the
// diagnostics.
// Threads: written and copied on the render thread; the copies are
// plain values the diagnostics read on control threads.
#include <array>
#include <cstdint>

namespace synth::telemetry {

// Envelope stage codes.
inline constexpr std::uint8_t STAGE_IDLE = 0;
inline constexpr std::uint8_t STAGE_DELAY = 1;
inline constexpr std::uint8_t STAGE_ATTACK = 2;
inline constexpr std::uint8_t STAGE_DECAY = 3;
inline constexpr std::uint8_t STAGE_SUSTAIN = 4;
inline constexpr std::uint8_t STAGE_RELEASE = 5;

struct EnvelopeState {
    float progress = 0.0f;  // fraction of the current stage (0 in sustain and idle)
    float level = 0.0f;
    std::uint8_t stage = STAGE_IDLE;
};

inline constexpr std::size_t SOURCE_COUNT =
    9;  // lfo1, lfo2, env2, env3, ampEnv, velocity, keytrack, modWheel, pitchBend
inline constexpr std::size_t DESTINATION_VALUE_COUNT = 12;
inline constexpr std::size_t TARGET_AMOUNT_COUNT = 41;  // one per modulation destination

struct SynthModTelemetry {
    EnvelopeState amp;
    EnvelopeState env2;
    EnvelopeState env3;
    std::uint32_t track_id = 0;
    std::uint32_t voice_id = 0;
    std::array<float, SOURCE_COUNT> sources{};
    std::array<float, 2> lfo_phases{};  // fractions of a cycle in [0, 1)
    // filterCutoffHz, filterQ, oscAPitchCents, oscBPitchCents, oscALevel, oscBLevel,
    // subLevel, noiseLevel, ampLevel, pan, oscAWaveformPosition, oscBWaveformPosition
    std::array<float, DESTINATION_VALUE_COUNT> destinations{};
    std::array<float, TARGET_AMOUNT_COUNT> target_amounts{};
    bool filter_enabled = false;
};

}  // namespace synth::telemetry
