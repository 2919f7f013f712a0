// The plan through transport segments that wrap at the loop end: a position
// on or past the loop end wraps before anything is collected, a loop too
// short to loop, a segment holding several passes, a full action buffer at
// a wrap, an event just after the loop start that post-wrap rounding must
// not drop, and the release samples a wrap owes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "plan_engine.h"

namespace transport_segment_test {

namespace {

using namespace plan_play;

// The frames between a note's event and its onset in the output, measured
// on a plan played from 0 (the sampler's own start).
std::size_t sampler_lead(engine_config::EngineConfig config) {
    PlanEngine e(config);
    e.register_level(1, static_cast<std::size_t>(e.rate()));
    const auto p = plan({track(1, sampler_program(), {sharp_note("a", 1, 0.0, 0.2)})});
    e.install(p);
    e.transport(0.0, true);
    const auto heard = onsets(e.play_for(0.1));
    EXPECT_EQ(heard.size(), 1u);
    return heard.empty() ? 0 : heard[0];
}

struct WrapCase {
    std::string name;
    double position;  // seconds, with the loop at 0..2 s
};

std::string wrap_case_name(const testing::TestParamInfo<WrapCase>& info) { return info.param.name; }

class PlayFromTheLoopEnd : public testing::TestWithParam<WrapCase> {};

// A note on the loop start plays at once, not a whole pass later.
TEST_P(PlayFromTheLoopEnd, WrapsBeforeCollecting) {
    const auto config = config_at(48000.0, 256);
    const std::size_t lead = sampler_lead(config);
    PlanEngine e(config);
    e.register_level(1, static_cast<std::size_t>(e.rate()));
    const auto p = plan({track(1, sampler_program(), {sharp_note("a", 1, 0.0, 0.2)})});
    e.install(p);
    e.loop(0.0, 2.0);
    e.transport(GetParam().position, true);
    const auto heard = onsets(e.play_for(0.1));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], lead);
    EXPECT_NEAR(e.ws().transport_position, 0.1, 1e-9);
    EXPECT_EQ(e.scheduler()->late_and_dropped, 0u);
    EXPECT_EQ(e.render_allocations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Positions, PlayFromTheLoopEnd,
                         testing::Values(WrapCase{"OnTheLoopEnd", 2.0}, WrapCase{"ANanosecondBefore", 1.999999999},
                                         WrapCase{"PastTheLoopEnd", 2.5}),
                         wrap_case_name);

TEST(PlanLoop, ALoopOfHalfAMillisecondDoesNotLoop) {
    PlanEngine e(config_at(48000.0, 256));
    e.register_level(1, static_cast<std::size_t>(e.rate()));
    // A note at 1.2 s (beat 2.4), beyond the loop.
    const auto p = plan({track(1, sampler_program(), {sharp_note("a", 1, 2.4, 0.2)})});
    e.install(p);
    e.loop(1.0, 1.0005);
    e.transport(0.9, true);
    const auto heard = onsets(e.play_for(0.5));
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_NEAR(e.ws().transport_position, 1.4, 1e-9);
}

// A 480-frame loop inside blocks of 1023: every pass starts the note again.
TEST(PlanLoop, ASegmentLongerThanTheLoopPlaysEveryPass) {
    const auto config = config_at(48000.0, 1023);
    const std::size_t lead = sampler_lead(config);
    PlanEngine e(config);
    e.register_level(1, static_cast<std::size_t>(e.rate()));
    const auto p = plan({track(1, sampler_program(), {sharp_note("a", 1, 0.0, 0.004)})});  // 2 ms
    e.install(p);
    e.loop(0.0, 0.01);
    e.transport(0.0, true);
    const auto heard = onsets(e.play_for(0.1));
    const std::size_t passes = static_cast<std::size_t>(0.1 * 48000.0) / 480;
    ASSERT_GE(heard.size(), passes - 1);
    for (std::size_t k = 0; k < heard.size(); ++k) EXPECT_EQ(heard[k], lead + 480 * k) << "pass " << k;
    EXPECT_GE(e.ws().transport_position, 0.0);
    EXPECT_LT(e.ws().transport_position, 0.01);
    EXPECT_EQ(e.scheduler()->late_and_dropped, 0u);
    EXPECT_EQ(e.render_allocations, 0u);
}

// Two notes sound through the loop start; with room for one action the
// wrap's release-all fits, the first restart does not: it is counted, the
// last action becomes a release-all and that is counted too.
TEST(PlanLoop, AFullActionBufferAtAWrapCountsTwoAndReleasesAll) {
    PlanEngine e(config_at(48000.0, 128));
    e.register_level(1, static_cast<std::size_t>(3 * e.rate()));
    const auto p = plan({track(1, sampler_program(), {sharp_note("a", 1, 1.0, 4.0), sharp_note("b", 2, 1.0, 4.0)})});
    e.install(p);
    e.loop(1.0, 2.0);
    e.transport(1.5, true);
    e.play_for(0.1);
    ASSERT_EQ(e.playback_voices(), 2u);
    e.ws().installed_plan.actions = pps::PlanActionBuffer(1);
    const std::uint32_t before = e.scheduler()->late_and_dropped;
    e.play_for(0.45);  // one wrap, at 2.0 s
    EXPECT_EQ(e.scheduler()->late_and_dropped, before + 2);
    EXPECT_TRUE(e.scheduler()->live_notes.empty());
    EXPECT_EQ(e.playback_voices(), 0u);  // released, nothing restarted
}

// 923.6 frames to the loop end (the wrap at frame 924), an event 99.7
// frames after the loop start: it rounds onto the segment's end and must
// be due at the next segment's frame 0, not dropped as late.
TEST(PlanLoop, AnEventJustAfterTheLoopStartSurvivesPostWrapRounding) {
    constexpr double RATE = 48000.0;
    const auto config = config_at(RATE, 1024);
    const std::size_t lead = sampler_lead(config);
    PlanEngine e(config);
    e.register_level(1, static_cast<std::size_t>(RATE));
    const double event_seconds = 99.7 / RATE;
    const auto p = plan({track(1, sampler_program(), {sharp_note("a", 1, event_seconds * 2.0, 0.2)})});
    e.install(p);
    e.loop(0.0, 1.0);
    e.transport(1.0 - 923.6 / RATE, true);
    const auto heard = onsets(e.play_for(4096.0 / RATE));
    ASSERT_EQ(heard.size(), 1u);
    const auto expected = static_cast<std::size_t>(std::llround(923.6) + std::llround(99.7));
    EXPECT_EQ(heard[0], expected + lead);
    EXPECT_EQ(e.scheduler()->late_and_dropped, 0u);
}

// A release sample due at the loop end but after the last frame before it
// (within the half frame the wrap looks past the loop end) is owed at the
// wrap: when the note it releases is sounding, and when the plan holds no
// note of that id (its link resolves to nothing). The wrap plays it.
TEST(PlanLoop, AWrapPlaysTheReleaseSamplesItOwes) {
    struct Case {
        const char* name;
        bool with_parent;
    };
    constexpr double RATE = 48000.0;
    const auto config = config_at(RATE, 256);
    const std::size_t lead = sampler_lead(config);
    // The loop ends at 1 s (beat 2); the release sample is due a quarter
    // frame later.
    const double due_beats = 2.0 * (1.0 + 0.25 / RATE);
    for (const Case c : {Case{"parent_sounding", true}, Case{"no_such_parent", false}}) {
        PlanEngine e(config);
        e.register_level(1, static_cast<std::size_t>(RATE));
        PlaybackLaneEvent release = sharp_note("r", 2, due_beats, 0.2);
        std::get<PlaybackLaneEvent::Sampler>(release.value).release_of = c.with_parent ? "p" : "gone";
        std::vector<PlaybackLaneEvent> events = {release};
        if (c.with_parent) events.push_back(sharp_note("p", 1, 1.9, due_beats - 1.9));  // from 0.95 s
        const auto p = plan({track(1, sampler_program(), events)});
        e.install(p);
        e.loop(0.0, 1.0);
        e.transport(0.9, true);
        const auto left = e.play_for(0.2);
        // The wrap comes 0.1 s after the start; the loop start holds nothing.
        const std::size_t wrap = 4800;
        std::size_t sounding = 0;
        for (std::size_t i = wrap + lead + 100; i < wrap + lead + 4000; ++i) sounding += left[i] != 0.0f ? 1 : 0;
        EXPECT_EQ(sounding, 3900u) << c.name << ": the release sample plays through the loop's first 80 ms";
        if (!c.with_parent) {
            const auto heard = onsets(left);
            // In a block that goes on past the loop end, the wrap's actions
            // sit on the frame before it.
            EXPECT_EQ(heard, std::vector<std::size_t>{wrap - 1 + lead}) << c.name;
        }
        EXPECT_EQ(e.scheduler()->late_and_dropped, 0u) << c.name;
        EXPECT_EQ(e.render_allocations, 0u) << c.name;
    }
}

}  // namespace

}  // namespace transport_segment_test
