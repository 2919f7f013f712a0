// Threads meeting in previews and input capture: the host pushing preview
// commands while the audio thread runs the bus and another thread frees
// retired sources; the input callback filling the capture ring while the
// collector drains it; the output callback publishing the transport clock
// while input buffers anchor on it; takes started, stopped and aborted on
// running null devices.
// GCC 12 takes the destructor of a variant holding the note alternative
// for one that may read an uninitialized shared pointer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/capture_requests.h"
#include "audio/input_capture.h"
#include "audio/null_device.h"
#include "audio/preview_bus.h"
#include "audio/preview_host.h"
#include "engine_runtime/runtime_hub.h"
#include "process_harness.h"

namespace preview_capture_concurrency_test {

namespace {

namespace pc = preview_control;
namespace ic = input_capture;
using namespace std::chrono_literals;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows each memory access, so this build runs a tenth of the rounds. The tests
// below scale from this number: 300 gives 100 capture buffers and 4 takes, 3000 gives 1000 buffers
// and 13 takes.
constexpr int ROUNDS = 300;
#else
constexpr int ROUNDS = 3000;
#endif

// This thread pushes commands, a second runs the bus and a third drains retired sources. The proof
// is the reference count of one shared sample, which must fall back to the test's own reference.
TEST(PreviewThreads, EverySourceComesBackThroughTheRetiredQueue) {
    auto shared = std::make_shared<pc::PreviewShared>();
    preview_host::PreviewHost host(shared);
    preview_bus::PreviewBus bus(shared);
    preview_bus::SafetyLimiter limiter;
    const auto pcm = std::make_shared<const sample_decode::DecodedSamplePcm>(sample_decode::DecodedSamplePcm::from_vecs(
        std::vector<float>(300, 0.5f), std::vector<float>(300, 0.5f), 2, 48000));
    std::atomic<bool> done{false};

    std::thread audio([&] {
        std::vector<float> out(2 * 128);
        while (!done.load()) bus.process(out.data(), out.size(), 2, 48000.0, {1.0, 120.0, true}, limiter);
    });
    std::thread emitter([&] {
        while (!done.load()) {
            shared->drain_retired();
            std::this_thread::yield();
        }
    });
    std::size_t pushed = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        // The stop stands when i % 3 is 2; the other two cases replace it with a sample or with
        // notes.
        pc::PreviewCommand command = pc::PreviewStop{};
        if (i % 3 == 0) {
            pc::PreviewStart start{pcm};
            // Only multiples of 3 get here, so quantized and immediate starts alternate: i = 0 is
            // quantized, 3 is not, 6 is again.
            start.quantize_next_bar = i % 2 == 0;
            command = std::move(start);
        } else if (i % 3 == 1) {
            command =
                pc::PreviewStart{std::make_unique<pc::PreviewNotes>(pc::PreviewNotes{{{0.0, 0.25, 60, 100}}, 4.0})};
        }
        // A push can be refused, so only accepted commands count.
        pushed += host.push(std::move(command)).has_value();
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    // Stop everything and let the bus finish its fade.
    while (!host.push(pc::PreviewStop{}).has_value()) std::this_thread::sleep_for(1ms);
    // Both conditions matter: the queue can be empty while the bus still fades, and the state can
    // be 0 while a command waits. Running out of tries fails nothing here; the Idle check below
    // reports it.
    for (int i = 0; i < 2000 && (shared->commands.size() != 0 || shared->preview_state.load() != 0); ++i)
        std::this_thread::sleep_for(1ms);
    // The bus thread ends first, because it may retire a source after the emitter's last pass; the
    // final drain on this thread picks that up. Only after both joins can the bus state and use
    // count be read without a race.
    done.store(true);
    audio.join();
    emitter.join();
    shared->drain_retired();
    EXPECT_GT(pushed, 0u);
    EXPECT_EQ(bus.state(), preview_bus::BusState::Idle);
    EXPECT_EQ(pcm.use_count(), 1) << "no sample reference is left behind";
}

TEST(CaptureThreads, TheCollectorReceivesEveryFrameTheCallbackAccepted) {
    constexpr std::uint16_t CHANNELS = 2;
    auto active = std::make_shared<std::atomic<bool>>(true);
    ic::CaptureInput input;
    input.capture_active = active;
    input.input_dropped_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    input.transport_clock = std::make_shared<audio::TransportClock>();
    input.timing = std::make_shared<ic::CaptureTiming>();
    // At most 1000 buffers of 512 samples are sent, 512,000 in all, so the cap stays far out of
    // reach.
    input.sample_cap = 1ull << 40;
    input.channels = CHANNELS;
    input.ring = std::make_shared<ic::CaptureRing>(2 * 1024);  // small: drops happen
    auto ring = input.ring;

    ic::CaptureBuffer collected;
    std::thread collector([&] { collected = ic::collect_take(*ring, *active, 48000, CHANNELS); });
    // Frame n holds n on both channels.
    std::uint64_t next = 0;
    std::vector<float> buffer(2 * 256);
    for (int b = 0; b < ROUNDS / 3; ++b) {
        // Frame numbers stay below 256,000, well under 2^24, so a float holds each one exactly and
        // the comparisons below can be strict.
        for (std::size_t f = 0; f < 256; ++f) buffer[2 * f] = buffer[2 * f + 1] = static_cast<float>(next + f);
        ic::input_data_callback(input, buffer.data(), buffer.size(), 0);
        next += 256;
        if (b % 8 == 0) std::this_thread::sleep_for(200us);
    }
    // Cleared only after the last callback, so no frame arrives behind the collector's back. The
    // join must come before any read of the collected buffer, which the collector thread assigns.
    active->store(false);
    collector.join();

    const std::uint64_t dropped = input.input_dropped_frames->load();
    // Collected samples count both channels while drops count frames, hence the division. With
    // 256,000 frames sent and 6,000 dropped, 500,000 samples must be collected.
    EXPECT_EQ(collected.total_samples / CHANNELS + dropped, next);
    EXPECT_EQ(collected.total_samples, input.accepted_samples);
    // Frames arrive in order, each whole; drops only leave gaps.
    float previous = -1.0f;
    for (const auto& chunk : collected.chunks) {
        for (std::size_t i = 0; i < chunk.size(); i += 2) {
            ASSERT_EQ(chunk[i], chunk[i + 1]);
            // Strictly greater also rejects a repeated frame. A jump from 255 to 512 passes as a
            // drop, and the start value of -1 lets frame 0 through.
            ASSERT_GT(chunk[i], previous);
            previous = chunk[i];
        }
    }
}

TEST(CaptureThreads, AnchorsAreReadFromWholeClockSamples) {
    auto clock = std::make_shared<audio::TransportClock>();
    clock->generation.store(1);
    std::atomic<bool> done{false};
    // Every sample satisfies beats = 2 x seconds; a torn read would not.
    std::thread output([&] {
        std::int64_t instant = 1'000'000'000;
        double seconds = 0.0;
        while (!done.load()) {
            clock->publish(instant, seconds, 2.0 * seconds);
            // The instant and the seconds both advance by 5 ms per sample, so the published clock
            // runs at normal speed although the thread sleeps only 20 us.
            instant += 5'000'000;
            seconds += 0.005;
            std::this_thread::sleep_for(20us);
        }
    });
    // Without this wait the rounds could all finish before the output thread publishes its first
    // sample, leaving nothing anchored.
    for (int i = 0; i < 5000 && !clock->read(); ++i) std::this_thread::sleep_for(1ms);
    int anchored = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        // A fresh input each round keeps an earlier anchor from passing for a new one.
        ic::CaptureInput input;
        input.transport_clock = clock;
        input.timing = std::make_shared<ic::CaptureTiming>();
        input.generation = 1;
        input.transport_start_seconds = 0.0;
        const auto samples = clock->read();
        // The output thread may publish again between this read and the call below. The checks
        // therefore compare beat with offset, not with this sample: an offset of 0.015 s needs
        // beat 0.03.
        const std::int64_t at = samples ? samples->second.callback_instant_ns : 0;
        ic::observe_capture_clock(input, at);
        if (!input.timing->anchored()) continue;
        ++anchored;
        const double offset = input.timing->offset_seconds.load();
        EXPECT_NEAR(input.timing->beats_per_second.load(), 2.0, 1e-6);
        EXPECT_NEAR(input.timing->beat.load(), 2.0 * offset, 1e-6);
    }
    done.store(true);
    output.join();
    EXPECT_GT(anchored, 0);
}

TEST(CaptureThreads, TakesStartStopAndAbortOnRunningDevices) {
    auto setup = null_device::standard_setup();
    setup.default_buffer_frames = 64;
    auto layer = std::make_shared<null_device::NullDeviceLayer>(setup);
    audio::AudioRuntime audio(layer, engine_runtime::runtime_hub::EngineRuntime::create(), {});
    ic::InputCaptureRuntime capture(audio.shared, layer);
    test_support::TempDir dir;
    // Even takes are aborted and odd ones stopped, so at least two of each run.
    const int takes = ROUNDS / 300 + 3;
    for (int i = 0; i < takes; ++i) {
        ASSERT_TRUE(capture_requests::start_input_capture(capture, audio, nlohmann::json::object()).has_value());
        std::this_thread::sleep_for(5ms);
        if (i % 2 == 0) {
            capture.abort();
        } else {
            const auto stopped = capture_requests::stop_input_capture(
                capture, nlohmann::json{{"outputFilePath", dir.file("t" + std::to_string(i) + ".wav")}});
            // After only 5 ms a take may hold no audio yet, so that one error is accepted; any
            // other fails.
            EXPECT_TRUE(stopped.has_value() || stopped.error().message == "captured audio is empty");
        }
        // Both endings must leave the capture inactive before the next round starts another take
        // on the same runtime.
        EXPECT_FALSE(capture.active());
    }
}

}  // namespace

}  // namespace preview_capture_concurrency_test
