// Parsing runtime commands: every refusal text, how ids, positions and targets
// are read, due times, and the command model's size, ownership and moves.
#include "engine_runtime/runtime_command_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "alloc_guard.h"
#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/render_workspace.h"
#include "sampler/sample_levels.h"
#include "test_json.h"

namespace runtime_commands_test {

namespace rc = engine_runtime::runtime_commands;
namespace rcp = engine_runtime::runtime_command_parse;
namespace rw = engine_runtime::render_workspace;
using commands_test::js;
using RC = rc::RuntimeCommand;

namespace {

// Every test that needs a whole command goes through here. The default position is 0.0 unless a
// case passes its own, and it shows in the result only for a set_transport without a readable
// position of its own (see TransportPositions).
std::expected<RC, rc::RuntimeCommandError> parse(const char* text, double default_position = 0.0) {
    return rcp::parse_runtime_command_at(js(text), default_position);
}

// Parses the text and moves the expected alternative out of the command. A refusal or a wrong kind
// is recorded as a non-fatal failure and a default T comes back, so the calling test runs on and
// its later checks may fail too. T therefore has to be default-constructible.
template <class T>
T parsed_as(const char* text, double default_position = 0.0) {
    // Not const, so that the last line can move the alternative out instead of copying it.
    auto result = parse(text, default_position);
    EXPECT_TRUE(result.has_value()) << text << " -> " << (result ? "" : result.error().message());
    // This has to come before std::get, which throws on the wrong alternative, and the refusal is
    // tested first because a refused result has no command to look into.
    if (!result || !result->is<T>()) {
        // Index 999 in the message means that there was no command at all; any other number is the
        // index of the alternative the parser chose.
        ADD_FAILURE() << text << " parsed to variant index " << (result ? result->value.index() : 999);
        return T{};
    }
    return std::get<T>(std::move(result->value));
}

// Both fields only borrow their text. Literals last for the whole program, but a std::string
// behind a c_str() must outlive the table.
struct ErrorCase {
    const char* command;
    const char* message;
};

}  // namespace

// Every refusal text of the command parser, byte for byte.
TEST(RuntimeCommandErrors, MessagesByteForByte) {
    // 65 bytes is one more than a schedule id may have. The id and the command built from it are
    // named locals because the table below keeps a pointer into the command's text.
    const std::string long_id(65, 'a');
    const std::string long_id_command = R"({"type":"clear_scheduled_commands","scheduleId":")" + long_id + R"("})";
    // The table also fixes which check speaks first: two bad schedule fields report the group id.
    // A type that is no string is refused like an unknown one, with nothing after the colon. A
    // voiceScope of the wrong JSON type has two texts: "voiceScope must be a string" on the
    // command itself, "invalid voiceScope" inside a synth note layer.
    const ErrorCase cases[] = {
        {R"({"type":5})", "unsupported engine command: "},
        {R"({"kind":"reset"})", "unsupported engine command: "},
        {R"([1,2])", "unsupported engine command: "},
        {R"({"type":"Reset"})", "unsupported engine command: Reset"},
        {R"({"type":"preview_start"})", "unsupported engine command: preview_start"},
        {R"({"type":"configure"})", "command configure is handled outside engine runtime"},
        {R"({"type":"negotiate_version"})", "command negotiate_version is handled outside engine runtime"},
        {R"({"type":"reset_diagnostics"})", "command reset_diagnostics is handled outside engine runtime"},
        {R"({"type":"set_diagnostics_focus"})", "command set_diagnostics_focus is handled outside engine runtime"},
        {R"({"type":"set_calibration"})", "command set_calibration is handled outside engine runtime"},
        {R"({"type":"remove_track","trackId":"3"})", "missing or invalid trackId"},
        {R"({"type":"remove_track"})", "missing or invalid trackId"},
        {R"({"type":"note_off","trackId":1})", "missing or invalid voiceId"},
        {R"({"type":"note_off","voiceId":1})", "missing or invalid trackId"},
        {R"({"type":"set_effect","trackId":1,"effect":null})", "missing or invalid slot"},
        {R"({"type":"set_output_effect"})", "missing or invalid slot"},
        {R"({"type":"upsert_track"})", "missing track"},
        {R"({"type":"upsert_track","track":{}})", "missing or invalid id"},
        {R"({"type":"upsert_track","track":7})", "missing or invalid id"},
        {R"({"type":"note_off","trackId":1,"voiceId":2,"voiceScope":"global"})", "invalid voiceScope: global"},
        {R"({"type":"kill_synth_voices","voiceScope":"Monitor"})", "invalid voiceScope: Monitor"},
        {R"({"type":"kill_sampler_voices","voiceScope":1})", "voiceScope must be a string"},
        {R"({"type":"synth_note_off","trackId":1,"voiceId":2,"voiceScope":null})", "voiceScope must be a string"},
        {R"({"type":"set_param","value":1})", "missing target"},
        {R"({"type":"set_param","target":{}})", "missing value"},
        {R"({"type":"set_param","target":{},"value":"1"})", "missing value"},
        {R"({"type":"register_sample_buffer"})", "missing buffer"},
        {R"({"type":"register_sample_buffer","buffer":3})", "missing or invalid id"},
        {R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"Clip","channels":[[1]]}})",
         "buffer usage must be \"clip\" or \"instrument\""},
        {R"({"type":"register_sample_buffer","buffer":{"id":1,"channels":[[1]]}})",
         "buffer usage must be \"clip\" or \"instrument\""},
        {R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"clip"}})", "buffer.channels required"},
        {R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"clip","channels":{}}})",
         "buffer.channels required"},
        {R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"clip","channels":[]}})",
         "buffer.channels is empty"},
        {R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"clip","channels":[5]}})",
         "PCM channel must be array"},
        {R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"clip","channels":[[1],"x"]}})",
         "PCM channel must be array"},
        {R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"clip","channels":[[],[1]]}})",
         "buffer has zero frames"},
        {R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"clip","channels":[["a"]]}})",
         "buffer has zero frames"},
        {R"({"type":"note_on"})", "missing layer"},
        {R"({"type":"synth_note_on"})", "missing layer"},
        {R"({"type":"synth_note_on","layer":{"trackId":1}})", "invalid synth note layer"},
        {R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":2,"voiceScope":3}})", "invalid voiceScope"},
        {R"({"type":"note_on","layer":{"voiceScope":"all"}})", "invalid voiceScope: all"},
        {R"({"type":"set_synth_patch","trackId":1})", "missing patch"},
        {R"({"type":"set_synth_patch","patch":{}})", "missing or invalid trackId"},
        {R"({"type":"clear_scheduled_commands","scheduleId":"a"})",
         "clear_scheduled_commands with schedule IDs needs the engine runtime"},
        {R"({"type":"clear_scheduled_commands","scheduleGroupId":""})",
         "clear_scheduled_commands with schedule IDs needs the engine runtime"},
        {long_id_command.c_str(), "scheduleId exceeds 64 bytes"},
        {R"({"type":"clear_scheduled_commands","scheduleGroupId":null})", "scheduleGroupId must be a string"},
        {R"({"type":"clear_scheduled_commands","scheduleGroupId":1,"scheduleId":2})",
         "scheduleGroupId must be a string"},
        {R"({"type":"set_effect","trackId":1,"slot":0,"effect":{}})", "missing effect.kind"},
        {R"({"type":"set_effect","trackId":1,"slot":0,"effect":[]})", "missing effect.kind"},
        {R"({"type":"set_output_effect","slot":0,"effect":{"kind":"Reverb"}})", "unsupported effect kind: Reverb"},
    };
    for (const ErrorCase& c : cases) {
        const auto result = parse(c.command);
        // Fatal, because reading error() from a result that holds a command is undefined
        // behaviour.
        ASSERT_FALSE(result.has_value()) << c.command;
        EXPECT_EQ(result.error().message(), c.message) << c.command;
        // The kind is Invalid even for the commands whose text says they are handled outside the
        // engine runtime, so a caller can tell those apart only by the message.
        EXPECT_EQ(result.error().kind, rc::RuntimeCommandErrorKind::Invalid) << c.command;
    }
}

