// Plan validation: every message template with its reply code, the order of
// the checks, and the boundaries of the ranges.
#include <gtest/gtest.h>

#include <functional>

#include "plan_fixtures.h"
#include "plans/playback_plan.h"

namespace plan_validation_test {

namespace {

using nlohmann::json;
using plan_fixtures::parse;
using plan_fixtures::with;

// `count` small events; distinct and valid unless `same` is set.
json events(std::uint32_t count, bool same = false) {
    // One event is parsed once and copied for each entry, so a list of 65536 events costs a single
    // parse. The copies start with eventId "g" and voiceId 0, which makes them duplicates of each
    // other until the loop below renames them.
    const json prototype =
        parse(R"({"kind":"synth","eventId":"g","key":"k","pitch":60,"startBeats":0,"durationBeats":1,)"
              R"("velocity":100,"voiceId":0,"frequencyHz":440})");
    json list = json::array();
    // Working on the underlying array gives access to reserve, which sizes the storage once. The
    // reference stays usable because list is not assigned again before it is returned.
    auto& items = list.get_ref<json::array_t&>();
    items.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        items.push_back(prototype);
        // With `same` set the copies keep the shared eventId and voiceId, so the list is only fit
        // for cases where a check ahead of the duplicate checks is expected to fire.
        if (same) continue;
        // The reference is taken again on each pass, after push_back, so it points at the event
        // just added.
        auto& event = items.back().get_ref<json::object_t&>();
        // GCC 12 at -O3 warns -Wrestrict inside the standard library's
        // "text" + string; a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        event["eventId"] = "g" + std::to_string(i);
#pragma GCC diagnostic pop
        // Voice ids have to differ within a track. They run from 1000 upwards, so 65536 events use
        // 1000 to 66535. The unsigned sum is stored as an unsigned JSON number.
        event["voiceId"] = 1000u + i;
    }
    return list;
}

// The full plan with a list at a pointer replaced by `count` copies of the
// value already there.
json repeated(const std::string& list_pointer, std::size_t count) {
    json plan = plan_fixtures::full_plan();
    const json::json_pointer ptr(list_pointer);
    // This must be a copy taken before the next line, which throws the old list away. The list at
    // the pointer has to hold at least one element: on a non-const array, index 0 of an empty list
    // would insert a null and the copies would all be null.
    const json item = plan[ptr][0];
    plan[ptr] = json::array();
    // The copies repeat their ids as well. 257 copies of one track share an engineTrackId, yet
    // case 8 expects the "tracks exceeds 256" message, so the count has to be judged before
    // duplicates are looked for.
    for (std::size_t i = 0; i < count; ++i) plan[ptr].push_back(item);
    return plan;
}

// Each pair is a JSON pointer and the JSON text to put there. The text is parsed, so a string
// value needs its own quotes, as in R"("-x")". Used where one edit alone would not isolate the
// fault or show which check wins.
json applying(std::initializer_list<std::pair<const char*, const char*>> edits) {
    return plan_fixtures::with_edits(edits);
}

struct Case {
    const char* name;
    // A function rather than a finished document, so each plan is built when the loop reaches its
    // case and freed before the next one. The cases with more than 65000 events therefore never
    // sit in memory together.
    std::function<json()> plan;
    const char* message;
    // Only the two version mismatches override this default. The loop also derives the expected
    // recoverable flag from it.
    const char* code = "invalid_request";
};

TEST(PlanValidation, EveryTemplateWithItsReplyCode) {
    // Several rows fix an order as well as a text. In case 6 a startBeat of -1 is expected to be
    // reported as an ordering fault, not as out of range. The rows of case 22 show that
    // lengthBeats and durationSeconds share the durationBeats wording, so changing that template
    // affects three fields. In the fade row 3.5 exceeds the region's duration of 3.25 seconds; a
    // fade equal to the duration passes in BoundaryValuesPass.
    const Case cases[] = {
        {"0 engineTrackId zero", [] { return with("/tracks/0/engineTrackId", "0"); },
         "playback plan object is malformed"},
        {"0 time signature zero", [] { return with("/tempoMap/1/timeSignatureDenominator", "0"); },
         "playback plan object is malformed"},
        {"0 synth frequency", [] { return with("/tracks/1/eventLanes/0/events/0/frequencyHz", "0"); },
         "playback plan object is malformed"},
        {"0 region buffer", [] { return with("/tracks/2/eventLanes/0/events/0/bufferId", "0"); },
         "playback plan object is malformed"},
        {"0 region voice", [] { return with("/tracks/2/eventLanes/0/events/0/voiceId", "0"); },
         "playback plan object is malformed"},
        {"0 region gain", [] { return with("/tracks/2/eventLanes/0/events/0/gain", "16"); },
         "playback plan object is malformed"},
        {"0 region fade", [] { return with("/tracks/2/eventLanes/0/events/0/fadeOutSeconds", "3.5"); },
         "playback plan object is malformed"},
        {"0 region crossfade", [] { return with("/tracks/2/eventLanes/0/events/0/crossfadeInSeconds", "-0.1"); },
         "playback plan object is malformed"},
        {"1", [] { return with("/schemaVersion", "2"); }, "schemaVersion 2 does not match playback plan schema 3",
         "unsupported_version"},
        {"2", [] { return with("/engineAbiVersion", "5"); }, "engineAbiVersion 5 does not match engine ABI 4",
         "unsupported_version"},
        {"3", [] { return with("/revisionId", R"("rev 1")"); }, "revisionId is missing or invalid"},
        {"4", [] { return with("/tempoMap", "[]"); }, "tempoMap must contain at least one segment"},
        {"5", [] { return repeated("/tempoMap", 257); }, "tempoMap exceeds 256 segments"},
        {"6", [] { return with("/tempoMap/1/startBeat", "-1"); },
         "tempoMap segments must be ordered by non-decreasing startBeat"},
        {"7", [] { return with("/tempoMap/0/startBeat", "0.5"); }, "tempoMap must begin at beat 0"},
        {"8", [] { return repeated("/tracks", 257); }, "tracks exceeds 256"},
        {"9", [] { return with("/tracks/2/engineTrackId", "1"); }, "Duplicate engineTrackId 1"},
        {"10", [] { return repeated("/tracks/0/eventLanes", 513); }, "track drums exceeds 512 event lanes"},
        {"11",
         [] {
             // Identical events with an out-of-range pitch: the count is
             // judged before any event of the lane.
             json plan = plan_fixtures::full_plan();
             // 65537 is one over the lane limit and also over the limit for the whole plan, which
             // is 65536 too. The expected text names the lane, so the lane limit has to be
             // reported ahead of the total.
             plan["tracks"][0]["eventLanes"][0]["events"] = events(65537, true);
             plan["tracks"][0]["eventLanes"][0]["events"][0]["pitch"] = 200u;
             return plan;
         },
         "track drums clip clip-1 has 65537 events (max 65536)"},
        {"12",
         [] {
             // 65536 events in one lane (its own limit) plus one synth note elsewhere.
             json plan = plan_fixtures::full_plan();
             // The ids must be distinct here: with repeated ones the duplicate checks could answer
             // instead of the total.
             plan["tracks"][0]["eventLanes"][0]["events"] = events(65536);
             // Emptying the vox lane leaves the one note in lead, so the sum is 65536 + 0 + 1 =
             // 65537, a single event over the limit.
             plan["tracks"][2]["eventLanes"][0]["events"] = json::array();
             return plan;
         },
         "PlaybackPlan exceeds max total events (65536); found 65537"},
        {"14", [] { return with("/tracks/1/trackId", R"("")"); }, "trackId is missing or empty"},
        {"15", [] { return with("/tracks/0/eventLanes/0/clipId", R"("clip.1")"); }, "invalid clipId clip.1"},
        {"16", [] { return with("/tracks/0/eventLanes/0/events/1/eventId", R"("_e2")"); }, "invalid eventId _e2"},
        {"16 synth", [] { return with("/tracks/1/eventLanes/0/events/0/eventId", R"("")"); }, "invalid eventId "},
        {"16 region", [] { return with("/tracks/2/eventLanes/0/events/0/eventId", R"("r 1")"); },
         "invalid eventId r 1"},
        {"17", [] { return with("/tracks/0/eventLanes/0/events/0/key", R"("")"); },
         "track drums event e1 has invalid key"},
        {"17 before eventId",
         [] {
             // Key and eventId are both invalid, and the key is reported. Its message quotes the
             // eventId before that id has been judged, which is why the expected text contains the
             // invalid "-y".
             return applying({{"/tracks/2/eventLanes/0/events/0/key", R"("-x")"},
                              {"/tracks/2/eventLanes/0/events/0/eventId", R"("-y")"}});
         },
         "track vox event -y has invalid key"},
        {"18", [] { return with("/tracks/0/eventLanes/0/events/1/voiceId", "1"); },
         "track drums has duplicate voiceId 1"},
        {"19", [] { return with("/tracks/0/eventLanes/0/events/1/eventId", R"("e1")"); },
         "track drums has duplicate eventId e1"},
        {"20", [] { return with("/tracks/0/instrument/sampleHandles/1/assetId", R"("snare!")"); },
         "invalid assetId snare!"},
        {"21 tempo startBeat", [] { return with("/tempoMap/1/startBeat", "1048577"); }, "startBeat is out of range"},
        {"21 contentOffsetBeats", [] { return with("/tracks/0/eventLanes/0/contentOffsetBeats", "-0.5"); },
         "contentOffsetBeats is out of range"},
        {"21 lane startBeat", [] { return with("/tracks/0/eventLanes/0/startBeat", "2e6"); },
         "startBeat is out of range"},
        {"21 startBeats", [] { return with("/tracks/1/eventLanes/0/events/0/startBeats", "-1"); },
         "startBeats is out of range"},
        {"21 timelineStartSeconds",
         [] { return with("/tracks/2/eventLanes/0/events/0/timelineStartSeconds", "86400.5"); },
         "timelineStartSeconds is out of range"},
        {"21 sourceStartSeconds", [] { return with("/tracks/2/eventLanes/0/events/0/sourceStartSeconds", "-1"); },
         "sourceStartSeconds is out of range"},
        {"21 timeBeats", [] { return with("/automationLanes/0/points/0/timeBeats", "-0.5"); },
         "timeBeats is out of range"},
        {"22 durationBeats", [] { return with("/tracks/0/eventLanes/0/events/0/durationBeats", "0.0078"); },
         "durationBeats is out of range"},
        {"22 lengthBeats", [] { return with("/tracks/0/eventLanes/0/lengthBeats", "0"); },
         "durationBeats is out of range"},
        {"22 durationSeconds", [] { return with("/tracks/2/eventLanes/0/events/0/durationSeconds", "0"); },
         "durationBeats is out of range"},
        {"23", [] { return with("/tempoMap/1/bpm", "0.5"); }, "bpm must be between 1 and 999"},
        {"23 high", [] { return with("/tempoMap/0/bpm", "999.5"); }, "bpm must be between 1 and 999"},
        {"24", [] { return with("/tracks/1/eventLanes/0/events/0/pitch", "200"); }, "pitch must be between 0 and 127"},
        {"25", [] { return with("/tracks/0/eventLanes/0/events/1/velocity", "128"); },
         "velocity must be between 0 and 127"},
        {"26 playbackRate", [] { return with("/tracks/0/eventLanes/0/events/0/playbackRate", "0.015"); },
         "track drums event e1 has invalid playbackRate"},
        {"26 releaseOf", [] { return with("/tracks/0/eventLanes/0/events/0/releaseOf", R"("e 0")"); },
         "track drums event e1 has invalid releaseOf"},
        {"26 gain", [] { return with("/tracks/0/eventLanes/0/events/0/gain", "16"); },
         "track drums event e1 has invalid gain"},
        {"26 negative gain", [] { return with("/tracks/0/eventLanes/0/events/1/gain", "-0.5"); },
         "track drums event e2 has invalid gain"},
        {"27", [] { return repeated("/tracks/0/instrument/sampleHandles", 1025); },
         "track drums exceeds 1024 sample handles"},
        {"28", [] { return repeated("/tracks/1/effects", 33); }, "track lead exceeds 32 effects"},
        {"29 sampler", [] { return with("/tracks/0/instrument/presetId", R"("")"); }, "presetId is missing or empty"},
        {"29 synth", [] { return with("/tracks/1/instrument/presetId", R"("")"); }, "presetId is missing or empty"},
        {"30", [] { return repeated("/automationLanes", 257); }, "automationLanes exceeds 256 lanes (257)"},
        {"31", [] { return repeated("/automationLanes/0/points", 513); }, "automation lane m exceeds 512 points"},
        {"32", [] { return with("/automationLanes/3/laneId", R"("")"); }, "automation laneId is missing or empty"},
        {"33", [] { return with("/automationLanes/3/laneId", R"("v")"); }, "Duplicate automation laneId v"},
        {"34", [] { return with("/automationLanes/0/target/param", R"("volume")"); },
         "Unknown automation target for lane m"},
        {"35", [] { return with("/automationLanes/0/trackId", R"("drums")"); },
         "Invalid automation lane trackId for lane m"},
        {"36",
         [] {
             // The lane's trackId and the one inside its target change together, so they still
             // agree with each other and the unknown track is the only fault left.
             return applying(
                 {{"/automationLanes/1/trackId", R"("bass")"}, {"/automationLanes/1/target/trackId", R"("bass")"}});
         },
         "Automation lane v references unknown trackId bass"},
        {"37",
         [] {
             // Lane i is given the master gain target that another lane already holds. Its trackId
             // is cleared as well, because a master lane that names a track is refused earlier
             // with the message of case 35.
             return applying({{"/automationLanes/3/target", R"({"kind":"master","param":"gain"})"},
                              {"/automationLanes/3/trackId", "null"}});
         },
         "Duplicate automation target for lane i"},
        {"38", [] { return with("/automationLanes/0/points/0/timeBeats", "5"); },
         "Automation lane m points must be sorted by timeBeats"},
        {"39", [] { return with("/automationLanes/4/points/0/value", "127.5"); },
         "Automation lane cc point value out of ParamSpec bounds"},
    };
    for (const auto& c : cases) {
        // All cases fail on the same source lines, so the trace is what tells which case broke.
        SCOPED_TRACE(c.name);
        const json doc = c.plan();
        auto result = playback_plan::parse_playback_plan(doc);
        // This has to be an ASSERT, since error() may only be read when there is no value. One
        // plan that is wrongly accepted ends the whole test and the later cases do not run,
        // whereas a mismatch in the EXPECT lines below lets the loop go on.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().reply_code(), c.code);
        // Only a version mismatch is unrecoverable; every other refusal here is expected to be
        // recoverable. The string_view makes this a comparison of text, as two const char pointers
        // would be compared by address.
        EXPECT_EQ(result.error().recoverable(), std::string_view(c.code) != "unsupported_version");
    }
}

// Counterpart of case 12: 65536 events in total pass, 65537 do not.
TEST(PlanValidation, TotalEventsAtTheLimitPass) {
    json plan = plan_fixtures::full_plan();
    // The new list replaces the drum events, so those no longer count: 65534 here plus one synth
    // note in lead and one region in vox makes 65536. Regions therefore count towards the total
    // just as notes do. The events are of kind synth although drums has a sample-based instrument,
    // and the plan is still expected to pass.
    plan["tracks"][0]["eventLanes"][0]["events"] = events(65536 - 2);  // plus two elsewhere
    auto result = playback_plan::parse_playback_plan(plan);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().message();
}

TEST(PlanValidation, ChecksRunInTheirFixedOrder) {
    // Each pair of faults reports the one checked first.
    struct Order {
        // The list does not own its pairs. They stay alive because each Order is brace-initialised
        // directly in the local array below; an Order built elsewhere and copied in would be left
        // pointing at a dead array.
        std::initializer_list<std::pair<const char*, const char*>> edits;
        const char* message;
    };
    // The order of edits within a row has no influence: gain is listed before releaseOf, yet
    // releaseOf is reported. The NaN row has a single edit. NaN compares false with any number, so
    // it does not count as smaller than the previous startBeat, and the range check is the one
    // that must catch it.
    const Order orders[] = {
        {{{"/schemaVersion", "9"}, {"/engineAbiVersion", "9"}},
         "schemaVersion 9 does not match playback plan schema 3"},
        {{{"/engineAbiVersion", "9"}, {"/revisionId", R"("")"}}, "engineAbiVersion 9 does not match engine ABI 4"},
        {{{"/tempoMap/0/startBeat", "1"}, {"/tempoMap/0/bpm", "0"}}, "tempoMap must begin at beat 0"},
        {{{"/tempoMap/1/startBeat", "NaN"}}, "startBeat is out of range"},
        {{{"/tracks/0/trackId", R"("")"}, {"/tracks/0/engineTrackId", "0"}}, "trackId is missing or empty"},
        {{{"/tracks/1/instrument/presetId", R"("")"}, {"/tracks/1/eventLanes/0/clipId", R"("?")"}},
         "presetId is missing or empty"},
        {{{"/tracks/0/eventLanes/0/events/1/voiceId", "1"}, {"/tracks/0/eventLanes/0/events/1/eventId", R"("e1")"}},
         "track drums has duplicate voiceId 1"},
        {{{"/tracks/0/eventLanes/0/events/0/pitch", "128"}, {"/tracks/0/eventLanes/0/events/0/velocity", "128"}},
         "pitch must be between 0 and 127"},
        {{{"/tracks/0/eventLanes/0/events/0/gain", "16"}, {"/tracks/0/eventLanes/0/events/0/releaseOf", R"("?")"}},
         "track drums event e1 has invalid releaseOf"},
        {{{"/tracks/2/engineTrackId", "1"}, {"/automationLanes/0/laneId", R"("")"}}, "Duplicate engineTrackId 1"},
    };
    for (const auto& o : orders) {
        SCOPED_TRACE(o.message);
        json plan = plan_fixtures::full_plan();
        // The edits are applied by hand because JSON text has no literal for NaN; the marker is
        // turned into a floating-point value directly. Indexing a non-const document by pointer
        // creates a missing member, so a misspelt pointer would add a field instead of failing
        // here.
        for (const auto& [pointer, replacement] : o.edits)
            plan[json::json_pointer(pointer)] =
                std::string_view(replacement) == "NaN" ? json(std::nan("")) : parse(replacement);
        auto result = playback_plan::parse_playback_plan(plan);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), o.message);
    }
}

