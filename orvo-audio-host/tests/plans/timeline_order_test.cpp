// The fixed order of timeline events and the stable sort that applies it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "alloc_guard.h"
#include "engine_runtime/playback_plan_scheduler.h"

namespace timeline_order_test {

namespace {

using playback_plan_scheduler::ordering_class;
using playback_plan_scheduler::PlanTimelineEvent;
using playback_plan_scheduler::sort_timeline_events;
using playback_plan_scheduler::timeline_event_before;
using playback_plan_scheduler::TimelineKind;
using enum TimelineKind;

PlanTimelineEvent ev(double time, TimelineKind kind, std::string id, bool release = false, std::uint32_t tag = 0) {
    PlanTimelineEvent e;
    e.time = time;
    e.kind = kind;
    e.event_id = std::move(id);
    e.release_sample = release;
    e.voice_id = tag;  // input position, to check stability
    return e;
}

std::vector<std::string> ids_after_sort(std::vector<PlanTimelineEvent> events) {
    sort_timeline_events(events);
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.event_id);
    return ids;
}

TEST(TimelineOrder, SameInstantRules) {
    // A releasing sampler start precedes an unrelated synth end.
    EXPECT_EQ(ids_after_sort({ev(1.0, SynthEnd, "a"), ev(1.0, SamplerStart, "z", true)}),
              (std::vector<std::string>{"z", "a"}));
    // The end of one note precedes the start of the next.
    EXPECT_EQ(ids_after_sort({ev(2.0, SynthStart, "a"), ev(2.0, RegionEnd, "z")}),
              (std::vector<std::string>{"z", "a"}));
    // Ids decide among equal classes: bytes, a proper prefix first.
    EXPECT_EQ(ids_after_sort({ev(0.0, SamplerStart, "b"), ev(0.0, SynthStart, "a10")}),
              (std::vector<std::string>{"a10", "b"}));
    EXPECT_EQ(ids_after_sort({ev(0.0, SamplerStart, "a1"), ev(0.0, RegionStart, "a")}),
              (std::vector<std::string>{"a", "a1"}));
    EXPECT_EQ(ids_after_sort({ev(0.0, SamplerStart, "b"), ev(0.0, SamplerStart, "ab"), ev(0.0, SamplerStart, "a")}),
              (std::vector<std::string>{"a", "ab", "b"}));
    // Bytes compare unsigned: a non-ASCII id comes after ASCII ones.
    EXPECT_EQ(ids_after_sort({ev(0.0, SamplerEnd, "\xc3\xa9"), ev(0.0, SamplerEnd, "z")}),
              (std::vector<std::string>{"z", "\xc3\xa9"}));
    // Time first, whatever the class.
    EXPECT_EQ(ids_after_sort({ev(1.0, SamplerStart, "a", true), ev(0.5, SynthStart, "b")}),
              (std::vector<std::string>{"b", "a"}));

    EXPECT_EQ(ordering_class(ev(0, SamplerStart, "x", true)), 0);
    EXPECT_EQ(ordering_class(ev(0, SamplerEnd, "x", true)), 1);
    EXPECT_EQ(ordering_class(ev(0, RegionEnd, "x")), 1);
    EXPECT_EQ(ordering_class(ev(0, RegionStart, "x")), 2);
}

TEST(TimelineOrder, EqualKeysKeepTheirInputOrder) {
    std::vector<PlanTimelineEvent> events;
    for (std::uint32_t i = 0; i < 40; ++i)
        events.push_back(ev(1.0, static_cast<TimelineKind>(1 + 2 * (i % 3)), "same", false, i));
    sort_timeline_events(events);
    for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(events[i].voice_id, i);
}

// For any two events exactly one of: a before b, b before a, or all three
// keys equal (times equal or unordered). NaN, infinities and signed zeros
// included.
TEST(TimelineOrder, ComparatorIsTotalAndAsymmetric) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<PlanTimelineEvent> grid;
    for (double t : {nan, -inf, -1.0, -0.0, 0.0, 1.0, inf})
        for (int c = 0; c < 3; ++c)
            for (const char* id : {"", "a", "a1", "b", "\xff"})
                grid.push_back(c == 0   ? ev(t, SamplerStart, id, true)
                               : c == 1 ? ev(t, SynthEnd, id)
                                        : ev(t, RegionStart, id));
    for (const auto& a : grid)
        for (const auto& b : grid) {
            const bool ab = timeline_event_before(a, b);
            const bool ba = timeline_event_before(b, a);
            ASSERT_FALSE(ab && ba);
            if (!ab && !ba) {
                const bool same_time = !(a.time < b.time) && !(a.time > b.time);
                EXPECT_TRUE(same_time && ordering_class(a) == ordering_class(b) && a.event_id == b.event_id);
            }
        }
}