// Checks the limit from both sides: 64 bytes are accepted, 65 are refused. An empty string is
// accepted as well and stays different from a field that is not there.
TEST(RuntimeCommandErrors, MetadataFieldErrorsAndLimits) {
    const std::string at_limit(64, 'x');
    const auto ok = rcp::parse_schedule_metadata(nlohmann::json{{"scheduleId", at_limit}, {"scheduleGroupId", ""}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->schedule_id, at_limit);
    // Compared with an empty string and not tested for absence: the group id was given, so it must
    // be present and empty.
    EXPECT_EQ(ok->group_id, std::string());
    // The group id is read first: its error wins.
    const auto both_bad = rcp::parse_schedule_metadata(
        nlohmann::json{{"scheduleId", std::string(65, 'y')}, {"scheduleGroupId", std::string(70, 'g')}});
    // Both ids are too long here, 65 and 70 bytes, so the message alone shows which one was read
    // first.
    ASSERT_FALSE(both_bad.has_value());
    EXPECT_EQ(both_bad.error().message(), "scheduleGroupId exceeds 64 bytes");
    const auto none = rcp::parse_schedule_metadata(js(R"({"type":"note_on"})"));
    ASSERT_TRUE(none.has_value());
    // A command without schedule fields is no error; it yields metadata with neither id set.
    EXPECT_FALSE(none->group_id || none->schedule_id);
}

// Ids and slots: negative 0, fraction dropped, saturation at the top; distinct
// integer ids stay distinct above 2^24 (no collision through a 32-bit float).
TEST(RuntimeCommandParse, IdReadingRule) {
    struct Case {
        const char* id;
        std::uint32_t expected;
    };
    // Worked values: 2.9 drops its fraction and gives 2, and 4294967296, which is 2^32, is held at
    // 4294967295. 16777217 is 2^24 + 1, the first whole number a 32-bit float cannot hold.
    // 4294967100 would come back from such a float as 4294967040, so it catches the same loss near
    // the top of the range.
    const Case cases[] = {
        {"-5", 0},
        {"2.9", 2},
        {"0", 0},
        {"1e12", 4294967295u},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"16777216", 16777216u},
        {"16777217", 16777217u},
        {"4294967100", 4294967100u},
        {"-0.5", 0},
    };
    // The id is pasted in as raw JSON text, so the parser meets it as an integer, a fraction or an
    // exponent just as a sender might write it.
    for (const Case& c : cases) {
        const std::string text = std::string(R"({"type":"remove_track","trackId":)") + c.id + "}";
        EXPECT_EQ(parsed_as<RC::RemoveTrack>(text.c_str()).track_id, c.expected) << c.id;
    }
    // The same rule for voice ids: through a 32-bit float both would become 16777216, and a
    // note-off for one voice would match the other.
    const auto a = parsed_as<RC::NoteOff>(R"({"type":"note_off","trackId":1,"voiceId":16777216})");
    const auto b = parsed_as<RC::NoteOff>(R"({"type":"note_off","trackId":1,"voiceId":16777217})");
    EXPECT_NE(a.voice_id, b.voice_id);
}

