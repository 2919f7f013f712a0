/*
 * Decides from the JSON alone whether a batch and its commands have the members they need, and
 * reports the first failure as text. CommandBatchEnvelope::deserialize reads the envelope and
 * copies the commands array without looking inside it. validate_command_shape takes one command,
 * looks its type up in a table and runs the check stored beside the name. The checks are chains of
 * the require_ and validate_ functions, and a chain returns at its first failing step. No state is
 * shared, and ids or slots are not compared with what the engine is configured for.
 */
#include "engine_runtime/command_shape.h"

#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "engine_runtime/command_json_parse.h"
#include "engine_runtime/effect_encode.h"
#include "engine_runtime/effect_slot_record.h"
#include "support/utf8_text.h"

namespace engine_runtime::command_shape {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> missing_or_invalid(std::string_view key) {
    return fail(fmt::format("missing or invalid {}", key));
}

// The member under key, or null (the engine commands' reader).
const Json* find(const Json& object, std::string_view key) { return command_json_parse::member(object, key); }

// The JSON library keeps signed and unsigned integers as different kinds, so a 5 built from a
// signed int needs the second test. A value stored as a floating-point number is refused, even
// 3.0, and so is -1.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// The checks of one command "type", run in order.
using Check = ShapeResult (*)(const Json&);

ShapeResult no_checks(const Json&) { return {}; }

// The scope is looked for inside layer, while note_off carries it on the command itself.
// Dereferencing find() relies on require_object having just found layer, so the order of the two
// steps matters.
ShapeResult check_note_on(const Json& c) {
    if (auto r = require_object(c, "layer"); !r) return r;
    return require_voice_scope(*find(c, "layer"));
}
ShapeResult check_note_off(const Json& c) {
    if (auto r = require_number(c, "trackId"); !r) return r;
    if (auto r = require_number(c, "voiceId"); !r) return r;
    return require_voice_scope(c);
}
ShapeResult check_configure(const Json& c) { return require_object(c, "config"); }
ShapeResult check_set_param(const Json& c) {
    if (auto r = require_object(c, "target"); !r) return r;
    return require_number(c, "value");
}
ShapeResult check_set_effect(const Json& c) {
    if (auto r = require_number(c, "trackId"); !r) return r;
    if (auto r = require_number(c, "slot"); !r) return r;
    return validate_effect_field(c);
}
ShapeResult check_set_output_effect(const Json& c) {
    if (auto r = require_number(c, "slot"); !r) return r;
    return validate_effect_field(c);
}
ShapeResult check_gain(const Json& c) { return require_number(c, "gain"); }
ShapeResult check_track(const Json& c) { return require_object(c, "track"); }
ShapeResult check_track_id(const Json& c) { return require_number(c, "trackId"); }
ShapeResult check_set_transport(const Json& c) {
    if (auto r = require_bool(c, "playing"); !r) return r;
    // Either position may be left out, but one that is present must be a finite number; JSON null
    // is refused, as it is not a number.
    for (const char* key : {"positionSeconds", "positionBeats"}) {
        if (const Json* v = find(c, key); v != nullptr && !(v->is_number() && std::isfinite(v->get<double>())))
            return missing_or_invalid(key);
    }
    // A null planFence is not taken as absent: it fails for want of a rendererEpoch.
    if (const Json* fence = find(c, "planFence")) return validate_plan_fence(*fence);
    return {};
}
ShapeResult check_preview_start(const Json& c) {
    if (auto r = require_number(c, "tempo"); !r) return r;
    if (auto r = require_object(c, "timeSignature"); !r) return r;
    if (auto r = require_bool(c, "loop"); !r) return r;
    const Json* id = find(c, "previewId");
    const Json* notes = find(c, "notes");
    const bool has_id = id != nullptr && id->is_string();
    const bool has_notes = notes != nullptr && notes->is_array();
    // Equal flags mean neither or both were given. A member of the wrong type counts as not given,
    // so a numeric previewId beside a notes array passes as notes only.
    if (has_id == has_notes) return fail("preview_start needs exactly one of previewId or notes");
    return {};
}
ShapeResult check_set_loop_region(const Json& c) {
    if (auto r = require_bool(c, "enabled"); !r) return r;
    // Naming one beat bound selects beats for both, and the seconds are then ignored: startBeats
    // with endSeconds fails on endBeats. The chosen pair is needed even when enabled is false.
    if (find(c, "startBeats") != nullptr || find(c, "endBeats") != nullptr) {
        if (auto r = require_number(c, "startBeats"); !r) return r;
        return require_number(c, "endBeats");
    }
    if (auto r = require_number(c, "startSeconds"); !r) return r;
    return require_number(c, "endSeconds");
}
ShapeResult check_enabled(const Json& c) { return require_bool(c, "enabled"); }
ShapeResult check_set_synth_patch(const Json& c) {
    if (auto r = require_number(c, "trackId"); !r) return r;
    return require_object(c, "patch");
}
// The number must be stored as an integer: with an ABI of 4, 4 passes, 5 gets the mismatch text,
// and 4.0 counts as invalid.
ShapeResult check_negotiate_version(const Json& c) {
    const Json* v = find(c, "version");
    const auto version = v == nullptr ? std::nullopt : non_negative_integer(*v);
    if (!version) return fail("missing or invalid version");
    if (*version != ENGINE_ABI)
        return fail(fmt::format("negotiate_version {} does not match engine ABI {}", *version, ENGINE_ABI));
    return {};
}
ShapeResult check_voice_scope(const Json& c) { return require_voice_scope(c); }
ShapeResult check_track_value(const Json& c) {
    if (auto r = require_number(c, "trackId"); !r) return r;
    return require_number(c, "value");
}
ShapeResult check_synthetic_source(const Json& c) {
    if (auto r = require_number(c, "trackId"); !r) return r;
    return require_bool(c, "enabled");
}
ShapeResult check_buffer(const Json& c) { return require_object(c, "buffer"); }

struct TypeCheck {
    std::string_view type;
    Check check;
};

// A command type without a row here is refused as unknown. Names must be unique, since the search
// takes the first match, and the row order is what command_types() returns.
constexpr auto TYPE_CHECKS = std::to_array<TypeCheck>({
    {"reset", no_checks},
    {"preview_stop", no_checks},
    {"all_notes_off", no_checks},
    {"reset_diagnostics", no_checks},
    {"synth_all_notes_off", no_checks},
    {"sampler_all_notes_off", no_checks},
    {"clear_scheduled_commands", no_checks},
    {"note_on", check_note_on},
    {"synth_note_on", check_note_on},
    {"note_off", check_note_off},
    {"synth_note_off", check_note_off},
    {"configure", check_configure},
    {"set_param", check_set_param},
    {"set_effect", check_set_effect},
    {"set_output_effect", check_set_output_effect},
    {"set_master", check_gain},
    {"upsert_track", check_track},
    {"remove_track", check_track_id},
    {"set_track_params", check_track_id},
    {"set_diagnostics_focus", check_track_id},
    {"set_transport", check_set_transport},
    {"preview_start", check_preview_start},
    {"set_preview_gain", check_gain},
    {"set_loop_region", check_set_loop_region},
    {"set_calibration", check_enabled},
    {"set_synth_patch", check_set_synth_patch},
    {"negotiate_version", check_negotiate_version},
    {"kill_synth_voices", check_voice_scope},
    {"kill_sampler_voices", check_voice_scope},
    {"set_synth_mod_wheel", check_track_value},
    {"set_synth_pitch_bend", check_track_value},
    {"set_synthetic_source", check_synthetic_source},
    {"register_sample_buffer", check_buffer},
});

}  // namespace

