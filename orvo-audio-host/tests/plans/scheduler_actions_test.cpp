// The scheduler on the render thread: frame-exact segment actions, late and
// trimmed starts, voice stealing, release samples, a full action buffer,
// reconstruction at a position, resolving actions into engine operations,
// the live-voice order, and that none of it allocates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "alloc_guard.h"
#include "hand_timeline.h"
#include "plan_builder.h"
#include "plan_fixtures.h"
#include "engine_runtime/playback_plan_scheduler.h"

namespace scheduler_actions_test {

namespace {

using namespace plan_builder;
using namespace playback_plan_scheduler;

// Builds small plans by hand, turns them into a scheduler with from_plan, and collects frame
// ranges into an action buffer whose entries are compared by frame, event id and kind. The
// scheduler carries state from call to call: the cursor over its sorted timeline, the lists of
// live voices, and a counter of late or dropped events. Segments of one scheduler are therefore
// collected in rising order, and what an earlier segment started decides what a later one steals,
// releases or skips. Other tests rebuild the sounding voices at a position, or resolve single
// actions into the operations the engine receives.
constexpr float RATE = 48000.0f;

// Seconds as the beats of a note at 120 bpm.
double beats(double seconds) { return 2.0 * seconds; }

// Collects a segment of `frames` frames starting at frame `first` (base 0).
bool collect(PlaybackPlanScheduler& s, PlanActionBuffer& actions, std::uint64_t first, std::uint64_t frames,
             float rate = RATE) {
    // Both bounds are divided out of whole frame numbers instead of being summed up, so the end of
    // one segment is exactly the same double as the start of the next and no event can fall
    // between them.
    const double start = static_cast<double>(first) / rate;
    const double end = static_cast<double>(first + frames) / rate;
    // The 0 is the base frame, so the offsets in the buffer count from the start of this segment.
    // The result is true when the buffer overflowed.
    return s.collect_segment_actions(frames, 0, actions, start, end, rate);
}

// An action in a form that can be compared and read in a failure message: the event's id stands in
// place of its timeline index, which would depend on how the plan was sorted.
struct Played {
    std::uint64_t frame;
    std::string id;
    PlanActionKind kind;
    bool start;
    bool operator==(const Played&) const = default;
    friend void PrintTo(const Played& p, std::ostream* os) {
        *os << "{" << p.frame << ", " << p.id << (p.start ? "+" : "-") << ", kind " << static_cast<int>(p.kind) << "}";
    }
};

std::vector<Played> played(const PlaybackPlanScheduler& s, const PlanActionBuffer& actions) {
    std::vector<Played> out;
    for (const PlanAction& a : actions) {
        // A release-all concerns no single event, so it is handled before event_index is used to
        // look into the timeline.
        if (a.kind == PlanActionKind::ReleaseAll) {
            out.push_back({a.frame_offset, "*", a.kind, false});
            continue;
        }
        const auto& e = s.timeline[a.event_index];
        // The start flag comes from the event and not from the kind: a StopVoice action names the
        // start event of the voice it stops, so it shows up here with start set to true.
        out.push_back({a.frame_offset, e.event_id, a.kind, e.is_start()});
    }
    return out;
}

// Finds the first start, or with start false the first end, that carries the id. Ids must be
// unique within a test's plan for the result to be clear.
std::size_t index_of(const PlaybackPlanScheduler& s, std::string_view id, bool start = true) {
    for (std::size_t i = 0; i < s.timeline.size(); ++i)
        if (s.timeline[i].event_id == id && s.timeline[i].is_start() == start) return i;
    // Throwing makes a mistyped id fail the test at once, where a returned index could quietly
    // point at another event.
    throw std::runtime_error("no event " + std::string(id));
}

// One event time close to a segment border, with the segment and offset it must land on. A case
// with late set to 1 plays in neither segment.
struct RoundingCase {
    const char* name;
    double frames_after_start;  // event time relative to the first segment's start, in frames
    bool in_first;              // due in the first segment
    std::uint64_t offset;       // its offset in the segment where it plays
    // The expected value of late_and_dropped after the first segment.
    std::uint32_t late;
};

TEST(SchedulerActions, EventsAreStampedAtTheirRoundedFrame) {
    const RoundingCase cases[] = {
        {"0.4 frame early", -0.4, true, 0, 0},      {"0.6 frame early", -0.6, true, 0, 1},
        {"0.4 frame late", 0.4, true, 0, 0},        {"0.6 frame late", 0.6, true, 1, 0},
        {"mid segment", 100.3, true, 100, 0},       {"rounds to the frame count", 255.6, false, 0, 0},
        {"on the segment end", 256.0, false, 0, 0},
    };
    // Starting at 1 s rather than 0 leaves room for events that lie before the segment.
    const std::uint64_t first = 48000;  // the segment starts at 1 s
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The time is rounded to a whole frame before it is compared with the segment. At -0.4 the
        // event lies at 47999.6, which rounds to 48000 and plays at offset 0; at -0.6 it lies at
        // 47999.4, rounds to 47999 and is late.
        const double seconds = 1.0 + c.frames_after_start / RATE;
        // The length of 8 beats is 4 s at 120 bpm, so the note's end stays outside both segments
        // and the cursor counts the start alone.
        auto s = PlaybackPlanScheduler::from_plan(
            plan({track(1, sampler_program(), {sampler_note("n", 1, beats(seconds), 8.0)})}));
        PlanActionBuffer actions(16);
        EXPECT_FALSE(collect(s, actions, first, 256));
        std::vector<Played> expected;
        if (c.in_first && c.late == 0) expected.push_back({c.offset, "n", PlanActionKind::PlayEvent, true});
        EXPECT_EQ(played(s, actions), expected);
        EXPECT_EQ(s.late_and_dropped, c.late);
        // A late start moves the cursor too, so it is not looked at again in the next segment.
        EXPECT_EQ(s.cursor, c.in_first ? 1u : 0u);

        PlanActionBuffer next(16);
        // The following 256 frames must pick up what the first segment left. The event at 255.6
        // rounds to 256, one past the last offset of the first segment, and so plays here at
        // offset 0.
        collect(s, next, first + 256, 256);
        expected.clear();
        if (!c.in_first) expected.push_back({c.offset, "n", PlanActionKind::PlayEvent, true});
        EXPECT_EQ(played(s, next), expected);
    }
}

TEST(SchedulerActions, BaseFrameIsAddedToTheOffset) {
    auto s = PlaybackPlanScheduler::from_plan(plan({track(1, synth_program(), {synth_note("n", 1, beats(0.5), 1.0)})}));
    PlanActionBuffer actions(4);
    // The segment begins at 0.49 s and the note at 0.5 s, which is 0.01 s or 480 frames later. The
    // base of 100 is added on top, giving 580.
    s.collect_segment_actions(1000, 100, actions, 0.49, 0.49 + 1000.0 / RATE, RATE);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].frame_offset, 100u + 480u);
}