TEST(RuntimeCommandParse, TransportPositions) {
    struct Case {
        const char* command;
        double default_position;
        rc::TimePosition expected;
    };
    using TP = rc::TimePosition;
    // The default position is used only when neither field holds a number, and then a negative or
    // NaN default becomes 0. A position given in the command is not clamped: -2 stays -2. Beats
    // win over seconds when both are numbers. In the last case a string and a null both count as
    // not given, so the default 9.0 is used.
    const Case cases[] = {
        {R"({"type":"set_transport"})", -0.5, TP::seconds(0.0)},
        {R"({"type":"set_transport"})", 3.25, TP::seconds(3.25)},
        {R"({"type":"set_transport"})", std::nan(""), TP::seconds(0.0)},
        {R"({"type":"set_transport","positionSeconds":-2})", 7.0, TP::seconds(-2.0)},
        {R"({"type":"set_transport","positionSeconds":1.5,"positionBeats":4})", 0.0, TP::beats(4.0)},
        {R"({"type":"set_transport","positionSeconds":"1","positionBeats":null})", 9.0, TP::seconds(9.0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parsed_as<RC::SetTransport>(c.command, c.default_position).position, c.expected) << c.command;
    }
    // With no fields given, the two flags that tidy up, reset_tails and clear_scheduled_commands,
    // are on, while playing is off. tempo_given records that no tempo came with the command.
    const auto defaults = parsed_as<RC::SetTransport>(R"({"type":"set_transport"})");
    EXPECT_FALSE(defaults.playing);
    EXPECT_FALSE(defaults.tempo_given);
    EXPECT_TRUE(defaults.reset_tails);
    EXPECT_TRUE(defaults.clear_scheduled_commands);
    EXPECT_FALSE(defaults.required_plan.has_value());
    // Each value here differs from its default, apart from clearScheduledCommands: its 0 is a
    // number and no bool, so the default true stands.
    const auto given = parsed_as<RC::SetTransport>(
        R"({"type":"set_transport","playing":true,"tempoBpm":98.5,"resetTails":false,"clearScheduledCommands":0})");
    EXPECT_TRUE(given.playing);
    EXPECT_TRUE(given.tempo_given);
    EXPECT_EQ(given.tempo_bpm, 98.5f);
    EXPECT_FALSE(given.reset_tails);
    EXPECT_TRUE(given.clear_scheduled_commands) << "a flag counts only as a JSON bool";
}

TEST(RuntimeCommandParse, LoopRegion) {
    using TP = rc::TimePosition;
    struct Case {
        const char* command;
        TP start;
        TP end;
    };
    // Beats are used only as a complete pair. In the first case startBeats stands alone and there
    // are no seconds, so both ends are 0 seconds. With both beats present, startSeconds is
    // ignored. An end in seconds that is missing or no number takes the value of the start, which
    // leaves a region of zero length: 2 to 2.
    const Case cases[] = {
        {R"({"type":"set_loop_region","startBeats":4})", TP::seconds(0.0), TP::seconds(0.0)},
        {R"({"type":"set_loop_region","startBeats":4,"endBeats":8,"startSeconds":1})", TP::beats(4), TP::beats(8)},
        {R"({"type":"set_loop_region","startSeconds":2})", TP::seconds(2), TP::seconds(2)},
        {R"({"type":"set_loop_region","startSeconds":2,"endSeconds":"x"})", TP::seconds(2), TP::seconds(2)},
        {R"({"type":"set_loop_region","startSeconds":2,"endSeconds":6})", TP::seconds(2), TP::seconds(6)},
    };
    for (const Case& c : cases) {
        const auto r = parsed_as<RC::SetLoopRegion>(c.command);
        EXPECT_EQ(r.start, c.start) << c.command;
        EXPECT_EQ(r.end, c.end) << c.command;
    }
    EXPECT_TRUE(parsed_as<RC::SetLoopRegion>(R"({"type":"set_loop_region","enabled":true})").enabled);
}

TEST(RuntimeCommandParse, TrackAndMasterDefaults) {
    // An upsert describes the whole track, so a field of the wrong type falls back to its default
    // and does not refuse the command: gain "loud" gives 1.0, and solo 1 is no bool and gives
    // false.
    const auto upsert = parsed_as<RC::UpsertTrack>(
        R"({"type":"upsert_track","track":{"id":4,"gain":"loud","pan":-0.5,"mute":true,"solo":1}})");
    EXPECT_EQ(upsert.track_id, 4u);
    EXPECT_EQ(upsert.gain, 1.0f);
    EXPECT_EQ(upsert.pan, -0.5f);
    EXPECT_TRUE(upsert.mute);
    EXPECT_FALSE(upsert.solo);
    EXPECT_EQ(parsed_as<RC::SetMaster>(R"({"type":"set_master"})").gain, 1.0f);
    const auto master = parsed_as<RC::SetMaster>(R"({"type":"set_master","gain":0.5,"rampMs":20})");
    EXPECT_EQ(master.gain, 0.5f);
    EXPECT_EQ(master.ramp_ms, 20.0f);

    // Unlike the upsert above, this command keeps an absent or unreadable field empty: pan "left"
    // and the missing solo have no value, so neither can be mistaken for a request to set a
    // default.
    const auto params = parsed_as<RC::SetTrackParams>(
        R"({"type":"set_track_params","trackId":3,"gain":0.25,"pan":"left","mute":false,"rampMs":15})");
    EXPECT_EQ(params.track_id, 3u);
    EXPECT_EQ(params.gain, 0.25f);
    EXPECT_FALSE(params.pan.has_value());
    EXPECT_EQ(params.mute, false);
    EXPECT_FALSE(params.solo.has_value());
    EXPECT_EQ(params.ramp_ms, 15.0f);
}

TEST(RuntimeCommandParse, ParamTargets) {
    using PT = rc::ParamTarget;
    struct Case {
        const char* target;
        PT expected;
    };
    // A target that cannot be resolved becomes the empty PT{} instead of an error: no track id, an
    // effect without a slot, an unknown kind or track parameter, even the bare number 7.
    // Instruments differ. An unknown or missing parameter name keeps the track id and leaves the
    // name empty, as "volume" does for track 5.
    const Case cases[] = {
        {R"({"kind":"track","param":"gain"})", PT{}},
        {R"({"kind":"track","param":"pan","trackId":2})", PT{PT::Track{2, PT::TrackParam::Pan}}},
        {R"({"kind":"track","param":"solo","trackId":2})", PT{PT::Track{2, PT::TrackParam::Solo}}},
        {R"({"kind":"track","param":"width","trackId":2})", PT{}},
        {R"({"kind":"master","param":"gain"})", PT{PT::MasterGain{}}},
        {R"({"kind":"master","param":"pan","trackId":1})", PT{}},
        {R"({"kind":"effect","param":"wet","trackId":1})", PT{}},
        {R"({"kind":"effect","param":"wet","trackId":1,"slot":2})",
         PT{PT::Effect{1, 2, effect_slot_record::EffectParamRef::resolve("wet")}}},
        {R"({"kind":"instrument","param":"levelDb","trackId":5})", PT{PT::Instrument{5, "levelDb"}}},
        {R"({"kind":"instrument","param":"volume","trackId":5})", PT{PT::Instrument{5, ""}}},
        {R"({"kind":"instrument","trackId":5})", PT{PT::Instrument{5, ""}}},
        {R"({"kind":"bus","param":"gain","trackId":5})", PT{}},
        {R"({"param":"gain"})", PT{}},
        {R"(7)", PT{}},
    };
    for (const Case& c : cases) EXPECT_EQ(rcp::parse_param_target(js(c.target)), c.expected) << c.target;

    // The parameter track target without a track is accepted as a no-op target.
    const auto p =
        parsed_as<RC::SetParam>(R"({"type":"set_param","target":{"kind":"track","param":"gain"},"value":2})");
    EXPECT_EQ(p.target, PT{});
    EXPECT_EQ(p.value, 2.0f);
}

// A command stores the parameter name as a view, so the view must point at storage that outlives
// the parsed text.
TEST(RuntimeCommandParse, InstrumentParamNamesAreStatic) {
    for (const char* name :
         {"tone", "attack", "levelDb", "release", "oscA.level", "lfo1.depth", "lfo1.rateHz", "filter.cutoffHz"}) {
        const std::string transient(name);
        const std::string_view stored = rc::instrument_param_name(transient);
        EXPECT_EQ(stored, name);
        // Equal text is not enough. If the view pointed into the transient string, it would dangle
        // as soon as that string was destroyed at the end of the loop body.
        EXPECT_NE(static_cast<const void*>(stored.data()), static_cast<const void*>(transient.data()));
    }
    // Matching is case-sensitive, and an unknown name gives an empty view, the same empty name
    // that ParamTargets sees for "volume".
    EXPECT_TRUE(rc::instrument_param_name("Tone").empty());
}

TEST(RuntimeCommandParse, SampleBufferChannels) {
    struct Case {
        const char* channels;
        std::vector<float> left;
        std::vector<float> right;
    };
    // Entries that are not numbers are dropped, so [0.1,"x",0.3] becomes two frames. A single
    // channel serves both sides. Channels of unequal length are cut to the shorter one, 3 and 1
    // giving one frame. Anything after the second channel is not looked at, so "ignored" passes
    // there although the error table refuses a string as second channel.
    const Case cases[] = {
        {R"([[0.1,"x",0.3]])", {0.1f, 0.3f}, {0.1f, 0.3f}},
        {R"([[1,2,3],[4]])", {1.0f}, {4.0f}},
        {R"([[1,2],[3,4],"ignored"])", {1.0f, 2.0f}, {3.0f, 4.0f}},
    };
    for (const Case& c : cases) {
        const std::string text =
            std::string(R"({"type":"register_sample_buffer","buffer":{"id":9,"usage":"clip","channels":)") +
            c.channels + "}}";
        const auto reg = parsed_as<RC::RegisterSampleBuffer>(text.c_str());
        // Fatal, because the next checks dereference both channels.
        ASSERT_TRUE(reg.left && reg.right) << c.channels;
        EXPECT_EQ(*reg.left, c.left) << c.channels;
        EXPECT_EQ(*reg.right, c.right) << c.channels;
        EXPECT_EQ(reg.buffer_id, 9u);
        EXPECT_EQ(reg.sample_rate, 48000.0f);
        EXPECT_EQ(reg.source_sample_rate, 48000.0f);
        // -1 is the value for a loop point that was not given. An unreadable one ends up the same,
        // as loopEndFrame "x" does further down.
        EXPECT_EQ(reg.loop_start_frame, -1.0f);
        EXPECT_EQ(reg.loop_end_frame, -1.0f);
        EXPECT_FALSE(reg.levels) << "a clip buffer has no level summary";
    }
    const auto reg = parsed_as<RC::RegisterSampleBuffer>(
        R"({"type":"register_sample_buffer","buffer":{"id":2,"usage":"instrument","channels":[[1]],"sampleRate":44100,"loopStartFrame":10,"loopEndFrame":"x"}})");
    EXPECT_EQ(reg.sample_rate, 44100.0f);
    // The command names only one rate, and the source rate follows it when it is not given: both
    // are 44100 here, as both were 48000 above.
    EXPECT_EQ(reg.source_sample_rate, 44100.0f);
    EXPECT_EQ(reg.loop_start_frame, 10.0f);
    EXPECT_EQ(reg.loop_end_frame, -1.0f);

    // An instrument buffer carries its level summary, built before queuing.
    const auto inst = parsed_as<RC::RegisterSampleBuffer>(
        R"({"type":"register_sample_buffer","buffer":{"id":3,"usage":"instrument","channels":[[1,0,-1,0,1],[0,1,0,-1]]}})");
    ASSERT_TRUE(inst.levels);
    // The left channel was sent with five samples and the right with four, so the expected summary
    // is built from the first four of each. A summary taken before the channels were cut would not
    // match.
    const std::vector<float> l{1, 0, -1, 0}, r{0, 1, 0, -1};
    const auto expected = sample_levels::SampleLevels::build(l.data(), l.size(), r.data(), r.size());
    EXPECT_EQ(inst.levels->frames, 4u);
    EXPECT_EQ(inst.levels->left, expected.left);
    EXPECT_EQ(inst.levels->right, expected.right);
}

TEST(RuntimeCommandParse, VoiceCommandsAndScopes) {
    const auto off = parsed_as<RC::NoteOff>(R"({"type":"note_off","trackId":1,"voiceId":2})");
    // A note-off without a voiceScope means scope 0; the checks below show "monitor" as 1 and
    // "utility" as 2.
    EXPECT_EQ(off.scope, 0);
    EXPECT_EQ(parsed_as<RC::SynthNoteOff>(R"({"type":"synth_note_off","trackId":1,"voiceId":2,"voiceScope":"monitor"})")
                  .scope,
              1);
    // For a kill command a missing scope stays missing. It must not turn into 0, which would be a
    // particular scope and not the absence of one.
    EXPECT_FALSE(parsed_as<RC::KillSamplerVoices>(R"({"type":"kill_sampler_voices"})").scope.has_value());
    const auto kill =
        parsed_as<RC::KillSynthVoices>(R"({"type":"kill_synth_voices","voiceScope":"utility","resetTails":false})");
    EXPECT_EQ(kill.scope, 2);
    EXPECT_FALSE(kill.reset_tails);
    EXPECT_TRUE(parsed_as<RC::AllNotesOff>(R"({"type":"all_notes_off"})").reset_tails);
    EXPECT_FALSE(
        parsed_as<RC::SamplerAllNotesOff>(R"({"type":"sampler_all_notes_off","resetTails":false})").reset_tails);
    // The string "no" is not a JSON bool, so it does not switch the flag off and the default true
    // stands.
    EXPECT_TRUE(parsed_as<RC::SynthAllNotesOff>(R"({"type":"synth_all_notes_off","resetTails":"no"})").reset_tails);
    const auto wheel = parsed_as<RC::SetSynthModWheel>(R"({"type":"set_synth_mod_wheel","trackId":3,"value":0.75})");
    // The JSON field is trackId, but the command stores it as channel.
    EXPECT_EQ(wheel.channel, 3u);
    EXPECT_EQ(wheel.value, 0.75f);
    EXPECT_EQ(parsed_as<RC::SetSynthPitchBend>(R"({"type":"set_synth_pitch_bend","trackId":3})").value, 0.0f);
}

// Fields that are absent or of the wrong type stay empty here: gain "x" and the missing phase
// offset have no value. A waveform has to come by name. "square" is 2, "Saw" gives 0, and the
// number 1 is not accepted as a waveform number.
TEST(RuntimeCommandParse, SyntheticSource) {
    const auto s = parsed_as<RC::SetSyntheticSource>(
        R"({"type":"set_synthetic_source","trackId":2,"enabled":true,"frequencyHz":220,"gain":"x","waveform":"square"})");
    EXPECT_EQ(s.track_id, 2u);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.frequency_hz, 220.0f);
    EXPECT_FALSE(s.gain.has_value());
    EXPECT_FALSE(s.phase_offset.has_value());
    EXPECT_EQ(s.waveform, 2u);
    EXPECT_EQ(
        parsed_as<RC::SetSyntheticSource>(R"({"type":"set_synthetic_source","trackId":2,"waveform":"Saw"})").waveform,
        0u);
    EXPECT_FALSE(
        parsed_as<RC::SetSyntheticSource>(R"({"type":"set_synthetic_source","trackId":2,"waveform":1})").waveform);
}