std::expected<CommandBatchEnvelope, std::string> CommandBatchEnvelope::deserialize(const Json& value) {
    const Json* fields[3] = {};
    if (value.is_object()) {
        const char* keys[3] = {"version", "sequence", "commands"};
        // Presence of the three keys is tested before any value, so a missing commands is reported
        // ahead of a bad version.
        for (int i = 0; i < 3; ++i) {
            fields[i] = find(value, keys[i]);
            if (fields[i] == nullptr) return fail(fmt::format("missing field `{}`", keys[i]));
        }
    } else if (value.is_array() && value.size() == 3) {
        for (std::size_t i = 0; i < 3; ++i) fields[i] = &value[i];
    } else {
        return fail("invalid type: expected a batch object");
    }
    CommandBatchEnvelope envelope;
    const auto version = non_negative_integer(*fields[0]);
    // The range is tested before the narrowing cast below: 4294967296 is refused here, where the
    // cast would turn it into 0. Whether the version equals ENGINE_ABI is not tested.
    if (!version || *version > std::numeric_limits<std::uint32_t>::max()) return fail("invalid value for `version`");
    const auto sequence = non_negative_integer(*fields[1]);
    if (!sequence) return fail("invalid value for `sequence`");
    if (!fields[2]->is_array()) return fail("invalid type for `commands`");
    envelope.version = static_cast<std::uint32_t>(*version);
    envelope.sequence = *sequence;
    envelope.commands = *fields[2];
    return envelope;
}