// The absolute frame of every start and end, walking the timeline in blocks,
// against the tempo map worked out here: 120 bpm, then 97.5 bpm from beat 8.
TEST(SchedulerActions, StartsLandOnTheirFrameForEveryBlockSizeAndRate) {
    std::vector<PlaybackLaneEvent> notes;
    std::vector<double> note_beats;
    for (std::uint32_t i = 0; i < 40; ++i) {
        // The odd first beat keeps the notes off the beat grid. The last note ends at beat
        // 11.9123, and note 26 runs from beat 7.8123 to 8.0123, so its end lies on the far side of
        // the tempo change.
        const double beat = 0.0123 + 0.3 * i;
        note_beats.push_back(beat);
        notes.push_back(synth_note("n" + std::to_string(100 + i), i + 1, beat, 0.2));
    }
    const auto base_plan = plan({track(1, synth_program(), notes)}, {tempo(0, 120), tempo(8, 97.5)});
    // Eight beats at 120 bpm take 4 s; later beats last 60/97.5 s. Beat 8.0123 gives about 4.00757
    // s, which is frame 192363 at 48 kHz.
    auto seconds_of = [](double beat) { return beat <= 8.0 ? beat * 0.5 : 4.0 + (beat - 8.0) * 60.0 / 97.5; };

    for (const float rate : {44100.0f, 48000.0f, 96000.0f})
        for (const std::uint64_t block : {1u, 31u, 256u, 1023u}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, block " + std::to_string(block));
            // A fresh scheduler for each pairing of rate and block size, since the cursor and the
            // live voices of the previous walk would otherwise carry over.
            auto s = PlaybackPlanScheduler::from_plan(base_plan);
            PlanActionBuffer actions(64);
            std::vector<std::pair<std::string, std::uint64_t>> got;
            // Seven seconds reach past the last end, at about 6.41 s, so both edges of every note
            // are collected.
            const auto total = static_cast<std::uint64_t>(7.0 * rate);
            for (std::uint64_t first = 0; first < total; first += block) {
                // Collecting appends to the buffer, so without this the actions of earlier blocks
                // would be counted again and the 64 slots could run out.
                actions.clear();
                collect(s, actions, first, block, rate);
                for (const PlanAction& a : actions) {
                    const auto& e = s.timeline[a.event_index];
                    // Offsets are relative to the block; adding its first frame gives the absolute
                    // frame, which must not depend on the block size.
                    got.emplace_back(e.event_id + (e.is_start() ? "+" : "-"), first + a.frame_offset);
                }
            }
            std::vector<std::pair<std::string, std::uint64_t>> expected;
            for (std::size_t i = 0; i < note_beats.size(); ++i) {
                const std::string id = "n" + std::to_string(100 + i);
                const auto frame_at = [&](double beat) {
                    return static_cast<std::uint64_t>(std::llround(seconds_of(beat) * rate));
                };
                expected.emplace_back(id + "+", frame_at(note_beats[i]));
                expected.emplace_back(id + "-", frame_at(note_beats[i] + 0.2));
            }
            // Sorting by id and then frame compares the two lists without asking for an order
            // among the events.
            std::sort(got.begin(), got.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(got, expected);
            // A border between two blocks must not make an event late, even with blocks of a
            // single frame.
            EXPECT_EQ(s.late_and_dropped, 0u);
        }
}

TEST(SchedulerActions, ALateStartNeverSoundsAndItsEndPlaysNothing) {
    // The note runs from 0.5 s to 1.5 s; collection begins at 1 s.
    auto s = PlaybackPlanScheduler::from_plan(
        plan({track(1, sampler_program(), {sampler_note("n", 1, beats(0.5), beats(1.0))})}));
    PlanActionBuffer actions(8);
    // The segment covers frames 48000 to 95999. The start at 24000 is behind it and the end at
    // 72000 inside it, yet the end has no sounding voice to stop.
    collect(s, actions, 48000, 48000);
    EXPECT_TRUE(actions.empty());
    // The lost start is counted and the end that goes with it is not, so one note adds one.
    EXPECT_EQ(s.late_and_dropped, 1u);
    EXPECT_TRUE(s.live_notes.empty());
    // Both the start and the end have been passed.
    EXPECT_EQ(s.cursor, 2u);
}

TEST(SchedulerActions, ANewStartStealsTheOldestVoiceOfItsKindAtCapacity) {
    // 129 long synth notes 1 ms apart from 10 ms, and one sampler note.
    std::vector<PlaybackLaneEvent> notes;
    // One note more than the synth capacity of 128. Each lasts 100 beats, or 50 s, so none of them
    // ends by itself while the test runs.
    for (std::uint32_t i = 0; i < 129; ++i)
        notes.push_back(synth_note("s" + std::to_string(1000 + i), i + 1, beats(0.01 + 0.001 * i), 100.0));
    auto s = PlaybackPlanScheduler::from_plan(
        plan({track(1, synth_program(), notes), track(2, sampler_program(), {sampler_note("k", 1, 0.0, 100.0)})}));
    // The capacities are indexed by kind: sampler, then synth, then region. The frame counts below
    // rest on this value being 128.
    ASSERT_EQ(s.start_capacities[1], 128u);
    PlanActionBuffer actions(512);
    collect(s, actions, 0, 6600);  // up to 137.5 ms: the sampler note and 128 synth notes
    EXPECT_EQ(actions.size(), 129u);
    EXPECT_EQ(s.live_notes.size(), 129u);

    actions.clear();
    collect(s, actions, 6600, 100);  // the 129th synth start, at 138 ms
    // The 129th start is at 138 ms, which is frame 6624, and so 24 frames into this segment.
    const std::uint64_t frame = 6624 - 6600;
    // The stop stands before the play at the same frame, so the oldest voice is given up before
    // the new one begins.
    EXPECT_EQ(played(s, actions), (std::vector<Played>{{frame, "s1000", PlanActionKind::StopVoice, true},
                                                       {frame, "s1128", PlanActionKind::PlayEvent, true}}));
    // One synth voice left and one came, so the count stays at 128 synth voices and one sampler
    // voice.
    EXPECT_EQ(s.live_notes.size(), 129u);
    EXPECT_FALSE(std::any_of(s.live_notes.begin(), s.live_notes.end(),
                             [&](const LiveVoice& v) { return v.start_index == index_of(s, "s1000"); }));
    // The sampler voice is of another kind and stays.
    EXPECT_TRUE(std::any_of(s.live_notes.begin(), s.live_notes.end(),
                            [&](const LiveVoice& v) { return v.kind == CoveringVoiceKind::Sampler; }));
    // A stolen voice did sound, so it does not count as dropped.
    EXPECT_EQ(s.late_and_dropped, 0u);
}

TEST(SchedulerActions, AStartOnALiveVoiceIsPlayedAgainWithoutStealing) {
    // Two notes share track 1, voice 5 (the plan install can make this).
    auto s = PlaybackPlanScheduler::from_plan(plan({track(
        1, sampler_program(), {sampler_note("a", 5, beats(0.1), 10.0), sampler_note("b", 5, beats(0.2), 10.0)})}));
    // With room for a single sampler voice, the second start would have to steal if it were taken
    // for a new voice.
    s.start_capacities[0] = 1;
    PlanActionBuffer actions(8);
    collect(s, actions, 0, 7200);
    // The starts are collected in separate segments to keep the limit on starts within one segment
    // out of this test. The buffer is not cleared, so it holds both actions, each with an offset
    // from its own segment: 9600 - 7200 = 2400 for the second.
    collect(s, actions, 7200, 16800);
    EXPECT_EQ(played(s, actions), (std::vector<Played>{{4800, "a", PlanActionKind::PlayEvent, true},
                                                       {2400, "b", PlanActionKind::PlayEvent, true}}));
    ASSERT_EQ(s.live_notes.size(), 1u);
    // The live entry is matched by track and voice, and the one already there is kept, so it still
    // names the first note's start.
    EXPECT_EQ(s.live_notes[0].start_index, index_of(s, "a"));
}

TEST(SchedulerActions, StartsBeyondACapacityInOneSegmentKeepTheLatest) {
    std::vector<PlaybackLaneEvent> notes;
    // Starts 1 ms apart, which is 48 frames, put the five notes at 0, 48, 96, 144 and 192.
    for (std::uint32_t i = 0; i < 5; ++i)
        notes.push_back(sampler_note("n" + std::to_string(i), i + 1, beats(0.001 * i), 1.0));
    auto s = PlaybackPlanScheduler::from_plan(
        plan({track(1, sampler_program(), notes), track(2, synth_program(), {synth_note("y", 1, 0.0, 1.0)})}));
    // Two sampler starts may pass, so the first three of the five are left out. The synth start
    // has its own limit and is not affected.
    s.start_capacities = {2, 128, 256};
    PlanActionBuffer actions(16);
    collect(s, actions, 0, 480);
    EXPECT_EQ(played(s, actions), (std::vector<Played>{{0, "y", PlanActionKind::PlayEvent, true},
                                                       {144, "n3", PlanActionKind::PlayEvent, true},
                                                       {192, "n4", PlanActionKind::PlayEvent, true}}));
    // Starts trimmed because later ones replace them do not raise the counter, in contrast to
    // starts lost to a full buffer.
    EXPECT_EQ(s.late_and_dropped, 0u);
    // The cursor passes the trimmed starts as well: five sampler starts and one synth start.
    EXPECT_EQ(s.cursor, 6u);
}

TEST(SchedulerActions, AFullBufferEndsWithAReleaseAll) {
    std::vector<PlaybackLaneEvent> notes;
    // The six notes share one frame, 480, so their order in the buffer comes from the timeline
    // order and not from time.
    for (std::uint32_t i = 0; i < 6; ++i)
        notes.push_back(sampler_note("n" + std::to_string(i), i + 1, beats(0.01), 1.0));
    auto s = PlaybackPlanScheduler::from_plan(plan({track(1, sampler_program(), notes)}));
    PlanActionBuffer actions(4);
    // True reports the overflow. The last of the four slots is given to the release-all, because a
    // buffer that lost actions may have lost stops too.
    EXPECT_TRUE(collect(s, actions, 0, 960));
    EXPECT_EQ(played(s, actions), (std::vector<Played>{{480, "n0", PlanActionKind::PlayEvent, true},
                                                       {480, "n1", PlanActionKind::PlayEvent, true},
                                                       {480, "n2", PlanActionKind::PlayEvent, true},
                                                       {480, "*", PlanActionKind::ReleaseAll, false}}));
    // The start that did not fit, the overwritten one and the one left over.
    EXPECT_EQ(s.late_and_dropped, 3u);
    // The lost events have been passed and are not tried again in the next segment.
    EXPECT_EQ(s.cursor, 6u);

    // A buffer without room reports the overflow and stays empty.
    auto t = PlaybackPlanScheduler::from_plan(plan({track(1, sampler_program(), notes)}));
    PlanActionBuffer none(0);
    EXPECT_TRUE(collect(t, none, 0, 960));
    EXPECT_TRUE(none.empty());
    // With no slot for even a release-all, the six starts are all counted as lost.
    EXPECT_EQ(t.late_and_dropped, 6u);
}

TEST(SchedulerActions, ConsumedEventsAreSkipped) {
    auto s = PlaybackPlanScheduler::from_plan(plan({track(
        1, sampler_program(), {sampler_note("a", 1, beats(0.001), 0.01), sampler_note("b", 2, beats(0.002), 10.0)})}));
    // Consumed starts are held as timeline indices. Note "a" would start at frame 48 and end at
    // frame 288, both inside the segment; since its start is skipped, its end plays nothing
    // either.
    s.consumed_starts.push(index_of(s, "a"));
    PlanActionBuffer actions(8);
    collect(s, actions, 0, 4800);
    EXPECT_EQ(played(s, actions), (std::vector<Played>{{96, "b", PlanActionKind::PlayEvent, true}}));
}

TEST(SchedulerActions, ReleaseSamplesPlayOnlyWhileTheirParentSounds) {
    // Parent 0.1..0.5 s; its release sample and an orphan from 0.5 s.
    const auto base =
        plan({track(1, sampler_program(),
                    {sampler_note("p", 1, beats(0.1), beats(0.4)), release_sample("rel", 2, "p", 0.0, beats(0.6)),
                     release_sample("orphan", 3, "gone", beats(0.5), 1.0)})});
    struct Case {
        const char* name;
        std::uint64_t from;  // first frame collected
        bool release_plays;
    };
    // Collecting from frame 9600, or 0.2 s, begins after the parent's start at 0.1 s. The parent
    // is then late and is not live at 0.5 s, so its release sample must stay silent.
    for (const Case c : {Case{"parent sounding", 0, true}, Case{"parent late", 9600, false}}) {
        SCOPED_TRACE(c.name);
        auto s = PlaybackPlanScheduler::from_plan(base);
        PlanActionBuffer actions(16);
        // The buffer is not cleared between segments, so it gathers the actions of the whole walk;
        // the offsets are not checked here.
        for (std::uint64_t f = c.from; f < 48000; f += 256) collect(s, actions, f, 256);
        std::vector<std::string> starts;
        // The parent's end also yields an action, so ends are filtered out before the ids are
        // compared.
        for (const PlanAction& a : actions)
            if (s.timeline[a.event_index].is_start()) starts.push_back(s.timeline[a.event_index].event_id);
        std::vector<std::string> expected;
        if (c.from == 0) expected.push_back("p");
        // The orphan is expected in neither case, as no note with its parent's id exists.
        if (c.release_plays) expected.push_back("rel");
        EXPECT_EQ(starts, expected);
    }
}

TEST(SchedulerActions, ActivateVoiceKeepsOneEntryPerVoiceWithinCapacity) {
    auto s = PlaybackPlanScheduler::from_plan(plan({
        track(1, sampler_program(), {sampler_note("a", 1, 0.0, 1.0), sampler_note("b", 1, 2.0, 1.0)}),
        track(2, audio_program(), {region("r", 1, 0.0, 1.0)}),
    }));
    EXPECT_EQ(s.activate_voice(index_of(s, "a")), 1u);
    // The second note is recognised as the voice that is already live, so the entry of "a" stays
    // and no second one is added.
    EXPECT_EQ(s.activate_voice(index_of(s, "b")), 1u);  // same track and voice
    EXPECT_EQ(s.live_notes[0].start_index, index_of(s, "a"));
    // Regions are kept in a list of their own, so voice 1 on track 2 does not meet the sampler's
    // voice 1.
    EXPECT_EQ(s.activate_voice(index_of(s, "r")), 1u);
    EXPECT_EQ(s.live_regions[0].kind, CoveringVoiceKind::Region);
    EXPECT_EQ(s.activate_voice(index_of(s, "r", false)), 5u);  // an end: its kind
    EXPECT_EQ(s.live_regions.size(), 1u);
    // An index equal to the size is one past the end of the timeline and is refused with 0.
    EXPECT_EQ(s.activate_voice(s.timeline.size()), 0u);
}

TEST(SchedulerActions, ReconstructionFindsWhatSoundsStrictlyInside) {
    auto s = PlaybackPlanScheduler::from_plan(plan({
        track(1, sampler_program(),
              {sampler_note("a", 1, beats(1.0), beats(2.0)), sampler_note("b", 2, beats(2.5), 1.0)}),
        track(2, synth_program(), {synth_note("y", 1, beats(0.5), beats(1.0))}),
        track(3, audio_program(), {region("fwd", 1, 1.0, 4.0, 10.0, false), region("rev", 2, 1.0, 4.0, 10.0, true)}),
    }));
    struct Case {
        double position;
        std::vector<std::string> notes;
    };
    // The notes span 1 to 3 s for "a", 2.5 to 3 s for "b" and 0.5 to 1.5 s for "y". A note is left
    // out at its exact start and at its exact end, so 1.0 gives "y" alone and 1.5 gives "a" alone.
    // A negative or NaN position finds nothing.
    for (const Case& c : {Case{0.0, {}}, Case{0.5, {}}, Case{0.75, {"y"}}, Case{1.0, {"y"}}, Case{1.5, {"a"}},
                          Case{2.75, {"a", "b"}}, Case{3.0, {}}, Case{-3.0, {}}, Case{std::nan(""), {}}}) {
        SCOPED_TRACE(c.position);
        // The result goes into note_scratch, which is refilled by each call and holds timeline
        // indices of start events.
        s.reconstruct_active_note_indices_scratch(c.position);
        std::vector<std::string> ids;
        for (std::size_t i : s.note_scratch) ids.push_back(s.timeline[i].event_id);
        EXPECT_EQ(ids, c.notes);
        // Rising indices mean the notes come out in timeline order.
        EXPECT_TRUE(std::is_sorted(s.note_scratch.begin(), s.note_scratch.end()));
    }

    // Regions 2 s into their span: the forward one enters 2 s into its
    // source, the reversed one at its source start.
    s.reconstruct_active_region_actions_scratch(3.0);
    ASSERT_EQ(s.region_scratch.size(), 2u);
    for (const RegionEntry& entry : s.region_scratch) {
        const bool reversed = s.timeline[entry.start_index].event_id == "rev";
        // At 3 s, half of the 4 s span has passed. The forward region goes on from 10 + 2 = 12.
        // The reversed one has the source from 10 to 12 left, read backwards, so its window still
        // begins at 10.
        EXPECT_DOUBLE_EQ(entry.source_position, reversed ? 10.0 : 12.0);
        EXPECT_DOUBLE_EQ(entry.elapsed, 2.0);
        EXPECT_DOUBLE_EQ(entry.remaining, 2.0);
    }
    // Both regions end at 5 s, and an end does not count as inside.
    s.reconstruct_active_region_actions_scratch(5.0);
    EXPECT_TRUE(s.region_scratch.empty());
}

TEST(SchedulerActions, ReconstructionKeepsTheLatestWithinCapacity) {
    std::vector<PlaybackLaneEvent> notes;
    for (std::uint32_t i = 0; i < 4; ++i)
        notes.push_back(sampler_note("n" + std::to_string(i), i + 1, beats(0.1 * i), 10.0));
    std::vector<PlaybackLaneEvent> regions;
    for (std::uint32_t i = 0; i < 3; ++i) regions.push_back(region("r" + std::to_string(i), i + 1, 0.1 * i, 10.0));
    auto s = PlaybackPlanScheduler::from_plan(
        plan({track(1, sampler_program(), notes), track(2, synth_program(), {synth_note("y", 1, 0.0, 10.0)}),
              track(3, audio_program(), regions)}));
    // Two sampler notes, one synth note and one region may sound. Four sampler notes and three
    // regions cover the position, so the ones that started earliest are left out.
    s.start_capacities = {2, 1, 1};
    s.reconstruct_active_note_indices_scratch(1.0);
    std::vector<std::string> ids;
    for (std::size_t i : s.note_scratch) ids.push_back(s.timeline[i].event_id);
    // The limit is applied per kind, while the order stays that of the timeline: "y" starts at 0
    // s, before "n2" and "n3".
    EXPECT_EQ(ids, (std::vector<std::string>{"y", "n2", "n3"}));
    s.reconstruct_active_region_actions_scratch(1.0);
    ASSERT_EQ(s.region_scratch.size(), 1u);
    EXPECT_EQ(s.timeline[s.region_scratch[0].start_index].event_id, "r2");
}

TEST(SchedulerActions, ReconstructionCountsALongNoteOnce) {
    std::vector<PlaybackLaneEvent> events;
    // Forty notes of one second follow each other without a gap, note i running from i to i + 1
    // seconds.
    for (std::uint32_t i = 0; i < 40; ++i) events.push_back(synth_note("n" + std::to_string(i), i + 1, 2.0 * i, 2.0));
    // The pad starts at beat 77, or 38.5 s, and lasts 100 s, so it overlaps the end of the row and
    // goes on far beyond it.
    events.push_back(synth_note("pad", 100, 77.0, 200.0));
    auto s = PlaybackPlanScheduler::from_plan(plan({track(1, synth_program(), std::move(events))}));
    // At exactly 39 s "n38" ends and "n39" starts. Neither is strictly inside, which leaves the
    // pad.
    s.reconstruct_active_note_indices_scratch(39.0);
    std::vector<std::string> ids;
    for (std::size_t i : s.note_scratch) ids.push_back(s.timeline[i].event_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"pad"}));
    s.reconstruct_active_note_indices_scratch(39.5);
    ids.clear();
    for (std::size_t i : s.note_scratch) ids.push_back(s.timeline[i].event_id);
    // Half a second later "n39" sounds as well. The pad is listed once and first, because it
    // started earlier.
    EXPECT_EQ(ids, (std::vector<std::string>{"pad", "n39"}));
}