TEST(RuntimeCommandParse, ResetAndPatchAndClear) {
    const auto reset = parsed_as<RC::Reset>(R"({"type":"reset","resetDiagnostics":true})");
    EXPECT_TRUE(reset.reset_diagnostics);
    // The parser leaves the generation at 0; nothing in the JSON sets it.
    EXPECT_EQ(reset.generation, 0u);
    EXPECT_FALSE(parsed_as<RC::Reset>(R"({"type":"reset"})").reset_diagnostics);

    const auto patch =
        parsed_as<RC::SetSynthPatch>(R"({"type":"set_synth_patch","trackId":6,"patch":{"gain":0.5},"rampMs":25})");
    EXPECT_EQ(patch.track_id, 6u);
    EXPECT_EQ(patch.ramp_ms, 25.0f);
    ASSERT_TRUE(patch.patch);
    EXPECT_EQ(patch.patch->gain, 0.5f);
    // A patch field that is there but is no object is not refused: 3 gives the default snapshot.
    // Only a missing patch field is an error, as the error table shows.
    EXPECT_EQ(*parsed_as<RC::SetSynthPatch>(R"({"type":"set_synth_patch","trackId":6,"patch":3})").patch,
              synth::patch::SynthPatchSnapshot{});

    const auto clear = parsed_as<RC::ClearScheduledCommands>(R"({"type":"clear_scheduled_commands"})");
    EXPECT_FALSE(clear.group_handle || clear.id_handle);
}

