// Continuity groups: base ids of note instances and the comparison of the
// old plan's sounding voices with the new plan's covering voices.
#include <gtest/gtest.h>

#include <cmath>

#include "alloc_guard.h"
#include "engine_runtime/playback_continuity.h"
#include "hand_timeline.h"

namespace continuity_test {

namespace {

using hand_timeline::HandTimeline;
using playback_continuity::CoveringInstance;
using playback_continuity::event_instance_id;
using playback_continuity::interchangeable_groups;
using playback_continuity::NoteInstances;
using playback_plan_scheduler::LiveVoice;

TEST(Continuity, BaseIds) {
    const std::pair<const char*, const char*> cases[] = {
        {"kick-L2", "kick"},
        {"kick-L12", "kick"},
        {"kick-L", "kick-L"},
        {"kick-L2x", "kick-L2x"},
        {"kick-L2a", "kick-L2a"},
        {"kick-L1-L2", "kick-L1"},
        {"-L5", ""},
        {"-L7", ""},
        {"kick", "kick"},
        {"", ""},
        {"a-L1-Lx", "a-L1-Lx"},
        {"x-l2", "x-l2"},
    };
    for (const auto& [id, base] : cases) EXPECT_EQ(event_instance_id(id), base) << id;
}

struct Note {
    const char* id;
    std::uint8_t velocity;
    double duration;
};

// A timeline holding the notes' start events in order.
HandTimeline timeline(std::initializer_list<Note> notes) {
    HandTimeline t;
    for (const auto& n : notes) {
        playback_plan_scheduler::NotePayload payload;
        payload.duration_beats = n.duration;
        t.add(playback_plan_scheduler::TimelineKind::SamplerStart, n.id, payload).velocity = n.velocity;
    }
    return t;
}

std::vector<LiveVoice> voices_for(const HandTimeline& t) {
    std::vector<LiveVoice> voices;
    for (std::size_t i = 0; i < t.events.size(); ++i)
        voices.push_back(LiveVoice{i, 1, static_cast<std::uint32_t>(i), {}});
    return voices;
}

bool compare(const HandTimeline& old_events, const HandTimeline& new_events) {
    const auto old_voices = voices_for(old_events);
    const auto new_voices = voices_for(new_events);
    return interchangeable_groups(NoteInstances::over_live_voices(old_voices, old_events.events, old_events.payloads),
                                  NoteInstances::over_live_voices(new_voices, new_events.events, new_events.payloads));
}

TEST(Continuity, InterchangeableGroups) {
    // No sounding voice: false, even against nothing.
    EXPECT_FALSE(compare(timeline({}), timeline({})));
    EXPECT_FALSE(compare(timeline({}), timeline({{"a", 1, 1}})));
    // One run each: only the lengths count.
    EXPECT_TRUE(compare(timeline({{"a-L1", 10, 1}, {"a-L2", 10, 1}}), timeline({{"a-L3", 99, 4}, {"a-L4", 1, 2}})));
    EXPECT_TRUE(compare(timeline({{"a-L1", 1, 1}, {"a-L2", 1, 1}, {"a-L3", 1, 1}}),
                        timeline({{"a-L4", 9, 9}, {"a-L5", 9, 9}, {"a-L6", 9, 9}})));
    EXPECT_FALSE(compare(timeline({{"a-L1", 1, 1}, {"a-L2", 1, 1}}),
                         timeline({{"a-L3", 1, 1}, {"a-L4", 1, 1}, {"a-L5", 1, 1}})));
    // Several runs: lengths, and velocity and duration of each run's first event.
    const auto old_runs = timeline({{"a-L1", 100, 1}, {"a-L2", 50, 2}, {"b", 90, 0.5}});
    EXPECT_TRUE(compare(old_runs, timeline({{"a-L3", 100, 1}, {"a-L4", 1, 7}, {"b", 90, 0.5}})));
    EXPECT_FALSE(compare(old_runs, timeline({{"a-L3", 100, 1}, {"a-L4", 1, 7}, {"b", 91, 0.5}})));
    EXPECT_FALSE(compare(old_runs, timeline({{"a-L3", 100, 1}, {"a-L4", 1, 7}, {"b", 90, 0.25}})));
    EXPECT_FALSE(compare(old_runs, timeline({{"a-L3", 100, 1}, {"b", 90, 0.5}, {"b-L2", 90, 0.5}})));
    EXPECT_FALSE(compare(old_runs, timeline({{"a-L3", 100, 1}, {"a-L4", 1, 7}})));
    // A NaN duration never equals anything.
    const double nan = std::nan("");
    EXPECT_FALSE(compare(timeline({{"a", 1, nan}, {"b", 1, 1}}), timeline({{"a", 1, nan}, {"b", 1, 1}})));
    // x-L and x are different base ids: two runs.
    EXPECT_FALSE(compare(timeline({{"x-L", 1, 1}, {"x", 1, 1}}), timeline({{"x-L1", 1, 1}, {"x-L2", 1, 1}})));
    EXPECT_TRUE(compare(timeline({{"x-L", 1, 1}, {"x", 1, 1}}), timeline({{"x-L", 1, 1}, {"x-L2", 1, 1}})));
}

TEST(Continuity, CoveringInstancesAreFilteredByMarkAndPosition) {
    // Timeline: starts of a-L1, a-L2, b and their ends (times 1, 2, 3).
    auto events = timeline({{"a-L1", 5, 1}, {"a-L2", 5, 1}, {"b", 5, 1}, {"end", 0, 0}, {"end", 0, 0}, {"end", 0, 0}});
    events.events[3].time = 1.0;
    events.events[4].time = 2.0;
    events.events[5].time = 3.0;
    const std::vector<CoveringInstance> covering{{0, 3, 0}, {1, 4, 1}, {2, 5, 0}};

    // Position 1.5: a-L1 has ended (mark 0, end at 1.0) and is skipped; a-L2
    // is kept by its mark; b goes on. Runs: [a ×1, b ×1].
    auto runs = NoteInstances::over_covering(covering, events.events, events.payloads, 1.5);
    auto first = runs.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->first->event_id, "a-L2");
    EXPECT_EQ(first->length, 1u);
    auto second = runs.next();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->first->event_id, "b");
    EXPECT_FALSE(runs.next().has_value());

