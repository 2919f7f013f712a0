/*
 * Turns one JSON command object into a typed RuntimeCommand, or into an error text that says what
 * was wrong. The "type" text picks an entry of a constant table, and that entry's parser reads the
 * fields and stops at the first required one that fails. The same table also answers which types
 * exist and which of them "timeSeconds" can put off until later. parse_runtime_command_at works
 * without a runtime; parse_command_at wraps it and takes over "clear_scheduled_commands", because
 * turning schedule ids into handles needs the runtime's key table and its lock.
 */
#include "engine_runtime/runtime_command_parse.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "engine_runtime/command_json_parse.h"
#include "engine_runtime/effect_encode.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/synth_command_parse.h"
#include "numeric.h"
#include "voice_engines.h"
#include "support/utf8_text.h"

namespace engine_runtime::runtime_command_parse {

using runtime_commands::instrument_param_name;
using runtime_commands::SCHEDULE_ID_MAX_BYTES;
using runtime_commands::TimePosition;

namespace {

namespace cjp = command_json_parse;
using Result = std::expected<RuntimeCommand, RuntimeCommandError>;
using RC = RuntimeCommand;

// Returns std::unexpected rather than a Result, so the same helper serves functions whose success
// types differ, such as a float vector, a voice scope or a whole command.
std::unexpected<RuntimeCommandError> invalid(std::string message) {
    return std::unexpected(RuntimeCommandError::invalid(std::move(message)));
}

// The readers behind this hand back an empty optional without a reason, so one text has to cover
// both an absent key and an unusable value.
std::unexpected<RuntimeCommandError> missing_or_invalid(std::string_view key) {
    return invalid(fmt::format("missing or invalid {}", key));
}

// Two ids read in order, the first failing key deciding the message.
struct TrackVoice {
    std::uint32_t track_id;
    std::uint32_t voice_id;
};
std::expected<TrackVoice, RuntimeCommandError> parse_track_voice(const Json& cmd) {
    const auto track = parse_u32_field(cmd, "trackId");
    if (!track) return std::unexpected(track.error());
    const auto voice = parse_u32_field(cmd, "voiceId");
    if (!voice) return std::unexpected(voice.error());
    return TrackVoice{*track, *voice};
}

// Leaving "resetTails" out means true. Transport, all-notes-off and kill commands read it through
// here, which keeps that default the same for them.
bool reset_tails(const Json& cmd) { return cjp::flag_or(cmd, "resetTails", true); }

// The unnamed double keeps the signature equal to CommandParser::parse, so one table can hold all
// the parsers. Only parse_set_transport uses the value.
Result parse_reset(const Json& cmd, double) {
    // The replacement containers are added by the command unit that sends it
    // (only where a reset has something to swap out).
    return RC::Reset{{}, 0, cjp::flag_or(cmd, "resetDiagnostics", false)};
}

// The position comes from the first source that yields a finite number: beats, then seconds, then
// the caller's default. With positionBeats 4 and positionSeconds 10 the result is beat 4 and the
// seconds are not read.
Result parse_set_transport(const Json& cmd, double default_position) {
    RC::SetTransport t;
    t.playing = cjp::flag_or(cmd, "playing", false);
    if (const auto beats = cjp::finite_number_member(cmd, "positionBeats")) {
        t.position = TimePosition::beats(*beats);
    } else if (const auto seconds = cjp::finite_number_member(cmd, "positionSeconds")) {
        t.position = TimePosition::seconds(*seconds);
    } else {
        // NaN compares false and also gives 0.
        t.position = TimePosition::seconds(default_position > 0.0 ? default_position : 0.0);
        // Tells the receiver that the position is the caller's default and was not named by the
        // command. The two branches above leave the flag at its initial value.
        t.position_given = false;
    }
    // tempo_bpm is written only together with tempo_given, so a reader has to test the flag before
    // using the number. A command without a usable tempo still parses.
    if (const auto bpm = cjp::finite_f32_member(cmd, "tempoBpm")) {
        t.tempo_given = true;
        t.tempo_bpm = *bpm;
    }
    t.reset_tails = reset_tails(cmd);
    // Scheduled commands are cleared unless the sender says false, so a plain play or stop message
    // without this key asks for the clearing too.
    t.clear_scheduled_commands = cjp::flag_or(cmd, "clearScheduledCommands", true);
    return t;
}

// Beats count only as a pair. With startBeats 4 and endSeconds 8 the beat value is dropped and the
// region runs from 0 to 8 seconds, so the two ends are never in different units.
Result parse_set_loop_region(const Json& cmd, double) {
    RC::SetLoopRegion r;
    r.enabled = cjp::flag_or(cmd, "enabled", false);
    const auto start_beats = cjp::finite_number_member(cmd, "startBeats");
    const auto end_beats = cjp::finite_number_member(cmd, "endBeats");
    if (start_beats && end_beats) {
        r.start = TimePosition::beats(*start_beats);
        r.end = TimePosition::beats(*end_beats);
    } else {
        // The start also serves as the default for the end: startSeconds 2 alone gives a region
        // from 2 to 2, with no length, rather than one that ends before it starts.
        const double start = cjp::finite_number_member(cmd, "startSeconds").value_or(0.0);
        r.start = TimePosition::seconds(start);
        r.end = TimePosition::seconds(cjp::finite_number_member(cmd, "endSeconds").value_or(start));
    }
    return r;
}

// The fields sit inside "track", and the id key there is "id", not "trackId". Keys left out become
// defaults, not "unchanged": an upsert with only an id carries gain 1, pan 0, no mute and no solo.
// A partial change belongs in set_track_params.
Result parse_upsert_track(const Json& cmd, double) {
    const Json* track = cjp::member(cmd, "track");
    if (track == nullptr) return invalid("missing track");
    const auto id = parse_u32_field(*track, "id");
    if (!id) return std::unexpected(id.error());
    return RC::UpsertTrack{*id, cjp::f32_or(*track, "gain", 1.0f), cjp::f32_or(*track, "pan", 0.0f),
                           cjp::flag_or(*track, "mute", false), cjp::flag_or(*track, "solo", false)};
}

// Only trackId is required. Each other field stays an empty optional when it is absent or
// unusable, so the receiver can tell "not mentioned" from a value such as gain 0 or mute false.
Result parse_set_track_params(const Json& cmd, double) {
    const auto track = parse_u32_field(cmd, "trackId");
    if (!track) return std::unexpected(track.error());
    RC::SetTrackParams p;
    p.track_id = *track;
    p.gain = parse_optional_f32_field(cmd, "gain");
    p.pan = parse_optional_f32_field(cmd, "pan");
    p.mute = cjp::flag_member(cmd, "mute");
    p.solo = cjp::flag_member(cmd, "solo");
    p.ramp_ms = parse_optional_f32_field(cmd, "rampMs");
    return p;
}

// Unlike the track parameters, gain is not optional here: a command that holds only "rampMs"
// carries gain 1.0.
Result parse_set_master(const Json& cmd, double) {
    return RC::SetMaster{parse_optional_f32_field(cmd, "rampMs"), cjp::f32_or(cmd, "gain", 1.0f)};
}

// The slot number is used twice, once to encode the descriptor and once in the command that
// carries it. It is read before the effect, so a bad slot is reported ahead of a bad descriptor.
Result parse_set_effect(const Json& cmd, double) {
    const auto track = parse_u32_field(cmd, "trackId");
    if (!track) return std::unexpected(track.error());
    const auto slot = parse_u32_field(cmd, "slot");
    if (!slot) return std::unexpected(slot.error());
    auto encoded = encode_effect_payload(cmd, *slot);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    return RC::SetEffect{*track, *slot, *encoded};
}

// "slot" is still required, and the command passes it on as sent: slot 3 gives a command with slot
// 3 whose descriptor was encoded for slot 0.
Result parse_set_output_effect(const Json& cmd, double) {
    const auto slot = parse_u32_field(cmd, "slot");
    if (!slot) return std::unexpected(slot.error());
    // The output has one slot: the descriptor is encoded for slot 0 whatever "slot" says.
    auto encoded = encode_effect_payload(cmd, 0);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    return RC::SetOutputEffect{*slot, *encoded};
}

// A missing target or value is an error, but a target that names nothing known is not:
// parse_param_target then gives an empty ParamTarget and the command is still made.
Result parse_set_param(const Json& cmd, double) {
    const Json* target = cjp::member(cmd, "target");
    if (target == nullptr) return invalid("missing target");
    const auto value = cjp::finite_number_member(cmd, "value");
    if (!value) return invalid("missing value");
    return RC::SetParam{parse_optional_f32_field(cmd, "rampMs"), parse_param_target(*target), numeric::to_f32(*value)};
}

Result parse_remove_track(const Json& cmd, double) {
    const auto track = parse_u32_field(cmd, "trackId");
    if (!track) return std::unexpected(track.error());
    return RC::RemoveTrack{*track};
}

// Without a "waveform" text the field keeps the struct's initial value, and without "enabled" the
// source is sent as off.
Result parse_set_synthetic_source(const Json& cmd, double) {
    const auto track = parse_u32_field(cmd, "trackId");
    if (!track) return std::unexpected(track.error());
    RC::SetSyntheticSource s;
    s.track_id = *track;
    s.enabled = cjp::flag_or(cmd, "enabled", false);
    s.frequency_hz = parse_optional_f32_field(cmd, "frequencyHz");
    s.gain = parse_optional_f32_field(cmd, "gain");
    s.phase_offset = parse_optional_f32_field(cmd, "phaseOffset");
    if (const auto name = cjp::text_member(cmd, "waveform")) s.waveform = cjp::waveform_code(*name);
    return s;
}

// The id and usage are checked before the channels, so a command that fails on either is turned
// away before its sample arrays are converted, which is the costly part for a long buffer.
Result parse_register_sample_buffer(const Json& cmd, double) {
    const Json* buffer = cjp::member(cmd, "buffer");
    if (buffer == nullptr) return invalid("missing buffer");
    const auto id = parse_u32_field(*buffer, "id");
    if (!id) return std::unexpected(id.error());
    const auto usage = cjp::text_member(*buffer, "usage");
    // Usage has no default and must match exactly. The command stores only whether it equals
    // "instrument", so without this check a misspelt usage would pass as "clip".
    if (!usage || (*usage != "clip" && *usage != "instrument")) {
        return invalid("buffer usage must be \"clip\" or \"instrument\"");
    }
    auto channels = parse_pcm_channels(*buffer);
    if (!channels) return std::unexpected(std::move(channels.error()));
    const float rate = cjp::f32_or(*buffer, "sampleRate", 48000.0f);
    return RC::register_owned_buffer(*id, std::move(channels->first), std::move(channels->second), rate, rate,
                                     parse_loop_frame(*buffer, "loopStartFrame"),
                                     parse_loop_frame(*buffer, "loopEndFrame"), *usage == "instrument");
}

// Missing ids in the layer do not fail here; the note is made with ids_valid false. The only error
// the layer can give is a bad voiceScope.
Result parse_note_on(const Json& cmd, double) {
    const Json* layer = cjp::member(cmd, "layer");
    if (layer == nullptr) return invalid("missing layer");
    auto note = parse_sampler_note_on_command(*layer);
    if (!note) return std::unexpected(std::move(note.error()));
    return RC::NoteOn{*note};
}

// A scope left out becomes the playback scope, the same default the sampler note-on uses, so an on
// and an off that both omit it address the same scope. If the two defaults differed, such a
// note-off would name another scope than its note.
Result parse_note_off(const Json& cmd, double) {
    const auto ids = parse_track_voice(cmd);
    if (!ids) return std::unexpected(ids.error());
    const auto scope = parse_voice_scope(cmd);
    if (!scope) return std::unexpected(scope.error());
    return RC::NoteOff{ids->track_id, ids->voice_id, scope->value_or(voice_engines::PLAYBACK_SCOPE)};
}

// The synth parser has its own error type, so its text is wrapped into a RuntimeCommandError here.
Result parse_synth_note_on(const Json& cmd, double) {
    const Json* layer = cjp::member(cmd, "layer");
    if (layer == nullptr) return invalid("missing layer");
    auto note = synth_command_parse::parse_synth_note_on_command(*layer);
    if (!note) return invalid(std::string(synth_command_parse::message(note.error())));
    return RC::SynthNoteOn{*note};
}

Result parse_synth_note_off(const Json& cmd, double) {
    const auto ids = parse_track_voice(cmd);
    if (!ids) return std::unexpected(ids.error());
    const auto scope = parse_voice_scope(cmd);
    if (!scope) return std::unexpected(scope.error());
    return RC::SynthNoteOff{ids->track_id, ids->voice_id, scope->value_or(voice_engines::PLAYBACK_SCOPE)};
}

// These three cannot fail: their one field is optional and has a default.
Result parse_sampler_all_notes_off(const Json& cmd, double) { return RC::SamplerAllNotesOff{reset_tails(cmd)}; }
Result parse_synth_all_notes_off(const Json& cmd, double) { return RC::SynthAllNotesOff{reset_tails(cmd)}; }
Result parse_all_notes_off(const Json& cmd, double) { return RC::AllNotesOff{reset_tails(cmd)}; }

// The scope stays optional in the command, so "no scope named" reaches the receiver as such.
// Filling in the playback scope, as the note-off parsers do, would lose that difference.
Result parse_kill_sampler_voices(const Json& cmd, double) {
    const bool tails = reset_tails(cmd);
    const auto scope = parse_voice_scope(cmd);
    if (!scope) return std::unexpected(scope.error());
    return RC::KillSamplerVoices{*scope, tails};
}

Result parse_kill_synth_voices(const Json& cmd, double) {
    const bool tails = reset_tails(cmd);
    const auto scope = parse_voice_scope(cmd);
    if (!scope) return std::unexpected(scope.error());
    return RC::KillSynthVoices{*scope, tails};
}

// A missing "value" is sent as 0 rather than refused; pitch bend below follows the same rule.
Result parse_set_synth_mod_wheel(const Json& cmd, double) {
    const auto track = parse_u32_field(cmd, "trackId");
    if (!track) return std::unexpected(track.error());
    return RC::SetSynthModWheel{*track, cjp::f32_or(cmd, "value", 0.0f)};
}

Result parse_set_synth_pitch_bend(const Json& cmd, double) {
    const auto track = parse_u32_field(cmd, "trackId");
    if (!track) return std::unexpected(track.error());
    return RC::SetSynthPitchBend{*track, cjp::f32_or(cmd, "value", 0.0f)};
}

// The command carries what interning the patch returns, not the parsed snapshot itself. The track
// and the presence of "patch" are checked first, so a command refused for either reason puts
// nothing in the patch table.
Result parse_set_synth_patch(const Json& cmd, double) {
    const auto track = parse_u32_field(cmd, "trackId");
    if (!track) return std::unexpected(track.error());
    const Json* patch = cjp::member(cmd, "patch");
    if (patch == nullptr) return invalid("missing patch");
    return RC::SetSynthPatch{synth_patch_table::intern(synth_command_parse::parse_synth_track_patch_snapshot(*patch)),
                             *track, cjp::f32_or(cmd, "rampMs", 0.0f)};
}

// The form for callers without a runtime, which can only clear without ids. The metadata is parsed
// all the same, so a malformed id is reported. An id that is present is refused rather than
// dropped, because the command would then look exactly like a clear that named no ids.
Result parse_clear_scheduled_commands(const Json& cmd, double) {
    const auto metadata = parse_schedule_metadata(cmd);
    if (!metadata) return std::unexpected(metadata.error());
    if (metadata->group_id || metadata->schedule_id) {
        // Ids resolve through the engine runtime's schedule-key table.
        return invalid("clear_scheduled_commands with schedule IDs needs the engine runtime");
    }
    return RC::ClearScheduledCommands{};
}

// One row of the dispatch table. Plain function pointers and string views let the whole table be a
// compile-time constant.
struct CommandParser {
    std::string_view type;
    Result (*parse)(const Json&, double);
    bool schedulable = false;  // "timeSeconds" files it as a scheduled command
};

// An entry names the kind its parser makes, so whether a wire type can be
// scheduled follows from the kinds ScheduledAction holds.
template <class Command>
constexpr CommandParser parser(std::string_view type, Result (*parse)(const Json&, double)) {
    // The compiler does not tie Command to the parser, since all parsers return the same Result. A
    // row that names the wrong kind still builds, but takes its schedulable flag from that wrong
    // kind.
    return {type, parse, runtime_commands::SCHEDULABLE<Command>};
}

// The one list of wire types: dispatch, is_engine_command, scheduling and engine_command_types all
// read it, so a new command needs its row only here. Lookup stops at the first match, so a name
// must appear once. The row order is also the order in which the types are listed.
constexpr auto PARSERS = std::to_array<CommandParser>({
    parser<RC::Reset>("reset", parse_reset),
    parser<RC::SetTransport>("set_transport", parse_set_transport),
    parser<RC::SetLoopRegion>("set_loop_region", parse_set_loop_region),
    parser<RC::UpsertTrack>("upsert_track", parse_upsert_track),
    parser<RC::SetTrackParams>("set_track_params", parse_set_track_params),
    parser<RC::SetMaster>("set_master", parse_set_master),
    parser<RC::SetEffect>("set_effect", parse_set_effect),
    parser<RC::SetOutputEffect>("set_output_effect", parse_set_output_effect),
    parser<RC::SetParam>("set_param", parse_set_param),
    parser<RC::RemoveTrack>("remove_track", parse_remove_track),
    parser<RC::SetSyntheticSource>("set_synthetic_source", parse_set_synthetic_source),
    parser<RC::RegisterSampleBuffer>("register_sample_buffer", parse_register_sample_buffer),
    parser<RC::NoteOn>("note_on", parse_note_on),
    parser<RC::NoteOff>("note_off", parse_note_off),
    parser<RC::SynthNoteOn>("synth_note_on", parse_synth_note_on),
    parser<RC::SynthNoteOff>("synth_note_off", parse_synth_note_off),
    parser<RC::SamplerAllNotesOff>("sampler_all_notes_off", parse_sampler_all_notes_off),
    parser<RC::SynthAllNotesOff>("synth_all_notes_off", parse_synth_all_notes_off),
    parser<RC::AllNotesOff>("all_notes_off", parse_all_notes_off),
    parser<RC::KillSamplerVoices>("kill_sampler_voices", parse_kill_sampler_voices),
    parser<RC::KillSynthVoices>("kill_synth_voices", parse_kill_synth_voices),
    parser<RC::SetSynthModWheel>("set_synth_mod_wheel", parse_set_synth_mod_wheel),
    parser<RC::SetSynthPitchBend>("set_synth_pitch_bend", parse_set_synth_pitch_bend),
    parser<RC::SetSynthPatch>("set_synth_patch", parse_set_synth_patch),
    parser<RC::ClearScheduledCommands>("clear_scheduled_commands", parse_clear_scheduled_commands),
});

// These names only earn a clearer error. They have no row in PARSERS, so is_engine_command answers
// false for them.
constexpr std::array<std::string_view, 5> HOST_HANDLED = {"configure", "negotiate_version", "reset_diagnostics",
                                                          "set_diagnostics_focus", "set_calibration"};

// The pointer goes into the constant table and stays valid for the life of the program; null means
// the type is unknown.
const CommandParser* parser_of(std::string_view type) {
    for (const CommandParser& entry : PARSERS)
        if (entry.type == type) return &entry;
    return nullptr;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Missing type, host-handled type, known type and unknown type are tried in that order. The
// position is only handed through to the parser.
Result parse_runtime_command_at(const Json& command, double default_position_seconds) {
    const auto type = cjp::text_member(command, "type");
    // With no type text to quote, the message ends after the colon.
    if (!type) return invalid("unsupported engine command: ");
    if (contains(HOST_HANDLED, *type))
        return invalid(fmt::format("command {} is handled outside engine runtime", utf8_text::quote_part(*type)));
    if (const CommandParser* found = parser_of(*type)) return found->parse(command, default_position_seconds);
    return invalid(fmt::format("unsupported engine command: {}", utf8_text::quote_part(*type)));
}

// Answers from the type and the time alone, without parsing the rest, so a time here does not mean
// that the command is valid. An unknown type, a type that cannot be scheduled and a missing or
// non-finite time all give nothing: "timeSeconds" 2.5 counts only on a schedulable type.
std::optional<double> scheduled_time_seconds(const Json& command) {
    const auto type = cjp::text_member(command, "type");
    const CommandParser* found = type ? parser_of(*type) : nullptr;
    if (found == nullptr || !found->schedulable) return std::nullopt;
    return cjp::finite_number_member(command, "timeSeconds");
}

bool is_engine_command(std::string_view type) { return parser_of(type) != nullptr; }

// The views point at the string literals of the table, so they outlive the returned vector.
std::vector<std::string_view> engine_command_types() {
    std::vector<std::string_view> out;
    for (const CommandParser& entry : PARSERS) out.push_back(entry.type);
    return out;
}

// There are three outcomes: an absent key is a success with an empty optional, a present value
// that is not text is an error, and a text comes back as a copy. Callers must test the outer
// result before the inner one.
std::expected<std::optional<std::string>, RuntimeCommandError> parse_schedule_metadata_field(const Json& command,
                                                                                             std::string_view key) {
    const Json* value = cjp::member(command, key);
    if (value == nullptr) return std::optional<std::string>{};
    const auto text = cjp::text(value);
    if (!text) return invalid(fmt::format("{} must be a string", key));
    // The limit counts bytes, not characters, and a text of exactly that size still passes.
    if (text->size() > SCHEDULE_ID_MAX_BYTES)
        return invalid(fmt::format("{} exceeds {} bytes", key, SCHEDULE_ID_MAX_BYTES));
    return std::optional<std::string>(std::string(*text));
}

// The group id is read first, so when both are bad the message names scheduleGroupId.
std::expected<ScheduleMetadata, RuntimeCommandError> parse_schedule_metadata(const Json& command) {
    auto group = parse_schedule_metadata_field(command, "scheduleGroupId");
    if (!group) return std::unexpected(std::move(group.error()));
    auto id = parse_schedule_metadata_field(command, "scheduleId");
    if (!id) return std::unexpected(std::move(id.error()));
    return ScheduleMetadata{std::move(*group), std::move(*id)};
}

// Most fields fall back to the value the struct already holds, so those defaults live in
// SamplerNoteOnCommand and not here. Only a bad voiceScope makes the whole parse fail.
std::expected<SamplerNoteOnCommand, RuntimeCommandError> parse_sampler_note_on_command(const Json& layer) {
    SamplerNoteOnCommand n;
    const auto track = cjp::u32_member(layer, "trackId");
    const auto voice = cjp::u32_member(layer, "voiceId");
    const auto buffer = cjp::u32_member(layer, "bufferId");
    // One missing id makes the set invalid. The zeros stored below are mere fillers, so the
    // receiver has to look at this flag before it uses an id.
    n.ids_valid = track && voice && buffer;
    n.track_id = track.value_or(0);
    n.voice_id = voice.value_or(0);
    n.buffer_id = buffer.value_or(0);
    const auto scope = parse_voice_scope(layer);
    if (!scope) return std::unexpected(scope.error());
    n.scope = scope->value_or(voice_engines::PLAYBACK_SCOPE);

    const auto left_pan = cjp::f32_member(layer, "leftPan");
    const auto right_pan = cjp::f32_member(layer, "rightPan");
    n.left_pan = left_pan.value_or(0.0f);
    n.right_pan = right_pan.value_or(0.0f);
    // Separate pans need both sides. With leftPan 0.5 alone, left_pan is 0.5 and right_pan 0, but
    // the flag stays 0.
    n.separate_pans = left_pan && right_pan ? 1 : 0;
    n.start_frame = cjp::f32_or(layer, "startFrame", n.start_frame);
    n.playback_rate = cjp::f32_or(layer, "playbackRate", n.playback_rate);
    n.gain = cjp::f32_or(layer, "gain", n.gain);
    n.pan = cjp::f32_or(layer, "pan", n.pan);
    n.loop_start_frame = cjp::f32_or(layer, "loopStartFrame", n.loop_start_frame);
    n.loop_end_frame = cjp::f32_or(layer, "loopEndFrame", n.loop_end_frame);
    if (const Json* env = cjp::object_member(layer, "envelope")) {
        n.delay_ms = cjp::f32_or(*env, "delayMs", n.delay_ms);
        n.attack_ms = cjp::f32_or(*env, "attackMs", n.attack_ms);
        n.hold_ms = cjp::f32_or(*env, "holdMs", n.hold_ms);
        n.decay_ms = cjp::f32_or(*env, "decayMs", n.decay_ms);
        n.sustain = cjp::f32_or(*env, "sustain", n.sustain);
        n.release_ms = cjp::f32_or(*env, "releaseMs", n.release_ms);
    }
    // Read from the layer itself, not from the envelope: holdMs above and this duration are two
    // different fields.
    n.hold_duration_ms = cjp::f32_or(layer, "holdDurationMs", n.hold_duration_ms);
    if (const Json* filter = cjp::object_member(layer, "filter")) {
        // A filter object without "enabled" is off, yet its cutoff and q are still stored.
        n.filter_enabled = cjp::flag_or(*filter, "enabled", false) ? 1 : 0;
        n.filter_cutoff_hz = cjp::f32_or(*filter, "frequencyHz", n.filter_cutoff_hz);
        n.filter_q = cjp::f32_or(*filter, "q", n.filter_q);
    }
    return n;
}

std::expected<std::uint32_t, RuntimeCommandError> parse_u32_field(const Json& object, std::string_view key) {
    const auto value = cjp::u32_member(object, key);
    if (!value) return missing_or_invalid(key);
    return *value;
}

std::optional<float> parse_optional_f32_field(const Json& object, std::string_view key) {
    return cjp::finite_f32_member(object, key);
}

// No real frame has a negative index, so -1 can stand for "no loop point given".
float parse_loop_frame(const Json& object, std::string_view key) { return cjp::f32_or(object, key, -1.0f); }

// Leaves the meaning of an absent scope to the caller: note-offs fill in the playback scope, kills
// keep it empty. An unknown name is an error, so a typing mistake does not silently turn into the
// default.
std::expected<std::optional<VoiceScope>, RuntimeCommandError> parse_voice_scope(const Json& object) {
    const Json* value = cjp::member(object, "voiceScope");
    if (value == nullptr) return std::optional<VoiceScope>{};
    const auto name = cjp::text(value);
    if (!name) return invalid("voiceScope must be a string");
    const auto code = cjp::voice_scope_code(*name);
    if (!code) return invalid(fmt::format("invalid voiceScope: {}", utf8_text::quote_part(*name)));
    return std::optional<VoiceScope>(*code);
}

// Never fails: whatever it cannot place gives a default-constructed ParamTarget.
ParamTarget parse_param_target(const Json& target) {
    using PT = ParamTarget;
    const auto kind = cjp::text_member(target, "kind");
    // A missing param becomes an empty text. That matches no master or track name, so those kinds
    // give the empty target; effect and instrument pass the text on to their own lookups.
    const std::string_view param = cjp::text_member(target, "param").value_or("");
    const auto track = cjp::u32_member(target, "trackId");
    if (!kind) return {};
    // Master has to be settled before the track check below, since it needs no trackId and would
    // otherwise be lost without one.
    if (*kind == "master") return param == "gain" ? PT{PT::MasterGain{}} : PT{};
    if (!track) return {};
    if (*kind == "track") {
        if (param == "gain") return {PT::Track{*track, PT::TrackParam::Gain}};
        if (param == "pan") return {PT::Track{*track, PT::TrackParam::Pan}};
        if (param == "mute") return {PT::Track{*track, PT::TrackParam::Mute}};
        if (param == "solo") return {PT::Track{*track, PT::TrackParam::Solo}};
        return {};
    }
    if (*kind == "effect") {
        const auto slot = cjp::u32_member(target, "slot");
        if (!slot) return {};
        return {PT::Effect{*track, *slot, effect_slot_record::EffectParamRef::resolve(param)}};
    }
    if (*kind == "instrument") return {PT::Instrument{*track, instrument_param_name(param)}};
    return {};
}

// Elements that are not numbers are left out, so the result can be shorter than the array;
// parse_pcm_channels evens out the lengths afterwards.
std::expected<std::vector<float>, RuntimeCommandError> parse_f32_array(const Json& array) {
    if (!array.is_array()) return invalid("PCM channel must be array");
    std::vector<float> samples;
    samples.reserve(array.size());
    for (const Json& element : array) {
        if (element.is_number()) samples.push_back(numeric::to_f32(element.get<double>()));
    }
    return samples;
}

// Always yields a left and a right channel of equal, non-zero length. One channel is used for both
// sides, and channels after the second are not read.
std::expected<std::pair<SharedSamples, SharedSamples>, RuntimeCommandError> parse_pcm_channels(const Json& buffer) {
    const Json* channels = cjp::member(buffer, "channels");
    if (channels == nullptr || !channels->is_array()) return invalid("buffer.channels required");
    if (channels->empty()) return invalid("buffer.channels is empty");
    auto left = parse_f32_array((*channels)[0]);
    if (!left) return std::unexpected(std::move(left.error()));
    std::vector<float> right;
    if (channels->size() == 1) {
        right = *left;
    } else {
        auto second = parse_f32_array((*channels)[1]);
        if (!second) return std::unexpected(std::move(second.error()));
        right = std::move(*second);
    }
    // The shorter side decides: 1000 and 998 samples give 998 frames. The zero test comes after
    // the conversion, so it also catches an array that held no numbers.
    const std::size_t frames = std::min(left->size(), right.size());
    if (frames == 0) return invalid("buffer has zero frames");
    // frames is the smaller size, so these calls only cut and never pad with silence.
    left->resize(frames);
    right.resize(frames);
    // The vectors are moved into shared, constant storage, so later holders share the samples
    // without another copy.
    return std::pair{std::make_shared<const std::vector<float>>(std::move(*left)),
                     std::make_shared<const std::vector<float>>(std::move(right))};
}

// An absent "effect" and an explicit null mean the same and reach the encoder as a null pointer.
// What that stands for in the slot is the encoder's decision.
std::expected<effect_slot_record::EffectSlot, RuntimeCommandError> encode_effect_payload(const Json& command,
                                                                                         std::uint32_t slot_index) {
    const Json* effect = cjp::member(command, "effect");
    if (effect != nullptr && effect->is_null()) effect = nullptr;
    auto slot = effect_encode::encode_effect_descriptor(effect, slot_index);
    if (!slot) return invalid(slot.error().message());
    return *slot;
}

// The entry for callers that have a runtime. A command without a type text compares unequal here
// as well, so it goes on to parse_runtime_command_at and gets its error there.
std::expected<RuntimeCommand, RuntimeCommandError> parse_command_at(runtime_hub::EngineRuntime& runtime,
                                                                    const Json& command, double position_seconds) {
    if (cjp::text_member(command, "type") != std::optional<std::string_view>("clear_scheduled_commands"))
        return parse_runtime_command_at(command, position_seconds);
    const auto metadata = parse_schedule_metadata(command);
    if (!metadata) return std::unexpected(metadata.error());
    RC::ClearScheduledCommands clear;
    // Without ids the lock is not taken and both handles keep their initial values, which differs
    // from naming an id that turns out to be unknown.
    if (metadata->group_id || metadata->schedule_id) {
        // An unknown text gives handle 0, which matches nothing.
        std::lock_guard keys(runtime.schedule_keys_lock);
        // Both lookups happen under one hold of the lock, so they see the same state of the key
        // table. An id that was not sent leaves its handle untouched.
        if (metadata->group_id) clear.group_handle = runtime.schedule_keys.lookup(*metadata->group_id).value_or(0);
        if (metadata->schedule_id) clear.id_handle = runtime.schedule_keys.lookup(*metadata->schedule_id).value_or(0);
    }
    return clear;
}

}  // namespace engine_runtime::runtime_command_parse
