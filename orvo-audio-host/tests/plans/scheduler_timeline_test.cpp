// Building the scheduler from a plan: event times through the tempo map and
// delay compensation, payloads, release samples, the burst guard, spans with
// their outliers, track tables and list capacities.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <tuple>

#include "plan_builder.h"
#include "plan_fixtures.h"
#include "engine_runtime/playback_plan_scheduler.h"

namespace scheduler_timeline_test {

namespace {

using namespace plan_builder;
using playback_plan_scheduler::NO_EVENT;
using playback_plan_scheduler::PlanTimelineEvent;
using playback_plan_scheduler::PlaybackPlanScheduler;
using playback_plan_scheduler::Span;
using playback_plan_scheduler::SpanIndex;
using playback_plan_scheduler::TimelineKind;
using enum TimelineKind;

// Scans the timeline in order and returns the first event matching both id and kind. The reference
// points into the scheduler's own timeline, so the scheduler must outlive it. A missing event
// throws, which gtest reports as a failure of the calling test instead of letting it read an
// invalid event.
const PlanTimelineEvent& find_event(const PlaybackPlanScheduler& s, std::string_view id, TimelineKind kind) {
    for (const auto& e : s.timeline)
        if (e.event_id == id && e.kind == kind) return e;
    throw std::runtime_error("no event " + std::string(id));
}

// One note on one lane. Positions and lengths are in beats, while the two expected times are in
// seconds, so each row states a full beat-to-second conversion.
struct TimingCase {
    const char* name;
    std::vector<PlaybackTempoMapSegment> tempo_map;
    double lane_start_beat;
    // Subtracted from the note's beat before the lane start is added: the sounding beat is
    // lane_start_beat + note_beat - content_offset, for example 8 + 2 - 1 = 9, which at 90 bpm is
    // 6 s.
    double content_offset;
    double note_beat;
    // Length in beats. The end is converted as a beat position of its own, not as a length at the
    // starting tempo: in "spanning the change" a note from beat 3 to 5 runs from 1.5 s to 3.0 s,
    // half a second before the change and one second after it.
    double duration;
    double start_seconds;
    double end_seconds;
};

TEST(SchedulerTimeline, NoteTimesFollowTheTempoMap) {
    const TimingCase cases[] = {
        // No segments: 120 bpm.
        {"no map", {}, 0.0, 0.0, 2.0, 1.0, 1.0, 1.5},
        {"120 bpm", {tempo(0, 120)}, 0.0, 0.0, 2.0, 1.0, 1.0, 1.5},
        // 4 beats at 120 (2 s), then 60 bpm: beat 6 is 2 + 2 s.
        {"tempo change", {tempo(0, 120), tempo(4, 60)}, 0.0, 0.0, 6.0, 1.0, 4.0, 5.0},
        {"spanning the change", {tempo(0, 120), tempo(4, 60)}, 0.0, 0.0, 3.0, 2.0, 1.5, 3.0},
        // Lane at beat 8, content offset 1: note beat 2 sounds at beat 9.
        {"lane placement", {tempo(0, 90)}, 8.0, 1.0, 2.0, 0.5, 6.0, 6.0 + 0.5 * 60.0 / 90.0},
        {"boundary", {tempo(0, 120), tempo(4, 60)}, 0.0, 0.0, 4.0, 4.0, 2.0, 6.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = track(1, synth_program(), {synth_note("n", 1, c.note_beat, c.duration)});
        // The placement belongs to the lane, not to the note, so it is set on the lane that
        // track() has already built.
        t.event_lanes[0].start_beat = c.lane_start_beat;
        t.event_lanes[0].content_offset_beats = c.content_offset;
        const auto s = PlaybackPlanScheduler::from_plan(plan({t}, c.tempo_map));
        // One note gives exactly one start and one end. The assertion stops the test before the
        // lookups when the count is off.
        ASSERT_EQ(s.timeline.size(), 2u);
        EXPECT_DOUBLE_EQ(find_event(s, "n", SynthStart).time, c.start_seconds);
        EXPECT_DOUBLE_EQ(find_event(s, "n", SynthEnd).time, c.end_seconds);
    }
}

// Beat 2 is 1.0 s here, as no tempo map is passed and 120 bpm applies. The region is written in
// seconds, so it stays at 3.0 to 5.0 s whatever the delay.
TEST(SchedulerTimeline, DelayCompensationShiftsNotesButNotRegions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Only a finite, positive delay moves notes. An absent, negative, NaN or infinite value counts
    // as zero, which keeps non-finite times out of the sorted timeline.
    const std::pair<std::optional<double>, double> cases[] = {
        {std::nullopt, 0.0}, {0.0, 0.0}, {-0.5, 0.0}, {nan, 0.0}, {inf, 0.0}, {0.01, 0.01},
    };
    for (const auto& [pdc, shift] : cases) {
        SCOPED_TRACE(pdc ? std::to_string(*pdc) : "absent");
        auto notes = track(1, sampler_program(), {sampler_note("a", 1, 2.0, 1.0)});
        auto regions = track(2, audio_program(), {region("r", 1, 3.0, 2.0)});
        // Both tracks get the same delay, so the difference between the results comes from the
        // kind of event and not from the input.
        notes.pdc_delay_seconds = pdc;
        regions.pdc_delay_seconds = pdc;
        const auto s = PlaybackPlanScheduler::from_plan(plan({notes, regions}));
        EXPECT_DOUBLE_EQ(find_event(s, "a", SamplerStart).time, 1.0 + shift);
        EXPECT_DOUBLE_EQ(find_event(s, "a", SamplerEnd).time, 1.5 + shift);
        EXPECT_DOUBLE_EQ(find_event(s, "r", RegionStart).time, 3.0);
        EXPECT_DOUBLE_EQ(find_event(s, "r", RegionEnd).time, 5.0);
    }
}

TEST(SchedulerTimeline, EventsAtOneInstantAreOrderedByClassThenId) {
    // At 1.0 s: ends of "z" (synth) and "y" (sampler), starts of "b", "ab",
    // "a" and a release sample of "y".
    const auto s = PlaybackPlanScheduler::from_plan(plan({
        track(1, sampler_program(),
              {sampler_note("y", 1, 1.0, 1.0), sampler_note("b", 2, 2.0, 1.0), sampler_note("ab", 3, 2.0, 1.0),
               release_sample("rel", 4, "y", 0.0, 3.0)}),
        track(2, synth_program(), {synth_note("a", 1, 2.0, 1.0), synth_note("z", 2, 0.0, 2.0)}),
    }));
    // The trailing sign tells starts from ends, since "y" alone would not show which of its two
    // events was found. Comparing with 1.0 exactly works because half a second per beat turns
    // these beats into doubles without rounding.
    std::vector<std::string> at_one;
    for (const auto& e : s.timeline)
        if (e.time == 1.0) at_one.push_back(e.event_id + (e.is_start() ? "+" : "-"));
    // The release sample's start comes first, then the ends, then the ordinary starts. Within a
    // class the id decides before the track does: "a" on track 2 precedes "ab" on track 1. The
    // release sample's own end falls at 1.5 s and so is not listed.
    EXPECT_EQ(at_one, (std::vector<std::string>{"rel+", "y-", "z-", "a+", "ab+", "b+"}));
    EXPECT_TRUE(std::is_sorted(s.timeline.begin(), s.timeline.end(),
                               [](const auto& a, const auto& b) { return a.time < b.time; }));
}

TEST(SchedulerTimeline, SamplerPayloadComesFromTheLaneEvent) {
    // The last two arguments are the velocity, 64, and the buffer id, 9. Both are read back from
    // the timeline event itself, while gain, frames and envelope are looked up through s.payloads.
    auto event = sampler_note("s", 3, 0.0, 1.0, 64, 9);
    auto& e = std::get<PlaybackLaneEvent::Sampler>(event.value);
    e.gain = 0.5f;
    e.start_frame = 12.0;
    e.pan = -0.25;
    e.left_pan = -1.0;
    e.loop_start_frame = 10;
    e.playback_rate = 2.0;
    // Mixes usable fields with a string where a number belongs, and leaves sustain out. Each field
    // falls back alone: the bad attack becomes 2 ms while its neighbours keep their written
    // values.
    e.envelope = plan_fixtures::parse(R"({"delayMs":1,"attackMs":"slow","holdMs":3.5,"decayMs":-4,"releaseMs":1e3})");
    e.filter = plan_fixtures::parse(R"({"enabled":true,"frequencyHz":800,"q":"x"})");
    auto plain = sampler_note("plain", 4, 0.0, 1.0);
    auto& p = std::get<PlaybackLaneEvent::Sampler>(plain.value);
    // An envelope that is valid JSON but not an object gives the defaults throughout, such as 2 ms
    // attack and 80 ms release.
    p.envelope = plan_fixtures::parse("5");
    p.filter = plan_fixtures::parse(R"({"enabled":1})");

    const auto s = PlaybackPlanScheduler::from_plan(plan({track(1, sampler_program(), {event, plain})}));
    const auto& start = find_event(s, "s", SamplerStart);
    EXPECT_EQ(start.buffer_id, 9u);
    EXPECT_EQ(start.voice_id, 3u);
    EXPECT_EQ(start.velocity, 64);
    EXPECT_EQ(s.payloads.sampler(start).gain, 0.5f);
    EXPECT_EQ(s.payloads.sampler(start).start_frame, 12.0);
    EXPECT_EQ(s.payloads.sampler(start).left_pan, -1.0);
    // left_pan was set and right_pan was not. The missing side stays empty and is not filled from
    // pan or from the other side.
    EXPECT_FALSE(s.payloads.sampler(start).right_pan.has_value());
    EXPECT_EQ(s.payloads.sampler(start).loop_start_frame, 10u);
    EXPECT_EQ(s.payloads.sampler(start).playback_rate, 2.0);
    EXPECT_EQ(s.payloads.sampler(start).delay_ms, 1.0f);
    EXPECT_EQ(s.payloads.sampler(start).attack_ms, 2.0f);  // a string keeps the default
    EXPECT_EQ(s.payloads.sampler(start).hold_ms, 3.5f);
    // Negative numbers pass through the payload unchanged; only a value of the wrong type is
    // replaced by a default.
    EXPECT_EQ(s.payloads.sampler(start).decay_ms, -4.0f);
    EXPECT_EQ(s.payloads.sampler(start).sustain, 1.0f);
    EXPECT_EQ(s.payloads.sampler(start).release_ms, 1000.0f);
    EXPECT_TRUE(s.payloads.sampler(start).filter_enabled);
    EXPECT_EQ(s.payloads.sampler(start).filter_frequency_hz, 800.0f);
    EXPECT_EQ(s.payloads.sampler(start).filter_q, 1.0f);
    // The end carries the same payload.
    EXPECT_EQ(s.payloads.sampler(find_event(s, "s", SamplerEnd)).hold_ms, 3.5f);

    const auto& defaults = s.payloads.sampler(find_event(s, "plain", SamplerStart));
    EXPECT_EQ(defaults.attack_ms, 2.0f);
    EXPECT_EQ(defaults.release_ms, 80.0f);
    EXPECT_FALSE(defaults.filter_enabled);  // only JSON true enables
    EXPECT_EQ(defaults.filter_q, 1.0f);
}

TEST(SchedulerTimeline, ReleaseSamplesStartWhenTheirParentEnds) {
    // Parent "p" from 0.5 s to 1.5 s; its release sample, written from 0 s
    // for 4 beats, keeps its own end at 2.0 s; the orphan keeps its time.
    auto orphan = release_sample("orphan", 3, "missing", 1.0, 1.0);
    auto rel = release_sample("rel", 2, "p", 0.0, 4.0);
    // A written attack makes the hold below easy to trace, because the attack time is taken off
    // the span between the moved start and the unchanged end.
    std::get<PlaybackLaneEvent::Sampler>(rel.value).envelope = plan_fixtures::parse(R"({"attackMs":10})");
    const auto s = PlaybackPlanScheduler::from_plan(
        plan({track(1, sampler_program(), {sampler_note("p", 1, 1.0, 2.0), rel, orphan})}));

    const auto& start = find_event(s, "rel", SamplerStart);
    EXPECT_DOUBLE_EQ(start.time, 1.5);
    EXPECT_DOUBLE_EQ(find_event(s, "rel", SamplerEnd).time, 2.0);
    // (2.0 - 1.5) s = 500 ms, less the 10 ms attack.
    EXPECT_FLOAT_EQ(s.payloads.sampler(start).hold_duration_ms, 490.0f);
    // Beat 1 at 120 bpm is 0.5 s. With no parent to wait for, the orphan is not moved and not
    // dropped.
    EXPECT_DOUBLE_EQ(find_event(s, "orphan", SamplerStart).time, 0.5);
    // Ordinary notes leave hold_duration_ms at zero; in this plan it is filled in for the release
    // sample that follows its parent.
    EXPECT_EQ(s.payloads.sampler(find_event(s, "p", SamplerStart)).hold_duration_ms, 0.0f);

    // Both release samples get a pair, the orphan included. The members of a pair are indexes into
    // the timeline, so they hold only for that timeline in its sorted order.
    ASSERT_EQ(s.release_pairs.size(), 2u);
    for (const auto& pair : s.release_pairs) {
        const auto& child = s.timeline[pair.child];
        if (child.event_id == "rel") {
            // NO_EVENT marks a missing parent and is not an index, so it must be ruled out before
            // the timeline is read with pair.parent.
            ASSERT_NE(pair.parent, NO_EVENT);
            EXPECT_EQ(s.timeline[pair.parent].event_id, "p");
            EXPECT_TRUE(s.timeline[pair.parent].is_start());
        } else {
            EXPECT_EQ(child.event_id, "orphan");
            EXPECT_EQ(pair.parent, NO_EVENT);
        }
    }
    // Pairs are ordered by the child's place in the timeline: the orphan at 0.5 s comes before
    // "rel" at 1.5 s.
    EXPECT_LT(s.release_pairs[0].child, s.release_pairs[1].child);
    // Release samples make no spans.
    for (const auto& span : s.note_spans.spans()) EXPECT_FALSE(s.timeline[span.start_index].release_sample);
    EXPECT_EQ(s.note_spans.spans().size(), 1u);
}

TEST(SchedulerTimeline, ReleaseHoldIsAtLeastOneMillisecond) {
    // The release sample ends before its parent does.
    const auto s = PlaybackPlanScheduler::from_plan(
        plan({track(1, sampler_program(), {sampler_note("p", 1, 0.0, 4.0), release_sample("rel", 2, "p", 0.0, 1.0)})}));
    // The parent ends at 2.0 s and the release sample at 0.5 s, so moving the start gives a length
    // of -1.5 s. The hold is raised to 1 ms instead of going negative.
    EXPECT_EQ(s.payloads.sampler(find_event(s, "rel", SamplerStart)).hold_duration_ms, 1.0f);
}

// One burst of equal events on a single track, with the number of starts the guard is expected to
// remove.
struct BurstCase {
    const char* name;
    int kind;  // 0 sampler, 1 synth, 2 region
    std::size_t starts;
    double spacing_seconds;
    std::size_t suppressed;
};

// Builds a track of evenly spaced starts from 1.0 s on. Any kind other than 0 or 1 gives regions.
playback_plan::PlaybackPlanTrack burst_track(int kind, std::size_t count, double spacing) {
    std::vector<PlaybackLaneEvent> events;
    for (std::size_t i = 0; i < count; ++i) {
        // Adding 100000 keeps every number at six digits. Without it "e10" would sort before "e2",
        // and among starts at one instant the id order would no longer match the creation order
        // that the burst test relies on.
        const std::string id = "e" + std::to_string(100000 + i);  // ids sort in creation order
        const auto voice = static_cast<std::uint32_t>(i + 1);
        const double seconds = 1.0 + spacing * static_cast<double>(i);
        // Notes are placed in beats and regions in seconds. At the default 120 bpm a second is two
        // beats, hence the factor of 2 here and its absence for regions.
        if (kind == 0) events.push_back(sampler_note(id, voice, 2.0 * seconds, 1.0));
        else if (kind == 1) events.push_back(synth_note(id, voice, 2.0 * seconds, 1.0));
        else events.push_back(region(id, voice, seconds, 0.5));
    }
    auto program = kind == 0 ? sampler_program() : kind == 1 ? synth_program() : audio_program();
    return track(1, program, std::move(events));
}

// The limits shown are 1024 sampler, 512 synth and 256 region starts close together. Rows at the
// limit lose nothing and rows above it lose the excess: 1030 starts spread over about 2 ms lose 6,
// while 1100 starts a millisecond apart are no burst and all stay.
TEST(SchedulerTimeline, BurstGuardKeepsTheLatestStartsOfABurst) {
    const BurstCase cases[] = {
        {"sampler 1024", 0, 1024, 0.0, 0},
        {"sampler 1025", 0, 1025, 0.0, 1},
        {"sampler 1030 within 2 ms", 0, 1030, 0.000002, 6},
        {"sampler 1100 spread", 0, 1100, 0.001, 0},
        {"synth 512", 1, 512, 0.0, 0},
        {"synth 513", 1, 513, 0.0, 1},
        {"region 256", 2, 256, 0.0, 0},
        {"region 257", 2, 257, 0.0, 1},
        {"region 260", 2, 260, 0.0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = PlaybackPlanScheduler::from_plan(plan({burst_track(c.kind, c.starts, c.spacing_seconds)}));
        // Every suppressed start takes its end with it, so the count drops by two each time: 1030
        // starts with 6 suppressed leave 2048 events.
        ASSERT_EQ(s.timeline.size(), 2 * (c.starts - c.suppressed));
        // The earliest ones go, each with its end.
        std::set<std::string> starts;
        std::set<std::string> ends;
        for (const auto& e : s.timeline) (e.is_start() ? starts : ends).insert(e.event_id);
        // Equal sets mean that no end is left without its start and no start without its end; a
        // note whose end was lost would never be told to stop.
        EXPECT_EQ(starts, ends);
        for (std::size_t i = 0; i < c.starts; ++i)
            EXPECT_EQ(starts.count("e" + std::to_string(100000 + i)), i < c.suppressed ? 0u : 1u) << i;
    }
}

TEST(SchedulerTimeline, BurstGuardCountsKindsSeparately) {
    // 1024 sampler starts and 512 synth starts at one instant: all stay.
    auto synth = burst_track(1, 512, 0.0);
    synth.engine_track_id = 2;
    // The builder gives both tracks the same ids, so the suffix keeps the synth notes distinct
    // from the sampler notes. Together there are 1536 starts at one instant, which would exceed
    // 1024 if the kinds shared one count.
    for (auto& e : synth.event_lanes[0].events) std::get<PlaybackLaneEvent::Synth>(e.value).event_id += "s";
    const auto s = PlaybackPlanScheduler::from_plan(plan({burst_track(0, 1024, 0.0), synth}));
    EXPECT_EQ(s.timeline.size(), 2u * (1024 + 512));
}

TEST(SchedulerTimeline, SynthTemplatesPerTrack) {
    const auto s = PlaybackPlanScheduler::from_plan(plan({
        track(1, synth_program(nullptr), {}),                                          // not an object: simple form
        track(2, synth_program(plan_fixtures::parse(R"({"voiceScope":"odd"})")), {}),  // does not parse
        track(3, synth_program(plan_fixtures::parse(R"({"patchVersion":2,"pan":0.5})")), {}),
        track(4, sampler_program(), {}),
    }));
    std::vector<std::uint32_t> tracks;
    for (const auto& t : s.synth_templates) tracks.push_back(t.engine_track_id);
    // Only synth tracks whose parameters can be used get a template. Track 2 gets none and does
    // not make the whole build fail, and the sampler track has nothing to contribute.
    EXPECT_EQ(tracks, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_FALSE(s.synth_templates[0].note.has_patch());
    EXPECT_TRUE(s.synth_templates[1].note.has_patch());
    EXPECT_EQ(s.synth_templates[1].note.pan, 0.5f);
    // The template's note carries the id of its own track, although the patch JSON does not
    // mention one.
    EXPECT_EQ(s.synth_templates[1].note.track_id, 3u);
}

TEST(SchedulerTimeline, TrackSignaturesAreSorted) {
    const auto s = PlaybackPlanScheduler::from_plan(plan({
        track(5, audio_program(), {}),
        track(2, synth_program(nullptr, "lead"), {}),
        track(2, sampler_program("kit"), {}),
    }));
    // Two tracks share id 2 and still keep a signature each. The order is by track id, then by
    // kind with Sampler before Synth, whatever order the plan lists them in.
    ASSERT_EQ(s.track_signatures.size(), 3u);
    using K = playback_plan_scheduler::CoveringVoiceKind;
    EXPECT_EQ(s.track_signatures[0], (playback_plan_scheduler::TrackSignature{2, K::Sampler, "kit"}));
    EXPECT_EQ(s.track_signatures[1], (playback_plan_scheduler::TrackSignature{2, K::Synth, "lead"}));
    EXPECT_EQ(s.track_signatures[2], (playback_plan_scheduler::TrackSignature{5, K::Region, ""}));
}

// Makes a span whose end event directly follows its start event. An infinite length gives an
// infinite end time.
Span span_of(double start, double length, std::size_t index) { return Span{index, index + 1, start, start + length}; }

TEST(SchedulerTimeline, SpanIndexSetsLongSpansApart) {
    // 40 one-second spans and one of 100 s: the long one is an outlier and
    // the lookback is 1 s.
    std::vector<Span> spans;
    for (std::size_t i = 0; i < 40; ++i) spans.push_back(span_of(static_cast<double>(i), 1.0, 2 * i));
    // The long span goes in at position 39, between the starts at 38 and 39 s, so the list stays
    // ordered by start time. Its index 77 likewise falls between 76 and 78.
    spans.insert(spans.begin() + 39, span_of(38.5, 100.0, 77));
    const SpanIndex index(spans);
    EXPECT_EQ(index.lookback(), 1.0);
    ASSERT_EQ(index.outliers().size(), 1u);
    // outliers() holds positions in spans(), not spans, hence the double lookup. The end is 38.5 +
    // 100 = 138.5.
    EXPECT_EQ(index.spans()[index.outliers()[0]].end_time, 138.5);

    // Fewer than 33 spans: no outliers, the lookback is the longest span.
    std::vector<Span> few(spans.begin() + 20, spans.end());
    const SpanIndex small(few);
    EXPECT_TRUE(small.outliers().empty());
    EXPECT_EQ(small.lookback(), 100.0);

    // A span without a finite length is an outlier and leaves the lookback alone.
    spans.push_back(span_of(50.0, std::numeric_limits<double>::infinity(), 90));
    const SpanIndex with_infinite(spans);
    EXPECT_EQ(with_infinite.outliers().size(), 2u);
    EXPECT_EQ(with_infinite.lookback(), 1.0);
    EXPECT_EQ(SpanIndex(std::vector<Span>{}).lookback(), 0.0);
}

// The notes of the replace case: forty one-second notes a second apart and
// a 100 s pad from 38.5 s.
playback_plan::PlaybackPlan notes_and_pad() {
    std::vector<PlaybackLaneEvent> events;
    // At 120 bpm two beats are one second, so note i runs from i to i + 1 seconds.
    for (std::uint32_t i = 0; i < 40; ++i) events.push_back(synth_note("n" + std::to_string(i), i + 1, 2.0 * i, 2.0));
    // Beat 77 is 38.5 s and 200 beats are 100 s. Voice 100 stays clear of the voices 1 to 40 used
    // above.
    events.push_back(synth_note("pad", 100, 77.0, 200.0));
    return plan({track(1, synth_program(), std::move(events))});
}

TEST(SchedulerTimeline, LiveCandidatesListEachSpanOnce) {
    const auto s = PlaybackPlanScheduler::from_plan(notes_and_pad());
    ASSERT_EQ(s.note_spans.outliers().size(), 1u);
    // At the first three positions the pad began within the 1 s lookback and is an outlier too,
    // the situation in which one span could be listed twice. At 40.0 it began 1.5 s earlier,
    // outside the lookback, and must still be found.
    for (double position : {38.6, 39.0, 39.5, 40.0}) {
        SCOPED_TRACE(position);
        const std::size_t cursor = s.count_events_before(position);
        std::vector<std::size_t> starts;
        for (const Span& span : s.note_spans.live(s.timeline, cursor)) starts.push_back(span.start_index);
        // Works on a sorted copy because std::unique only detects neighbours that are equal; it
        // returns the end when there are no duplicates.
        std::vector<std::size_t> unique = starts;
        std::sort(unique.begin(), unique.end());
        EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
        // The pad and the latest note before the position are among the candidates.
        const std::size_t pad =
            std::count_if(starts.begin(), starts.end(), [&](std::size_t i) { return s.timeline[i].event_id == "pad"; });
        EXPECT_EQ(pad, 1u);
        // The candidates may include more than what sounds, so the test asks only that a start
        // from the last second is present and not that the list is exact.
        EXPECT_TRUE(std::any_of(starts.begin(), starts.end(), [&](std::size_t i) {
            return s.timeline[i].time < position && position <= s.timeline[i].time + 1.0;
        }));
    }
    // At the end of the timeline nothing is live.
    const auto at_end = s.note_spans.live(s.timeline, s.timeline.size());
    EXPECT_EQ(at_end.begin(), at_end.end());
}

TEST(SchedulerTimeline, SpansPairStartsWithTheirEnds) {
    const auto s = PlaybackPlanScheduler::from_plan(plan({
        track(1, sampler_program(), {sampler_note("a", 1, 0.0, 1.0), sampler_note("b", 2, 0.5, 4.0)}),
        track(2, audio_program(), {region("r", 1, 0.25, 2.0)}),
    }));
    ASSERT_EQ(s.note_spans.spans().size(), 2u);
    for (const Span& span : s.note_spans.spans()) {
        const auto& start = s.timeline[span.start_index];
        const auto& end = s.timeline[span.end_index];
        EXPECT_TRUE(start.is_start());
        EXPECT_FALSE(end.is_start());
        EXPECT_EQ(start.event_id, end.event_id);
        EXPECT_EQ(span.start_time, start.time);
        EXPECT_EQ(span.end_time, end.time);
    }
    // Regions are kept in a span index of their own, which is why the note index above holds two
    // spans and not three.
    ASSERT_EQ(s.region_spans.spans().size(), 1u);
    EXPECT_EQ(s.region_spans.spans()[0].end_time, 2.25);
    // The longest note is "b", 4 beats or 2 s. With so few spans none is set apart, so that length
    // is the lookback.
    EXPECT_EQ(s.note_spans.lookback(), 2.0);
}

TEST(SchedulerTimeline, ListsAreSizedByThePlan) {
    std::vector<PlaybackLaneEvent> notes;
    for (std::uint32_t i = 0; i < 1600; ++i) notes.push_back(sampler_note("n" + std::to_string(i), i + 1, i, 1.0));
    notes.push_back(release_sample("rel", 5000, "n0", 0.0, 1.0));
    const auto s = PlaybackPlanScheduler::from_plan(plan({
        track(1, sampler_program(), notes),
        track(2, audio_program(), {region("r1", 1, 0, 1), region("r2", 2, 1, 1)}),
    }));
    // The plan has 1600 notes, yet this list is held at 1536, which equals the 1024 sampler and
    // 512 synth starts the burst guard lets through. The region list follows the plan, with room
    // for its two regions.
    EXPECT_EQ(s.live_notes.capacity(), 1536u);
    EXPECT_EQ(s.live_regions.capacity(), 2u);
    EXPECT_TRUE(s.live_notes.empty());
    // One place for each of the 1600 ordinary notes; the release sample makes no span and is not
    // counted here.
    EXPECT_EQ(s.note_scratch.capacity(), 1600u);
    EXPECT_EQ(s.region_scratch.capacity(), 2u);
    // Every start fits the continuity lists, release samples included.
    EXPECT_EQ(s.carry.capacity(), 1603u);
    // Twice the 1603 starts, which are 1600 notes, one release sample and two regions.
    EXPECT_EQ(s.consumed_starts.capacity(), 2u * 1603);
    EXPECT_EQ(s.release_scratch.capacity(), 1u);
    EXPECT_EQ(s.start_capacities, playback_plan_scheduler::DEFAULT_START_CAPACITIES);
    EXPECT_EQ(s.cursor, 0u);
    EXPECT_FALSE(s.continuity.has_value());
    EXPECT_EQ(s.late_and_dropped, 0u);
    EXPECT_EQ(s.revision_id, "rev");
}

// Ids that agree on their first eight bytes or more, or that are prefixes of
// one another, still order bytewise in the id index and on the timeline.
TEST(SchedulerTimeline, LongSharedIdPrefixesOrderWhole) {
    const std::vector<std::string> ids = {"kick-snare-10", "kick-snare-2", "kick-snare",    "kick-sn",
                                          "kick-snare-1",  "kick-snarf",   "kick-snare-1x", "kick-s"};
    std::vector<playback_plan::PlaybackLaneEvent> same_instant;
    std::vector<playback_plan::PlaybackLaneEvent> spread;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // All starts fall on beat 0, so only the id can order them. The lengths differ from 1 to 8
        // beats, which keeps the ends at separate times.
        same_instant.push_back(
            sampler_note(ids[i], static_cast<std::uint32_t>(i + 1), 0.0, 1.0 + static_cast<double>(i)));
        spread.push_back(synth_note(ids[i], static_cast<std::uint32_t>(i + 1), 0.5 * static_cast<double>(i % 3), 1.0));
    }
    const auto s = PlaybackPlanScheduler::from_plan(
        plan({track(2, sampler_program(), same_instant), track(1, synth_program(), spread)}));

    std::vector<std::size_t> by_id(s.timeline.size());
    for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
    std::sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) {
        // Start and end of a note share track and id, so the event index is the last key. It makes
        // the order total, and std::sort, which is not stable, can give only one result.
        return std::tie(s.timeline[a].engine_track_id, s.timeline[a].event_id, a) <
               std::tie(s.timeline[b].engine_track_id, s.timeline[b].event_id, b);
    });
    EXPECT_EQ(s.id_order, by_id);

    // The starts at beat 0 come out in id order, whole ids compared.
    std::vector<std::string> first_starts;
    for (const auto& e : s.timeline)
        if (e.time == 0.0 && e.kind == SamplerStart) first_starts.push_back(e.event_id);
    auto expected = ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(first_starts, expected);
    // Covers the whole timeline, ends and synth events included: no event may sort before its
    // predecessor under the scheduler's own comparison. Two events that compare equal would pass.
    for (std::size_t i = 1; i < s.timeline.size(); ++i)
        EXPECT_FALSE(playback_plan_scheduler::timeline_event_before(s.timeline[i], s.timeline[i - 1])) << i;
}

TEST(SchedulerTimeline, EventIndexesByIdAndByVoice) {
    const auto s = PlaybackPlanScheduler::from_plan(plan({
        track(2, sampler_program(), {sampler_note("b", 7, 0.0, 1.0), sampler_note("a", 9, 2.0, 1.0)}),
        track(1, synth_program(), {synth_note("z", 3, 1.0, 1.0)}),
    }));
    ASSERT_EQ(s.id_order.size(), s.timeline.size());
    ASSERT_EQ(s.voice_order.size(), s.timeline.size());
    for (std::size_t i = 1; i < s.id_order.size(); ++i) {
        const auto& a = s.timeline[s.id_order[i - 1]];
        const auto& b = s.timeline[s.id_order[i]];
        // Equal keys are allowed because the start and the end of one note have the same track and
        // id.
        EXPECT_LE(std::tie(a.engine_track_id, a.event_id), std::tie(b.engine_track_id, b.event_id));
    }
    // The track outranks the id: "z" is the last of the three ids but sits on track 1.
    EXPECT_EQ(s.timeline[s.id_order.front()].event_id, "z");
    for (std::size_t i = 0; i < s.voice_order.size(); ++i) {
        const auto& entry = s.voice_order[i];
        EXPECT_EQ(s.timeline[entry.event_index].voice_id, entry.voice_id);
        if (i > 0) {
            const auto& prev = s.voice_order[i - 1];
            // Strictly increasing here, since the event index is part of the key and no two
            // entries may point to the same event.
            EXPECT_LT(std::tie(prev.engine_track_id, prev.voice_id, prev.event_index),
                      std::tie(entry.engine_track_id, entry.voice_id, entry.event_index));
        }
    }
}

// Track and voice ids that differ in every byte, voices shared by several
// notes, ids alike in their first eight bytes (zero bytes included) or
// differing past them: the
// voice index is ordered by (track, voice, event index) and the id index by
// (track, id bytes, event index) all the same.
TEST(SchedulerTimeline, EventIndexesOrderIdsOfEveryWidth) {
    const std::uint32_t voices[] = {0xffffffffu, 256, 1, 65539, 0x01000002u, 256, 0xff, 1, 0x00ff0000u, 65539};
    const std::uint32_t tracks[] = {0x01000000u, 70000, 300, 1, 0xffffffffu};
    std::vector<PlaybackPlanTrack> list;
    for (std::size_t t = 0; t < std::size(tracks); ++t) {
        std::vector<PlaybackLaneEvent> notes;
        for (std::size_t i = 0; i < std::size(voices); ++i) {
            // Rotates the voice list by three places per track, so the same note id meets a
            // different voice on each track and neither index can come out right by following the
            // other.
            const std::uint32_t voice = voices[(i + 3 * t) % std::size(voices)];
            // Three id shapes: short ones such as "n0", long ones whose last digit falls as i
            // grows, so creation order is not id order, and "n" followed by zero to two zero
            // bytes. The explicit length is needed because a plain C string would end at the first
            // zero byte and make those last ids equal.
            const std::string id = i % 3 == 0   ? "n" + std::to_string(i)
                                   : i % 3 == 1 ? "long-shared-" + std::to_string(9 - i)
                                                : std::string("n\0\0", 1 + (i / 3) % 3);
            notes.push_back(sampler_note(id, voice, 0.5 * static_cast<double>(i % 4), 1.0));
        }
        list.push_back(track(tracks[t], sampler_program(), notes));
    }
    const auto s = PlaybackPlanScheduler::from_plan(plan(list));

    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::size_t>> expected;
    // The expected order is built from the timeline and sorted as tuples, which compares track and
    // voice as unsigned numbers. Voice 0xffffffff must therefore come last within its track, not
    // first as a signed -1 would.
    for (std::size_t i = 0; i < s.timeline.size(); ++i)
        expected.emplace_back(s.timeline[i].engine_track_id, s.timeline[i].voice_id, i);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(s.voice_order.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& entry = s.voice_order[i];
        EXPECT_EQ(std::tie(entry.engine_track_id, entry.voice_id, entry.event_index), expected[i]) << i;
    }

    std::vector<std::size_t> by_id(s.timeline.size());
    for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
    std::sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) {
        // std::string compares whole contents including zero bytes, and a prefix sorts before the
        // longer id, so "n" precedes "n" with one zero byte.
        return std::tie(s.timeline[a].engine_track_id, s.timeline[a].event_id, a) <
               std::tie(s.timeline[b].engine_track_id, s.timeline[b].event_id, b);
    });
    EXPECT_EQ(s.id_order, by_id);
}

}  // namespace

}  // namespace scheduler_timeline_test
