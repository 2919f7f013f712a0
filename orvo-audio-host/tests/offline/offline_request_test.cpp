// "render_offline" and "analyze_offline" requests: every failure with its
// text, code and flag, the parameter readers and their defaults.
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "offline/offline_analysis.h"
#include "offline/offline_output.h"
#include "offline/offline_render.h"
#include "offline_fixtures.h"

namespace offline_request_test {

namespace {

using offline_analysis::OfflineAnalysisError;
using offline_fixtures::good_config;
using offline_fixtures::Json;
using offline_render::OfflineRenderError;
using offline_render::OfflineTailPolicyMode;

// One expected row of the render error table. The errors are built through the class's own
// factories, so a number or text passed to a factory must reappear in the message beside it.
struct ErrorRow {
    OfflineRenderError error;
    std::string message;
    std::string code;
    bool recoverable;
};

// No request is parsed here: ready-made errors are compared with literals. The render parse tests
// below compare the message alone, so this table is what pins the codes and the recoverable flags.
TEST(OfflineRenderErrorTable, EveryVariantHasItsTextCodeAndFlag) {
    using E = OfflineRenderError;
    // The two output_too_large rows share a code but not a flag: exceeding the total limit is
    // final, while exceeding the inline limit is recoverable, since the caller can name a file
    // instead. The figures sit just past their limits: 268435457 is one byte over, and 24584 is
    // 3073 stereo float frames of 8 bytes against the 3072 that make 24576.
    const std::vector<ErrorRow> rows = {
        {E::missing_config(), "render_offline requires a config object", "invalid_request", true},
        {E::missing_duration(), "render_offline requires durationSeconds", "invalid_request", true},
        {E::malformed(), "render_offline request is malformed", "invalid_request", true},
        {E::unsupported_version(3, 4), "config.version 3 does not match engine ABI 4", "unsupported_version", false},
        {E::duration_out_of_range(), "durationSeconds must be > 0 and <= 600", "invalid_request", true},
        {E::sample_rate_out_of_range(), "sampleRate must be between 8000 and 192000", "invalid_request", true},
        {E::invalid_channels(), "channels must be 1 or 2", "invalid_request", true},
        {E::setup_batch_too_long(2049, 2048), "setupBatch.commands length 2049 exceeds maximum 2048", "invalid_request",
         true},
        {E::invalid_setup_command(3, "missing type"), "setupBatch.commands[3] is invalid: missing type",
         "invalid_request", true},
        {E::output_too_large(268435457, 268435456), "offline output 268435457 bytes exceeds limit 268435456",
         "output_too_large", false},
        {E::silent_output(), "silent_output", "silent_output", true},
        {E::output("outputFilePath must be absolute"), "outputFilePath must be absolute", "invalid_request", true},
        {E::setup_batch_dropped(2), "setupBatch dropped 2 command(s)", "invalid_request", true},
        {E::inline_output_too_large(24584, 24576),
         "inline base64 output 24584 bytes exceeds NDJSON-safe limit 24576; use outputFilePath", "output_too_large",
         true},
        {E::playback_plan("playback plan object is malformed"), "playback plan object is malformed", "invalid_request",
         true},
        {E::setup_command_with_plan(0, "note_on"), "setupBatch must not include note_on when playbackPlan is provided",
         "invalid_request", true},
        {E::missing_decoded_sample_buffer(42), "offline render missing decoded sample buffer 42", "invalid_request",
         true},
    };
    // The number is written out so that a row lost in an edit stops the test. Adding a variant
    // means adding its row and raising this count together.
    ASSERT_EQ(rows.size(), 17U);
    for (const ErrorRow& row : rows) {
        EXPECT_EQ(row.error.message(), row.message);
        // The message is streamed into the code and flag checks because "true" against "false"
        // would not tell which row failed.
        EXPECT_EQ(row.error.code(), row.code) << row.message;
        EXPECT_EQ(row.error.recoverable(), row.recoverable) << row.message;
    }
}

// A request with every key valid, then one key changed (or removed with null).
using offline_fixtures::removed;

// The base holds just the two keys a render cannot do without, so a failure belongs to the edited
// key. Edits replace whole top-level keys, which is why the tests that need one changed config
// member prepare a complete config first.
Json render_request(std::initializer_list<std::pair<const char*, Json>> edits) {
    return offline_fixtures::with_edits({{"config", good_config()}, {"durationSeconds", 1.0}}, edits);
}

// Repeats one command count times, so a length limit can be tested without writing a list. The
// batch carries a version of its own, apart from the config's, and the default of 4 matches the
// engine ABI in the expected messages.
Json batch(std::size_t count, std::uint32_t version = 4, Json command = Json{{"type", "all_notes_off"}}) {
    return Json{{"version", version}, {"sequence", 1}, {"commands", Json(std::vector<Json>(count, command))}};
}

// One request and the message it must fail with. An empty message turns the expectation round: the
// request must then parse.
struct RenderParseCase {
    std::string name;
    Json request;
    std::string message;  // empty: accepted
};

// The parser reports one failure per request, so the order of its checks is part of what callers
// see. The first row spoils the duration, the channels and the format as well, and the missing
// config must still be the one reported.
TEST(RenderOfflineRequest, BadInputGivesTheFirstFailureInKeyOrder) {
    // Three copies of a good config with one change apiece. Version 3 is readable but mismatched
    // and keeps its own message; a zero block size and a missing maxVoices both end in the general
    // malformed text.
    Json version3 = good_config();
    version3["version"] = 3;
    Json block0 = good_config();
    block0["blockSize"] = 0;
    Json no_voices = good_config();
    no_voices.erase("maxVoices");
    // Limits are tested from both sides: 600 s passes and 600.000001 s fails, 2048 commands pass
    // and 2049 fail. Wrong types are not treated alike: a duration given as a string counts as
    // absent, a rate given as a string is ignored, and a numeric output path makes the request
    // malformed. A batch of version 5 is reported with the config.version text.
    const std::vector<RenderParseCase> cases = {
        {"no_config_even_when_all_else_is_wrong",
         Json{{"durationSeconds", "x"}, {"channels", 3}, {"outputFormat", "WAV_F32"}},
         "render_offline requires a config object"},
        {"config_unreadable", render_request({{"config", no_voices}}), "render_offline request is malformed"},
        {"config_version_3", render_request({{"config", version3}}), "config.version 3 does not match engine ABI 4"},
        {"config_block_size_0", render_request({{"config", block0}}), "render_offline request is malformed"},
        {"duration_absent", render_request({{"durationSeconds", removed()}}),
         "render_offline requires durationSeconds"},
        {"duration_string", render_request({{"durationSeconds", "1"}}), "render_offline requires durationSeconds"},
        {"duration_600", render_request({{"durationSeconds", 600}}), ""},
        {"duration_above_600", render_request({{"durationSeconds", 600.000001}}),
         "durationSeconds must be > 0 and <= 600"},
        {"duration_0", render_request({{"durationSeconds", 0}}), "durationSeconds must be > 0 and <= 600"},
        {"duration_negative", render_request({{"durationSeconds", -1}}), "durationSeconds must be > 0 and <= 600"},
        {"rate_below_8000", render_request({{"sampleRate", 7999.5}}), "sampleRate must be between 8000 and 192000"},
        {"rate_as_string_is_ignored", render_request({{"sampleRate", "44100"}}), ""},
        {"channels_3", render_request({{"channels", 3}}), "channels must be 1 or 2"},
        {"channels_0", render_request({{"channels", 0}}), "channels must be 1 or 2"},
        {"tail_number", render_request({{"tailPolicy", 5}}), "render_offline request is malformed"},
        {"tail_mode_reverb", render_request({{"tailPolicy", Json{{"mode", "reverb"}}}}),
         "render_offline request is malformed"},
        {"tail_seconds_string", render_request({{"tailPolicy", Json{{"fixedTailSeconds", "2"}}}}),
         "render_offline request is malformed"},
        {"tail_array_of_four", render_request({{"tailPolicy", Json::array({"hard_cut", 1, 2, 3})}}),
         "render_offline request is malformed"},
        {"format_upper_case", render_request({{"outputFormat", "WAV_F32"}}), "render_offline request is malformed"},
        {"format_with_value", render_request({{"outputFormat", Json{{"pcm_f32le", 1}}}}),
         "render_offline request is malformed"},
        {"batch_unreadable", render_request({{"setupBatch", Json{{"version", 4}}}}),
         "render_offline request is malformed"},
        {"batch_version_5", render_request({{"setupBatch", batch(1, 5)}}),
         "config.version 5 does not match engine ABI 4"},
        {"batch_2049", render_request({{"setupBatch", batch(2049)}}),
         "setupBatch.commands length 2049 exceeds maximum 2048"},
        {"batch_2048", render_request({{"setupBatch", batch(2048)}}), ""},
        {"batch_bad_command", render_request({{"setupBatch", batch(2, 4, Json{{"kind", "x"}})}}),
         "setupBatch.commands[0] is invalid: missing type"},
        {"plan_malformed", render_request({{"playbackPlan", Json{{"tracks", 1}}}}),
         "playback plan object is malformed"},
        {"plan_file_relative", render_request({{"playbackPlanFilePath", "plans/p.json"}}),
         "playback plan object is malformed"},
        {"path_relative", render_request({{"outputFilePath", "out/a.wav"}}), "outputFilePath must be absolute"},
        {"path_number", render_request({{"outputFilePath", 5}}), "render_offline request is malformed"},
        {"workspace_policy_unknown", render_request({{"workspacePolicy", "idle"}}),
         "render_offline request is malformed"},
    };
    ::unsetenv(offline_output::ROOTS_VARIABLE);
    // The roots variable is cleared before the loop so that a value left in the runner's
    // environment cannot influence the rows with an output path.
    for (const RenderParseCase& c : cases) {
        const auto parsed = offline_render::parse_offline_render_request(c.request);
        if (c.message.empty()) {
            // The streamed text is evaluated only when the expectation fails, which is the one
            // situation in which parsed holds an error to read.
            EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().message();
        } else {
            // This has to be an ASSERT: calling error() on a result that holds a value is
            // undefined, so the test must stop before the next line.
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error().message(), c.message) << c.name;
        }
    }
}

TEST(RenderOfflineRequest, DefaultsAndLenientValues) {
    // With no edits the request carries the config and durationSeconds alone, so the values
    // checked below are what the parser fills in for absent keys.
    const auto plain = offline_render::parse_offline_render_request(render_request({}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->sample_rate, 48000.0);
    EXPECT_EQ(plain->channels, 2);
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the initializer at its commas into further macro arguments.
    EXPECT_EQ(plain->tail_policy, (offline_render::OfflineTailPolicy{OfflineTailPolicyMode::FixedTail, 1.75, 60.0}));
    EXPECT_EQ(plain->output_format, offline_render::OfflineOutputFormat::WavF32);
    EXPECT_EQ(plain->workspace_policy, offline_render::OfflineWorkspacePolicy::RequireIdle);
    // Absent optional keys are not errors: the commands come back as an empty list, the plan and
    // the path as empty optionals.
    EXPECT_TRUE(plain->setup_commands.empty());
    EXPECT_FALSE(plain->playback_plan);
    EXPECT_FALSE(plain->output_file_path);

    struct Case {
        std::string name;
        Json request;
        std::uint16_t channels;
        double rate;
    };
    // The channel count is taken from a nonnegative integer and from nothing else. 1.0, -1 and "1"
    // fall back to stereo without an error, whereas the integers 0 and 3 in the table above are
    // refused. The rate keeps its fraction at this stage, 44100.4 staying 44100.4; render_rate
    // does the rounding later.
    const std::vector<Case> cases = {
        {"channels_1", render_request({{"channels", 1}}), 1, 48000.0},
        {"channels_1.0_means_stereo", render_request({{"channels", 1.0}}), 2, 48000.0},
        {"channels_negative_means_stereo", render_request({{"channels", -1}}), 2, 48000.0},
        {"channels_string_means_stereo", render_request({{"channels", "1"}}), 2, 48000.0},
        {"rate_given", render_request({{"sampleRate", 44100.4}}), 2, 44100.4},
    };
    for (const Case& c : cases) {
        const auto parsed = offline_render::parse_offline_render_request(c.request);
        ASSERT_TRUE(parsed) << c.name;
        EXPECT_EQ(parsed->channels, c.channels) << c.name;
        EXPECT_EQ(parsed->sample_rate, c.rate) << c.name;
    }
    // An enum value may also be written as an object with the name as its single key and null as
    // the value. The same object with 1 in place of null is malformed in the table above. The
    // unknown key "other" inside tailPolicy is skipped.
    const auto chosen = offline_render::parse_offline_render_request(
        render_request({{"outputFormat", Json{{"pcm_f32le", nullptr}}},
                        {"workspacePolicy", "allow_configured_workspace"},
                        {"tailPolicy", Json{{"maxTailSeconds", 500}, {"other", true}}}}));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->output_format, offline_render::OfflineOutputFormat::PcmF32le);
    EXPECT_EQ(chosen->workspace_policy, offline_render::OfflineWorkspacePolicy::AllowConfiguredWorkspace);
    // The 60 s ceiling is applied when tail_frames turns the policy into frames, so code that
    // reads max_tail_seconds straight from the request can see larger values.
    EXPECT_EQ(chosen->tail_policy.max_tail_seconds, 500.0) << "not clamped while parsing";
}

TEST(RenderOfflineRequest, TailPolicyReaders) {
    using offline_render::OfflineTailPolicy;
    // An empty policy means that the reader must reject the value, which callers have to keep
    // apart from a policy made of defaults.
    struct Case {
        Json value;
        std::optional<OfflineTailPolicy> policy;
    };
    // A policy can be an object or an array in the order mode, fixed seconds, ceiling. Leaving
    // something out yields its default, so ["effect_tail"] keeps 1.75 and 60, and an empty array
    // is the default policy. A null is not the same as leaving the key out: null seconds are
    // rejected, as are two mode names at once and a bare string.
    const std::vector<Case> cases = {
        {Json::object(), OfflineTailPolicy{OfflineTailPolicyMode::FixedTail, 1.75, 60.0}},
        {Json{{"mode", "hard_cut"}}, OfflineTailPolicy{OfflineTailPolicyMode::HardCut, 1.75, 60.0}},
        {Json{{"mode", Json{{"effect_tail", nullptr}}}, {"maxTailSeconds", 3}},
         OfflineTailPolicy{OfflineTailPolicyMode::EffectTail, 1.75, 3.0}},
        {Json::array({"effect_tail"}), OfflineTailPolicy{OfflineTailPolicyMode::EffectTail, 1.75, 60.0}},
        {Json::array({"fixed_tail", 5, 2}), OfflineTailPolicy{OfflineTailPolicyMode::FixedTail, 5.0, 2.0}},
        {Json::array(), OfflineTailPolicy{}},
        {Json{{"mode", Json{{"effect_tail", nullptr}, {"hard_cut", nullptr}}}}, std::nullopt},
        {Json{{"fixedTailSeconds", nullptr}}, std::nullopt},
        {Json("fixed_tail"), std::nullopt},
        {Json::array({"fixed_tail", "5"}), std::nullopt},
    };
    // Both sides are optionals, so accepted and rejected rows go through the same comparison. The
    // dumped JSON serves as the row's name.
    for (const Case& c : cases) {
        EXPECT_EQ(offline_render::read_tail_policy(c.value), c.policy) << c.value.dump();
    }
}

TEST(RenderOfflineRequest, SetupCommandsWithAPlan) {
    struct Case {
        std::string name;
        Json command;
        std::string message;  // empty: accepted
    };
    // A command is refused for its type or for carrying a time. A timeSeconds of 0 is still a
    // time, while null counts as none. The row without a type expects two spaces in a row, because
    // the empty type is put into the text as it is.
    const std::vector<Case> cases = {
        {"note_on", Json{{"type", "note_on"}}, "setupBatch must not include note_on when playbackPlan is provided"},
        {"synthetic_source", Json{{"type", "set_synthetic_source"}},
         "setupBatch must not include set_synthetic_source when playbackPlan is provided"},
        {"scheduled", Json{{"type", "set_track_params"}, {"timeSeconds", 1.5}},
         "setupBatch must not include set_track_params with timeSeconds when playbackPlan is provided"},
        {"scheduled_without_type", Json{{"timeSeconds", 0}},
         "setupBatch must not include  with timeSeconds when playbackPlan is provided"},
        {"time_null", Json{{"type", "set_track_params"}, {"timeSeconds", nullptr}}, ""},
        {"plain", Json{{"type", "set_master"}, {"gain", 0.5}}, ""},
    };
    for (const Case& c : cases) {
        // A harmless command goes first so that the check has to look beyond the start of the list
        // to find the one under test.
        const std::vector<Json> commands = {Json{{"type", "all_notes_off"}}, c.command};
        const auto checked = offline_render::validate_playback_plan_setup_commands(commands);
        if (c.message.empty()) {
            EXPECT_TRUE(checked) << c.name;
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().message(), c.message) << c.name;
        }
    }
    // Through the request: the plan is read and the commands are kept for the road.
    const auto request = offline_render::parse_offline_render_request(render_request(
        {{"playbackPlan", offline_fixtures::one_track_plan()},
         {"setupBatch",
          batch(1, 4, Json{{"type", "note_on"}, {"trackId", 1}, {"voiceId", 1}, {"layer", Json::object()}})}}));
    // Parsing succeeds although a note_on accompanies a plan. The render parser does not apply
    // this rule itself, unlike the analysis parser, which refuses such a pair in its own table
    // below.
    ASSERT_TRUE(request) << request.error().message();
    ASSERT_TRUE(request->playback_plan);
    EXPECT_EQ(request->playback_plan->tracks.size(), 1U);
    // The same commands fail once the rule is applied, so whoever takes a parsed render request
    // with a plan must still run this check.
    EXPECT_FALSE(offline_render::validate_playback_plan_setup_commands(request->setup_commands));
}