TEST(SchedulerActions, ReconstructionActionsAndLiveVoices) {
    auto s = PlaybackPlanScheduler::from_plan(plan({
        track(1, sampler_program(), {sampler_note("a", 1, 0.0, 10.0), sampler_note("b", 2, 1.0, 10.0)}),
        track(2, audio_program(), {region("r", 1, 0.5, 10.0, 3.0)}),
    }));
    // A value set by hand, to show that neither reconstruction nor repopulating moves the cursor;
    // a caller that seeks has to set it.
    s.cursor = 3;
    PlanActionBuffer actions(8);
    // An action left over from before: the reconstruction must clear the buffer first, or the size
    // below would be 4.
    actions.push(PlanAction{});
    s.collect_reconstruction_actions_into(actions, 2.0);
    ASSERT_EQ(actions.size(), 3u);
    // Everything enters at offset 0, the notes ahead of the regions.
    EXPECT_EQ(played(s, actions), (std::vector<Played>{{0, "a", PlanActionKind::PlayEvent, true},
                                                       {0, "b", PlanActionKind::PlayEvent, true},
                                                       {0, "r", PlanActionKind::PlayEvent, true}}));
    EXPECT_FALSE(actions[0].source_position.has_value());
    // The region began at 0.5 s, so at 2 s it has played 1.5 s: it enters its source at 3 + 1.5 =
    // 4.5 and has 10 - 1.5 = 8.5 s left.
    EXPECT_EQ(actions[2].source_position, 4.5);
    EXPECT_EQ(actions[2].remaining, 8.5);
    EXPECT_EQ(actions[2].elapsed, 1.5);
    EXPECT_EQ(s.late_and_dropped, 0u);

    s.repopulate_active_voices_at(2.0);
    EXPECT_EQ(s.live_notes.size(), 2u);
    EXPECT_EQ(s.live_regions.size(), 1u);
    EXPECT_EQ(s.cursor, 3u);

    // Room for two of three: the second slot becomes a release-all.
    PlanActionBuffer two(2);
    s.collect_reconstruction_actions_into(two, 2.0);
    EXPECT_EQ(played(s, two), (std::vector<Played>{{0, "a", PlanActionKind::PlayEvent, true},
                                                   {0, "*", PlanActionKind::ReleaseAll, false}}));
    // The overwritten second note and the region that did not fit.
    EXPECT_EQ(s.late_and_dropped, 2u);
    PlanActionBuffer none(0);
    s.collect_reconstruction_actions_into(none, 2.0);
    EXPECT_TRUE(none.empty());
    // Without a single slot the counter rises by one, from 2 to 3, and not once for each voice
    // that was left out.
    EXPECT_EQ(s.late_and_dropped, 3u);
}

