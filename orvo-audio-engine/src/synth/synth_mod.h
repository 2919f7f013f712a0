#pragma once
// The synth's modulation destinations (one constant row per id 1..41) and the
// note-on value mapping of the note-on-only destinations 25..41.
#include <array>
#include <cstdint>
#include <string_view>

namespace synth_mod {

// Curve codes: how a summed amount becomes a parameter value.
inline constexpr std::uint8_t kCurveCents = 0;
inline constexpr std::uint8_t kCurveLinear = 1;
inline constexpr std::uint8_t kCurveOctaves = 2;
inline constexpr std::uint8_t kCurveLevel = 3;
inline constexpr std::uint8_t kCurveDegrees = 4;
inline constexpr std::uint8_t kCurveMilliseconds = 5;
inline constexpr std::uint8_t kCurveSampleStart = 6;

// Source ids.
inline constexpr std::uint8_t kSrcLfo1 = 1;
inline constexpr std::uint8_t kSrcLfo2 = 2;
inline constexpr std::uint8_t kSrcEnv2 = 3;
inline constexpr std::uint8_t kSrcAmpEnv = 4;
inline constexpr std::uint8_t kSrcVelocity = 5;
inline constexpr std::uint8_t kSrcKeytrack = 6;
inline constexpr std::uint8_t kSrcModWheel = 7;
inline constexpr std::uint8_t kSrcPitchBend = 8;
inline constexpr std::uint8_t kSrcEnv3 = 9;
inline constexpr std::uint8_t kSourceCount = 9;

// Bipolar sources (-1..1) for the amp-level rule.
constexpr bool source_is_bipolar(std::uint8_t source) noexcept {
    return source == kSrcLfo1 || source == kSrcLfo2 || source == kSrcKeytrack || source == kSrcPitchBend;
}

// Destination ids used by the voice render.
enum Dest : std::uint8_t {
    kOscAPitch = 1, kOscBPitch, kOscALevel, kOscBLevel, kSubLevel, kNoiseLevel, kFilterCutoff, kFilterQ,
    kAmpLevel, kPan, kOscAMorph, kOscBMorph, kOscADetune, kOscBDetune, kOscASpread, kOscBSpread, kLfo1Rate,
    kLfo2Rate, kOscAFine, kOscBFine, kFilterKeytrack, kFilterVelocity, kLfo1Phase, kLfo2Phase, kLfo1Fade,
    kLfo2Fade, kAmpDelay, kAmpAttack, kAmpDecay, kAmpSustain, kAmpRelease,
};
inline constexpr std::uint8_t kContinuousDestinations = 24;
inline constexpr std::uint8_t kDestinationCount = 41;
inline constexpr std::uint8_t kFirstNoteOnDestination = 25;
inline constexpr std::size_t kNoteOnAmountCount = 17;  // destinations 25..41

inline constexpr float kLog2Of24 = 4.5849624f;

struct ModDestination {
    std::string_view name;
    float scale;
    float min;
    float max;
    std::uint8_t id;
    std::uint8_t curve;
    std::uint8_t note_on_only;
};

inline constexpr std::array<ModDestination, kDestinationCount> MOD_DESTINATIONS = {{
    {"oscAPitch", 2400.0f, -2400.0f, 2400.0f, 1, kCurveCents, 0},
    {"oscBPitch", 2400.0f, -2400.0f, 2400.0f, 2, kCurveCents, 0},
    {"oscALevel", 1.0f, 0.0f, 1.0f, 3, kCurveLinear, 0},
    {"oscBLevel", 1.0f, 0.0f, 1.0f, 4, kCurveLinear, 0},
    {"subLevel", 1.0f, 0.0f, 1.0f, 5, kCurveLinear, 0},
    {"noiseLevel", 1.0f, 0.0f, 1.0f, 6, kCurveLinear, 0},
    {"filterCutoff", 10.0f, 20.0f, 18000.0f, 7, kCurveOctaves, 0},
    {"filterQ", kLog2Of24, 0.5f, 12.0f, 8, kCurveOctaves, 0},
    {"ampLevel", 1.0f, 0.0f, 1.0f, 9, kCurveLevel, 0},
    {"pan", 2.0f, -1.0f, 1.0f, 10, kCurveLinear, 0},
    {"oscAWaveformPosition", 3.0f, 0.0f, 3.0f, 11, kCurveLinear, 0},
    {"oscBWaveformPosition", 3.0f, 0.0f, 3.0f, 12, kCurveLinear, 0},
    {"oscAUnisonDetune", 100.0f, 0.0f, 100.0f, 13, kCurveLinear, 0},
    {"oscBUnisonDetune", 100.0f, 0.0f, 100.0f, 14, kCurveLinear, 0},
    {"oscAUnisonSpread", 1.0f, 0.0f, 1.0f, 15, kCurveLinear, 0},
    {"oscBUnisonSpread", 1.0f, 0.0f, 1.0f, 16, kCurveLinear, 0},
    {"lfo1Rate", 12.0f, 0.01f, 40.0f, 17, kCurveOctaves, 0},
    {"lfo2Rate", 12.0f, 0.01f, 40.0f, 18, kCurveOctaves, 0},
    {"oscAFine", 200.0f, -100.0f, 100.0f, 19, kCurveLinear, 0},
    {"oscBFine", 200.0f, -100.0f, 100.0f, 20, kCurveLinear, 0},
    {"filterKeytrack", 1.0f, 0.0f, 1.0f, 21, kCurveLinear, 0},
    {"filterVelocity", 1.0f, 0.0f, 1.0f, 22, kCurveLinear, 0},
    {"lfo1Phase", 360.0f, 0.0f, 360.0f, 23, kCurveDegrees, 0},
    {"lfo2Phase", 360.0f, 0.0f, 360.0f, 24, kCurveDegrees, 0},
    {"lfo1Fade", 1.0f, 0.0f, 5000.0f, 25, kCurveMilliseconds, 1},
    {"lfo2Fade", 1.0f, 0.0f, 5000.0f, 26, kCurveMilliseconds, 1},
    {"ampDelay", 1.0f, 0.0f, 5000.0f, 27, kCurveMilliseconds, 1},
    {"ampAttack", 1.0f, 0.0f, 5000.0f, 28, kCurveMilliseconds, 1},
    {"ampDecay", 1.0f, 0.0f, 10000.0f, 29, kCurveMilliseconds, 1},
    {"ampSustain", 1.0f, 0.0f, 1.0f, 30, kCurveLinear, 1},
    {"ampRelease", 1.0f, 0.0f, 10000.0f, 31, kCurveMilliseconds, 1},
    {"env2Attack", 1.0f, 0.0f, 5000.0f, 32, kCurveMilliseconds, 1},
    {"env2Decay", 1.0f, 0.0f, 10000.0f, 33, kCurveMilliseconds, 1},
    {"env2Sustain", 1.0f, 0.0f, 1.0f, 34, kCurveLinear, 1},
    {"env2Release", 1.0f, 0.0f, 10000.0f, 35, kCurveMilliseconds, 1},
    {"env3Attack", 1.0f, 0.0f, 5000.0f, 36, kCurveMilliseconds, 1},
    {"env3Decay", 1.0f, 0.0f, 10000.0f, 37, kCurveMilliseconds, 1},
    {"env3Sustain", 1.0f, 0.0f, 1.0f, 38, kCurveLinear, 1},
    {"env3Release", 1.0f, 0.0f, 10000.0f, 39, kCurveMilliseconds, 1},
    {"oscASampleStart", 1.0f, 0.0f, 5000.0f, 40, kCurveSampleStart, 1},
    {"oscBSampleStart", 1.0f, 0.0f, 5000.0f, 41, kCurveSampleStart, 1},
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
