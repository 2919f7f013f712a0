// Diagnostics against everything that runs beside them: the emitter thread,
// requests on the event loop, plan publication under the fence mutex, a
// running null stream and a render thread publishing the engine's figures
// the way the render loop does (try-locks only, skipping a busy list).
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "audio/null_device.h"
#include "../devices/device_test_support.h"
#include "control/outbound_writer.h"
#include "engine_runtime/engine_state.h"

namespace diagnostics_concurrency_test {

namespace {

using namespace std::chrono_literals;
namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;

class CountingSink final : public host::ByteSink {
public:
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        text_.append(bytes);
        return {};
    }
    std::expected<void, std::string> flush() override { return {}; }
    // How many "diagnostics" events were written.
    std::size_t diagnostics_events() {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text_.find(R"("event":"diagnostics")", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    std::vector<nlohmann::json> lines() {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (std::size_t start = 0, nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(nlohmann::json::parse(text_.substr(start, nl - start)));
        return out;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// The render loop's block-end publication, without the render.
struct Publisher {
    hub::EngineRuntime& hub;
    std::vector<diagnostics::TrackDiagnosticsSnapshot> tracks;
    std::atomic<std::uint64_t> blocks{0};  // read by the test's thread while it runs
    std::uint64_t skipped = 0;

    void block() {
        const std::uint64_t block = ++blocks;
        for (auto& t : tracks) t.peak = static_cast<float>(block % 100) * 0.01f;
        if (std::unique_lock lock(hub.track_diagnostics_lock, std::try_to_lock); lock.owns_lock()) {
            std::copy(tracks.begin(), tracks.end(), hub.track_diagnostics.begin());
            hub.track_diagnostics_rows = tracks.size();
        } else {
            ++skipped;
        }
        if (std::unique_lock lock(hub.scheduled_group_counts_lock, std::try_to_lock); lock.owns_lock())
            hub.scheduled_group_counts[0].count = static_cast<std::uint32_t>(block % 5);
        else ++skipped;
        if (std::unique_lock lock(hub.synth_mod_telemetry_lock, std::try_to_lock); lock.owns_lock()) {
            if (block % 2 == 0) hub.synth_mod_telemetry.emplace().voice_id = static_cast<std::uint32_t>(block);
            else hub.synth_mod_telemetry.reset();
        } else {
            ++skipped;
        }
        hub.active_synth_voices.store(static_cast<std::uint32_t>(block % 7), std::memory_order_relaxed);
        hub.transport_seconds.store(static_cast<double>(block) * 0.001, std::memory_order_relaxed);
        hub.voice_render_ms.store(0.01f, std::memory_order_relaxed);
        // The published clears are applied by the open stream's own render
        // loop: the applied-plan record has one writer, and two would leave
        // its sequence odd for ever.
        if (block % 80 == 0) hub.play_intents_dropped.fetch_add(1);
        while (hub.command_queue.try_pop()) hub.commands_consumed.fetch_add(1);
    }
};

TEST(DiagnosticsConcurrency, EmitterRequestsPublicationAndRenderTogether) {
    auto layer = std::make_shared<null_device::NullDeviceLayer>();
    audio::AudioRuntime runtime{layer, hub::EngineRuntime::create(), {}};
    devices::OpenDeviceRequest request;
    request.sample_rate = 96000.0f;
    request.fixed_buffer_frames = 128;
    ASSERT_TRUE(runtime.open_device(request));
    hub::EngineRuntime& hub = *runtime.engine;
    engine_state::install_configuration(hub, device_test::small_engine_config());
    for (int i = 0; i < 5000 && !hub.workspace_live.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(hub.workspace_live.load()) << "the stream installs the workspace";

    std::uint64_t group = 0;
    {
        std::lock_guard lock(hub.schedule_keys_lock);
        group = *hub.schedule_keys.acquire("beat", hub.schedule_slot_words.get());
    }
    {
        std::lock_guard lock(hub.track_diagnostics_lock);
        hub.track_diagnostics.assign(8, diagnostics::TrackDiagnosticsSnapshot::silent());
    }
    {
        std::lock_guard lock(hub.scheduled_group_counts_lock);
        hub.scheduled_group_counts.assign(hub::SCHEDULED_GROUP_SLOTS, {});
        hub.scheduled_group_counts[0].group_handle = group;
    }
    Publisher publisher{hub, std::vector<diagnostics::TrackDiagnosticsSnapshot>(8)};
    for (std::uint32_t i = 0; i < 8; ++i) {
        publisher.tracks[i] = diagnostics::TrackDiagnosticsSnapshot::silent();
        publisher.tracks[i].trackId = i + 1;
        publisher.tracks[i].effectSpectrumDb[0][i] = -10.0f;
    }

    auto sink_owned = std::make_unique<CountingSink>();
    CountingSink& sink = *sink_owned;
    host::OutboundWriter writer(std::move(sink_owned));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> done{false};

    std::thread emitter(audio::spawn_diagnostics_emitter,
                        audio::DiagnosticsEmitter{stop, writer, runtime.shared, runtime.engine});
    std::thread render([&] {
        while (!done.load()) {
            publisher.block();
            std::this_thread::sleep_for(100us);
        }
    });
    std::atomic<std::uint64_t> published{0};
    std::thread plans([&] {
        for (std::uint64_t generation = 1; !done.load(); ++generation) {
            // The plan-prepare worker's publication of a clear, one epoch for all.
            auto clear = hub::PreparedFencedPlan::prepare({hub::PlanKind::Clear, nullptr}, hub.plan_admission());
            const auto outcome = hub.publish_prepared_plan({"epoch", "session", generation}, std::move(clear),
                                                           hub.configure_generation.load());
            if (outcome && outcome->kind == hub::PublishOutcome::Kind::Published) published.fetch_add(1);
            {
                std::lock_guard backlog(hub.backlog_lock);
                hub.backlog.push_back(rc::RuntimeCommand(rc::RuntimeCommand::ReleaseAll{}));
            }
            std::this_thread::sleep_for(200us);
        }
    });
    // Requests at least 40 times, then on until each of the other threads
    // has had its turn: on a busy machine they may not run for a while.
    const auto shows_the_whole_set = [](const nlohmann::json& p) { return p["tracks"].size() == 8u; };
    std::vector<nlohmann::json> replies;
    bool whole_set_seen = false;
    const auto everyone_ran = [&] {
        return whole_set_seen && sink.diagnostics_events() >= 2 && publisher.blocks.load() > 0 && published.load() > 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::uint64_t i = 0; i < 40 || (!everyone_ran() && std::chrono::steady_clock::now() < deadline); ++i) {
        hub.pump_command_backlog();
        hub.drain_retired();
        audio::EngineControlFigures control;
        control.configured = true;
        control.last_sequence = i;
        replies.push_back(audio::request_diagnostics_payload(*runtime.shared, hub, control));
        whole_set_seen = whole_set_seen || shows_the_whole_set(replies.back());
        std::this_thread::sleep_for(5ms);
    }
    done = true;
    stop->store(true);
    render.join();
    plans.join();
    emitter.join();
    runtime.drop_output_stream();

    for (const auto& payload : replies) {
        EXPECT_EQ(payload["configured"], true);
        EXPECT_TRUE(payload["tracks"].empty() || payload["tracks"].size() == 8u) << "whole publications only";
        EXPECT_LE(payload["scheduledCommandGroups"].size(), 1u);
    }
    EXPECT_EQ(replies.back()["lastCommandBatchSequence"], replies.size() - 1);
    // The open stream's own render publishes its empty track list between
    // the publisher's blocks, so any one reply may be empty; over all of
    // them, some must show the publisher's whole set.
    EXPECT_TRUE(std::any_of(replies.begin(), replies.end(), shows_the_whole_set));
    std::size_t diagnostics_events = 0;
    std::size_t plan_events = 0;
    std::uint64_t last_announced = 0;
    for (const auto& line : sink.lines()) {
        if (line["event"] == "diagnostics") ++diagnostics_events;
        if (line["event"] != "playback_plan_applied") continue;
        ++plan_events;
        const auto& payload = line["payload"];
        const auto generation = payload["audioGeneration"].get<std::uint64_t>();
        EXPECT_GE(generation, last_announced) << "announcements follow the applied plans in order";
        last_announced = generation;
        if (generation != 0) {
            EXPECT_EQ(payload["rendererEpoch"], "epoch") << payload.dump();
        }
    }
    EXPECT_GE(diagnostics_events, 2u);
    // At most one announcement per emitter pass, however many plans applied in it.
    EXPECT_LE(plan_events, diagnostics_events);
    EXPECT_GT(published.load(), 0u);
    EXPECT_GT(publisher.blocks.load(), 0u);
}

}  // namespace

}  // namespace diagnostics_concurrency_test