ShapeResult require_bool(const Json& object, const char* key) {
    const Json* v = find(object, key);
    if (v == nullptr || !v->is_boolean()) return missing_or_invalid(key);
    return {};
}

ShapeResult require_number(const Json& object, const char* key) {
    const Json* v = find(object, key);
    if (v == nullptr || !v->is_number()) return missing_or_invalid(key);
    return {};
}

ShapeResult require_object(const Json& object, const char* key) {
    const Json* v = find(object, key);
    if (v == nullptr || !v->is_object()) return missing_or_invalid(key);
    return {};
}

// The scope is optional, and the names are those voice_scope_code() knows; a name added there
// needs adding here as well.
ShapeResult require_voice_scope(const Json& object) {
    const Json* v = find(object, "voiceScope");
    if (v == nullptr) return {};
    if (!v->is_string()) return fail("voiceScope must be a string");
    const auto& name = v->get_ref<const std::string&>();
    if (name != "playback" && name != "monitor" && name != "utility")
        return fail("invalid voiceScope: " + utf8_text::quote_part(name));
    return {};
}

ShapeResult validate_effect_field(const Json& object) {
    const Json* effect = find(object, "effect");
    if (effect == nullptr || effect->is_null()) return {};
    // An effect that is not an object leaves kind null and so gets the same text as one without a
    // kind.
    const Json* kind = effect->is_object() ? find(*effect, "kind") : nullptr;
    if (kind == nullptr || !kind->is_string()) return fail("missing effect.kind");
    const auto& name = kind->get_ref<const std::string&>();
    if (!effect_slot_record::kind_wire(name)) return fail("unsupported effect kind: " + utf8_text::quote_part(name));
    return {};
}

ShapeResult validate_plan_fence(const Json& value) {
    const Json* epoch = find(value, "rendererEpoch");
    const Json* generation = find(value, "audioGeneration");
    // The type test comes first because get_ref throws on a value that is not a string. The epoch
    // must be 1 to 128 bytes long.
    const bool epoch_ok = epoch != nullptr && epoch->is_string() && !epoch->get_ref<const std::string&>().empty() &&
                          epoch->get_ref<const std::string&>().size() <= 128;
    const auto gen = generation == nullptr ? std::nullopt : non_negative_integer(*generation);
    if (!epoch_ok || !gen || *gen == 0) return fail("planFence needs a rendererEpoch and a positive audioGeneration");
    return {};
}

ShapeResult validate_command_shape(const Json& command) {
    // find() gives null for a command that is not an object, so a bare number or array also ends
    // as a missing type.
    const Json* type = find(command, "type");
    if (type == nullptr || !type->is_string()) return fail("missing type");
    const auto& name = type->get_ref<const std::string&>();
    for (const TypeCheck& entry : TYPE_CHECKS) {
        if (entry.type == name) return entry.check(command);
    }
    return fail("unknown command type: " + utf8_text::quote_part(name));
}

// The views point at string literals in the constant table, so they stay valid after the returned
// vector is gone.
std::vector<std::string_view> command_types() {
    std::vector<std::string_view> out;
    for (const TypeCheck& entry : TYPE_CHECKS) out.push_back(entry.type);
    return out;
}

}  // namespace engine_runtime::command_shape