TEST(OfflineFrameCounts, RatesDurationsAndTails) {
    // The rate is rounded to the nearest whole number, so 44100.4 goes down and 44100.5 goes up.
    // Values above the range are clamped to 192000 here, although the parser refuses rates outside
    // its range.
    EXPECT_EQ(offline_render::render_rate(44100.4), 44100U);
    EXPECT_EQ(offline_render::render_rate(44100.5), 44101U);
    EXPECT_EQ(offline_render::render_rate(500000.0), 192000U);
    EXPECT_EQ(offline_render::frames_for(0.0001, 8000.0), 1U);   // round(0.8)
    EXPECT_EQ(offline_render::frames_for(0.00001, 8000.0), 0U);  // round(0.08)
    // A negative duration must give zero frames; converted directly to an unsigned count it could
    // not be represented.
    EXPECT_EQ(offline_render::frames_for(-1.0, 8000.0), 0U);
    using P = offline_render::OfflineTailPolicy;
    struct Case {
        P policy;
        std::uint64_t frames;
    };
    // Frames at 48000 per second. A fixed tail takes the smaller of its length and the ceiling:
    // 1.75 s gives 84000, and 5 s under a ceiling of 2 s gives 96000. An effect tail takes the
    // ceiling and ignores the fixed length, so 0.5 s gives 24000 and 100 s is first cut to 60 s,
    // giving 2880000. A hard cut has none, whatever its fields say.
    const std::vector<Case> cases = {
        {P{OfflineTailPolicyMode::HardCut, 5, 60}, 0},           {P{OfflineTailPolicyMode::FixedTail, 1.75, 60}, 84000},
        {P{OfflineTailPolicyMode::FixedTail, 5, 2}, 96000},       // capped at the ceiling
        {P{OfflineTailPolicyMode::FixedTail, -1, 60}, 0},         // a negative tail is none
        {P{OfflineTailPolicyMode::EffectTail, 1, 100}, 2880000},  // the ceiling is 60 s
        {P{OfflineTailPolicyMode::EffectTail, 1, 0.5}, 24000},
    };
    for (const Case& c : cases) EXPECT_EQ(offline_render::tail_frames(c.policy, 48000.0), c.frames);
}

