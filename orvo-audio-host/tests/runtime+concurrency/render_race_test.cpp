// The render loop on its own thread while control threads submit through
// command units, timed commands take schedule keys, configures replace the
// workspace and another thread pumps the backlog and frees retired objects:
// each producer's commands arrive in order and the counters meet.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine_runtime/command_unit.h"
#include "engine_runtime/engine_diagnostics.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/workspace_commands.h"
#include "engine_runtime/engine_state.h"
#include "voice_engines.h"

namespace render_race_test {

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
namespace rw = engine_runtime::render_workspace;
namespace wc = engine_runtime::workspace_commands;
using RC = rc::RuntimeCommand;
using Json = nlohmann::json;

engine_config::EngineConfig config() {
    engine_config::EngineConfig c;
    c.sample_rate = 8000.0;  // small arena segments
    c.block_size = 64;
    c.max_tracks = 4;
    c.max_effects_per_track = 1;
    c.max_voices = 16;
    c.max_synth_voices = 8;
    return c;
}

bool submit(hub::EngineRuntime& runtime, const std::string& command) {
    auto unit = runtime.begin_unit();
    if (!unit.collect(Json::parse(command))) return false;
    return std::move(unit).submit().has_value();
}

// The first install comes before any workspace is live, as the device
// callback takes it.
void take_first_install(hub::EngineRuntime& runtime, wc::WorkspaceSlot& live, wc::VoiceSlot& parked) {
    while (!live) {
        if (auto item = runtime.command_queue.try_pop()) {
            runtime.commands_consumed.fetch_add(1);
            if (auto* install = std::get_if<RC::InstallWorkspace>(&item->value))
                while (!wc::install_workspace(runtime, live, parked, *install)) std::this_thread::yield();
        }
    }
}

TEST(RenderRace, SubmissionsAndConfiguresAgainstTheRenderThread) {
    auto runtime = hub::EngineRuntime::create();
    engine_state::install_configuration(*runtime, config());

    std::atomic<bool> stop_render{false};
    std::atomic<bool> out_of_order{false};
    std::atomic<std::uint64_t> blocks{0};
    wc::WorkspaceSlot live;
    wc::VoiceSlot parked = rc::Owned<voice_engines::VoiceEngines>::adopt(voice_engines::VoiceEngines::boxed());

    std::thread render([&] {
        std::vector<float> out(64 * 2);
        float last_gain = 0.0f;
        take_first_install(*runtime, live, parked);
        while (!stop_render.load()) {
            live->render_into_with_command_applier(out, 2, *runtime, false, 8000.0f, 440.0f, 0.15f);
            blocks.fetch_add(1);
            // Producer A raises track 1's gain step by step: the render side
            // must never see it go back.
            if (const rw::TrackState* t = live->track_map.find(1)) {
                if (t->gain.target < last_gain) out_of_order.store(true);
                last_gain = t->gain.target;
            }
        }
    });

    std::atomic<bool> producers_done{false};
    std::thread housekeeping([&] {
        while (!producers_done.load()) {
            runtime->pump_command_backlog();
            runtime->drain_retired();
            std::this_thread::yield();
        }
    });

    constexpr int STEPS = 1500;
    std::atomic<bool> configures_done{false};
    std::thread producer_a([&] {
        for (int k = 1; k <= STEPS; ++k) {
            // The last step after the last configure, so it must survive to the end.
            while (k == STEPS && !configures_done.load()) std::this_thread::yield();
            const float gain = 4.0f * static_cast<float>(k) / STEPS;
            while (!submit(*runtime, R"({"type":"upsert_track","track":{"id":1,"gain":)" + std::to_string(gain) + "}}"))
                std::this_thread::yield();  // refused while a configure is under way
        }
    });
    std::thread producer_b([&] {
        for (int k = 0; k < STEPS / 2; ++k) {
            const double due = runtime->schedule_clock_seconds.load() + 0.005;
            (void)submit(*runtime, R"({"type":"note_off","trackId":2,"voiceId":)" + std::to_string(k) +
                                       R"(,"timeSeconds":)" + std::to_string(due) + R"(,"scheduleGroupId":"g)" +
                                       std::to_string(k % 4) + R"(","scheduleId":"id)" + std::to_string(k % 7) +
                                       R"("})");
            (void)submit(*runtime,
                         R"({"type":"synth_note_on","layer":{"trackId":2,"voiceId":)" + std::to_string(k) + "}}");
        }
    });
    std::thread configures([&] {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            engine_state::install_configuration(*runtime, config());
        }
        configures_done.store(true);
    });
    producer_a.join();
    producer_b.join();
    configures.join();
    producers_done.store(true);
    housekeeping.join();

    // Let the render thread take everything still queued and due.
    for (int i = 0; i < 10000 && (runtime->commands_consumed.load() != runtime->commands_enqueued.load() ||
                                  !runtime->backlog.empty() || runtime->pending_scheduled_commands.load() != 0);
         ++i) {
        runtime->pump_command_backlog();
        runtime->drain_retired();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop_render.store(true);
    render.join();

    EXPECT_FALSE(out_of_order.load());
    EXPECT_GT(blocks.load(), 0u);
    EXPECT_EQ(runtime->commands_consumed.load(), runtime->commands_enqueued.load());
    EXPECT_EQ(runtime->pending_scheduled_commands.load(), 0u);
    EXPECT_EQ(runtime->queued_scheduled_commands.load(), 0u);
    EXPECT_EQ(runtime->reserved_scheduled_commands.load(), 0u);
    for (std::size_t slot = 0; slot < 16; ++slot)
        EXPECT_EQ(static_cast<std::uint32_t>(runtime->schedule_slot_words[slot].load()), 0u) << "slot " << slot;
    ASSERT_TRUE(live);
    ASSERT_NE(live->track_map.find(1), nullptr);
    EXPECT_EQ(live->track_map.find(1)->gain.target, 4.0f) << "the last step arrived";
    runtime->retire(hub::Retired{hub::Retired::Workspace{rc::Owned<rw::RenderWorkspace>::adopt(std::move(live))}});
    runtime->drain_retired();
}