TEST(RuntimeCommandParse, EffectCommands) {
    const auto effect =
        parsed_as<RC::SetEffect>(R"({"type":"set_effect","trackId":2,"slot":3,"effect":{"kind":"eq","lowDb":2}})");
    EXPECT_EQ(effect.track_id, 2u);
    EXPECT_EQ(effect.slot_index, 3u);
    EXPECT_EQ(effect.slot.state, effect_slot::SlotState::Holds);
    // The offset depends on the addressed slot: track 2, slot 3 gives 27 here, while the output
    // effect below gives 0 although it names slot 4.
    EXPECT_EQ(effect.slot.values[effect_slot::H_BANK_OFFSET], 27.0f);
    // The effect's own values start right after the header, and lowDb is the first of them for an
    // eq.
    EXPECT_EQ(effect.slot.values[effect_slot::HEADER_VALUES], 2.0f);
    for (const char* text : {R"({"type":"set_effect","trackId":2,"slot":3})",
                             R"({"type":"set_effect","trackId":2,"slot":3,"effect":null})"}) {
        // A missing effect and a null one both mean clearing the slot, which is the default
        // EffectSlot. An empty object is different: it is refused for its missing kind.
        const auto cleared = parsed_as<RC::SetEffect>(text);
        EXPECT_EQ(cleared.slot, effect_slot_record::EffectSlot{}) << text;
    }
    // The output slot is always encoded as slot 0.
    const auto output =
        parsed_as<RC::SetOutputEffect>(R"({"type":"set_output_effect","slot":4,"effect":{"kind":"limiter"}})");
    EXPECT_EQ(output.slot_index, 4u);
    EXPECT_EQ(output.slot.values[effect_slot::H_BANK_OFFSET], 0.0f);
    EXPECT_EQ(output.slot.values[effect_slot::H_KIND], 4.0f);
}