// ---- analysis requests ----

Json analysis_request(std::initializer_list<std::pair<const char*, Json>> edits) {
    // The base asks for the mix from 0 to 2 s. Range rows rely on these ends: moving the start to
    // 2 makes the range empty, and moving the end to 600 makes it exactly as long as permitted.
    return offline_fixtures::with_edits({{"config", good_config()},
                                         {"playbackPlan", offline_fixtures::one_track_plan()},
                                         {"target", Json{{"kind", "mix"}}},
                                         {"rangeStartSeconds", 0},
                                         {"rangeEndSeconds", 2}},
                                        edits);
}

// The code has a default because most rows fail with invalid_request; rows about ranges and
// targets name their own.
struct AnalysisParseCase {
    std::string name;
    Json request;
    std::string message;  // empty: accepted
    std::string code = "invalid_request";
};

TEST(AnalyzeOfflineRequest, BadInputGivesTheFirstFailureWithItsCode) {
    Json version3 = good_config();
    version3["version"] = 3;
    // 65 is one above the permitted 64 buses. The analysis passes on the text of the broken config
    // rule, where the render parser answered a zero block size with its general malformed message.
    Json big_buses = good_config();
    big_buses["maxBuses"] = 65;
    // Length and end are limited separately: 0.5 to 601 is 600.5 s and too long, while 1790.5 to
    // 1800.5 is just 10 s but ends too late. A range bound that is missing or a string is reported
    // as an invalid range, not as a malformed request. Tail lengths over 60 s are refused instead
    // of clamped, even a fixed length that a hard cut would not use.
    const std::vector<AnalysisParseCase> cases = {
        {"no_config", analysis_request({{"config", removed()}}), "analyze_offline requires a config object"},
        {"config_unreadable", analysis_request({{"config", 5}}), "analyze_offline config is malformed"},
        {"config_version", analysis_request({{"config", version3}}), "config.version 3 does not match engine ABI 4"},
        {"config_rule", analysis_request({{"config", big_buses}}), "maxBuses must be <= 64"},
        {"batch_long", analysis_request({{"setupBatch", batch(2049)}}),
         "setupBatch.commands length 2049 exceeds maximum 2048"},
        {"batch_unreadable_names_analyze", analysis_request({{"setupBatch", 1}}),
         "analyze_offline request is malformed"},
        {"no_plan", analysis_request({{"playbackPlan", removed()}}), "playback plan object is malformed"},
        {"setup_with_plan",
         analysis_request(
             {{"setupBatch", batch(1, 4, Json{{"type", "synth_note_off"}, {"trackId", 1}, {"voiceId", 1}})}}),
         "setupBatch must not include synth_note_off when playbackPlan is provided"},
        {"no_target", analysis_request({{"target", removed()}}), "analyze_offline requires target"},
        {"target_kind_unknown", analysis_request({{"target", Json{{"kind", "bus"}}}}),
         "analyze_offline target is malformed"},
        {"target_clip_without_clip", analysis_request({{"target", Json{{"kind", "clip"}, {"trackId", "t1"}}}}),
         "analyze_offline target is malformed"},
        {"target_not_object", analysis_request({{"target", "mix"}}), "analyze_offline target is malformed"},
        {"range_0_600", analysis_request({{"rangeEndSeconds", 600}}), ""},
        {"range_600.5", analysis_request({{"rangeStartSeconds", 0.5}, {"rangeEndSeconds", 601}}),
         "analysis measured duration must be <= 600", "AUDIO_RANGE_TOO_LONG"},
        {"range_end_1800.5", analysis_request({{"rangeStartSeconds", 1790.5}, {"rangeEndSeconds", 1800.5}}),
         "analysis range end must be <= 1800", "AUDIO_RANGE_TOO_LONG"},
        {"range_negative", analysis_request({{"rangeStartSeconds", -0.1}}),
         "analysis range must be finite, nonnegative, and increasing", "AUDIO_RANGE_INVALID"},
        {"range_equal", analysis_request({{"rangeStartSeconds", 2}}),
         "analysis range must be finite, nonnegative, and increasing", "AUDIO_RANGE_INVALID"},
        {"range_string", analysis_request({{"rangeEndSeconds", "2"}}),
         "analysis range must be finite, nonnegative, and increasing", "AUDIO_RANGE_INVALID"},
        {"range_missing", analysis_request({{"rangeStartSeconds", removed()}}),
         "analysis range must be finite, nonnegative, and increasing", "AUDIO_RANGE_INVALID"},
        {"tail_61", analysis_request({{"tailPolicy", Json{{"maxTailSeconds", 61}}}}),
         "tailPolicy exceeds the bounded offline tail ceiling"},
        {"tail_fixed_100_on_hard_cut",
         analysis_request({{"tailPolicy", Json{{"mode", "hard_cut"}, {"fixedTailSeconds", 100}}}}),
         "tailPolicy exceeds the bounded offline tail ceiling"},
        {"tail_unreadable", analysis_request({{"tailPolicy", "x"}}), "tailPolicy is malformed"},
        {"unknown_track", analysis_request({{"target", Json{{"kind", "track"}, {"trackId", "nope"}}}}),
         "analysis target is not present in playbackPlan", "AUDIO_TARGET_NOT_FOUND"},
        {"unknown_clip", analysis_request({{"target", Json{{"kind", "clip"}, {"trackId", "t1"}, {"clipId", "zz"}}}}),
         "analysis target is not present in playbackPlan", "AUDIO_TARGET_NOT_FOUND"},
    };
    for (const AnalysisParseCase& c : cases) {
        auto parsed = offline_analysis::parse_offline_analysis_request(c.request);
        // Gathers the failure of either step. The last two rows parse without error and fail only
        // when their target is looked up in the plan.
        std::optional<OfflineAnalysisError> error;
        if (!parsed) {
            error = parsed.error();
        } else if (auto target = offline_analysis::resolve_native_target(parsed->target, parsed->plan.tracks);
                   !target) {
            error = target.error();
        }
        // The skipped checks below need an error to look at. When this expectation fails, error is
        // set, so reading its message in the streamed text is valid.
        if (c.message.empty()) {
            EXPECT_FALSE(error) << c.name << ": " << error->message();
            continue;
        }
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->message(), c.message) << c.name;
        // A version mismatch carries invalid_request here, while the render error with the same
        // text has the code unsupported_version.
        EXPECT_EQ(error->code(), c.code) << c.name;
        // None of these refusals is recoverable, not even those whose render counterpart is, such
        // as a missing config.
        EXPECT_FALSE(error->recoverable()) << c.name;
    }
}

