// The same request sounds the same offline and live: a plan rendered by an
// offline job's private engine against the same plan installed through the
// mailbox and played by the render loop, with the same setup commands after
// it (a "reset" among them, a voice limit beyond what the engine holds).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_runtime/offline_runtime.h"
#include "plans/automation.h"

#include "plan_engine.h"

namespace offline_live_test {

namespace {

using namespace plan_play;
namespace rt = engine_runtime::offline_runtime;

constexpr float LEVEL = 0.001f;  // small enough for hundreds of voices to sum unclamped

struct Request {
    engine_config::EngineConfig config;
    PlaybackPlan plan;
    std::size_t buffer_frames = 0;  // one sampler buffer (id 1) of LEVEL when not 0
    std::vector<Json> setup;
    std::size_t frames = 0;
};

std::shared_ptr<const std::vector<float>> level_samples(std::size_t frames) {
    return std::make_shared<const std::vector<float>>(frames, LEVEL);
}

// Buffers, plan, setup commands, then blocks of the configured size, as an
// offline render does it.
std::vector<float> render_offline(const Request& r, rt::OfflineWorkspace* keep = nullptr) {
    const auto rate = static_cast<float>(r.config.sample_rate);
    rt::OfflineWorkspace engine = rt::install_offline_workspace(r.config, &r.plan);
    if (r.buffer_frames != 0) {
        const auto s = level_samples(r.buffer_frames);
        const std::vector<rt::OfflineSampleBuffer> buffers = {rt::OfflineSampleBuffer{s, s, {}, 1, rate, rate}};
        EXPECT_TRUE(rt::install_offline_decoded_sample_buffers(*engine.workspace, buffers));
    }
    rt::install_offline_playback_plan(*engine.workspace, r.plan, rate);
    EXPECT_EQ(rt::apply_offline_commands(*engine.workspace, *engine.runtime, r.setup, rate).dropped, 0u);
    std::vector<float> out(r.frames * 2, 0.0f);
    for (std::size_t done = 0; done < r.frames; done += r.config.block_size) {
        const std::size_t n = std::min<std::size_t>(r.config.block_size, r.frames - done);
        engine.workspace->render_into_with_command_applier(std::span<float>(out).subspan(done * 2, n * 2), 2,
                                                           *engine.runtime, false, rate, 440.0f, 0.15f);
        engine.runtime->drain_retired();
    }
    if (keep != nullptr) *keep = std::move(engine);
    return out;
}

// The buffer registered and the plan installed first (one block plays them
// in), then the setup commands as one request, then the same blocks.
std::vector<float> render_live(const Request& r, PlanEngine& e) {
    if (r.buffer_frames != 0) {
        const auto s = level_samples(r.buffer_frames);
        EXPECT_TRUE(e.runtime->push_runtime_command(
            RC::register_owned_buffer(1, s, s, e.rate(), e.rate(), -1.0f, -1.0f, false)));
    }
    e.install(r.plan);
    e.render_frames(r.config.block_size);
    EXPECT_NE(e.scheduler(), nullptr) << "the plan is in before the setup";
    auto unit = e.runtime->begin_unit();
    for (const Json& c : r.setup) EXPECT_TRUE(unit.collect(c)) << c.dump();
    EXPECT_TRUE(std::move(unit).submit());
    return e.render_frames(r.frames);
}

std::size_t differing(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i] ? 1 : 0;
    return n;
}

Json play() { return Json{{"type", "set_transport"}, {"playing", true}, {"positionSeconds", 0.0}}; }

TEST(OfflineAsLive, AResetAmongTheSetupCommandsTakesThePlanAway) {
    Request r{config_at(48000.0, 256, 4), {}, 0, {}, 24000};
    // The plan turns the master down 12 dB; without it the source plays at full level.
    r.plan = plan({track(1, synth_program(), {synth_note("a", 1, 0.0, 8.0, 69, 100, 440.0)})});
    automation::PlaybackAutomationLane lane;
    lane.lane_id = "m";
    lane.target = {automation::AutomationTarget::Master{"gain"}};
    lane.points = {{0.0, -12.0, std::nullopt}};
    r.plan.automation_lanes.push_back(std::move(lane));
    r.setup = {Json{{"type", "reset"}},
               Json{{"type", "set_synthetic_source"},
                    {"trackId", 2},
                    {"enabled", true},
                    {"gain", 0.5},
                    {"frequencyHz", 1000.0}},
               play()};
    rt::OfflineWorkspace offline_engine;
    const auto offline = render_offline(r, &offline_engine);
    EXPECT_FALSE(offline_engine.workspace->installed_plan.scheduler) << "the reset took the plan";
    EXPECT_EQ(offline_engine.workspace->voices.get()->synth.active_voice_count, 0u);

    PlanEngine e(r.config);
    const auto live = render_live(r, e);
    EXPECT_EQ(e.scheduler(), nullptr);
    EXPECT_EQ(differing(offline, live), 0u);
    EXPECT_GT(peak(offline), 0.3f) << "the source plays at the master's own level";
}

TEST(OfflineAsLive, APlanAdmitsAsManySamplerStartsAsTheEngineHolds) {
    // maxVoices 1024 is a valid configuration; the engine holds 768 sampler voices.
    auto config = config_at(48000.0, 256, 2);
    config.max_voices = 1024;
    // 900 starts a quarter frame apart in the first block (a frame is 1/96000
    // beat at 120 bpm): the first 132 are not admitted, rather than sounding
    // until later ones take their voices.
    std::vector<PlaybackLaneEvent> notes;
    for (std::uint32_t v = 1; v <= 900; ++v)
        notes.push_back(sampler_note("n" + std::to_string(v), v, (v - 1) * 0.25 / 96000.0, 0.5));
    Request r{config, plan({track(1, sampler_program(), notes)}), 48000, {play()}, 24000};

    rt::OfflineWorkspace offline_engine;
    const auto offline = render_offline(r, &offline_engine);
    ASSERT_TRUE(offline_engine.workspace->installed_plan.scheduler);
    EXPECT_EQ(offline_engine.workspace->installed_plan.scheduler->start_capacities[0], 768u);

    PlanEngine e(r.config);
    const auto live = render_live(r, e);
    ASSERT_NE(e.scheduler(), nullptr);
    EXPECT_EQ(e.scheduler()->start_capacities[0], 768u);
    EXPECT_EQ(differing(offline, live), 0u);
    EXPECT_GT(peak(live), 0.25f * 768 * LEVEL) << "the admitted voices sound together";
    EXPECT_EQ(offline_engine.runtime->stolen_voices.load(), e.runtime->stolen_voices.load());
}

}  // namespace

}  // namespace offline_live_test