TEST(RuntimeCommandSchedule, DueTimes) {
    struct Case {
        const char* command;
        std::optional<double> due;
    };
    // Zero and negative times are real due times and must not be read as "no time". all_notes_off
    // has no due time even when it carries one, since it is not schedulable. Only the type and the
    // time are looked at: the note_on here has no layer and would be refused by the full parser,
    // yet its due time is read.
    const Case cases[] = {
        {R"({"type":"note_off","timeSeconds":1.5})", 1.5},
        {R"({"type":"note_on","timeSeconds":0})", 0.0},
        {R"({"type":"set_transport","timeSeconds":-2})", -2.0},
        {R"({"type":"synth_note_on","timeSeconds":3})", 3.0},
        {R"({"type":"synth_note_off","timeSeconds":3})", 3.0},
        {R"({"type":"set_synthetic_source","timeSeconds":3})", 3.0},
        {R"({"type":"all_notes_off","timeSeconds":1.5})", std::nullopt},
        {R"({"type":"note_off","timeSeconds":"1.5"})", std::nullopt},
        {R"({"type":"note_off"})", std::nullopt},
        {R"({"timeSeconds":1})", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(rcp::scheduled_time_seconds(js(c.command)), c.due) << c.command;
}

TEST(RuntimeCommandSchedule, ScheduledActionsOfTheSixSchedulableCommands) {
    const char* schedulable[] = {
        R"({"type":"note_on","layer":{}})",
        R"({"type":"note_off","trackId":1,"voiceId":1})",
        R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":1}})",
        R"({"type":"synth_note_off","trackId":1,"voiceId":1})",
        R"({"type":"set_synthetic_source","trackId":1})",
        R"({"type":"set_transport"})",
    };
    // These are the same command types that can carry a due time in DueTimes. The two lists have
    // to agree, or a command could be given a time without having an action to run at that time.
    for (const char* text : schedulable) {
        const auto command = parse(text);
        ASSERT_TRUE(command.has_value()) << text;
        EXPECT_TRUE(rc::scheduled_action_of(*command).has_value()) << text;
    }
    const auto all_off = parse(R"({"type":"all_notes_off"})");
    ASSERT_TRUE(all_off.has_value());
    EXPECT_FALSE(rc::scheduled_action_of(*all_off).has_value());
    const auto off = parse(R"({"type":"note_off","trackId":4,"voiceId":5,"voiceScope":"utility"})");
    ASSERT_TRUE(off.has_value());
    const auto action = rc::scheduled_action_of(*off);
    // Fatal, because std::get below throws if the action holds another kind.
    ASSERT_TRUE(action && std::holds_alternative<RC::NoteOff>(*action));
    EXPECT_EQ(std::get<RC::NoteOff>(*action).voice_id, 5u);
    EXPECT_EQ(std::get<RC::NoteOff>(*action).scope, 2);
}

// How much retired-queue room each command kind needs.
namespace {
// Lists the kinds whose default-built command already counts one payload to retire. A new kind
// that does so fails PayloadCountPerKind until it is added here.
template <class Alt>
// A default-built Reset carries no payload: the command unit adds one where needed (below).
constexpr bool RETIRES_A_PAYLOAD =
    std::is_same_v<Alt, RC::RegisterSampleBuffer> || std::is_same_v<Alt, RC::InstallWorkspace> ||
    std::is_same_v<Alt, RC::SpareArenaSegment> || std::is_same_v<Alt, RC::RelayoutArena> ||
    std::is_same_v<Alt, RC::ReleaseSampleBuffer>;

// A plain function for each kind, so that the table in DispatchByType can hold its address as an
// ordinary function pointer.
template <class T>
bool is_kind(const RC& command) {
    return command.is<T>();
}

// The pointer is only there so that the compiler can deduce the list of alternatives. It is never
// dereferenced, so null will do, and a kind added to the variant is checked without a change here.
template <class... Alt>
void check_payload_counts(std::variant<Alt...>*) {
    // The tag carries the type without building a value of it; the command is built inside, after
    // Batch has been ruled out.
    const auto one = [](auto tag) {
        using T = typename decltype(tag)::type;
        if constexpr (!std::is_same_v<T, RC::Batch>) {
            RC command{T{}};
            EXPECT_EQ(command.retire_payload_count(), RETIRES_A_PAYLOAD<T> ? 1u : 0u)
                << "variant " << command.value.index();
        }
    };
    (one(std::type_identity<Alt>{}), ...);
}
}  // namespace

TEST(RuntimeCommandModel, PayloadCountPerKind) {
    check_payload_counts(static_cast<RC::Variant*>(nullptr));  // a Batch counts what it stores
    RC::Batch batch;
    batch.commands.push_back(RC::RemoveTrack{1});
    // 7 does not match the content on purpose: the one RemoveTrack in the batch retires nothing.
    // Getting 7 back proves that the stored count is returned and the commands are not counted
    // again. Whoever fills a batch must therefore keep the count right.
    batch.retire_count = 7;
    EXPECT_EQ(RC(std::move(batch)).retire_payload_count(), 7u);
    EXPECT_TRUE(parse(R"({"type":"reset"})")->is<RC::Reset>());
    // The parsed reset takes no payload: the command unit marks the one that does.
    EXPECT_EQ(parse(R"({"type":"reset"})")->retire_payload_count(), 0u);
    // For a Reset the count depends on its content and not only on its kind, which is why the
    // table above does not list it.
    EXPECT_EQ(RC(RC::Reset{true}).retire_payload_count(), 1u);
    EXPECT_EQ(parse(R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"clip","channels":[[1]]}})")
                  ->retire_payload_count(),
              1u);
    EXPECT_EQ(parse(R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":1,"oscA":{}}})")->retire_payload_count(),
              0u);
}