TEST(AnalyzeOfflineRequest, TargetsResolveToEngineTracks) {
    // The engine ids 7 and 9 differ from the positions of the tracks, so returning an index by
    // mistake would show.
    const Json plan = offline_fixtures::plan(
        {offline_fixtures::track("a", 7, {offline_fixtures::lane("c1", 0, {}), offline_fixtures::lane("c2", 0, {})}),
         offline_fixtures::track("b", 9, {offline_fixtures::lane("c3", 0, {})})});
    const auto parsed = offline_analysis::parse_offline_analysis_request(analysis_request({{"playbackPlan", plan}}));
    ASSERT_TRUE(parsed) << parsed.error().message();
    using T = offline_analysis::OfflineAnalysisTargetRequest;
    using N = offline_analysis::NativeAnalysisTarget;
    // A reference into the parsed request, valid as long as parsed lives and is not moved from.
    const auto& tracks = parsed->plan.tracks;
    // The first number follows the kind of target: 2 for the mix, 1 for a track, 0 for a clip. The
    // second is the engine track id, or 0 for the mix. A clip resolves to the id of the track that
    // holds it, so c2 on track "a" gives 7.
    EXPECT_EQ(offline_analysis::resolve_native_target(T{T::Kind::Mix, "", ""}, tracks), N(2, 0));
    EXPECT_EQ(offline_analysis::resolve_native_target(T{T::Kind::Track, "b", ""}, tracks), N(1, 9));
    EXPECT_EQ(offline_analysis::resolve_native_target(T{T::Kind::Clip, "a", "c2"}, tracks), N(0, 7));
    // Clip c2 exists, but on track "a". The lookup stays inside the named track and does not fall
    // back to the others.
    EXPECT_EQ(offline_analysis::resolve_native_target(T{T::Kind::Clip, "b", "c2"}, tracks).error(),
              OfflineAnalysisError::target_not_found());
    EXPECT_EQ(parsed->tail_policy, (offline_render::OfflineTailPolicy{}));

    // Only the first track of a repeated trackId is searched for the clip.
    std::vector<playback_plan::PlaybackPlanTrack> repeated(2);
    // Built by hand so that the lookup can be tried on two tracks with one trackId without asking
    // the plan parser to accept them. The clip is put on the second track alone.
    repeated[0].track_id = repeated[1].track_id = "a";
    repeated[0].engine_track_id = 1;
    repeated[1].engine_track_id = 2;
    repeated[1].event_lanes.emplace_back().clip_id = "c9";
    EXPECT_EQ(offline_analysis::resolve_native_target(T{T::Kind::Clip, "a", "c9"}, repeated).error(),
              OfflineAnalysisError::target_not_found());
    // A track target needs no clip, so the first match is enough and its engine id 1 is returned.
    EXPECT_EQ(offline_analysis::resolve_native_target(T{T::Kind::Track, "a", ""}, repeated), N(1, 1));
}