TEST(SchedulerActions, ReleaseAllFailsafe) {
    std::uint32_t counter = 0;
    PlanActionBuffer room(2);
    // With a free slot the release-all is appended and nothing is lost, so the counter stays at 0.
    install_release_all_failsafe(room, counter, 7);
    ASSERT_EQ(room.size(), 1u);
    EXPECT_EQ(room[0].kind, PlanActionKind::ReleaseAll);
    EXPECT_EQ(room[0].frame_offset, 7u);
    EXPECT_EQ(counter, 0u);

    PlanActionBuffer full(1);
    full.push(PlanAction{});
    // In a full buffer the last action is overwritten, and that loss is counted.
    install_release_all_failsafe(full, counter, 9);
    EXPECT_EQ(full[0].kind, PlanActionKind::ReleaseAll);
    EXPECT_EQ(full[0].frame_offset, 9u);
    EXPECT_EQ(counter, 1u);

    PlanActionBuffer none(0);
    install_release_all_failsafe(none, counter, 0);
    // With no slot there is nothing to overwrite, so the counter stays as it was.
    EXPECT_EQ(counter, 1u);

    // The counter stops at its largest value instead of wrapping round to 0.
    counter = std::numeric_limits<std::uint32_t>::max();
    install_release_all_failsafe(full, counter, 0);
    EXPECT_EQ(counter, std::numeric_limits<std::uint32_t>::max());
}

