#pragma once
// Synth patch documents and synth note-on layers from JSON. Parsing a patch
// never fails: every key is optional and a missing or ill-typed value takes its
// default. A note-on layer fails only on its ids or its voice scope.
// Threads: pure, any thread (control threads and the plan worker parse;
// never the render thread).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "engine_runtime/synth_note_on.h"
#include "synth/patch.h"

namespace synth_command_parse {

using synth::patch::AmpEnvelope;
using synth::patch::LfoPatch;
using synth::patch::ModEnvelope;
using synth::patch::OscillatorPatch;
using synth::patch::SynthPatchSnapshot;

// A whole patch document; a value that is not an object gives the default patch.
SynthPatchSnapshot parse_synth_track_patch_snapshot(const nlohmann::json& patch);

// The amplitude envelope of an object holding "ampEnvelope" (or, only when that
// key is absent, "envelope").
AmpEnvelope parse_amp_envelope(const nlohmann::json& holder);
// The modulation envelope under holder[key]["envelope"] ("env2" or "env3").
ModEnvelope parse_mod_envelope(const nlohmann::json& holder, std::string_view key);
// One LFO or oscillator; null for a missing key.
LfoPatch parse_synth_lfo_patch(const nlohmann::json* value);
OscillatorPatch parse_synth_oscillator_patch(const nlohmann::json* value);

// Synth filter mode: "highpass" 1, "bandpass" 2, "notch" 3, any other name 0.
std::uint32_t synth_filter_mode_code(std::string_view name) noexcept;

enum class SynthNoteParseError : std::uint8_t {
    InvalidLayer,       // "trackId" or "voiceId" missing or not a number
    InvalidVoiceScope,  // "voiceScope" not one of the three scope names
};
std::string_view message(SynthNoteParseError error) noexcept;

std::expected<synth_note_on::SynthNoteOnCommand, SynthNoteParseError> parse_synth_note_on_command(
    const nlohmann::json& layer);

}  // namespace synth_command_parse
