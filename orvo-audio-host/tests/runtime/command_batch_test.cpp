#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "alloc_guard.h"
#include "command_batch.h"
#include "runtime_fixture.h"

namespace {

using namespace runtime_test;
using command_batch::AudioSide;
using command_batch::BatchCounts;

Json batch_request(std::uint64_t sequence, Json commands) {
    return Json{{"batch", {{"version", 4}, {"sequence", sequence}, {"commands", std::move(commands)}}}};
}

// The render thread's role: installs the workspace and takes every item off
// the queue until told to stop, under the allocation guard.
class RenderThread {
public:
    explicit RenderThread(rc::EngineRuntime& runtime) : runtime_(runtime) {
        thread_ = std::thread([this] {
            test_support::AllocGuard guard;
            while (!stop_.load()) {
                if (auto item = runtime_.command_queue.try_pop()) {
                    if (auto* install = std::get_if<RC::InstallWorkspace>(&item->value)) {
                        wc::install_workspace(runtime_, role_.live, role_.parked, *install);
                    } else {
                        if (const auto* batch = item->get_if<RC::Batch>()) engine_commands_ += batch->commands.size();
                        else ++engine_commands_;
                        wc::retire_unapplied(runtime_, std::move(*item));
                    }
                    runtime_.commands_consumed.fetch_add(1);
                } else {
                    std::this_thread::yield();
                }
            }
            allocations_ = guard.allocations() + guard.frees();
        });
    }
    ~RenderThread() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    void wait_idle() {
        while (runtime_.commands_consumed.load() < runtime_.commands_enqueued.load()) std::this_thread::yield();
    }
    std::size_t engine_commands() const { return engine_commands_.load(); }
    std::size_t allocations() const { return allocations_; }

private:
    rc::EngineRuntime& runtime_;
    RenderRole role_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> engine_commands_{0};
    std::size_t allocations_ = 0;
    std::thread thread_;
};

struct AudioRecord {
    std::vector<command_batch::CalibrationAction> calibrations;
    int audio_resets = 0;
    int cleared = 0;
    std::vector<float> preview_gains;
    std::vector<std::string> previews;
};

AudioSide recording_audio(AudioRecord& record, bool previews_succeed) {
    AudioSide audio;
    audio.clear_last_error = [&record] { ++record.cleared; };
    audio.calibrate = [&record](const command_batch::CalibrationAction& a) { record.calibrations.push_back(a); };
    audio.reset_audio_diagnostics = [&record] { ++record.audio_resets; };
    audio.preview_command = [&record, previews_succeed](const Json& c) {
        record.previews.push_back(c["type"].get<std::string>());
        return previews_succeed;
    };
    audio.set_preview_gain = [&record](float g) { record.preview_gains.push_back(g); };
    return audio;
}

class AcceptedBatch : public ::testing::Test {
protected:
    void SetUp() override {
        engine_state::install_configuration(*runtime, small_config());
        state.store_config(small_config());
        render.emplace(*runtime);
        while (!runtime->workspace_live.load()) std::this_thread::yield();
    }
    std::expected<BatchCounts, command_batch::BatchValidationError> run(std::uint64_t sequence, Json commands,
                                                                        const AudioSide& audio = {}) {
        return command_batch::run_command_batch(*runtime, state, audio, batch_request(sequence, std::move(commands)));
    }