// A copy of the alternative the action resolved to (a default one, and a
// failure, when it resolved to another).
template <class T>
T as(const ResolvedPlanAction& action) {
    EXPECT_TRUE(std::holds_alternative<T>(action));
    const T* alternative = std::get_if<T>(&action);
    // The default value after a failed check lets the rest of the test run on without reading
    // through a null pointer.
    return alternative ? *alternative : T{};
}

// The kind keeps its default, under which a start event resolves to a start and an end event to a
// stop.
PlanAction play(std::size_t index) {
    PlanAction a;
    a.event_index = index;
    return a;
}

TEST(SchedulerActions, SamplerStartsResolveToNoteOns) {
    // Voice 2 at full velocity with buffer 4. The velocity factor is 1, so the gain below shows
    // the limit alone.
    auto loud = sampler_note("loud", 2, 0.0, 1.0, 127, 4);
    auto& l = std::get<PlaybackLaneEvent::Sampler>(loud.value);
    l.gain = 20.0f;
    l.left_pan = -1.0;
    l.right_pan = 0.5;
    l.loop_start_frame = 100;
    l.loop_end_frame = 900;
    l.start_frame = 5.0;
    l.playback_rate = 0.5;
    auto soft = sampler_note("soft", 3, 0.0, 1.0, 50, 4);
    std::get<PlaybackLaneEvent::Sampler>(soft.value).left_pan = 0.25;
    const auto s = PlaybackPlanScheduler::from_plan(plan(
        {track(9, sampler_program(),
               {loud, soft, release_sample("rel", 4, "loud", 0.0, 4.0), release_sample("orphan", 5, "x", 0.0, 1.0)})}));

    // The helper returns by value. Binding a reference to its member keeps the whole temporary
    // alive until the end of the test.
    const auto& a = as<resolved::SamplerNoteOn>(s.resolve_action(play(index_of(s, "loud")))).note;
    EXPECT_EQ(a.track_id, 9u);
    EXPECT_EQ(a.voice_id, 2u);
    EXPECT_EQ(a.buffer_id, 4u);
    EXPECT_EQ(a.scope, 0);
    EXPECT_TRUE(a.ids_valid);
    // The gain of 20 is limited to 15.848932, which is 10^(24/20), or +24 dB.
    EXPECT_EQ(a.gain, 15.848932f);
    // Both pans are set on this note. On "soft", where only the left one is, the flag is 0 and the
    // right pan reads 0.
    EXPECT_EQ(a.separate_pans, 1u);
    EXPECT_EQ(a.left_pan, -1.0f);
    EXPECT_EQ(a.right_pan, 0.5f);
    EXPECT_EQ(a.loop_start_frame, 100.0f);
    EXPECT_EQ(a.loop_end_frame, 900.0f);
    EXPECT_EQ(a.start_frame, 5.0f);
    EXPECT_EQ(a.playback_rate, 0.5f);
    EXPECT_EQ(a.attack_ms, 2.0f);
    EXPECT_EQ(a.release_ms, 80.0f);
    EXPECT_FALSE(a.release_of.has_value());

    const auto& b = as<resolved::SamplerNoteOn>(s.resolve_action(play(index_of(s, "soft")))).note;
    // Velocity scales the gain linearly, 50 out of 127.
    EXPECT_FLOAT_EQ(b.gain, 50.0f / 127.0f);
    EXPECT_EQ(b.separate_pans, 0u);
    EXPECT_EQ(b.left_pan, 0.25f);
    EXPECT_EQ(b.right_pan, 0.0f);
    EXPECT_EQ(b.loop_start_frame, 0.0f);
    EXPECT_EQ(b.loop_end_frame, 0.0f);

    const auto& rel = as<resolved::SamplerNoteOn>(s.resolve_action(play(index_of(s, "rel")))).note;
    // The parent is given by its voice id, 2, and not by its event id.
    EXPECT_EQ(rel.release_of, 2u);
    EXPECT_GE(rel.hold_duration_ms, 1.0f);
    const auto& orphan = as<resolved::SamplerNoteOn>(s.resolve_action(play(index_of(s, "orphan")))).note;
    // A release sample without its parent gets the largest id rather than an empty value, which
    // keeps it apart from an ordinary note, whose release_of is empty.
    EXPECT_EQ(orphan.release_of, std::numeric_limits<std::uint32_t>::max());
}