TEST(PlanValidation, BoundaryValuesPass) {
    // Many rows sit right beside a refused value in the template table: durationBeats 0.0078125
    // (1/128) passes and 0.0078 does not, playbackRate 0.015625 (1/64) passes and 0.015 does not,
    // gain 15.848932 passes and 16 does not. Negative zero passes because it compares equal to 0.
    // When a limit moves, both tables have to change.
    const std::pair<const char*, const char*> passing[] = {
        {"/tempoMap/1/startBeat", "0"},  // two segments at beat 0
        {"/tempoMap/1/bpm", "999"},
        {"/tempoMap/1/bpm", "1"},
        {"/tempoMap/0/startBeat", "-0"},
        {"/tracks/0/eventLanes/0/events/0/durationBeats", "0.0078125"},
        {"/tracks/0/eventLanes/0/events/0/durationBeats", "65536"},
        {"/tracks/0/eventLanes/0/events/0/startBeats", "1048576"},
        {"/tracks/0/eventLanes/0/events/0/pitch", "127"},
        {"/tracks/0/eventLanes/0/events/0/velocity", "0"},
        {"/tracks/0/eventLanes/0/events/0/playbackRate", "0.015625"},
        {"/tracks/0/eventLanes/0/events/0/playbackRate", "64"},
        {"/tracks/0/eventLanes/0/events/0/gain", "15.848932"},
        {"/tracks/0/eventLanes/0/events/0/gain", "-0"},
        {"/tracks/0/eventLanes/0/events/0/bufferId", "0"},  // sampler ids may be 0
        {"/tracks/0/eventLanes/0/events/0/voiceId", "0"},
        {"/tracks/2/eventLanes/0/events/0/durationSeconds", "86400"},
        {"/tracks/2/eventLanes/0/events/0/timelineStartSeconds", "-0.0"},
        {"/tracks/2/eventLanes/0/events/0/fadeInSeconds", "3.25"},  // equal to the duration
        {"/tracks/2/eventLanes/0/events/0/gain", "0"},
        {"/tracks/2/eventLanes/0/events/0/voiceId", "2"},  // same voice id as another track
        {"/tracks/1/eventLanes/0/events/0/voiceId", "1"},
        {"/tracks/0/eventLanes/0/lengthBeats", "65536"},
        {"/tracks/0/gain", "-1e300"},  // track gain and pan are not judged
        {"/tracks/0/pdcDelaySeconds", "-3"},
        {"/tracks/2/instrument", R"({"kind":"audio"})"},
        {"/revisionId", R"("0")"},
        {"/automationLanes/1/points/0/value", "6"},
        {"/automationLanes/0/points/1/timeBeats", "0"},  // equal times pass
    };
    for (const auto& [pointer, replacement] : passing) {
        // Some pointers occur more than once, bpm with 999 and 1 for instance, so the trace needs
        // the value too.
        SCOPED_TRACE(std::string(pointer) + " = " + replacement);
        // Each row edits a fresh plan, so the edits do not add up. The plan is a temporary that is
        // gone after this statement, so a message printed below must not point into it.
        auto result = playback_plan::parse_playback_plan(with(pointer, replacement));
        EXPECT_TRUE(result.has_value()) << result.error().message();
    }
}

// The accepted shape is 1 to 128 characters, starting with an ASCII letter or digit, followed by
// letters, digits, underscores or hyphens.
TEST(PlanValidation, StableIdRule) {
    const std::string id128(128, 'a');
    EXPECT_TRUE(playback_plan::is_stable_id(id128));
    // The 129th character is a valid one, so the length alone is what gets this id refused.
    EXPECT_FALSE(playback_plan::is_stable_id(id128 + "a"));
    // Hyphen and underscore are fine anywhere after the first character, including at the end.
    for (const char* ok : {"0", "A-1", "x_y", "a", "Z9-_"}) EXPECT_TRUE(playback_plan::is_stable_id(ok)) << ok;
    // The same separators are refused in first place. The bytes of non-ASCII letters do not count
    // as letters, and the trailing newline shows that the last character is held to the rule as
    // well.
    for (const char* bad : {"", "-a", "_a", "a.b", "a b", "a/b", "\xc3\xa9t\xc3\xa9", "a\n"})
        EXPECT_FALSE(playback_plan::is_stable_id(bad)) << bad;
}

}  // namespace

}  // namespace plan_validation_test