    std::shared_ptr<rc::EngineRuntime> runtime = rc::EngineRuntime::create();
    engine_state::EngineControlState state;
    std::optional<RenderThread> render;
};

TEST_F(AcceptedBatch, CountsEngineHostAndPreviewCommands) {
    AudioRecord record;
    const AudioSide audio = recording_audio(record, false);
    const Json commands = Json::parse(R"([
        {"type":"upsert_track","track":{"id":1}},
        {"type":"upsert_track","track":{}},
        {"type":"reset","resetDiagnostics":true},
        {"type":"set_calibration","enabled":true,"frequencyHz":5,"gain":4},
        {"type":"negotiate_version","version":4},
        {"type":"preview_start","tempo":120,"timeSignature":{},"loop":false,"previewId":"p"},
        {"type":"set_preview_gain","gain":3},
        {"type":"configure","config":{}},
        {"type":"set_diagnostics_focus","trackId":3}
    ])");
    runtime->retire_deferrals.store(5);
    const auto counts = run(1, commands, audio);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->accepted, 9u);
    // Parser refusal (no track id), configure, and the refused preview start.
    EXPECT_EQ(counts->dropped, 3u);
    // reset twice (diagnostics + engine), upsert, focus, calibration, version, preview gain.
    EXPECT_EQ(counts->executed, 7u);
    EXPECT_EQ(counts->payload().dump(),
              R"({"acceptedCommands":9,"droppedCommands":3,"executedCommands":7,"sequence":1})");
    ASSERT_EQ(record.calibrations.size(), 1u);
    EXPECT_EQ(record.calibrations[0].frequency_hz, std::optional<float>(20.0f));
    EXPECT_EQ(record.calibrations[0].gain, std::optional<float>(1.0f));
    EXPECT_EQ(record.audio_resets, 1);
    EXPECT_EQ(record.cleared, 1);
    EXPECT_EQ(runtime->retire_deferrals.load(), 0u);
    EXPECT_EQ(record.preview_gains, std::vector<float>{2.0f});
    EXPECT_EQ(record.previews, std::vector<std::string>{"preview_start"});
    EXPECT_EQ(runtime->diagnostics_focus_track.load(), 3u);
    render->wait_idle();
    EXPECT_EQ(render->engine_commands(), 2u) << "upsert and reset arrive as one batch";
    const auto totals = state.batch_totals();
    EXPECT_EQ(totals.last_sequence, 1u);
    EXPECT_EQ(totals.accepted_total, 9u);
    EXPECT_EQ(totals.dropped_total, 3u);
}

TEST_F(AcceptedBatch, SequencesRiseAcrossBatchesAndReconfiguration) {
    ASSERT_TRUE(run(1, Json::array()));
    const auto same = run(1, Json::array());
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message(), "batch.sequence 1 must be greater than last accepted 1");
    const auto empty = run(5, Json::array());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->accepted + empty->executed + empty->dropped, 0u);

    engine_state::install_configuration(*runtime, small_config(6));
    state.store_config(small_config(6));
    render->wait_idle();
    while (!runtime->workspace_live.load()) std::this_thread::yield();
    EXPECT_EQ(run(5, Json::array()).error().message(), "batch.sequence 5 must be greater than last accepted 5");
    EXPECT_TRUE(run(6, Json::parse(R"([{"type":"all_notes_off"}])")));
    render->wait_idle();
    render->stop();
    EXPECT_EQ(render->allocations(), 0u) << "the render side allocated or freed";
}

TEST_F(AcceptedBatch, RefusedUnitDropsOnlyEngineCommands) {
    AudioRecord record;
    const AudioSide audio = recording_audio(record, true);
    render->stop();  // nothing drains while the queue is full
    fill_queue_and_backlog(*runtime);
    const auto counts = run(1, Json::parse(R"([
        {"type":"all_notes_off"},
        {"type":"note_off","trackId":1,"voiceId":1},
        {"type":"reset_diagnostics"},
        {"type":"preview_stop"}
    ])"), audio);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->accepted, 4u);
    EXPECT_EQ(counts->dropped, 2u) << "both engine commands went with the refused unit";
    EXPECT_EQ(counts->executed, 2u);
    EXPECT_EQ(runtime->backlog_overflows.load(), 0u) << "the batch's diagnostics reset ran after the refusal";
    EXPECT_EQ(state.batch_totals().dropped_total, 2u);
}

TEST_F(AcceptedBatch, AllDroppedBatchSaysSoInItsCounts) {
    const auto counts = run(1, Json::parse(R"([
        {"type":"upsert_track","track":{}},
        {"type":"set_calibration","enabled":true},
        {"type":"preview_stop"}
    ])"));
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->executed, 0u);
    EXPECT_EQ(counts->dropped, 3u) << "no audio side: calibration and preview were not done";
}

TEST_F(AcceptedBatch, NotReadyUntilTheRenderThreadInstallsTheWorkspace) {
    render->stop();
    engine_state::install_configuration(*runtime, small_config());
    const auto refused = run(1, Json::array());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "command_batch requires configure before playback commands");
    EXPECT_EQ(state.batch_totals().last_sequence, 0u);
    RenderRole role;
    role.drain(*runtime);
    EXPECT_TRUE(run(1, Json::array()));
}

}  // namespace