TEST(SchedulerActions, EndsStopsAndStrayActions) {
    const auto s = PlaybackPlanScheduler::from_plan(plan({
        track(1, sampler_program(), {sampler_note("a", 11, 0.0, 1.0)}),
        track(2, synth_program(), {synth_note("y", 12, 0.0, 1.0)}),
        track(3, audio_program(), {region("r", 13, 0.0, 1.0)}),
    }));
    PlanAction stop;
    stop.kind = PlanActionKind::StopVoice;
    for (const auto& [id, track_id] : {std::pair{"a", 1u}, std::pair{"y", 2u}, std::pair{"r", 3u}}) {
        SCOPED_TRACE(id);
        // The stop points at the start event, while the end is looked up as an event of its own.
        // Both must lead to the same kind of operation for the same voice.
        stop.event_index = index_of(s, id);
        const auto by_stop = s.resolve_action(stop);
        const auto by_end = s.resolve_action(play(index_of(s, id, false)));
        EXPECT_EQ(by_stop.index(), by_end.index());
        // The three stop operations derive from VoiceOff, so the visitor copies out that common
        // part and one set of checks serves them all.
        const auto& off = std::visit(
            [](const auto& v) -> resolved::VoiceOff {
                if constexpr (std::is_base_of_v<resolved::VoiceOff, std::decay_t<decltype(v)>>) return v;
                else return {};
            },
            by_stop);
        EXPECT_EQ(off.engine_track_id, track_id);
        // The voices were numbered 11, 12 and 13 on tracks 1, 2 and 3.
        EXPECT_EQ(off.voice_id, 10 + track_id);
    }
    EXPECT_TRUE(std::holds_alternative<resolved::SamplerNoteOff>(s.resolve_action(play(index_of(s, "a", false)))));
    EXPECT_TRUE(std::holds_alternative<resolved::SynthNoteOff>(s.resolve_action(play(index_of(s, "y", false)))));
    EXPECT_TRUE(std::holds_alternative<resolved::RegionStop>(s.resolve_action(play(index_of(s, "r", false)))));

    EXPECT_TRUE(std::holds_alternative<resolved::Unresolved>(s.resolve_action(play(s.timeline.size()))));
    stop.event_index = 1000;
    EXPECT_TRUE(std::holds_alternative<resolved::Unresolved>(s.resolve_action(stop)));
    PlanAction all;
    all.kind = PlanActionKind::ReleaseAll;
    // The index is out of range on purpose: a release-all resolves without looking at it.
    all.event_index = 1000;
    EXPECT_TRUE(std::holds_alternative<resolved::ReleaseAll>(s.resolve_action(all)));
}

