// The render callback on a running null stream against the control side:
// reopens, reconfigurations, calibration and diagnostics resets race the
// audio thread, and the offline-render fence keeps renders apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/audio.h"
#include "audio/device_requests.h"
#include "audio/null_device.h"
#include "../devices/device_test_support.h"
#include "command_batch.h"
#include "engine_runtime/engine_config.h"
#include "engine_runtime/engine_state.h"

namespace stream_concurrency_test {

namespace {

using namespace std::chrono_literals;
namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;

class RunningStream : public ::testing::Test {
protected:
    std::shared_ptr<null_device::NullDeviceLayer> layer = std::make_shared<null_device::NullDeviceLayer>();
    audio::AudioRuntime runtime{layer, hub::EngineRuntime::create(), {}};
    audio::SharedAudioState& shared = *runtime.shared;

    void open_fast() {
        devices::OpenDeviceRequest request;
        request.sample_rate = 96000.0f;
        request.fixed_buffer_frames = 128;  // a callback every 1.3 ms
        ASSERT_TRUE(runtime.open_device(request));
    }
    void wait_callbacks(std::uint64_t more) { device_test::wait_callbacks(shared, more); }
};

TEST_F(RunningStream, ControlWorkRacesTheCallbackSafely) {
    open_fast();
    const auto side = runtime.batch_audio_side();
    for (int round = 0; round < 10; ++round) {
        engine_state::install_configuration(*runtime.engine, device_test::small_engine_config());
        command_batch::CalibrationAction tone;
        tone.enabled = round % 2 == 0;
        tone.frequency_hz = 100.0f + static_cast<float>(round);
        side.calibrate(tone);
        side.reset_audio_diagnostics();
        runtime.engine->pump_command_backlog();
        runtime.engine->drain_retired();
        if (round % 5 == 4) {
            devices::OpenDeviceRequest other;
            other.fixed_buffer_frames = round % 10 == 4 ? 256u : 128u;
            ASSERT_TRUE(runtime.open_device(other));
        }
        wait_callbacks(2);
    }
    // The last configure's workspace is installed by the stream.
    for (int i = 0; i < 2000 && !runtime.engine->workspace_live.load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(runtime.engine->workspace_live.load());
    runtime.shut_down_output();
    runtime.engine->drain_retired();
    EXPECT_EQ(layer->running_streams(), 0u);
}

TEST_F(RunningStream, TheFenceKeepsTheCallbackOutOfTheEngine) {
    engine_state::install_configuration(*runtime.engine, device_test::small_engine_config());
    open_fast();
    wait_callbacks(2);
    for (int round = 0; round < 200; ++round) {
        // The offline render's side: raise the fence, wait for callbacks to leave.
        shared.offline_render_fence.store(true, std::memory_order_seq_cst);
        while (shared.callbacks_in_render.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        // No callback can hold the callback state now.
        ASSERT_TRUE(runtime.callback_state->lock.try_lock()) << "round " << round;
        runtime.callback_state->lock.unlock();
        shared.offline_render_fence.store(false, std::memory_order_seq_cst);
        std::this_thread::sleep_for(200us);
    }
}

TEST_F(RunningStream, ALossRacingAReopenLeavesOneConsistentState) {
    open_fast();
    for (int round = 0; round < 10; ++round) {
        std::thread loss([&] { layer->report_error("Null Output", "gone"); });
        devices::OpenDeviceRequest request;
        request.fixed_buffer_frames = round % 2 == 0 ? 256u : 128u;
        const auto opened = runtime.open_device(request);
        loss.join();
        ASSERT_TRUE(opened);
        EXPECT_EQ(layer->running_streams(), 1u);
        // Either the loss hit the old stream (ignored) or the new one (lost).
        EXPECT_EQ(shared.device_open.load(), !shared.device_lost.load());
    }
}

}  // namespace

}  // namespace stream_concurrency_test