TEST(AnalyzeOfflineErrorTable, EveryVariantHasItsTextCodeAndFlag) {
    using E = OfflineAnalysisError;
    struct Row {
        E error;
        std::string message;
        std::string code;
        bool recoverable;
    };
    // Two rows share the code AUDIO_ANALYSIS_FAILED and differ in the flag: analysis_failed is
    // recoverable, worker_failed is not. A caller deciding whether to retry must read the flag,
    // not the code.
    const std::vector<Row> rows = {
        {E::message_text("free"), "free", "invalid_request", false},
        {E::range_invalid(), "analysis range must be finite, nonnegative, and increasing", "AUDIO_RANGE_INVALID",
         false},
        {E::measured_duration_too_long(), "analysis measured duration must be <= 600", "AUDIO_RANGE_TOO_LONG", false},
        {E::range_end_too_late(), "analysis range end must be <= 1800", "AUDIO_RANGE_TOO_LONG", false},
        {E::target_not_found(), "analysis target is not present in playbackPlan", "AUDIO_TARGET_NOT_FOUND", false},
        {E::setup_batch_dropped(3), "setupBatch dropped 3 command(s)", "invalid_request", false},
        {E::canceled(), "offline audio analysis was canceled", "AUDIO_ANALYSIS_CANCELED", false},
        {E::result_too_large(), "audio analysis result exceeds the 65536-byte limit", "AUDIO_RESULT_TOO_LARGE", false},
        {E::analysis_failed(), "offline audio analysis failed", "AUDIO_ANALYSIS_FAILED", true},
        {E::worker_failed(), "offline audio analysis worker failed unexpectedly", "AUDIO_ANALYSIS_FAILED", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.message(), row.message);
        EXPECT_EQ(row.error.code(), row.code) << row.message;
        EXPECT_EQ(row.error.recoverable(), row.recoverable) << row.message;
    }
    // Render texts name the analysis instead.
    EXPECT_EQ(offline_analysis::map_render_error(OfflineRenderError::missing_config()).message(),
              "analyze_offline requires a config object");
    // This text does not begin with the request name and passes through unchanged. The flag does
    // change: the render error is recoverable, the mapped one is not.
    EXPECT_EQ(offline_analysis::map_render_error(OfflineRenderError::missing_decoded_sample_buffer(4)),
              E::message_text("offline render missing decoded sample buffer 4"));
}

}  // namespace

}  // namespace offline_request_test
