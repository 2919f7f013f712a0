// Replacing and clearing plans while audio regions and notes sound: a
// continued region follows the new plan's timing and gain without a jump, a
// clear stops a region at once, and a continued note takes over the voice
// id of the voice that sounds, so that its end releases that voice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "plan_engine.h"

namespace plan_regions_test {

namespace {

using namespace plan_play;

constexpr std::uint32_t REGION_BUFFER = 7;

PlaybackPlan region_plan(PlaybackLaneEvent e) { return plan({track(1, audio_program(), {std::move(e)})}); }

PlaybackLaneEvent::AudioRegion& region_of(PlaybackLaneEvent& e) {
    return std::get<PlaybackLaneEvent::AudioRegion>(e.value);
}

// Peak of the left channel over [from, to) seconds of a recording that
// starts at `origin` seconds.
float peak_between(const std::vector<float>& left, double origin, double from, double to, float rate) {
    const auto a = static_cast<std::size_t>(std::max(0.0, (from - origin) * rate));
    const auto b = std::min(left.size(), static_cast<std::size_t>((to - origin) * rate));
    return a < b ? peak(std::span<const float>(left.data() + a, b - a)) : 0.0f;
}

// A 2 s region plays a buffer of constant level; at 0.5 s a plan replaces
// it while playing. A continued region keeps sounding without a restart and
// follows its new length and gain: a new gain glides in over the declick
// time, never jumping.
TEST(PlanRegions, AContinuedRegionFollowsTheNewTimingAndGain) {
    struct Case {
        const char* name;
        double duration;  // seconds, of the new region
        float gain;
        double source_shift;  // added to the new region's source start
        std::uint32_t continued, retriggered;
        double ends_at;  // seconds
    };
    const Case cases[] = {
        {"identical", 2.0, 1.0f, 0.0, 1, 0, 2.0},
        {"shorter", 1.0, 1.0f, 0.0, 1, 0, 1.0},
        {"quieter", 2.0, 0.5f, 0.0, 1, 0, 2.0},
        {"other source range", 2.0, 1.0f, 0.1, 0, 1, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanEngine e(config_at(48000.0, 64));
        e.register_level(REGION_BUFFER, static_cast<std::size_t>(4 * e.rate()));
        const auto first = region_plan(region("r", 1, 0.0, 2.0));
        e.install(first);
        e.transport(0.0, true);
        const auto before = e.play_for(0.5);
        const float steady = std::fabs(before.back());
        ASSERT_GT(steady, 0.0f);

        PlaybackLaneEvent next_region = region("r", 1, 0.0, c.duration, c.source_shift);
        region_of(next_region).gain = c.gain;
        const auto next = region_plan(next_region);
        e.replace(next);
        const auto after = e.play_for(2.0);  // 0.5 s to 2.5 s
        EXPECT_EQ(e.applied().continued, c.continued);
        EXPECT_EQ(e.applied().retriggered, c.retriggered);
        const float level = steady * c.gain;
        if (c.continued == 1) {
            // No restart: the level moves from the old to the new one without
            // a step larger than a declick ramp's (144 frames at 48 kHz).
            float largest_step = std::fabs(std::fabs(after[0]) - steady);
            for (std::size_t i = 1; i < 400; ++i)
                largest_step = std::max(largest_step, std::fabs(std::fabs(after[i]) - std::fabs(after[i - 1])));
            EXPECT_LE(largest_step, std::fabs(steady - level) / 144.0f + 1e-6f);
            EXPECT_NEAR(std::fabs(after[200]), level, 1e-5f);
        }
        EXPECT_NEAR(peak_between(after, 0.5, c.ends_at - 0.1, c.ends_at - 0.01, e.rate()), level, 1e-5f);
        EXPECT_EQ(peak_between(after, 0.5, c.ends_at + 0.01, 2.5, e.rate()), 0.0f) << "ends at " << c.ends_at << " s";
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

// A clear while a region sounds stops it at once: the first block after the
// clear is silent, and the transport runs on from where it was.
TEST(PlanRegions, AClearStopsASoundingRegionAtOnce) {
    PlanEngine e(config_at(48000.0, 64));
    e.register_level(REGION_BUFFER, static_cast<std::size_t>(4 * e.rate()));
    const auto p = region_plan(region("r", 1, 0.0, 2.0));
    e.install(p);
    e.transport(0.0, true);
    ASSERT_GT(std::fabs(e.play_for(0.5).back()), 0.0f);
    const double position = e.ws().transport_position;
    e.clear();
    const auto after = e.play_for(64.0 / 48000.0);
    EXPECT_EQ(peak(after), 0.0f);
    EXPECT_EQ(e.scheduler(), nullptr);
    EXPECT_EQ(e.playback_voices(), 0u);
    EXPECT_EQ(e.ws().voices.get()->regions.active_slot_count, 0u);
    EXPECT_NEAR(e.ws().transport_position, position + 64.0 / 48000.0, 1e-9);
    EXPECT_EQ(e.render_allocations, 0u);
}

// Note "a" sounds on voice 1; the new plan plays it under voice 5 and gives
// voice 1 to a later note "b". The continued "a" takes voice 1 over, "b"
// moves to the freed 5: "b" sounds beside "a" instead of cutting it, and
// "a"'s new end releases the voice that sounds.
TEST(PlanRegions, AContinuedNoteTakesOverTheSoundingVoiceId) {
    PlanEngine e;
    e.register_level(1, static_cast<std::size_t>(10 * e.rate()));
    const auto first = plan({track(1, sampler_program(), {sharp_note("a", 1, 0.0, 16.0)})});
    e.install(first);
    e.transport(0.0, true);
    const float one = std::fabs(e.play_for(1.0).back());
    ASSERT_GT(one, 0.0f);
    // a: 0 s to 3 s under voice 5; b: 1.5 s to 2.5 s under voice 1 (120 bpm).
    const auto next = plan({track(1, sampler_program(), {sharp_note("a", 5, 0.0, 6.0), sharp_note("b", 1, 3.0, 2.0)})});
    e.replace(next);
    const auto after = e.play_for(3.0);  // 1 s to 4 s
    EXPECT_EQ(e.applied().continued, 1u);
    const float rate = e.rate();
    EXPECT_NEAR(peak_between(after, 1.0, 1.1, 1.4, rate), one, 1e-5f) << "a alone";
    EXPECT_NEAR(peak_between(after, 1.0, 1.6, 2.4, rate), 2.0f * one, 1e-5f) << "a and b";
    EXPECT_NEAR(peak_between(after, 1.0, 2.6, 2.9, rate), one, 1e-5f) << "a alone again";
    EXPECT_EQ(peak_between(after, 1.0, 3.05, 4.0, rate), 0.0f) << "a's end released the sounding voice";
    EXPECT_EQ(e.playback_voices(), 0u);
    EXPECT_EQ(e.render_allocations, 0u);
}

}  // namespace

}  // namespace plan_regions_test