TEST(SchedulerActions, SynthStartsUseTheTrackTemplate) {
    // The template has a pitch of 40, but the note number and frequency come from the event, 72
    // and 523.25. The pan is taken from the template.
    const auto full = plan_fixtures::parse(R"({"patchVersion":2,"pan":0.25,"pitchMidi":40})");
    const auto flat = plan_fixtures::parse(R"({"waveform":"saw","gain":0.5,"pan":-0.5})");
    const auto s = PlaybackPlanScheduler::from_plan(plan({
        track(1, synth_program(full), {synth_note("f", 3, 0.0, 1.0, 72, 127, 523.25)}),
        track(2, synth_program(flat), {synth_note("s", 4, 0.0, 1.0, 72, 64, 523.25)}),
        track(3, synth_program(plan_fixtures::parse(R"({"voiceScope":"bad","pan":0.9})")),
              {synth_note("none", 5, 0.0, 1.0, 50, 10, 110.0)}),
    }));
    const auto& f = as<resolved::SynthNoteOn>(s.resolve_action(play(index_of(s, "f")))).note;
    ASSERT_TRUE(f.has_patch());
    EXPECT_EQ(f.track_id, 1u);
    EXPECT_EQ(f.voice_id, 3u);
    EXPECT_EQ(f.scope, 0);
    EXPECT_EQ(f.frequency_hz, 523.25f);
    EXPECT_EQ(f.pan, 0.25f);
    EXPECT_EQ(std::get<synth_note_on::PatchNote>(f.body).note_number, 72u);
    EXPECT_EQ(std::get<synth_note_on::PatchNote>(f.body).velocity, 1.0f);

    const auto& flat_note = as<resolved::SynthNoteOn>(s.resolve_action(play(index_of(s, "s")))).note;
    ASSERT_FALSE(flat_note.has_patch());
    EXPECT_EQ(std::get<synth_note_on::FlatSynthNote>(flat_note.body).waveform, 1u);
    // The template's gain stays 0.5 although the event has velocity 64, so velocity does not scale
    // a flat note.
    EXPECT_EQ(std::get<synth_note_on::FlatSynthNote>(flat_note.body).gain, 0.5f);
    EXPECT_EQ(flat_note.pan, -0.5f);
    EXPECT_EQ(flat_note.track_id, 2u);

    const auto& plain = as<resolved::SynthNoteOn>(s.resolve_action(play(index_of(s, "none")))).note;
    EXPECT_FALSE(plain.has_patch());
    // The third template is refused as a whole because of its voiceScope: the body is the default
    // one and its pan of 0.9 is not taken over either. Track, voice and frequency still come from
    // the event.
    EXPECT_EQ(plain.body, s.default_synth_note.body);
    EXPECT_EQ(plain.pan, 0.0f);
    EXPECT_EQ(plain.track_id, 3u);
    EXPECT_EQ(plain.voice_id, 5u);
    EXPECT_EQ(plain.frequency_hz, 110.0f);
}

TEST(SchedulerActions, RegionStartsCarryTheirEntryPoint) {
    auto r = region("r", 6, 1.0, 4.0, 2.0, true, 33);
    auto& e = std::get<PlaybackLaneEvent::AudioRegion>(r.value);
    e.gain = 0.5f;
    e.fade_in_seconds = 0.1;
    e.fade_out_seconds = 0.2;
    e.crossfade_in_seconds = 0.3;
    e.crossfade_out_seconds = 0.4;
    e.allow_declick_out = false;
    const auto s = PlaybackPlanScheduler::from_plan(plan({track(8, audio_program(), {r})}));
    // Without an entry point in the action, the region plays its whole window from the start of
    // its source.
    PlanAction action = play(index_of(s, "r"));
    const auto plain = as<resolved::RegionStart>(s.resolve_action(action)).region;
    EXPECT_EQ(plain.window_start, 2.0);
    EXPECT_EQ(plain.window_length, 4.0);
    EXPECT_EQ(plain.elapsed_at_start, 0.0);
    EXPECT_EQ(plain.total_length, 4.0);
    EXPECT_EQ(plain.fade_in, 0.1);
    EXPECT_EQ(plain.fade_out, 0.2);
    EXPECT_EQ(plain.crossfade_in, 0.3);
    EXPECT_EQ(plain.crossfade_out, 0.4);
    EXPECT_EQ(plain.track_id, 8u);
    EXPECT_EQ(plain.voice_id, 6u);
    EXPECT_EQ(plain.buffer_id, 33u);
    EXPECT_EQ(plain.gain, 0.5f);
    EXPECT_TRUE(plain.reverse);
    EXPECT_TRUE(plain.declick_in_allowed);
    EXPECT_FALSE(plain.declick_out_allowed);

    // The three entry values replace the window and the elapsed time just as given; nothing is
    // worked out again from the event.
    action.source_position = 2.5;
    action.remaining = 1.5;
    action.elapsed = 2.5;
    const auto entered = as<resolved::RegionStart>(s.resolve_action(action)).region;
    EXPECT_EQ(entered.window_start, 2.5);
    EXPECT_EQ(entered.window_length, 1.5);
    EXPECT_EQ(entered.elapsed_at_start, 2.5);
    // The full length stays at 4 s although 1.5 s remain, so the entry at 2.5 s can still be
    // placed within the whole region.
    EXPECT_EQ(entered.total_length, 4.0);
}

