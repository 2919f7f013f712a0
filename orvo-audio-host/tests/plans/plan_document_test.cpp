// Reading and writing the plan document: exact shape, defaults, absent
// values, tags, unknown keys, repeated keys and the positional forms.
#include <gtest/gtest.h>

#include <cmath>

#include "plan_fixtures.h"
#include "plans/playback_plan.h"

namespace plan_document_test {

namespace {

using nlohmann::json;
using plan_fixtures::parse;
using plan_fixtures::with;
using playback_plan::PlaybackLaneEvent;
using playback_plan::PlaybackPlan;

TEST(PlanDocument, FullPlanReadsValidatesAndWritesBackByteForByte) {
    auto plan = playback_plan::parse_playback_plan_json(plan_fixtures::FULL_PLAN);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // Comparing text as well as records pins key order, number format and which absent values are
    // written, none of which record equality would notice.
    EXPECT_EQ(plan->to_json(), plan_fixtures::FULL_PLAN);
    // And once more through the written text.
    auto again = playback_plan::parse_playback_plan_json(plan->to_json());
    ASSERT_TRUE(again.has_value());
    // Record equality covers what the text check cannot: the second reading must hold the same
    // values, not merely print the same.
    EXPECT_EQ(*again, *plan);
}

// Checks the records directly, because a reader and writer that swapped the same two fields would
// still pass the round trip above.
TEST(PlanDocument, FullPlanRecordsHoldTheDocumentValues) {
    auto plan = PlaybackPlan::deserialize(plan_fixtures::full_plan());
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->tracks.size(), 3u);
    const auto& drums = plan->tracks[0];
    EXPECT_EQ(drums.latency_samples, 128u);
    EXPECT_EQ(drums.pdc_delay_seconds, 0.01);
    ASSERT_EQ(drums.effects.size(), 3u);
    // A null effect keeps its place in the list. Dropping it would shift the later effects, and
    // automation targets address an effect by slot number.
    EXPECT_TRUE(drums.effects[0].is_null());
    const auto& e1 = std::get<PlaybackLaneEvent::Sampler>(drums.event_lanes[0].events[0].value);
    // The gain is held in single precision, so the expected value needs the f suffix: 0.8 as a
    // double differs from 0.8f and the comparison would fail.
    EXPECT_EQ(e1.gain, 0.8f);
    EXPECT_EQ(e1.release_of, "e0");
    EXPECT_EQ(e1.loop_end_frame, 2000u);
    const auto& e2 = std::get<PlaybackLaneEvent::Sampler>(drums.event_lanes[0].events[1].value);
    // The second note has no gain, envelope or left pan, and these must stay empty optionals
    // instead of turning into zero or some other default.
    EXPECT_FALSE(e2.gain.has_value());
    EXPECT_FALSE(e2.envelope.has_value());
    EXPECT_FALSE(e2.left_pan.has_value());
    const auto& region = std::get<PlaybackLaneEvent::AudioRegion>(plan->tracks[2].event_lanes[0].events[0].value);
    EXPECT_EQ(region.gain, 0.8f);
    EXPECT_FALSE(region.allow_declick_out);
    ASSERT_EQ(plan->automation_lanes.size(), 5u);
    EXPECT_FALSE(plan->automation_lanes[0].track_id.has_value());
    // The flag is an optional with three states. An empty optional does not equal false, so this
    // line proves the value was present in the document, while lane 0 below shows the unset state.
    EXPECT_EQ(plan->automation_lanes[1].enabled, false);
    EXPECT_FALSE(plan->automation_lanes[0].enabled.has_value());
}

TEST(PlanDocument, ReaderLeavesTheCallersValueUnchanged) {
    const json value = plan_fixtures::full_plan();
    // The copy is taken before the call, so a reader that moved pieces out of its argument or
    // normalised it in place would show up as a difference.
    const json before = value;
    auto plan = playback_plan::parse_playback_plan(value);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(value, before);
}

TEST(PlanDocument, CloneIsIndependent) {
    auto plan = PlaybackPlan::deserialize(plan_fixtures::full_plan());
    ASSERT_TRUE(plan.has_value());
    PlaybackPlan copy = plan->clone();
    // One edit goes into a nested JSON value and the next into an event inside a variant. These
    // are the deep parts where a shallow copy would let the change reach the source plan.
    copy.tracks[1].effects[0]["wet"] = 0.9;
    std::get<PlaybackLaneEvent::Sampler>(copy.tracks[0].event_lanes[0].events[0].value).key = "x";
    EXPECT_NE(copy, *plan);
    // Inequality alone would also hold if both plans had changed in different ways, so the source
    // is compared with the original text too.
    EXPECT_EQ(plan->to_json(), plan_fixtures::FULL_PLAN);
}

// Values that the reader refuses, whatever validation would say.
TEST(PlanDocument, ShapeFailuresAreMalformed) {
    struct Case {
        const char* pointer;
        const char* replacement;  // empty: key removed
    };
    // Integer fields refuse anything not written as a plain integer in range: 4.0, 1e0 and -0 fail
    // although their values are whole, 4294967296 is one past the 32-bit maximum and 256 one past
    // the 8-bit one. Null and a missing key are separate cases: automationLanes and startFrame may
    // be missing but not null, while a synth patch may be null but not missing. Tags and curve
    // names are case sensitive.
    const Case cases[] = {
        {"/automationLanes", "null"},
        {"/schemaVersion", ""},
        {"/revisionId", "7"},
        {"/tempoMap", "null"},
        {"/tempoMap/0/bpm", "\"120\""},
        {"/tempoMap/0/timeSignatureNumerator", "4.0"},
        {"/tracks/0/engineTrackId", "3.0"},
        {"/tracks/0/engineTrackId", "-1"},
        {"/tracks/0/engineTrackId", "-0"},
        {"/tracks/0/engineTrackId", "1e0"},
        {"/tracks/0/engineTrackId", "4294967296"},
        {"/tracks/0/mute", "0"},
        {"/tracks/0/mute", "\"false\""},
        {"/tracks/0/effects", "null"},
        {"/tracks/0/latencySamples", "-5"},
        {"/tracks/0/pdcDelaySeconds", "\"0.1\""},
        {"/tracks/0/instrument/kind", "\"Sampler\""},
        {"/tracks/0/instrument/kind", ""},
        {"/tracks/0/instrument/kind", "1"},
        {"/tracks/0/instrument/sampleHandles", ""},
        {"/tracks/0/instrument/sampleHandles/0/bufferId", "null"},
        {"/tracks/1/instrument/patch", ""},
        {"/tracks/0/eventLanes", "{}"},
        {"/tracks/0/eventLanes/0/events", "null"},
        {"/tracks/0/eventLanes/0/events", ""},
        {"/tracks/0/eventLanes/0/clipId", "null"},
        {"/tracks/0/eventLanes/0/events/0", "null"},
        {"/tracks/0/eventLanes/0/events/0/kind", "\"Sampler\""},
        {"/tracks/0/eventLanes/0/events/0/kind", "\"audio\""},
        {"/tracks/0/eventLanes/0/events/0/kind", "1"},
        {"/tracks/0/eventLanes/0/events/0/kind", ""},
        {"/tracks/0/eventLanes/0/events/0/pitch", "60.0"},
        {"/tracks/0/eventLanes/0/events/0/pitch", "6e1"},
        {"/tracks/0/eventLanes/0/events/0/pitch", "256"},
        {"/tracks/0/eventLanes/0/events/0/pitch", "-1"},
        {"/tracks/0/eventLanes/0/events/0/velocity", "\"100\""},
        {"/tracks/0/eventLanes/0/events/0/voiceId", "4294967296"},
        {"/tracks/0/eventLanes/0/events/0/startFrame", "null"},
        {"/tracks/0/eventLanes/0/events/0/pan", "null"},
        {"/tracks/0/eventLanes/0/events/0/gain", "\"loud\""},
        {"/tracks/0/eventLanes/0/events/0/releaseOf", "5"},
        {"/tracks/0/eventLanes/0/events/0/playbackRate", ""},
        {"/tracks/1/eventLanes/0/events/0/frequencyHz", ""},
        {"/tracks/2/eventLanes/0/events/0/allowDeclickOut", ""},
        {"/tracks/2/eventLanes/0/events/0/reverse", "0"},
        {"/tracks/2/eventLanes/0/events/0/gain", "null"},
        {"/automationLanes/0/target", "\"master\""},
        {"/automationLanes/0/target/kind", ""},
        {"/automationLanes/0/target/kind", "\"Master\""},
        {"/automationLanes/0/laneId", ""},
        {"/automationLanes/0/points", ""},
        {"/automationLanes/0/enabled", "1"},
        {"/automationLanes/4/target/controller", "256"},
        {"/automationLanes/4/target/controller", "7.0"},
        {"/automationLanes/2/target/slot", "-1"},
        {"/automationLanes/2/target/param", ""},
        {"/automationLanes/0/points/1/curveToNext", "\"Step\""},
        {"/automationLanes/0/points/1/curveToNext", "{\"step\":1}"},
        {"/automationLanes/0/points/1/curveToNext", "{\"step\":null,\"linear\":null}"},
        {"/automationLanes/0/points/1/curveToNext", "{\"cubic\":null}"},
        {"/automationLanes/0/points/0/value", "null"},
    };
    for (const auto& c : cases) {
        // The trace names the row, since the checks below would otherwise report the same source
        // line for each case.
        SCOPED_TRACE(std::string(c.pointer) + " = " + c.replacement);
        const json doc = with(c.pointer, c.replacement);
        // deserialize reports only that reading failed. parse_playback_plan, called next on the
        // same document, turns that failure into an error with a message and reply code.
        EXPECT_FALSE(PlaybackPlan::deserialize(doc).has_value());
        auto parsed = playback_plan::parse_playback_plan(doc);
        // A failed ASSERT leaves the whole test, so the remaining rows are not tried. It is needed
        // here because error() is read right after it.
        ASSERT_FALSE(parsed.has_value());
        // The message is the same for each shape failure and does not name the field. Failures
        // found by validation have more specific texts, such as the invalid gain message tested
        // further down.
        EXPECT_EQ(parsed.error().message(), "playback plan object is malformed");
        EXPECT_EQ(parsed.error().reply_code(), "invalid_request");
        EXPECT_TRUE(parsed.error().recoverable());
    }
}

TEST(PlanDocument, TopLevelMustBeAnObjectOrPositionalArray) {
    // The two arrays have the right outer form but too few values: [3,4] supplies the schema and
    // engine ABI versions and stops before the revision id.
    for (const char* text : {"null", "3", "\"plan\"", "true", "[]", "[3,4]"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(PlaybackPlan::deserialize(parse(text)).has_value());
    }
}

// Accepted variations and what the writer makes of them: the fragment
// expected somewhere in the written plan.
TEST(PlanDocument, AcceptedVariationsWriteTheirCanonicalForm) {
    struct Case {
        const char* pointer;
        const char* replacement;
        const char* written;
    };
    // Record fields are written in a fixed order, unknown keys are dropped, and whole numbers in
    // floating-point fields gain a decimal, so a bpm of 120 becomes 120.0. Free-form JSON keeps
    // its numbers but has its object keys sorted, so wet before kind comes back as kind before
    // wet. Absence differs by field: a missing sampler gain is written as null, a missing leftPan
    // is left out, and a missing startFrame becomes 0.0.
    const Case cases[] = {
        {"/automationLanes", "", R"("automationLanes":[]})"},
        // Values are judged by the validation, not by the reader.
        {"/schemaVersion", "2", R"({"schemaVersion":2,"engineAbiVersion":4,)"},
        {"/tracks/0/eventLanes/0/events/0/pitch", "200", R"("pitch":200,)"},
        {"/tracks/0/eventLanes/0/events/0/durationBeats", "0", R"("durationBeats":0.0,)"},
        {"/tracks/0/latencySamples", "null", R"("latencySamples":null,"pdcDelaySeconds":0.01)"},
        {"/tracks/0/latencySamples", "", R"("latencySamples":null,"pdcDelaySeconds":0.01)"},
        {"/tracks/0/pdcDelaySeconds", "", R"("latencySamples":128,"pdcDelaySeconds":null)"},
        {"/tracks/0/effects", R"([null,{"wet":1,"kind":"delay"}])", R"("effects":[null,{"kind":"delay","wet":1}])"},
        {"/tracks/2/instrument", R"({"kind":"audio","presetId":"x"})", R"("instrument":{"kind":"audio"})"},
        {"/tracks/1/instrument/patch", "null", R"({"kind":"synth","presetId":"saw","patch":null})"},
        {"/tracks/0/instrument/sampleHandles", "[]", R"("presetId":"kit","sampleHandles":[]})"},
        {"/comment", R"("ignored")", R"({"schemaVersion":3,"engineAbiVersion":4,"revisionId")"},
        {"/tracks/0/colour", R"("red")", R"({"trackId":"drums","engineTrackId":1,)"},
        {"/tracks/0/eventLanes/0/name", R"("verse")", R"({"clipId":"clip-1","contentOffsetBeats")"},
        {"/tracks/0/gain", "1", R"("engineTrackId":1,"gain":1.0,)"},
        {"/tempoMap/0/bpm", "120", R"("startBeat":0.0,"bpm":120.0,)"},
        {"/tempoMap/0/startBeat", "-0", R"({"startBeat":-0.0,)"},
        {"/tracks/0/eventLanes/0/events/0/gain", "1", R"("playbackRate":1.0,"gain":1.0,"startFrame":12.0)"},
        {"/tracks/0/eventLanes/0/events/0/gain", "null", R"("playbackRate":1.0,"gain":null,"startFrame")"},
        {"/tracks/0/eventLanes/0/events/0/gain", "", R"("playbackRate":1.0,"gain":null,"startFrame")"},
        {"/tracks/0/eventLanes/0/events/0/startFrame", "", R"("startFrame":0.0,"pan":0.1,)"},
        {"/tracks/0/eventLanes/0/events/0/leftPan", "", R"("pan":0.1,"rightPan":1.0,)"},
        {"/tracks/0/eventLanes/0/events/0/leftPan", "null", R"("pan":0.1,"rightPan":1.0,)"},
        {"/tracks/0/eventLanes/0/events/0/releaseOf", "null", R"("q":0.7}},{"kind":"sampler")"},
        {"/tracks/0/eventLanes/0/events/0/envelope", "[1, 2]", R"("envelope":[1,2],)"},
        {"/tracks/0/eventLanes/0/events/0/envelope", R"("soft")", R"("envelope":"soft",)"},
        {"/tracks/0/eventLanes/0/events/0/envelope", "null", R"("envelope":null,"filter":{)"},
        {"/tracks/0/eventLanes/0/events/0/filter", "true", R"("filter":true,"releaseOf")"},
        {"/tracks/0/eventLanes/0/events/0/voiceId", "4294967295", R"("voiceId":4294967295,)"},
        {"/tracks/1/eventLanes/0/events/0/bufferId", "3", R"("velocity":127,"voiceId":1,"frequencyHz")"},
        {"/tracks/1/eventLanes/0/events/0/gain", "0.5", R"("voiceId":1,"frequencyHz":440.0}])"},
        {"/tracks/0/eventLanes/0/events/1/frequencyHz", "440", R"("envelope":null,"filter":null}])"},
        {"/automationLanes/0/target/trackId", R"("drums")", R"("target":{"kind":"master","param":"gain"})"},
        {"/automationLanes/0/points/1/curveToNext", R"({"step":null})",
         R"({"timeBeats":4.0,"value":0.0,"curveToNext":"step"}]})"},
        {"/automationLanes/0/points/1/curveToNext", "null", R"({"timeBeats":4.0,"value":0.0}]})"},
        {"/automationLanes/1/enabled", "null", R"("value":-3.5,"curveToNext":"linear"}]},)"},
        {"/automationLanes/1/trackId", "", R"({"laneId":"v","trackId":null,)"},
        {"/automationLanes/2/points", "[]", R"("slot":1,"param":"wet"},"points":[],"enabled":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pointer) + " = " + c.replacement);
        auto plan = PlaybackPlan::deserialize(with(c.pointer, c.replacement));
        ASSERT_TRUE(plan.has_value());
        const std::string written = plan->to_json();
        // Fragments often include the neighbouring keys, which also pins the place of the field
        // and shows that nothing was written between them.
        EXPECT_NE(written.find(c.written), std::string::npos) << written;
        // Whatever was accepted writes as a document that reads back equal.
        auto again = PlaybackPlan::deserialize(parse(written));
        ASSERT_TRUE(again.has_value());
        // Compares the texts and not the records, because text tells -0.0 from 0.0 while
        // floating-point equality treats them as the same. The startBeat row with -0 depends on
        // this.
        EXPECT_EQ(written, again->to_json());
    }
}

TEST(PlanDocument, RepeatedKeysKeepTheLastValue) {
    std::string text = plan_fixtures::FULL_PLAN;
    // Position 1 is just after the opening brace, so the first duplicate comes before all the
    // plan's other keys.
    text.insert(1, R"("revisionId":"a",)");
    // The searched text is exactly 20 characters long, and the copy inserted above does not match
    // it because its value is "a". The document then holds revisionId three times, with the values
    // a, a and b.
    text.replace(text.find(R"("revisionId":"rev-1")"), 20, R"("revisionId":"a","revisionId":"b")");
    auto plan = playback_plan::parse_playback_plan_json(text);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->revision_id, "b");

    // A repeated tag: the later "kind" decides the variant (and its keys).
    const std::string synth_then_sampler =
        R"({"kind":"synth","eventId":"e","key":"k","pitch":60,"startBeats":0,"durationBeats":1,)"
        R"("velocity":1,"bufferId":2,"voiceId":3,"playbackRate":1,"frequencyHz":440,"kind":"sampler"})";
    // The object carries the required keys of both variants, frequencyHz for the synth and
    // bufferId and playbackRate for the sampler. Neither choice would fail for a missing key, so
    // the result depends on the tag alone.
    auto event = PlaybackLaneEvent::deserialize(parse(synth_then_sampler));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind(), "sampler");

    // A lane read on its own: an extra key is ignored, its events are required.
    auto lane = playback_plan::PlaybackEventLane::deserialize(
        parse(R"({"clipId":"c","contentOffsetBeats":0,"startBeat":1,"lengthBeats":2,"events":[],"name":"verse"})"));
    ASSERT_TRUE(lane.has_value());
    EXPECT_EQ(lane->start_beat, 1.0);
    EXPECT_TRUE(lane->events.empty());
    EXPECT_FALSE(playback_plan::PlaybackEventLane::deserialize(
                     parse(R"({"clipId":"c","contentOffsetBeats":0,"startBeat":1,"lengthBeats":2,"events":null})"))
                     .has_value());

    // A repeated key whose first value was a container: the whole value is replaced.
    const json segment = parse(R"({"startBeat":{"x":1},"bpm":99,"bpm":120,"startBeat":0,)"
                               R"("timeSignatureNumerator":4,"timeSignatureDenominator":4})");
    plan_tempo::PlaybackTempoMapSegment seg;
    // The later values must win for both keys, bpm 120 over 99 and startBeat 0 over an object. If
    // the first startBeat survived in any form, reading it as a number would fail.
    ASSERT_TRUE(playback_plan::read_tempo_segment(segment, seg));
    EXPECT_EQ(seg.bpm, 120.0);
    EXPECT_EQ(seg.start_beat, 0.0);
}

TEST(PlanDocument, SingleFloatGainsWriteShortestAndOverflowToInfinity) {
    // 1e39 fits a double but exceeds the largest float, about 3.4e38, so narrowing gives infinity.
    // The reader accepts that and leaves the judgement to validation.
    auto plan = PlaybackPlan::deserialize(with("/tracks/0/eventLanes/0/events/0/gain", "1e39"));
    ASSERT_TRUE(plan.has_value());
    const auto& e = std::get<PlaybackLaneEvent::Sampler>(plan->tracks[0].event_lanes[0].events[0].value);
    ASSERT_TRUE(e.gain.has_value());
    EXPECT_TRUE(std::isinf(*e.gain));
    // The same document goes through the call that also validates, which refuses the infinite gain
    // and names the track and event.
    auto refused = playback_plan::parse_playback_plan(with("/tracks/0/eventLanes/0/events/0/gain", "1e39"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "track drums event e1 has invalid gain");

    // Shortest single-precision text, not the double widening of the stored float.
    for (const char* g : {"0.8", "0.1", "15.848932", "0.15"}) {
        auto p = PlaybackPlan::deserialize(with("/tracks/2/eventLanes/0/events/0/gain", g));
        ASSERT_TRUE(p.has_value());
        // The comma after the number matters: without it 0.8 would also match the start of
        // 0.800000011920929, the widened form this check must rule out.
        EXPECT_NE(p->to_json().find(std::string("\"gain\":") + g + ","), std::string::npos) << g;
    }
}

// The positional form: each record as an array of its values in order.
TEST(PlanDocument, PositionalFormsReadLikeObjects) {
    // Each array follows the field order of its record. Tagged records put the tag first, as in
    // ["audio"] or ["track","drums","volume"], and absent optional values are held open with null
    // so that later values keep their positions.
    const std::string positional =
        R"([3,4,"rev-1",[[0,120,4,4],[16,97.5,3,8]],[)"
        R"(["drums",1,0.8,-0.25,false,true,[null,{"kind":"delay","wet":0.3},{"kind":"filter","mode":"lowpass"}],128,0.01,)"
        R"(["sampler","kit",[["kick",5],["snare",6]]],)"
        R"([["clip-1",0,4,8,[)"
        R"(["sampler","e1","k1",60,0.5,1,100,5,1,1,0.8,12,0.1,-1,1,100,2000,{"attackMs":5,"releaseMs":120.5},)"
        R"({"enabled":true,"frequencyHz":800,"q":0.7},"e0"],)"
        R"(["sampler","e2","k2",62,2,0.25,90,6,2,0.5,null,0,0,null,null,null,null,null,null,null]]]]],)"
        R"(["lead",2,1,0,false,false,[{"kind":"reverb","wet":0.25}],null,null,)"
        R"(["synth","saw",{"oscA":{"level":0.5,"source":{"bufferId":9,"mode":"sample"}},"patchVersion":2}],)"
        R"([["c2",1,0,4,[["synth","n1-L1","n1",69,1,0.5,127,1,440]]]]],)"
        R"(["vox",3,1.5,0,true,false,[],null,null,["audio"],)"
        R"([["c3",0,0,16,[["audioRegion","r1","take1",7,1,1.5,0,3.25,0.8,false,0.01,0.02,0,0,true,false]]]]]],)"
        R"([["m",null,["master","gain"],[[0,-6,null],[4,0,"step"]],null],)"
        R"(["v","drums",["track","drums","volume"],[[0,-3.5,"linear"]],false],)"
        R"(["d","drums",["effect","drums",1,"wet"],[],true],)"
        R"(["i","lead",["instrument","lead","filter.cutoffHz"],[[1,1000,null]],null],)"
        R"(["cc","lead",["midi","lead",7],[[2,100,null]],null]]])";
    auto plan = playback_plan::parse_playback_plan_json(positional);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    // The expected text is the one written from the object form, so both forms must produce the
    // same plan.
    EXPECT_EQ(plan->to_json(), plan_fixtures::FULL_PLAN);

    // Trailing fields with a default may be left off: the plan's lanes.
    json no_lanes = parse(positional);
    // Index 5 is the sixth and last value of the plan, the automation lanes. An array can lose a
    // value only from its end without shifting others.
    no_lanes.erase(5);
    auto without = PlaybackPlan::deserialize(no_lanes);
    ASSERT_TRUE(without.has_value());
    EXPECT_TRUE(without->automation_lanes.empty());

    // Too many or too few values, and optional fields that are not trailing defaults.
    struct Case {
        // A label for one of the slots listed in the loop below, not a path into the document.
        const char* pointer;
        const char* replacement;
    };
    // A lane needs all five values, so leaving off even a null enabled flag fails, and a point
    // needs its curve. A full sampler event has 20 values: the first short one stops at 11, after
    // gain, and the second at 19, without the final releaseOf.
    const Case bad[] = {
        {"/0", R"([0,120,4])"},
        {"/0", R"([0,120,4,4,1])"},
        {"/1", R"(["audio","x"])"},
        // The sampler's startFrame and pan cannot be left off: the fields after
        // them have no default.
        {"/2", R"(["sampler","e2","k2",62,2,0.25,90,6,2,0.5,null])"},
        {"/2", R"(["sampler","e2","k2",62,2,0.25,90,6,2,0.5,null,0,0,null,null,null,null,null,null])"},
        {"/3", R"(["m",null,["master","gain"],[[0,-6,null]]])"},
        {"/4", R"(["m",null,["master"],[],null])"},
        {"/5", R"([0,-6])"},
        {"/6", R"([])"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.replacement);
        // Substitute into the positions named by the case (a small map of slots).
        json doc = parse(positional);
        const std::string which = c.pointer;
        const json r = parse(c.replacement);
        // The plan's index 3 is the tempo map, 4 the tracks and 5 the automation lanes. Within a
        // track, 9 is the instrument and 10 the event lanes, and within a lane 4 is the events, so
        // the "/2" slot is the second event of the first track.
        if (which == "/0") doc[3][0] = r;
        if (which == "/1") doc[4][2][9] = r;
        if (which == "/2") doc[4][0][10][0][4][1] = r;
        if (which == "/3") doc[5][0] = r;
        if (which == "/4") doc[5][0] = r;
        if (which == "/5") doc[5][0][3][0] = r;
        if (which == "/6") doc[4][0][9] = r;
        // The unchanged document was read successfully above, so a refusal here comes from the
        // replaced slot.
        EXPECT_FALSE(PlaybackPlan::deserialize(doc).has_value());
    }
}

TEST(PlanDocument, BufferIdsCollectedFromHandlesEventsAndSampleOscillators) {
    auto plan = PlaybackPlan::deserialize(plan_fixtures::full_plan());
    ASSERT_TRUE(plan.has_value());
    auto ids = playback_plan::collect_playback_plan_buffer_ids(plan->tracks);
    // 5 and 6 appear both as sample handles and in sampler events and are merged by the set, 7
    // comes from the audio region, and 9 from the sample oscillator in the synth patch.
    EXPECT_EQ(ids, (std::unordered_set<std::uint32_t>{5, 6, 7, 9}));

    // oscB with another mode adds nothing; oscA "sample" with id 7 adds 7 only.
    auto synth = PlaybackPlan::deserialize(
        with("/tracks/1/instrument/patch",
             R"({"oscA":{"source":{"mode":"sample","bufferId":70}},"oscB":{"source":{"mode":"wave","bufferId":71}}})"));
    ASSERT_TRUE(synth.has_value());
    // Only the synth track is passed on, otherwise 5, 6 and 7 from the other tracks would join the
    // result. The patch then yields 70 from oscA, while 71 is left out because its mode is "wave".
    std::vector<playback_plan::PlaybackPlanTrack> lead{synth->tracks[1]};
    EXPECT_EQ(playback_plan::collect_playback_plan_buffer_ids(lead), (std::unordered_set<std::uint32_t>{70}));
    // Each patch misses one condition: the id is negative, the id is written as 1.0, the mode has
    // a capital letter, the source object is absent, or the patch is not an object. The collector
    // passes over them without failing.
    for (const char* patch : {R"({"oscA":{"source":{"mode":"sample","bufferId":-1}}})",
                              R"({"oscA":{"source":{"mode":"sample","bufferId":1.0}}})",
                              R"({"oscA":{"source":{"mode":"Sample","bufferId":3}}})",
                              R"({"oscA":{"mode":"sample","bufferId":3}})", R"([1])"}) {
        auto p = PlaybackPlan::deserialize(with("/tracks/1/instrument/patch", patch));
        // The patch is kept as free-form JSON, so odd contents do not stop the plan from being
        // read.
        ASSERT_TRUE(p.has_value());
        std::vector<playback_plan::PlaybackPlanTrack> one{p->tracks[1]};
        EXPECT_TRUE(playback_plan::collect_playback_plan_buffer_ids(one).empty()) << patch;
    }
}

}  // namespace

namespace {

// Inline plans arrive as values made by the request parser: there "-0" is a
// signed zero, and it is refused where an unsigned integer is expected.
TEST(PlanDocument, SignedZeroFromAPlainParserIsNotAnUnsigned) {
    json plan = plan_fixtures::full_plan();
    // Assigned in place of a valid value, so the -0 is the only thing that differs from a plan
    // that reads.
    plan["tracks"][0]["latencySamples"] = json::parse("-0");
    EXPECT_FALSE(playback_plan::PlaybackPlan::deserialize(plan).has_value());
    // The JSON library stores a plain int as a signed integer, so the reader cannot refuse by
    // stored type alone: a signed 12 must pass while the signed zero above must not.
    plan["tracks"][0]["latencySamples"] = 12;  // a positive int built in code reads
    auto read = playback_plan::PlaybackPlan::deserialize(plan);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->tracks[0].latency_samples, 12u);
}

}  // namespace

}  // namespace plan_document_test