// A stop and eight scheduled note-offs in one unit, round after round, while
// the control thread reads the diagnostics as the render thread files them:
// once nothing reads as queued, all eight read as pending, so a client that
// waits for the queue to empty reads the schedule whole.
TEST(RenderRace, OnceNothingReadsAsQueuedEveryFiledCommandReadsAsPending) {
    auto runtime = hub::EngineRuntime::create();
    engine_state::install_configuration(*runtime, config());
    wc::WorkspaceSlot live;
    wc::VoiceSlot parked = rc::Owned<voice_engines::VoiceEngines>::adopt(voice_engines::VoiceEngines::boxed());
    std::atomic<bool> stop_render{false};
    std::thread render([&] {
        std::vector<float> out(64 * 2);
        take_first_install(*runtime, live, parked);
        while (!stop_render.load()) {
            live->render_into_with_command_applier(out, 2, *runtime, false, 8000.0f, 440.0f, 0.15f);
            std::this_thread::yield();
        }
    });

    constexpr int ROUNDS = 2000;
    constexpr std::uint32_t LATER = 8;
    int short_reads = 0;
    std::uint32_t first_short = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // An hour ahead of the engine clock: none falls due while it is read.
        const std::string due = std::to_string(runtime->schedule_clock_seconds.load() + 3600.0);
        const auto submitted = [&] {
            auto unit = runtime->begin_unit();
            if (!unit.collect(Json::parse(R"({"type":"set_transport","playing":false})"))) return false;
            for (std::uint32_t v = 0; v < LATER; ++v)
                if (!unit.collect(Json::parse(R"({"type":"note_off","trackId":1,"voiceId":)" + std::to_string(v) +
                                              R"(,"timeSeconds":)" + due + "}")))
                    return false;
            return std::move(unit).submit().has_value();
        };
        for (int attempt = 0; !submitted(); ++attempt) {
            ASSERT_LT(attempt, 100000) << "round " << round << " was never taken";
            std::this_thread::yield();
        }
        for (unsigned spins = 0;;) {
            const auto read = runtime->voice_diagnostics();
            if (read.queued_scheduled_commands != 0) {
                // To the render thread now and then, where the two share a core.
                if (++spins % 16 == 0) std::this_thread::yield();
                continue;
            }
            if (read.pending_scheduled_commands != LATER && short_reads++ == 0)
                first_short = read.pending_scheduled_commands;
            break;
        }
    }
    stop_render.store(true);
    render.join();

    EXPECT_EQ(short_reads, 0) << "rounds of " << ROUNDS << " read nothing queued with fewer than " << LATER
                              << " pending (the first read " << first_short << ")";
    EXPECT_EQ(runtime->pending_scheduled_commands.load(), LATER);
    runtime->retire(hub::Retired{hub::Retired::Workspace{rc::Owned<rw::RenderWorkspace>::adopt(std::move(live))}});
    runtime->drain_retired();
}

}  // namespace

}  // namespace render_race_test