TEST(RuntimeCommandModel, FixedSizeValueThatMovesWithoutThrowing) {
    // These are compile-time checks, so breaking one stops the build. A move that threw during
    // assignment could leave the variant without a value, and the command would be lost.
    static_assert(std::is_nothrow_move_constructible_v<RC>);
    static_assert(std::is_nothrow_move_assignable_v<RC::Variant>);
    static_assert(std::is_trivially_copyable_v<synth::patch::SynthPatchSnapshot>);
    // Note-ons and patch commands refer to their patch: every command, the
    // scheduled form of a note-on among them, stays a small fraction of one.
    EXPECT_LT(sizeof(RC) * 8, sizeof(synth::patch::SynthPatchSnapshot));
    EXPECT_LT(sizeof(RC::ScheduledAction) * 8, sizeof(synth::patch::SynthPatchSnapshot));
}

namespace {
// Counts its destructions in an int owned by the test, which therefore has to outlive every
// Tracked. A copy would show up as an extra drop.
struct Tracked {
    explicit Tracked(int* drops) : drops_(drops) {}
    ~Tracked() { ++*drops_; }
    int* drops_;
};
}  // namespace

// The owning handle frees exactly once, however it is moved around.
TEST(RuntimeCommandModel, OwnedHandleFreesOnce) {
    int drops = 0;
    {
        auto owned = rc::Owned<Tracked>::adopt(std::make_unique<Tracked>(&drops));
        rc::Owned<Tracked> moved(std::move(owned));
        EXPECT_FALSE(owned);
        EXPECT_TRUE(moved);
        rc::Owned<Tracked> assigned;
        assigned = std::move(moved);
        // Moving a handle onto itself must keep the object; an assignment that freed its old
        // object first would lose it here.
        assigned = std::move(assigned);
        EXPECT_TRUE(assigned);
        EXPECT_EQ(drops, 0);
    }
    // One object went through three handles, and only the last still held it at the end of the
    // block. The emptied ones free nothing.
    EXPECT_EQ(drops, 1);

    auto owned = rc::Owned<Tracked>::adopt(std::make_unique<Tracked>(&drops));
    // take() hands the object out and leaves the handle empty, so the reset() that follows has
    // nothing to free and the count stays at 1. The object goes only when back is reset, which
    // makes it 2.
    auto back = owned.take();
    EXPECT_FALSE(owned);
    owned.reset();
    EXPECT_EQ(drops, 1);
    back.reset();
    EXPECT_EQ(drops, 2);

    auto first = rc::Owned<Tracked>::adopt(std::make_unique<Tracked>(&drops));
    first = rc::Owned<Tracked>::adopt(std::make_unique<Tracked>(&drops));
    // The third drop is the object that first held before. Its replacement is still alive at this
    // point and is freed when the test ends.
    EXPECT_EQ(drops, 3) << "assignment frees the object it replaces";
}