std::vector<PlanTimelineEvent> random_events(std::size_t n, std::uint32_t seed, double nan_share) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> time(0, 20), kind(0, 5), coin(0, 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Ids that share eight bytes or more, and ones that differ only by a zero
    // byte, besides short ones.
    const std::string ids[] = {"a",
                               "ab",
                               "b",
                               "kick-L1",
                               "kick-L10",
                               "a-very-long-event-identifier-beyond-small-strings",
                               "",
                               "kick-L100",
                               "kick-L10a",
                               "a-very-long-event",
                               std::string("ab\0", 3),
                               std::string("ab\0\0\0\0\0\0\0", 9)};
    std::uniform_int_distribution<int> id(0, static_cast<int>(std::size(ids)) - 1);
    std::vector<PlanTimelineEvent> events;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = unit(rng) < nan_share ? std::numeric_limits<double>::quiet_NaN() : 0.25 * time(rng);
        events.push_back(
            ev(t, static_cast<TimelineKind>(kind(rng)), ids[id(rng)], coin(rng) == 1, static_cast<std::uint32_t>(i)));
    }
    return events;
}

TEST(TimelineOrder, SortMatchesAReferenceStableSort) {
    for (std::size_t n : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 31u, 33u, 100u, 1000u, 5003u}) {
        SCOPED_TRACE(n);
        auto events = random_events(n, static_cast<std::uint32_t>(n) + 7, 0.0);
        auto reference = events;
        std::stable_sort(reference.begin(), reference.end(), timeline_event_before);
        sort_timeline_events(events);
        ASSERT_EQ(events.size(), reference.size());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(events[i].voice_id, reference[i].voice_id) << i;
    }
}

TEST(TimelineOrder, NaNTimesSortSafelyIntoAPermutation) {
    auto events = random_events(3000, 99, 0.2);
    sort_timeline_events(events);
    std::vector<std::uint32_t> tags;
    for (const auto& e : events) tags.push_back(e.voice_id);
    std::sort(tags.begin(), tags.end());
    for (std::uint32_t i = 0; i < tags.size(); ++i) ASSERT_EQ(tags[i], i);
    // Twice the same input gives the same sequence.
    auto again = random_events(3000, 99, 0.2);
    sort_timeline_events(again);
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(again[i].voice_id, events[i].voice_id);
    // The worker's sort and the render thread's in-place sort answer every
    // comparison alike, so even NaN times leave them in the same sequence.
    auto in_place = random_events(3000, 99, 0.2);
    std::vector<PlanTimelineEvent> scratch(in_place.size());
    sort_timeline_events(std::span(in_place), std::span(scratch));
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(in_place[i].voice_id, events[i].voice_id) << i;
}

TEST(TimelineOrder, SortWithPreparedScratchAllocatesNothing) {
    auto events = random_events(4096, 5, 0.0);
    std::vector<PlanTimelineEvent> scratch(events.size());
    auto reference = events;
    std::stable_sort(reference.begin(), reference.end(), timeline_event_before);
    {
        test_support::AllocGuard guard;
        sort_timeline_events(std::span(events), std::span(scratch));
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.frees(), 0u);
    }
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].voice_id, reference[i].voice_id);
}

}  // namespace

}  // namespace timeline_order_test
