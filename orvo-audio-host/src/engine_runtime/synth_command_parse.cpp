/*
 * Turns JSON into the plain structs the synth voices are started from. Each sub-parser begins with
 * a default-built struct and overwrites what the JSON supplies, so a missing section leaves
 * defaults instead of failing. A note-on layer takes one of two forms: a full patch, parsed to a
 * snapshot and interned, or a flat note with one waveform and a filter. Both forms share the
 * envelope, filter mode and waveform helpers. Only a missing track or voice id, or a bad
 * voiceScope, rejects a note.
 */
#include "engine_runtime/synth_command_parse.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dsp/wavetable_osc.h"
#include "engine_runtime/command_json_parse.h"
#include "numeric.h"
#include "voice_engines.h"

namespace synth_command_parse {

namespace {

using command_json_parse::Json;
namespace cjp = command_json_parse;
using synth_note_on::FlatSynthNote;
using synth_note_on::PatchNote;
using synth_note_on::SynthNoteOnCommand;

// Clamps; NaN gives the low end.
float clamp_nan_low(float v, float lo, float hi) noexcept { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

// Unknown names, and the empty text callers pass for a missing one, fall through to sine.
std::uint32_t lfo_shape_code(std::string_view name) noexcept {
    using namespace synth::patch;
    if (name == "triangle") return LFO_TRIANGLE;
    if (name == "saw") return LFO_SAW;
    if (name == "square") return LFO_SQUARE;
    if (name == "sampleHold") return LFO_SAMPLE_HOLD;
    return LFO_SINE;
}

// Oscillator morph positions: sine 0, triangle 1, saw 2, square 3.
float morph_position(std::string_view name) noexcept {
    if (name == "triangle") return 1.0f;
    if (name == "saw") return 2.0f;
    if (name == "square") return 3.0f;
    return 0.0f;
}

// The result is the source's row in the modulation matrix, so these numbers must stay in step with
// whatever reads the matrix. "env2" and "filterEnv" name the same row. An unknown source gives
// nothing and its route is skipped, since a default row would modulate from the wrong source.
std::optional<std::size_t> mod_source_block(std::string_view name) noexcept {
    if (name == "lfo1") return 0;
    if (name == "lfo2") return 1;
    if (name == "env2" || name == "filterEnv") return 2;
    if (name == "ampEnv") return 3;
    if (name == "velocity") return 4;
    if (name == "keytrack") return 5;
    if (name == "modWheel") return 6;
    if (name == "pitchBend") return 7;
    if (name == "env3") return 8;
    return std::nullopt;
}

std::uint8_t flag(const Json& obj, std::string_view key) noexcept { return cjp::flag_or(obj, key, false) ? 1 : 0; }

// Routes are independent: one that is malformed or names an unknown source or target is skipped
// and the rest still count. Several routes to the same cell add up.
void parse_mod_matrix(const Json* matrix, SynthPatchSnapshot& patch) {
    if (matrix == nullptr || !matrix->is_array()) return;
    for (const Json& route : *matrix) {
        if (!route.is_object() || route.empty()) continue;
        const auto source = cjp::text_member(route, "source");
        const auto block = source ? mod_source_block(*source) : std::nullopt;
        if (!block) continue;
        const auto target = cjp::text_member(route, "target");
        const auto id = target ? synth::patch::mod_destination_id(*target) : std::nullopt;
        if (!id) continue;
        // A depth beyond the float range would be infinite: it counts as 0.
        const double raw = cjp::number_member(route, "depth").value_or(0.0);
        // The comparison is false for NaN as well, so that also counts as 0.
        const float depth =
            std::fabs(raw) <= static_cast<double>(std::numeric_limits<float>::max()) ? numeric::to_f32(raw) : 0.0f;
        // Destination ids start at 1 while columns start at 0. For lfo2, row 1, and destination id
        // 3, the cell is MOD_DESTINATIONS + 2.
        const std::size_t cell = *block * synth::patch::MOD_DESTINATIONS + (*id - 1u);
        // Clamped after each route, not once at the end, so order can matter: 0.8, 0.5 and -0.5
        // give 0.8, then 1.0, then 0.5, where a plain sum would give 0.8.
        patch.mod_matrix[cell] = clamp_nan_low(patch.mod_matrix[cell] + depth, -1.0f, 1.0f);
        // Remembers the first valid lfo1 route; later ones add to the matrix but do not replace
        // it.
        if (*block == 0 && !patch.lfo1_route) patch.lfo1_route = static_cast<std::uint16_t>(cell);
    }
}

// "patchVersion": a non-negative integer as is, another number cut toward zero
// (negative 0, saturating), or a text of decimal digits with an optional
// leading "+"; anything else, or a text that overflows, is absent.
std::optional<std::uint64_t> patch_version(const Json* value) noexcept {
    if (value == nullptr) return std::nullopt;
    // Must be tested before is_number_integer, which is true for unsigned values too. A value
    // above the signed 64-bit range would otherwise be read as negative and end up as 0.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) return std::max<std::int64_t>(value->get<std::int64_t>(), 0);
    // For example, 2.9 gives 2 and -3.5 gives 0.
    if (value->is_number_float()) return numeric::saturating_cast<std::uint64_t>(value->get<double>());
    const auto digits_text = cjp::text(value);
    if (!digits_text) return std::nullopt;
    std::string_view digits = *digits_text;
    // Only one sign is removed: "+2" gives 2, "++2" fails at the second sign, and "+" alone is
    // left empty and counts as absent.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both steps need the check: 18446744073709551616 passes the multiplication and overflows
        // only when its last digit is added.
        if (__builtin_mul_overflow(result, 10u, &result) ||
            __builtin_add_overflow(result, static_cast<std::uint64_t>(c - '0'), &result)) {
            return std::nullopt;
        }
    }
    return result;
}

// "pitchMidi": only a non-negative JSON integer counts, by its low 32 bits.
std::uint32_t pitch_midi(const Json& layer) noexcept {
    const Json* v = cjp::member(layer, "pitchMidi");
    // Keeping the low 32 bits means 4294967365 is read as 69.
    if (v != nullptr && v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v != nullptr && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(v->get<std::int64_t>());
    }
    // Used for a missing, negative, fractional or text pitch. A number written as 60.0 is a float
    // in JSON and lands here too.
    return 69;
}

}  // namespace

// Any other name, including an empty one, gives the default mode, so a misspelt mode is not
// reported.
std::uint32_t synth_filter_mode_code(std::string_view name) noexcept {
    using namespace synth::patch;
    if (name == "highpass") return FILTER_HIGHPASS;
    if (name == "bandpass") return FILTER_BANDPASS;
    if (name == "notch") return FILTER_NOTCH;
    return FILTER_DEFAULT;
}

// "ampEnvelope" takes precedence over "envelope". The fallback is tried only if the first is not
// found: an "ampEnvelope" that is not an object gives the defaults even when a valid "envelope"
// stands beside it.
AmpEnvelope parse_amp_envelope(const Json& holder) {
    AmpEnvelope env;
    const Json* source = cjp::member(holder, "ampEnvelope");
    if (source == nullptr) source = cjp::member(holder, "envelope");
    if (source == nullptr || !source->is_object()) return env;
    env.delay_ms = cjp::f32_or(*source, "delayMs", env.delay_ms);
    env.attack_ms = cjp::f32_or(*source, "attackMs", env.attack_ms);
    env.decay_ms = cjp::f32_or(*source, "decayMs", env.decay_ms);
    env.sustain = cjp::f32_or(*source, "sustain", env.sustain);
    env.release_ms = cjp::f32_or(*source, "releaseMs", env.release_ms);
    return env;
}

// The times sit one level down, in an "envelope" object inside the member named by key. If either
// level is not an object, the whole envelope keeps its defaults.
ModEnvelope parse_mod_envelope(const Json& holder, std::string_view key) {
    ModEnvelope env;
    const Json* outer = cjp::object_member(holder, key);
    const Json* inner = outer != nullptr ? cjp::object_member(*outer, "envelope") : nullptr;
    if (inner == nullptr) return env;
    env.attack_ms = cjp::f32_or(*inner, "attackMs", env.attack_ms);
    env.decay_ms = cjp::f32_or(*inner, "decayMs", env.decay_ms);
    env.sustain = cjp::f32_or(*inner, "sustain", env.sustain);
    env.release_ms = cjp::f32_or(*inner, "releaseMs", env.release_ms);
    return env;
}

LfoPatch parse_synth_lfo_patch(const Json* value) {
    LfoPatch lfo;
    if (value == nullptr || !value->is_object()) return lfo;
    const Json& obj = *value;
    lfo.enabled = flag(obj, "enabled");
    lfo.shape = lfo_shape_code(cjp::text_member(obj, "waveform").value_or(""));
    // Only the exact text "sync" selects synced mode; a missing or different rateMode gives 0.
    // Both rateHz and syncPeriodBeats are read in either mode.
    lfo.synced = cjp::text_member(obj, "rateMode") == std::optional<std::string_view>("sync") ? 1 : 0;
    lfo.rate_hz = cjp::f32_or(obj, "rateHz", lfo.rate_hz);
    lfo.sync_period_beats = cjp::f32_or(obj, "syncPeriodBeats", lfo.sync_period_beats);
    lfo.phase_deg = cjp::f32_or(obj, "phaseDeg", lfo.phase_deg);
    lfo.fade_in_ms = cjp::f32_or(obj, "fadeInMs", lfo.fade_in_ms);
    lfo.retrigger = flag(obj, "retrigger");
    return lfo;
}

OscillatorPatch parse_synth_oscillator_patch(const Json* value) {
    OscillatorPatch osc;
    if (value == nullptr || !value->is_object()) return osc;
    const Json& obj = *value;
    osc.enabled = flag(obj, "enabled");
    osc.level = cjp::f32_or(obj, "level", osc.level);
    osc.octave = cjp::i32_member(obj, "octave").value_or(osc.octave);
    osc.coarse_semitones = cjp::i32_member(obj, "coarseSemitones").value_or(osc.coarse_semitones);
    osc.fine_cents = cjp::f32_or(obj, "fineCents", osc.fine_cents);
    if (const Json* unison = cjp::object_member(obj, "unison")) {
        // Inside a unison object, a missing count or 0 gives 1 voice and 12 gives 8. Without the
        // object, the struct's default stays and is not clamped here.
        osc.unison_voices = std::clamp<std::uint32_t>(cjp::u32_member(*unison, "voices").value_or(1), 1, 8);
        osc.unison_detune_cents = cjp::f32_or(*unison, "detuneCents", osc.unison_detune_cents);
        osc.unison_spread = cjp::f32_or(*unison, "spread", osc.unison_spread);
    }
    if (const Json* source = cjp::object_member(obj, "source")) {
        osc.sample_mode = cjp::text_member(*source, "mode") == std::optional<std::string_view>("sample") ? 1 : 0;
        const auto position = cjp::f32_member(*source, "waveformPosition");
        // A numeric waveformPosition wins over the waveform name, so positions between two named
        // shapes can be given. A missing or unknown name gives 0, and the clamp below turns a
        // negative or NaN position into 0.
        const float raw = position ? *position : morph_position(cjp::text_member(*source, "waveform").value_or(""));
        osc.waveform_position = clamp_nan_low(raw, 0.0f, dsp::wavetable_osc::MORPH_POSITION_MAX);
        osc.buffer_id = cjp::u32_member(*source, "bufferId").value_or(osc.buffer_id);
        osc.root_midi_note = cjp::u32_member(*source, "rootMidiNote").value_or(osc.root_midi_note);
        // Unlike the other switches here, this one is on when the member is missing.
        osc.pitch_tracking = cjp::flag_or(*source, "pitchTracking", true) ? 1 : 0;
        osc.start_ms = cjp::f32_or(*source, "startMs", osc.start_ms);
        osc.end_ms = cjp::f32_or(*source, "endMs", osc.end_ms);
        osc.fade_in_ms = cjp::f32_or(*source, "fadeInMs", osc.fade_in_ms);
        osc.fade_out_ms = cjp::f32_or(*source, "fadeOutMs", osc.fade_out_ms);
    }
    return osc;
}

SynthPatchSnapshot parse_synth_track_patch_snapshot(const Json& patch) {
    SynthPatchSnapshot out;
    if (!patch.is_object()) return out;
    // A null value stands in for each missing section, so the lookups below need no separate null
    // checks and fall back to their defaults. It must live as long as the references bound to it.
    const Json none;
    const Json* sub = cjp::object_member(patch, "sub");
    const Json* noise = cjp::object_member(patch, "noise");
    const Json* filter = cjp::object_member(patch, "filter");
    const Json& sub_obj = sub != nullptr ? *sub : none;
    const Json& noise_obj = noise != nullptr ? *noise : none;
    const Json& filter_obj = filter != nullptr ? *filter : none;

    out.gain = cjp::f32_or(patch, "gain", out.gain);
    // Limited to 0..1, with 1 for a patch that lacks the member. A patch that is not an object
    // returned earlier and keeps the struct's own default.
    out.velocity_to_amp = clamp_nan_low(cjp::f32_or(patch, "velocityToAmp", 1.0f), 0.0f, 1.0f);
    out.amp_envelope = parse_amp_envelope(patch);
    out.env2 = parse_mod_envelope(patch, "env2");
    out.env3 = parse_mod_envelope(patch, "env3");
    out.master_level = cjp::f32_or(patch, "masterLevel", out.master_level);
    out.osc_a = parse_synth_oscillator_patch(cjp::member(patch, "oscA"));
    out.osc_b = parse_synth_oscillator_patch(cjp::member(patch, "oscB"));
    out.lfo1 = parse_synth_lfo_patch(cjp::member(patch, "lfo1"));
    out.lfo2 = parse_synth_lfo_patch(cjp::member(patch, "lfo2"));
    parse_mod_matrix(cjp::member(patch, "modMatrix"), out);

    out.sub_enabled = flag(sub_obj, "enabled");
    out.sub_waveform = cjp::waveform_code(cjp::text_member(sub_obj, "waveform").value_or(""));
    out.sub_octave = cjp::i32_member(sub_obj, "octave").value_or(out.sub_octave);
    out.sub_level = cjp::f32_or(sub_obj, "level", out.sub_level);
    out.noise_enabled = flag(noise_obj, "enabled");
    out.noise_level = cjp::f32_or(noise_obj, "level", out.noise_level);
    out.filter_enabled = flag(filter_obj, "enabled");
    out.filter_mode = synth_filter_mode_code(cjp::text_member(filter_obj, "mode").value_or(""));
    out.cutoff_hz = cjp::f32_or(filter_obj, "cutoffHz", out.cutoff_hz);
    out.q = cjp::f32_or(filter_obj, "q", out.q);
    out.keytrack = cjp::f32_or(filter_obj, "keytrack", out.keytrack);
    out.velocity_to_filter = cjp::f32_or(filter_obj, "velocityToFilter", out.velocity_to_filter);

    // Fixed values, not read from the patch. The note's real pitch and velocity travel beside the
    // snapshot in PatchNote, so the same patch played at different pitches gives equal snapshots
    // to intern.
    out.note_number = 69;
    out.velocity = 1.0f;
    return out;
}

std::string_view message(SynthNoteParseError error) noexcept {
    switch (error) {
        case SynthNoteParseError::InvalidLayer: return "invalid synth note layer";
        case SynthNoteParseError::InvalidVoiceScope: return "invalid voiceScope";
    }
    // Reached only for a value outside the enumerators, so that every path returns a text.
    return "invalid synth note layer";
}

std::expected<SynthNoteOnCommand, SynthNoteParseError> parse_synth_note_on_command(const Json& layer) {
    const auto track_id = cjp::u32_member(layer, "trackId");
    const auto voice_id = cjp::u32_member(layer, "voiceId");
    if (!track_id || !voice_id) return std::unexpected(SynthNoteParseError::InvalidLayer);

    std::int32_t scope = voice_engines::PLAYBACK_SCOPE;
    // Leaving voiceScope out means playback scope, but one that is present and not a known name is
    // an error, so a typo cannot silently start the voice in the wrong scope.
    if (const Json* scope_value = cjp::member(layer, "voiceScope")) {
        const auto name = cjp::text(scope_value);
        const auto code = name ? cjp::voice_scope_code(*name) : std::nullopt;
        if (!code) return std::unexpected(SynthNoteParseError::InvalidVoiceScope);
        scope = *code;
    }

    SynthNoteOnCommand command;
    command.track_id = *track_id;
    command.voice_id = *voice_id;
    command.scope = scope;
    const auto version = patch_version(cjp::member(layer, "patchVersion"));
    // The version is compared by its low 32 bits, so 4294967297 counts as 1. The mere presence of
    // oscA or oscB also selects the patch form, whatever the version says.
    const bool patch_form = (version && static_cast<std::uint32_t>(*version) >= 2) || cjp::has_member(layer, "oscA") ||
                            cjp::has_member(layer, "oscB");
    if (patch_form) {
        // The layer itself is the patch object, so patch members and note members sit side by side
        // in it.
        command.body = PatchNote{synth_patch_table::intern(parse_synth_track_patch_snapshot(layer)), pitch_midi(layer),
                                 cjp::f32_or(layer, "velocity", 1.0f)};
    } else {
        const Json none;
        const Json* filter = cjp::object_member(layer, "filter");
        const Json& filter_obj = filter != nullptr ? *filter : none;
        FlatSynthNote flat;
        flat.filter_enabled = flag(filter_obj, "enabled");
        flat.waveform = cjp::waveform_code(cjp::text_member(layer, "waveform").value_or(""));
        flat.gain = cjp::f32_or(layer, "gain", flat.gain);
        flat.amp = parse_amp_envelope(layer);
        flat.filter_mode = synth_filter_mode_code(cjp::text_member(filter_obj, "mode").value_or(""));
        flat.cutoff_hz = cjp::f32_or(filter_obj, "cutoffHz", flat.cutoff_hz);
        flat.q = cjp::f32_or(filter_obj, "q", flat.q);
        flat.env2 = parse_mod_envelope(layer, "env2");
        flat.env3 = parse_mod_envelope(layer, "env3");
        command.body = flat;
    }
    // Read after the branch because frequency and pan apply to both forms.
    command.frequency_hz = cjp::f32_or(layer, "frequencyHz", command.frequency_hz);
    command.pan = cjp::f32_or(layer, "pan", command.pan);
    return command;
}

}  // namespace synth_command_parse
