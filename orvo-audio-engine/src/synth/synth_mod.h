#pragma once
// The synth's modulation destinations (one constant row per id 1..41) and the
// note-on value mapping of the note-on-only destinations 25..41.
// Threads: constant tables and pure functions, any thread.
#include <array>
#include <cstdint>
#include <string_view>

#include "dsp/wavetable_osc.h"

namespace synth_mod {

// Curve codes: how a summed amount becomes a parameter value.
inline constexpr std::uint8_t CURVE_CENTS = 0;
inline constexpr std::uint8_t CURVE_LINEAR = 1;
inline constexpr std::uint8_t CURVE_OCTAVES = 2;
inline constexpr std::uint8_t CURVE_LEVEL = 3;
inline constexpr std::uint8_t CURVE_DEGREES = 4;
inline constexpr std::uint8_t CURVE_MILLISECONDS = 5;
inline constexpr std::uint8_t CURVE_SAMPLE_START = 6;

// Source ids.
inline constexpr std::uint8_t SRC_LFO1 = 1;
inline constexpr std::uint8_t SRC_LFO2 = 2;
inline constexpr std::uint8_t SRC_ENV2 = 3;
inline constexpr std::uint8_t SRC_AMP_ENV = 4;
inline constexpr std::uint8_t SRC_VELOCITY = 5;
inline constexpr std::uint8_t SRC_KEYTRACK = 6;
inline constexpr std::uint8_t SRC_MOD_WHEEL = 7;
inline constexpr std::uint8_t SRC_PITCH_BEND = 8;
inline constexpr std::uint8_t SRC_ENV3 = 9;
inline constexpr std::uint8_t SOURCE_COUNT = 9;

// Bipolar sources (-1..1) for the amp-level rule.
constexpr bool source_is_bipolar(std::uint8_t source) noexcept {
    return source == SRC_LFO1 || source == SRC_LFO2 || source == SRC_KEYTRACK || source == SRC_PITCH_BEND;
}

// Destination ids used by the voice render.
enum Dest : std::uint8_t {
    OSC_A_PITCH = 1,
    OSC_B_PITCH,
    OSC_A_LEVEL,
    OSC_B_LEVEL,
    SUB_LEVEL,
    NOISE_LEVEL,
    FILTER_CUTOFF,
    FILTER_Q,
    AMP_LEVEL,
    PAN,
    OSC_A_MORPH,
    OSC_B_MORPH,
    OSC_A_DETUNE,
    OSC_B_DETUNE,
    OSC_A_SPREAD,
    OSC_B_SPREAD,
    LFO1_RATE,
    LFO2_RATE,
    OSC_A_FINE,
    OSC_B_FINE,
    FILTER_KEYTRACK,
    FILTER_VELOCITY,
    LFO1_PHASE,
    LFO2_PHASE,
    LFO1_FADE,
    LFO2_FADE,
    AMP_DELAY,
    AMP_ATTACK,
    AMP_DECAY,
    AMP_SUSTAIN,
    AMP_RELEASE,
};
inline constexpr std::uint8_t CONTINUOUS_DESTINATIONS = 24;
inline constexpr std::uint8_t DESTINATION_COUNT = 41;
inline constexpr std::uint8_t FIRST_NOTE_ON_DESTINATION = 25;
inline constexpr std::size_t NOTE_ON_AMOUNT_COUNT = 17;  // destinations 25..41

inline constexpr float LOG2_OF_24 = 4.5849624f;

// A waveform-position route sum may sweep the whole 0..3 range, either way.
inline constexpr float MORPH_SUM_LIMIT = dsp::wavetable_osc::MORPH_POSITION_MAX;

struct ModDestination {
    std::string_view name;
    float scale;
    float min;
    float max;
    std::uint8_t id;
    std::uint8_t curve;
    std::uint8_t note_on_only;
};

inline constexpr std::array<ModDestination, DESTINATION_COUNT> MOD_DESTINATIONS = {{
    {"oscAPitch", 2400.0f, -2400.0f, 2400.0f, 1, CURVE_CENTS, 0},
    {"oscBPitch", 2400.0f, -2400.0f, 2400.0f, 2, CURVE_CENTS, 0},
    {"oscALevel", 1.0f, 0.0f, 1.0f, 3, CURVE_LINEAR, 0},
    {"oscBLevel", 1.0f, 0.0f, 1.0f, 4, CURVE_LINEAR, 0},
    {"subLevel", 1.0f, 0.0f, 1.0f, 5, CURVE_LINEAR, 0},
    {"noiseLevel", 1.0f, 0.0f, 1.0f, 6, CURVE_LINEAR, 0},
    {"filterCutoff", 10.0f, 20.0f, 18000.0f, 7, CURVE_OCTAVES, 0},
    {"filterQ", LOG2_OF_24, 0.5f, 12.0f, 8, CURVE_OCTAVES, 0},
    {"ampLevel", 1.0f, 0.0f, 1.0f, 9, CURVE_LEVEL, 0},
    {"pan", 2.0f, -1.0f, 1.0f, 10, CURVE_LINEAR, 0},
    {"oscAWaveformPosition", 3.0f, 0.0f, 3.0f, 11, CURVE_LINEAR, 0},
    {"oscBWaveformPosition", 3.0f, 0.0f, 3.0f, 12, CURVE_LINEAR, 0},
    {"oscAUnisonDetune", 100.0f, 0.0f, 100.0f, 13, CURVE_LINEAR, 0},
    {"oscBUnisonDetune", 100.0f, 0.0f, 100.0f, 14, CURVE_LINEAR, 0},
    {"oscAUnisonSpread", 1.0f, 0.0f, 1.0f, 15, CURVE_LINEAR, 0},
    {"oscBUnisonSpread", 1.0f, 0.0f, 1.0f, 16, CURVE_LINEAR, 0},
    {"lfo1Rate", 12.0f, 0.01f, 40.0f, 17, CURVE_OCTAVES, 0},
    {"lfo2Rate", 12.0f, 0.01f, 40.0f, 18, CURVE_OCTAVES, 0},
    {"oscAFine", 200.0f, -100.0f, 100.0f, 19, CURVE_LINEAR, 0},
    {"oscBFine", 200.0f, -100.0f, 100.0f, 20, CURVE_LINEAR, 0},
    {"filterKeytrack", 1.0f, 0.0f, 1.0f, 21, CURVE_LINEAR, 0},
    {"filterVelocity", 1.0f, 0.0f, 1.0f, 22, CURVE_LINEAR, 0},
    {"lfo1Phase", 360.0f, 0.0f, 360.0f, 23, CURVE_DEGREES, 0},
    {"lfo2Phase", 360.0f, 0.0f, 360.0f, 24, CURVE_DEGREES, 0},
    {"lfo1Fade", 1.0f, 0.0f, 5000.0f, 25, CURVE_MILLISECONDS, 1},
    {"lfo2Fade", 1.0f, 0.0f, 5000.0f, 26, CURVE_MILLISECONDS, 1},
    {"ampDelay", 1.0f, 0.0f, 5000.0f, 27, CURVE_MILLISECONDS, 1},
    {"ampAttack", 1.0f, 0.0f, 5000.0f, 28, CURVE_MILLISECONDS, 1},
    {"ampDecay", 1.0f, 0.0f, 10000.0f, 29, CURVE_MILLISECONDS, 1},
    {"ampSustain", 1.0f, 0.0f, 1.0f, 30, CURVE_LINEAR, 1},
    {"ampRelease", 1.0f, 0.0f, 10000.0f, 31, CURVE_MILLISECONDS, 1},
    {"env2Attack", 1.0f, 0.0f, 5000.0f, 32, CURVE_MILLISECONDS, 1},
    {"env2Decay", 1.0f, 0.0f, 10000.0f, 33, CURVE_MILLISECONDS, 1},
    {"env2Sustain", 1.0f, 0.0f, 1.0f, 34, CURVE_LINEAR, 1},
    {"env2Release", 1.0f, 0.0f, 10000.0f, 35, CURVE_MILLISECONDS, 1},
    {"env3Attack", 1.0f, 0.0f, 5000.0f, 36, CURVE_MILLISECONDS, 1},
    {"env3Decay", 1.0f, 0.0f, 10000.0f, 37, CURVE_MILLISECONDS, 1},
    {"env3Sustain", 1.0f, 0.0f, 1.0f, 38, CURVE_LINEAR, 1},
    {"env3Release", 1.0f, 0.0f, 10000.0f, 39, CURVE_MILLISECONDS, 1},
    {"oscASampleStart", 1.0f, 0.0f, 5000.0f, 40, CURVE_SAMPLE_START, 1},
    {"oscBSampleStart", 1.0f, 0.0f, 5000.0f, 41, CURVE_SAMPLE_START, 1},
}};

// Row of a destination id 1..41 (ids come from the table and the route build only).
constexpr const ModDestination& destination(std::uint8_t id) noexcept { return MOD_DESTINATIONS[id - 1u]; }

// The amp factor one "ampLevel" route contributes: a positive amount lowers
// the level where the source is low, a negative one where it is high.
float amp_level_factor(float amount, float source_value, bool bipolar) noexcept;

// A note-on-only destination's value for a base value and a summed amount:
// milliseconds move on a logarithmic scale, everything else linearly, clamped.
float modulate_note_on_value(std::uint8_t id, float base, float amount) noexcept;

}  // namespace synth_mod