    // Without a position every mark 1 entry is skipped: [a ×1 (a-L1), b ×1].
    auto plain = NoteInstances::over_covering(covering, events.events, events.payloads, std::nullopt);
    EXPECT_EQ(plain.next()->first->event_id, "a-L1");
    EXPECT_EQ(plain.next()->first->event_id, "b");
    EXPECT_FALSE(plain.next().has_value());

    // A filtered entry inside a run does not split it.
    const std::vector<CoveringInstance> split{{0, 3, 0}, {2, 5, 1}, {1, 4, 0}};
    auto joined = NoteInstances::over_covering(split, events.events, events.payloads, std::nullopt);
    auto run = joined.next();
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->length, 2u);
    EXPECT_FALSE(joined.next().has_value());

    // Indices outside the timeline are skipped, not read.
    const std::vector<CoveringInstance> stray{{99, 3, 0}, {2, 99, 0}};
    auto safe = NoteInstances::over_covering(stray, events.events, events.payloads, 0.0);
    EXPECT_FALSE(safe.next().has_value());
}

TEST(Continuity, ComparisonAllocatesNothing) {
    const auto old_events = timeline({{"a-long-identifier-L1", 1, 1}, {"a-long-identifier-L2", 1, 1}, {"b", 2, 2}});
    const auto new_events = timeline({{"a-long-identifier-L7", 1, 1}, {"a-long-identifier-L8", 1, 1}, {"b", 2, 2}});
    const auto old_voices = voices_for(old_events);
    const std::vector<CoveringInstance> covering{{0, 0, 1}, {1, 1, 1}, {2, 2, 1}};
    bool result = false;
    {
        test_support::AllocGuard guard;
        result =
            interchangeable_groups(NoteInstances::over_live_voices(old_voices, old_events.events, old_events.payloads),
                                   NoteInstances::over_covering(covering, new_events.events, new_events.payloads, 0.0));
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.frees(), 0u);
    }
    EXPECT_TRUE(result);
}

}  // namespace

}  // namespace continuity_test