// The render thread takes commands out of the queue by moving them: moving any
// parsed command, the inline synth patch included, neither allocates nor frees.
TEST(RuntimeCommandModel, MovingCommandsDoesNotAllocate) {
    const char* texts[] = {
        R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":2,"patchVersion":2,"modMatrix":[{"source":"lfo1","target":"pan","depth":0.5}]}})",
        R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":2}})",
        R"({"type":"set_synth_patch","trackId":1,"patch":{"oscA":{"enabled":true}}})",
        R"({"type":"note_on","layer":{"trackId":1,"voiceId":2,"bufferId":3}})",
        R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"clip","channels":[[1,2]]}})",
        R"({"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"reverb"}})",
        R"({"type":"set_param","target":{"kind":"instrument","param":"tone","trackId":1},"value":0.2})",
        R"({"type":"reset"})",
    };
    std::vector<RC> commands;
    for (const char* text : texts) commands.push_back(*parse(text));
    RC::Batch batch;
    batch.commands.push_back(*parse(R"({"type":"remove_track","trackId":1})"));
    commands.emplace_back(std::move(batch));
    // All slots exist before the guard starts, so the loops below build commands in place and no
    // growing vector adds allocations of its own.
    std::vector<std::optional<RC>> moved(commands.size());

    // Declared after all the parsing and set-up, which do allocate, so that only the moves are
    // counted.
    test_support::AllocGuard guard;
    // This loop covers move construction and the next one move assignment back into commands that
    // were moved from. Both have to stay off the heap.
    for (std::size_t i = 0; i < commands.size(); ++i) moved[i].emplace(std::move(commands[i]));
    for (std::size_t i = 0; i < commands.size(); ++i) commands[i] = std::move(*moved[i]);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
    // The batch was added last, so this shows that it came through both moves as the same kind.
    EXPECT_TRUE(commands.back().is<RC::Batch>());
}

// Each engine command type reaches its own command kind.
TEST(RuntimeCommandParse, DispatchByType) {
    struct Case {
        const char* command;
        bool (*holds)(const RC&);
    };
    // Each text carries just the fields its command needs to be accepted. Only the resulting kind
    // is checked; the values are the business of the other tests.
    const Case cases[] = {
        {R"({"type":"reset"})", &is_kind<RC::Reset>},
        {R"({"type":"set_transport"})", &is_kind<RC::SetTransport>},
        {R"({"type":"set_loop_region"})", &is_kind<RC::SetLoopRegion>},
        {R"({"type":"upsert_track","track":{"id":1}})", &is_kind<RC::UpsertTrack>},
        {R"({"type":"set_track_params","trackId":1})", &is_kind<RC::SetTrackParams>},
        {R"({"type":"set_master"})", &is_kind<RC::SetMaster>},
        {R"({"type":"set_effect","trackId":1,"slot":0})", &is_kind<RC::SetEffect>},
        {R"({"type":"set_output_effect","slot":0})", &is_kind<RC::SetOutputEffect>},
        {R"({"type":"set_param","target":{},"value":0})", &is_kind<RC::SetParam>},
        {R"({"type":"remove_track","trackId":1})", &is_kind<RC::RemoveTrack>},
        {R"({"type":"set_synthetic_source","trackId":1})", &is_kind<RC::SetSyntheticSource>},
        {R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"clip","channels":[[0]]}})",
         &is_kind<RC::RegisterSampleBuffer>},
        {R"({"type":"note_on","layer":{}})", &is_kind<RC::NoteOn>},
        {R"({"type":"note_off","trackId":1,"voiceId":1})", &is_kind<RC::NoteOff>},
        {R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":1}})", &is_kind<RC::SynthNoteOn>},
        {R"({"type":"synth_note_off","trackId":1,"voiceId":1})", &is_kind<RC::SynthNoteOff>},
        {R"({"type":"sampler_all_notes_off"})", &is_kind<RC::SamplerAllNotesOff>},
        {R"({"type":"synth_all_notes_off"})", &is_kind<RC::SynthAllNotesOff>},
        {R"({"type":"kill_sampler_voices"})", &is_kind<RC::KillSamplerVoices>},
        {R"({"type":"kill_synth_voices"})", &is_kind<RC::KillSynthVoices>},
        {R"({"type":"set_synth_mod_wheel","trackId":1})", &is_kind<RC::SetSynthModWheel>},
        {R"({"type":"set_synth_pitch_bend","trackId":1})", &is_kind<RC::SetSynthPitchBend>},
        {R"({"type":"set_synth_patch","trackId":1,"patch":{}})", &is_kind<RC::SetSynthPatch>},
        {R"({"type":"all_notes_off"})", &is_kind<RC::AllNotesOff>},
        {R"({"type":"clear_scheduled_commands"})", &is_kind<RC::ClearScheduledCommands>},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.command);
        // The error text is read only if the assertion fails, so error() is not touched on a
        // successful parse.
        ASSERT_TRUE(result.has_value()) << c.command << ": " << result.error().message();
        EXPECT_TRUE(c.holds(*result)) << c.command << " parsed to variant index " << result->value.index();
    }
}

}  // namespace runtime_commands_test
