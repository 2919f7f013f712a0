// Plans played through the render road: prepared and published into the
// mailbox as the plan worker does it, installed by the render loop's mailbox
// step on a workspace whose render thread the test plays, and heard: note
// onsets on the frames the tempo map gives across rates and block sizes, a
// play request fenced to its plan, a jump while a plan waits, and the
// allocation guard over install, replace, clear and a long dense plan.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "plans/automation.h"

#include "plan_engine.h"

namespace plan_playback_test {

namespace {

using namespace plan_play;

// ---- frames of the tempo map ----

struct FrameSetup {
    double rate;
    std::uint32_t block;
};

std::string frame_setup_name(const testing::TestParamInfo<FrameSetup>& info) {
    return "Rate_" + std::to_string(static_cast<int>(info.param.rate)) + "_Block_" + std::to_string(info.param.block);
}

std::vector<FrameSetup> frame_setups() {
    std::vector<FrameSetup> all;
    for (double rate : {44100.0, 48000.0, 96000.0})
        for (std::uint32_t block : {1u, 31u, 256u, 1023u}) all.push_back({rate, block});
    return all;
}

class EventFrames : public testing::TestWithParam<FrameSetup> {};

// 240 bpm up to beat 2, then 150 bpm: seconds of a beat, worked out by hand.
double seconds_of_beat(double beat) { return beat < 2.0 ? beat * 60.0 / 240.0 : 0.5 + (beat - 2.0) * 60.0 / 150.0; }

TEST_P(EventFrames, EachNoteStartsOnTheFrameOfItsBeat) {
    const FrameSetup s = GetParam();
    PlanEngine e(config_at(s.rate, s.block, 2));
    e.register_level(1, static_cast<std::size_t>(0.2 * s.rate));
    const std::vector<double> beats = {0.0, 0.37, 0.77, 1.93, 2.31, 2.9};
    std::vector<PlaybackLaneEvent> notes;
    for (std::size_t i = 0; i < beats.size(); ++i)
        notes.push_back(sharp_note("n" + std::to_string(i), static_cast<std::uint32_t>(i + 1), beats[i], 0.11));
    const auto p = plan({track(1, sampler_program(), notes)}, {tempo(0.0, 240.0), tempo(2.0, 150.0)});
    e.install(p);
    e.transport(0.0, true);

    std::vector<std::size_t> expected;
    for (double b : beats) expected.push_back(static_cast<std::size_t>(std::llround(seconds_of_beat(b) * s.rate)));
    const std::size_t total = static_cast<std::size_t>(1.0 * s.rate);
    std::vector<float> out(total * 2, 0.0f);
    std::vector<std::uint32_t> voices_after;  // per render call
    for (std::size_t done = 0; done < total; done += s.block) {
        const std::size_t n = std::min<std::size_t>(s.block, total - done);
        e.render_into(std::span<float>(out).subspan(done * 2, n * 2), 2);
        voices_after.push_back(e.playback_voices());
    }
    EXPECT_EQ(e.render_allocations, 0u);
    ASSERT_NE(e.scheduler(), nullptr);

    // Heard: every onset lies the same distance from its event's frame as
    // the first note's onset from frame 0 (the sampler's own start).
    const auto heard = onsets(channel(out, 2, 0));
    ASSERT_EQ(heard.size(), beats.size());
    ASSERT_GE(heard[0], expected[0]);
    const std::size_t lead = heard[0] - expected[0];
    for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(heard[i], expected[i] + lead) << "note " << i;

    // Counted: the voice is there after the call holding its frame and not
    // after the call before it.
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const std::size_t call = expected[i] / s.block;
        EXPECT_EQ(voices_after[call], 1u) << "note " << i;
        if (call > 0 && i > 0) {
            EXPECT_EQ(voices_after[call - 1], 0u) << "note " << i;
        }
    }
    EXPECT_EQ(e.scheduler()->late_and_dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Setups, EventFrames, testing::ValuesIn(frame_setups()), frame_setup_name);

// ---- the render loop's plan steps ----

// A play request fenced to a plan that changes the tempo waits for it, then
// starts at the same beat under the new map.
TEST(PlanSteps, AFencedPlayWaitsForItsPlanAndKeepsItsBeat) {
    PlanEngine e;
    e.register_level(1, static_cast<std::size_t>(e.rate()));
    const auto p = plan({track(1, sampler_program(), {sharp_note("a", 1, 2.0, 0.2)})}, {tempo(0.0, 60.0)});
    const hub::PlanPair fence = e.install(p);
    RC::SetTransport play;
    play.position = rc::TimePosition::beats(2.0);
    play.required_plan = RC::PlanRequirement{fence.audio_generation, fence.epoch_serial};
    play.playing = true;
    ASSERT_TRUE(e.runtime->push_runtime_command(RC(play)));

    const auto left = e.play_for(0.1);
    EXPECT_TRUE(e.ws().playing);
    EXPECT_FALSE(e.ws().deferred_transport.has_value());
    EXPECT_EQ(e.runtime->fenced_play_deferrals.load(), 1u);
    // Beat 2 at 60 bpm is 2 s; the note on it starts with the first block.
    EXPECT_NEAR(e.ws().transport_position, 2.1, 1e-9);
    const auto heard = onsets(left);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_LT(heard[0], e.config.block_size);
    EXPECT_EQ(e.render_allocations, 0u);
}

// A fenced play that moves empties what was scheduled before it where it
// stands in the stream. Released once its plan is in, it empties nothing: a
// note scheduled after it, and filed while it waited, still waits.
TEST(PlanSteps, AReleasedFencedPlayEmptiesNothingSentAfterIt) {
    PlanEngine e;
    e.register_level(1, static_cast<std::size_t>(e.rate()));
    const auto p = plan({track(1, sampler_program(), {sharp_note("a", 1, 8.0, 0.2)})});
    e.install(p);
    e.play_for(0.02);
    const auto note_off = [&](std::uint32_t voice) {
        e.send(Json{{"type", "note_off"}, {"trackId", 1}, {"voiceId", voice}, {"timeSeconds", 100.0}});
    };
    const auto waiting = [&] {
        std::vector<std::uint32_t> voices;
        for (const rw::ScheduledEntry& entry : e.ws().scheduled_index)
            voices.push_back(std::get<RC::NoteOff>(e.ws().scheduled_actions.at(entry.action_slot)).voice_id);
        return voices;
    };
    note_off(1000);
    e.send(Json{{"type", "set_transport"},
                {"playing", true},
                {"positionSeconds", 2.0},
                {"planFence", {{"rendererEpoch", e.epoch}, {"audioGeneration", e.generation + 1}}}});
    e.play_for(0.02);
    ASSERT_TRUE(e.ws().deferred_transport.has_value());
    EXPECT_TRUE(waiting().empty()) << "the play emptied what came before it";
    note_off(1);
    e.play_for(0.02);
    e.replace(p);
    e.play_for(0.02);
    ASSERT_TRUE(e.ws().playing) << "the play was released";
    EXPECT_FALSE(e.ws().deferred_transport.has_value());
    EXPECT_EQ(waiting(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(e.runtime->reserved_scheduled_commands.load(), 1u);
    EXPECT_EQ(e.render_allocations, 0u);
}

// A jump applied in the block whose mailbox holds a replace: the install
// seats the new plan at the new position once, nothing is started twice.
TEST(PlanSteps, AJumpWhileAPlanWaitsIsSeatedByTheInstall) {
    PlanEngine e;
    e.register_level(1, static_cast<std::size_t>(10 * e.rate()));
    const auto p = plan({track(1, sampler_program(), {sharp_note("a", 1, 0.0, 1.0), sharp_note("b", 2, 4.0, 4.0)})});
    e.install(p);
    e.transport(0.0, true);
    e.play_for(0.1);
    ASSERT_EQ(e.playback_voices(), 1u);
    e.replace(p);
    e.transport(3.0, true);  // inside "b" (2..4 s)
    e.play_for(0.05);
    EXPECT_FALSE(e.ws().relocation_deferred);
    EXPECT_EQ(e.playback_voices(), 1u);
    ASSERT_EQ(e.scheduler()->live_notes.size(), 1u);
    EXPECT_EQ(e.scheduler()->timeline[e.scheduler()->live_notes[0].start_index].event_id, "b");
    EXPECT_EQ(e.render_allocations, 0u);
}

// ---- a dense plan under the allocation guard ----

// 64 tracks of short sampler notes, 100 000 in all, a volume lane on every
// track; installed, replaced, played for 30 s and cleared. At 8 kHz, with
// the tracks' notes on shared frames, so that mixing 64 tracks for 30 s
// stays cheap while every event still plays.
PlaybackPlan dense_plan() {
    constexpr int TRACKS = 64;
    constexpr int NOTES = 100'000;
    constexpr double SECONDS = 30.0;
    std::vector<PlaybackPlanTrack> all;
    std::vector<automation::PlaybackAutomationLane> lanes;
    for (int t = 0; t < TRACKS; ++t) {
        const int count = NOTES / TRACKS + (t < NOTES % TRACKS ? 1 : 0);
        std::vector<PlaybackLaneEvent> events;
        for (int n = 0; n < count; ++n) {
            const double beat = 2.0 * SECONDS * n / count;  // 120 bpm
            events.push_back(sampler_note("n" + std::to_string(n), static_cast<std::uint32_t>(n % 8 + 1), beat, 0.02));
        }
        all.push_back(track(static_cast<std::uint32_t>(t + 1), sampler_program(), std::move(events)));
        automation::PlaybackAutomationLane lane;
        lane.lane_id = "vol" + std::to_string(t);
        lane.track_id = all.back().track_id;
        lane.target = {automation::AutomationTarget::Track{all.back().track_id, "volume"}};
        for (int k = 0; k <= 60; ++k) lane.points.push_back({2.0 * k, -12.0 + k % 7, std::nullopt});
        lanes.push_back(std::move(lane));
    }
    PlaybackPlan p = plan(std::move(all));
    p.automation_lanes = std::move(lanes);
    return p;
}

TEST(PlanAllocation, InstallReplaceClearAndThirtySecondsOfADensePlanAllocateNothing) {
    auto config = config_at(8000.0, 128, 64, 1);
    config.max_voices = 256;
    PlanEngine e(config);
    e.register_level(1, 800);
    const auto p = dense_plan();
    e.transport(0.0, true);
    e.install(p);
    e.play_for(1.0);
    e.replace(p);
    e.play_for(29.0);
    ASSERT_NE(e.scheduler(), nullptr);
    EXPECT_GT(e.scheduler()->cursor, e.scheduler()->timeline.size() * 9 / 10);
    EXPECT_EQ(e.scheduler()->late_and_dropped, 0u);
    EXPECT_EQ(e.applied().continuity_present, 1u);
    e.clear();
    e.play_for(0.1);
    EXPECT_EQ(e.scheduler(), nullptr);
    EXPECT_EQ(e.playback_voices(), 0u);
    EXPECT_EQ(e.render_allocations, 0u);
}

}  // namespace

}  // namespace plan_playback_test