TEST(SchedulerActions, LiveVoiceOrder) {
    // (track, key, kind, id) per event.
    struct E {
        std::uint32_t track;
        const char* key;
        TimelineKind kind;
        const char* id;
    };
    using enum TimelineKind;
    const E events[] = {{2, "k", SamplerStart, "a"}, {1, "kb", SamplerStart, "a"}, {1, "k", SynthStart, "a"},
                        {1, "k", SamplerStart, "b"}, {1, "k", SamplerStart, "a"},  {1, "", RegionStart, "z"},
                        {1, "k", SamplerStart, "a"}};
    hand_timeline::HandTimeline timeline;
    for (const E& e : events) {
        playback_plan_scheduler::NotePayload payload;
        payload.key = e.key;
        // The track is set on the stored event, through the reference that add returns.
        timeline.add(e.kind, e.id, payload).engine_track_id = e.track;
    }
    std::vector<LiveVoice> voices;
    // Filling the list backwards means a sort that merely kept the order of equal voices would put
    // 6 before 4. The loop counts from the size down to 1 because an unsigned index cannot drop
    // below 0.
    for (std::size_t i = timeline.events.size(); i > 0; --i) voices.push_back(LiveVoice{i - 1, 0, 0, {}});
    // An index outside the timeline has nothing to compare by and must be sorted last without
    // being looked up.
    voices.push_back(LiveVoice{99, 0, 0, {}});
    PlaybackPlanScheduler::sort_live_voices(voices, timeline.events, timeline.payloads);
    std::vector<std::size_t> order;
    for (const auto& v : voices) order.push_back(v.start_index);
    // Track decides first, then key, kind and id, and the timeline index last. Track 2 puts event
    // 0 behind the others, "kb" puts 1 behind 2, the synth kind puts 2 behind 3, and 4 and 6
    // differ in nothing but their index.
    EXPECT_EQ(order, (std::vector<std::size_t>{5, 4, 6, 3, 2, 1, 0, 99}));
}

TEST(SchedulerActions, APlanWithoutEventsPlaysNothing) {
    auto s = PlaybackPlanScheduler::from_plan(plan({track(1, sampler_program(), {})}));
    PlanActionBuffer actions(4);
    EXPECT_FALSE(collect(s, actions, 0, 256));
    s.collect_reconstruction_actions_into(actions, 1.0);
    s.repopulate_active_voices_at(1.0);
    EXPECT_TRUE(actions.empty());
    EXPECT_TRUE(s.live_notes.empty() && s.live_regions.empty());
    EXPECT_EQ(s.note_spans.live(s.timeline, 0).begin(), s.note_spans.live(s.timeline, 0).end());
    // A plan without notes reserves no room for live voices.
    EXPECT_EQ(s.live_notes.capacity(), 0u);
    EXPECT_EQ(s.cursor, 0u);
}

// Every render-thread entry of the scheduler, on a plan with notes, a long
// pad, release samples and regions.
TEST(SchedulerActions, RenderThreadEntriesAllocateNothing) {
    std::vector<PlaybackLaneEvent> notes;
    // The ids are too long for a string's inline storage, so copying one on the render path would
    // allocate and be noticed.
    for (std::uint32_t i = 0; i < 200; ++i)
        notes.push_back(sampler_note("note-with-a-long-identifier-" + std::to_string(i), i + 1, 0.25 * i, 0.5));
    // From 0.5 s to 50.5 s the pad outlasts the 30 s that are walked, and it lies under the short
    // notes.
    notes.push_back(sampler_note("pad", 1000, 1.0, 100.0));
    notes.push_back(release_sample("release-sample-with-a-long-id", 1001, "pad", 0.0, 102.0));
    std::vector<PlaybackLaneEvent> regions;
    for (std::uint32_t i = 0; i < 20; ++i)
        regions.push_back(region("region-" + std::to_string(i), i + 1, 1.1 * i, 2.0));
    auto s = PlaybackPlanScheduler::from_plan(
        plan({track(1, sampler_program(), notes), track(2, synth_program(), {synth_note("y", 1, 3.0, 4.0)}),
              track(3, audio_program(), regions)}));
    s.start_capacities = {3, 1, 2};  // stealing and trimming too
    // The scheduler and both buffers are built before the guard and outlive it, so their own
    // memory is not counted.
    PlanActionBuffer actions(plan_action_capacity(16));
    PlanActionBuffer tiny(2);
    std::size_t actions_seen = 0;
    std::size_t resolved_seen = 0;
    std::size_t blocks = 0;
    {
        test_support::AllocGuard guard;
        for (std::uint64_t f = 0; f < 48000 * 30; f += 512) {
            actions.clear();
            collect(s, actions, f, 512);
            for (const PlanAction& a : actions) {
                actions_seen += 1;
                // Resolving and holding the operation by value is part of what must not allocate.
                const auto r = s.resolve_action(a);
                if (!std::holds_alternative<resolved::Unresolved>(r)) resolved_seen += 1;
            }
            if (++blocks % 400 == 0) {  // a seek every 4.3 s
                s.repopulate_active_voices_at(static_cast<double>(f) / RATE);
                // The small buffer takes the overflow path and the larger one below the ordinary
                // path.
                s.collect_reconstruction_actions_into(tiny, static_cast<double>(f) / RATE);
                s.collect_reconstruction_actions_into(actions, static_cast<double>(f) / RATE);
                s.cursor = s.count_events_before(static_cast<double>(f) / RATE);
                // Walks the spans around the cursor to exercise that iteration as well; adding to
                // the counter gives the loop a result.
                for (const Span& span : s.note_spans.live(s.timeline, s.cursor)) actions_seen += span.start_index > 0;
            }
        }
        PlaybackPlanScheduler::sort_live_voices(s.live_notes.items(), s.timeline, s.payloads);
        install_release_all_failsafe(tiny, s.late_and_dropped, 0);
        s.activate_voice(0);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.frees(), 0u);
    }
    // These bounds show that the walk did produce and resolve actions; a scheduler that did
    // nothing would also pass the allocation checks.
    EXPECT_GT(actions_seen, 400u);
    EXPECT_GT(resolved_seen, 400u);
}

}  // namespace

}  // namespace scheduler_actions_test
