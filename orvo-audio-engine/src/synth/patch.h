#pragma once
// The synth patch as one fixed-size value: filled on a control thread from the
// patch JSON, read by the voice build and copied into the track patch slots.
// No heap parts, so copying it is a plain memory copy.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace synth::patch {

// Modulation matrix: 9 source blocks x 41 destinations, cell = block * 41 + (id - 1).
inline constexpr std::size_t MOD_SOURCE_BLOCKS = 9;
inline constexpr std::size_t MOD_DESTINATIONS = 41;
inline constexpr std::size_t MOD_MATRIX_CELLS = MOD_SOURCE_BLOCKS * MOD_DESTINATIONS;

// Destination names in id order (id = index + 1). Ids 25..41 act only at note-on.
inline constexpr std::array<std::string_view, MOD_DESTINATIONS> MOD_DESTINATION_NAMES = {
    "oscAPitch",
    "oscBPitch",
    "oscALevel",
    "oscBLevel",
    "subLevel",
    "noiseLevel",
    "filterCutoff",
    "filterQ",
    "ampLevel",
    "pan",
    "oscAWaveformPosition",
    "oscBWaveformPosition",
    "oscAUnisonDetune",
    "oscBUnisonDetune",
    "oscAUnisonSpread",
    "oscBUnisonSpread",
    "lfo1Rate",
    "lfo2Rate",
    "oscAFine",
    "oscBFine",
    "filterKeytrack",
    "filterVelocity",
    "lfo1Phase",
    "lfo2Phase",
    "lfo1Fade",
    "lfo2Fade",
    "ampDelay",
    "ampAttack",
    "ampDecay",
    "ampSustain",
    "ampRelease",
    "env2Attack",
    "env2Decay",
    "env2Sustain",
    "env2Release",
    "env3Attack",
    "env3Decay",
    "env3Sustain",
    "env3Release",
    "oscASampleStart",
    "oscBSampleStart",
};

// Destination id (1..41) of an exact, case-sensitive name.
std::optional<std::uint8_t> mod_destination_id(std::string_view name) noexcept;

// LFO shape codes.
inline constexpr std::uint32_t LFO_SINE = 0;
inline constexpr std::uint32_t LFO_TRIANGLE = 1;
inline constexpr std::uint32_t LFO_SAW = 2;
inline constexpr std::uint32_t LFO_SQUARE = 3;
inline constexpr std::uint32_t LFO_SAMPLE_HOLD = 4;

struct LfoPatch {
    std::uint32_t shape = LFO_SINE;
    float rate_hz = 1.0f;
    float sync_period_beats = 1.0f;
    float phase_deg = 0.0f;
    float fade_in_ms = 0.0f;
    std::uint8_t synced = 0;  // 1 = tempo-synced, else free-running
    std::uint8_t enabled = 0;
    std::uint8_t retrigger = 0;
    friend bool operator==(const LfoPatch&, const LfoPatch&) = default;
};

struct OscillatorPatch {
    float waveform_position = 0.0f;  // morph position 0..3 (sine, triangle, saw, square)
    float level = 0.0f;
    std::int32_t octave = 0;
    std::int32_t coarse_semitones = 0;
    float fine_cents = 0.0f;
    std::uint32_t unison_voices = 1;  // 1..8
    float unison_detune_cents = 0.0f;
    float unison_spread = 0.0f;
    std::uint32_t buffer_id = 0;  // engine sample buffer, 0 = none
    std::uint32_t root_midi_note = 60;
    float start_ms = 0.0f;
    float end_ms = 0.0f;
    float fade_in_ms = 0.0f;
    float fade_out_ms = 0.0f;
    std::uint8_t sample_mode = 0;  // 1 = plays the sample buffer, else the wavetable
    std::uint8_t enabled = 0;
    std::uint8_t pitch_tracking = 1;
    friend bool operator==(const OscillatorPatch&, const OscillatorPatch&) = default;
};

struct AmpEnvelope {
    float delay_ms = 0.0f;
    float attack_ms = 2.0f;
    float decay_ms = 0.0f;
    float sustain = 1.0f;
    float release_ms = 80.0f;
    friend bool operator==(const AmpEnvelope&, const AmpEnvelope&) = default;
};

struct ModEnvelope {
    float attack_ms = 5.0f;
    float decay_ms = 400.0f;
    float sustain = 0.5f;
    float release_ms = 150.0f;
    friend bool operator==(const ModEnvelope&, const ModEnvelope&) = default;
};

// Synth filter modes (numbered apart from the effect filter modes).
inline constexpr std::uint32_t FILTER_DEFAULT = 0;
inline constexpr std::uint32_t FILTER_HIGHPASS = 1;
inline constexpr std::uint32_t FILTER_BANDPASS = 2;
inline constexpr std::uint32_t FILTER_NOTCH = 3;

// The matrix cells; equal when every cell compares equal. The comparison
// reads every cell without stopping early, which lets it run on vectors:
// patches are compared whole when a note-on's patch is shared.
struct ModMatrix : std::array<float, MOD_MATRIX_CELLS> {
    friend bool operator==(const ModMatrix& a, const ModMatrix& b) noexcept {
        using Cells = float __attribute__((vector_size(16)));
        using Flags = std::int32_t __attribute__((vector_size(16)));
        Flags differ{};
        std::size_t i = 0;
        for (; i + 4 <= MOD_MATRIX_CELLS; i += 4) {
            Cells x, y;
            __builtin_memcpy(&x, a.data() + i, sizeof x);
            __builtin_memcpy(&y, b.data() + i, sizeof y);
            differ |= x != y;
        }
        bool same = (differ[0] | differ[1] | differ[2] | differ[3]) == 0;
        for (; i < MOD_MATRIX_CELLS; ++i) same = same && a[i] == b[i];
        return same;
    }
};

// Default member values are those of a patch document with no keys.
struct SynthPatchSnapshot {
    // Matrix cell of the first "lfo1" route, read and written as "lfo1.depth".
    std::optional<std::uint16_t> lfo1_route;
    ModMatrix mod_matrix{};
    LfoPatch lfo1;
    LfoPatch lfo2;
    OscillatorPatch osc_a;
    OscillatorPatch osc_b;
    std::uint32_t note_number = 69;  // MIDI note; a synth note-on sets its own
    float velocity = 1.0f;
    float gain = 1.0f;
    float velocity_to_amp = 1.0f;  // 0..1
    AmpEnvelope amp_envelope;
    ModEnvelope env2;
    ModEnvelope env3;
    float master_level = 1.0f;
    float keytrack = 0.0f;
    float velocity_to_filter = 0.0f;
    std::uint32_t sub_waveform = 0;  // engine waveform code: 0 sine, 1 saw, 2 square, 3 triangle
    std::int32_t sub_octave = -1;
    float sub_level = 0.0f;
    float noise_level = 0.0f;
    std::uint32_t filter_mode = FILTER_DEFAULT;
    float cutoff_hz = 20000.0f;
    float q = 1.0f;
    std::uint8_t sub_enabled = 0;
    std::uint8_t noise_enabled = 0;
    std::uint8_t filter_enabled = 0;

    // The patch's value of a named track parameter: "filter.cutoffHz",
    // "lfo1.rateHz", "oscA.level", or "lfo1.depth" (the LFO 1 route's amount,
    // none without a route); none for any other name.
    std::optional<float> track_param_value(std::string_view name) const noexcept;

    friend bool operator==(const SynthPatchSnapshot&, const SynthPatchSnapshot&) = default;
};

}  // namespace synth::patch
