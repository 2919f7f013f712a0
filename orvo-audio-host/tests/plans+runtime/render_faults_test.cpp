// The render thread meets no first touch: every page it writes was written
// by the control thread that made it. A page the render thread writes first
// costs it a page fault, a wait on the kernel inside the audio callback. Once
// every path has run once and the code is mapped, filling the schedule,
// installing a plan, laying the arena out for another rate and registering a
// sample cost the render calls no page fault, even after the allocator gave
// its free pages back to the system (a trim), so that what the control side
// makes next comes from pages that are not resident.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "plans/automation.h"
#include "plan_engine.h"

namespace render_faults_test {

namespace {

using namespace plan_play;

constexpr double PLAN_RATE = 44100.0;  // Hz, the rate plans play at

std::string synth_note(std::uint32_t voice, double at_seconds) {
    return R"({"type":"synth_note_on","timeSeconds":)" + num(at_seconds) + R"(,"layer":{"trackId":1,"voiceId":)" +
           std::to_string(voice) + R"(,"patchVersion":2,"oscA":{"enabled":true,"level":0.05}}})";
}

// `batches` units of 256 scheduled synth note-ons, a block rendered after each.
void schedule_notes(PlanEngine& e, int batches, double from_seconds) {
    for (int b = 0; b < batches; ++b) {
        auto unit = e.runtime->begin_unit();
        for (int i = 0; i < 256; ++i) {
            const int n = b * 256 + i;
            ASSERT_TRUE(unit.collect(js(synth_note(1 + n % 24, from_seconds + 0.0005 * n))));
        }
        ASSERT_TRUE(std::move(unit).submit());
        e.render_frames(256);
    }
}

// Sampler notes on track 2, a quarter beat apart, over `beats` beats, with
// three lanes (volume, pan, volume) of a point on each of the first 256
// frames: every wrap of a loop that starts at 0 collects more points after
// it than the plan's room for them holds, so the render thread writes all
// of that room.
PlaybackPlan notes_plan(int beats, std::uint32_t buffer) {
    std::vector<PlaybackLaneEvent> notes;
    for (int i = 0; i < 4 * beats; ++i)
        notes.push_back(sharp_note("n" + std::to_string(i), 1 + i % 8, 0.25 * i, 0.2, buffer));
    PlaybackPlan p = plan({track(2, sampler_program(), std::move(notes))});
    const std::string track_id = p.tracks.front().track_id;
    for (const char* param : {"volume", "pan", "volume"}) {
        automation::PlaybackAutomationLane lane;
        lane.lane_id = "lane" + std::to_string(p.automation_lanes.size());
        lane.track_id = track_id;
        lane.target = {automation::AutomationTarget::Track{track_id, param}};
        const bool pan = std::string(param) == "pan";
        for (int f = 0; f < 256; ++f)
            lane.points.push_back({2.0 * f / PLAN_RATE, pan ? 0.001 * (f % 7) : -0.1 * (f % 5), std::nullopt});
        p.automation_lanes.push_back(std::move(lane));
    }
    return p;
}

TEST(RenderFaults, NoFirstTouchOnTheRenderThreadAfterWarmUp) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer writes its shadow of memory at first use, on whichever thread";
#endif
    auto config = config_at(48000.0, 256, 8);
    config.max_synth_voices = 24;
    PlanEngine e(config);
    e.send(js(R"({"type":"upsert_track","track":{"id":1}})"));
    e.send(js(R"({"type":"upsert_track","track":{"id":2}})"));
    // A sounding track through a delay: every block writes the arena's lines.
    e.send(js(R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.1,"frequencyHz":440})"));
    e.send(js(R"({"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"delay","enabled":true,)"
              R"("timeSeconds":0.5,"feedback":0.3,"wet":0.5}})"));

    // Warm-up: every path once, small.
    e.register_level(1, 4800);
    schedule_notes(e, 1, 0.01);
    const PlaybackPlan warm = notes_plan(4, 1);
    e.install(warm);
    e.loop(0.0, 1.0);
    e.transport(0.0, true);
    ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, static_cast<std::uint32_t>(PLAN_RATE)));
    e.render_rate = static_cast<float>(PLAN_RATE);
    e.play_for(2.5);
    e.send(js(R"({"type":"clear_scheduled_commands"})"));
    e.play_for(0.1);
    ASSERT_EQ(e.render_allocations, 0u);

    // The stack as deep as any render call goes (its depth below a page
    // boundary moves from run to run), and the code of paths the warm-up did
    // not run: the samples the warm-up read faster than their rate are read
    // at it below and slower after the relayout, by readers of their own,
    // whose code was mapped in advance only by chance.
    test_support::touch_stack();
    test_support::map_code();
    ::malloc_trim(0);
    e.render_faults = 0;

    // The whole schedule, due later than the test renders.
    schedule_notes(e, 64, 100.0);
    EXPECT_EQ(e.runtime->pending_scheduled_commands.load(), rc::SCHEDULED_COMMAND_LIMIT);
    EXPECT_EQ(e.render_faults, 0u) << "filling the schedule";
    e.render_faults = 0;

    // A longer plan, looping, on a buffer registered now. Its room for the
    // loop offsets is one page, which the allocator's own records before and
    // after it already make resident: a guard against a larger room or a new
    // list the render thread fills, not a test of that room.
    e.register_level(2, 48000);
    const PlaybackPlan longer = notes_plan(32, 2);
    e.replace(longer);
    e.play_for(2.5);
    EXPECT_GT(e.applied().audio_generation, 1u);
    EXPECT_GT(e.ws().installed_plan.post_wrap_offsets.size(), 100u) << "the wraps wrote the loop offsets";
    EXPECT_EQ(e.render_faults, 0u) << "a plan install and a registration";
    e.render_faults = 0;

    // The render thread takes an arena laid out for 96 kHz and the delay
    // writes its lines from the first block on. (The room for the segments
    // the exchange gives back is a pointer per eight tracks and the workspace
    // never holds more segments than the relayout brings: guarded, not tested.)
    ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 96000));
    e.render_rate = 96000.0f;
    e.play_for(0.5);
    EXPECT_EQ(e.ws().sample_rate, 96000.0f);
    EXPECT_EQ(e.render_faults, 0u) << "a relayout";
    EXPECT_EQ(e.render_allocations, 0u);
}

}  // namespace

}  // namespace render_faults_test
