// The calibration tone: its samples against an independent sine, the phase
// wrap, the request parameters, the requests themselves and the batch command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/calibration.h"
#include "audio/calibration_params.h"
#include "audio/device_requests.h"
#include "audio/null_device.h"
#include "device_test_support.h"
#include "command_batch.h"

namespace calibration_test {

namespace {

using nlohmann::json;
using request_failure::LastError;

// The buffer starts at 0.25 instead of 0, so a renderer that overwrote the samples rather than
// adding to them would miss the expected value. The cases cover one to four channels, and each
// channel must carry the same sine.
TEST(CalibrationTone, AddsASineToEveryChannelAndReturnsTheWrappedPhase) {
    struct Case {
        float rate;
        float hz;
        float gain;
        std::size_t channels;
    };
    for (const Case c : {Case{48000, 440, 0.15f, 2}, Case{44100, 1000, 1.0f, 1}, Case{8000, 3000, 0.5f, 4},
                         Case{192000, 12000, 0.25f, 3}}) {
        const std::size_t frames = 2000;
        std::vector<float> buffer(frames * c.channels, 0.25f);
        const float phase = calibration::render_calibration_interleaved(buffer.data(), buffer.size(), c.channels,
                                                                        c.rate, c.hz, c.gain, 0.0f);
        for (std::size_t f = 0; f < frames; f += 7) {
            const double expected = 0.25 + std::sin(2.0 * std::numbers::pi * c.hz * f / c.rate) * c.gain;
            for (std::size_t ch = 0; ch < c.channels; ++ch)
                ASSERT_NEAR(buffer[f * c.channels + ch], expected, 2e-3) << c.hz << " Hz, frame " << f;
        }
        // Only the fraction of the last turn is left in the phase: 440 Hz over 2000 frames at
        // 48000 Hz is 18.33 turns, so about a third of a turn, 2.09 radians, is expected.
        const double turns = c.hz * frames / c.rate;
        const double expected_phase = 2.0 * std::numbers::pi * (turns - std::floor(turns));
        // 3000 Hz at 8000 Hz makes exactly 750 turns, where rounding may leave the phase just
        // above 0 or just below two pi. The remainder takes the difference round the circle, so
        // both count as close.
        const double off = std::remainder(phase - expected_phase, 2.0 * std::numbers::pi);
        EXPECT_NEAR(off, 0.0, 2e-2) << c.hz;
        EXPECT_GE(phase, 0.0f);
        EXPECT_LE(phase, 2.0f * std::numbers::pi_v<float>);
    }
}

TEST(CalibrationTone, ClampsItsInputsAndWritesNothingWithoutAUsableBuffer) {
    std::vector<float> buffer(64, 0.0f);
    // Gain above 1 plays at 1; a frequency below 20 Hz plays at 20 Hz.
    calibration::render_calibration_interleaved(buffer.data(), 64, 1, 48000.0f, 5.0f, 3.0f,
                                                std::numbers::pi_v<float> / 2);
    // The phase passed in is a quarter turn, where the sine is at its peak, so the first sample is
    // the gain itself: 1 and not the 3 asked for.
    EXPECT_FLOAT_EQ(buffer[0], 1.0f);
    EXPECT_NEAR(buffer[1], std::cos(2.0 * std::numbers::pi * 20.0 / 48000.0), 1e-5);

    struct Case {
        const char* what;
        std::size_t samples;
        std::size_t channels;
        float rate;
    };
    for (const Case c : {Case{"no samples", 0, 2, 48000.0f}, Case{"rate 0", 64, 2, 0.0f},
                         Case{"NaN rate", 64, 2, std::nanf("")}, Case{"more channels than samples", 2, 3, 48000.0f}}) {
        std::vector<float> untouched(64, 0.5f);
        const float phase = calibration::render_calibration_interleaved(untouched.data(), c.samples, c.channels, c.rate,
                                                                        440.0f, 0.5f, 1.25f);
        // The phase comes back as it went in, so a caller that stores the result loses nothing on
        // a call that renders nothing. Two samples for three channels do not make one whole frame,
        // so they count as unusable as well.
        EXPECT_EQ(phase, 1.25f) << c.what;
        EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](float s) { return s == 0.5f; })) << c.what;
    }
    std::vector<float> fresh(4, 0.0f);
    calibration::render_calibration_interleaved(fresh.data(), 4, 1, 48000.0f, 440.0f, 0.5f, std::nanf(""));
    EXPECT_EQ(fresh[0], 0.0f) << "a non-finite phase starts at 0";
}

TEST(CalibrationTone, AnIncrementAboveTwoPiKeepsSoundingForHours) {
    // 12000 Hz at 8000 Hz advances 3 pi per frame; a phase wrapped only once
    // per frame grows by pi a frame until f32 can no longer advance it (after
    // about 20 minutes), and the tone freezes into a constant.
    float phase = std::numbers::pi_v<float> / 2;  // samples alternate +1, -1
    std::vector<float> chunk(8000);
    for (int second = 0; second < 1500; ++second) {
        // The renderer adds to what is there, so each one-second chunk must be cleared first. The
        // phase is carried from chunk to chunk, which is what lets an error in the wrap build up.
        std::fill(chunk.begin(), chunk.end(), 0.0f);
        phase =
            calibration::render_calibration_interleaved(chunk.data(), chunk.size(), 1, 8000.0f, 12000.0f, 1.0f, phase);
        ASSERT_LE(phase, 2.0f * std::numbers::pi_v<float>) << "second " << second;
    }
    // The last chunk must still swing between both extremes. A frozen phase would give one
    // constant value, with the lowest and highest sample equal.
    const auto [lo, hi] = std::minmax_element(chunk.begin(), chunk.end());
    EXPECT_GT(*hi, 0.9f) << "after 25 minutes";
    EXPECT_LT(*lo, -0.9f) << "after 25 minutes";
}

// A value of the wrong type, or parameters that are not an object, fall back to the defaults,
// while a number out of range moves to the nearest bound: 20 to 12000 Hz, and a gain of 0 to 1.
// The 1e300 does not fit a float at all and must still come out as the upper bound.
TEST(CalibrationParams, DefaultsAndClamps) {
    struct Case {
        const char* params;
        float hz;
        float gain;
    };
    for (const Case c : {Case{R"({})", 440.0f, 0.15f}, Case{R"({"frequencyHz":5,"gain":2})", 20.0f, 1.0f},
                         Case{R"({"frequencyHz":50000,"gain":-1})", 12000.0f, 0.0f},
                         Case{R"({"frequencyHz":"high","gain":"loud"})", 440.0f, 0.15f},
                         Case{R"({"frequencyHz":1e300,"gain":1e300})", 12000.0f, 1.0f},
                         Case{R"({"frequencyHz":997.5,"gain":0.3})", 997.5f, 0.3f}, Case{R"([])", 440.0f, 0.15f}}) {
        const json params = json::parse(c.params);
        EXPECT_EQ(calibration::frequency_param(params), c.hz) << c.params;
        EXPECT_EQ(calibration::gain_param(params), c.gain) << c.params;
    }
}

// The test keeps its own pointer to the layer that the runtime uses, so it can stall callbacks or
// change the devices under a running stream. The order of the members matters: the runtime is
// built from the layer, and the reference is taken from the runtime.
class CalibrationRequests : public ::testing::Test {
protected:
    std::shared_ptr<null_device::NullDeviceLayer> layer = std::make_shared<null_device::NullDeviceLayer>();
    audio::AudioRuntime runtime{layer, engine_runtime::runtime_hub::EngineRuntime::create(), {}};
    audio::SharedAudioState& shared = *runtime.shared;

    void wait_callbacks(std::uint64_t more) { device_test::wait_callbacks(shared, more); }
};

// No device is opened beforehand; the start does that itself. It returns only after a callback has
// been seen, so that flag can be checked without waiting, while the meter is read after two more
// callbacks.
TEST_F(CalibrationRequests, StartOpensTheDefaultDeviceAndPlaysTheDefaultTone) {
    ASSERT_TRUE(device_requests::start_calibration(runtime, json::object()));
    EXPECT_TRUE(shared.device_open.load());
    EXPECT_EQ(layer->running_streams(), 1u);
    EXPECT_TRUE(shared.callback_seen.load());
    EXPECT_EQ(shared.calibration_frequency_hz.load(), 440.0f);
    EXPECT_EQ(shared.calibration_gain.load(), 0.15f);
    wait_callbacks(2);
    EXPECT_NEAR(shared.peak_output.load(), 0.15f, 0.01f);
}

TEST_F(CalibrationRequests, StopSilencesAndTheNextStartBeginsAtPhaseZero) {
    ASSERT_TRUE(device_requests::start_calibration(runtime, json::parse(R"({"frequencyHz":100})")));
    wait_callbacks(2);
    EXPECT_NE(shared.calibration_phase.load(), 0.0f);
    EXPECT_EQ(device_requests::stop_calibration(runtime).value(), json::object());
    EXPECT_FALSE(shared.calibration_active.load());
    EXPECT_FALSE(shared.playing.load());
    EXPECT_EQ(shared.calibration_phase.load(), 0.0f);
    EXPECT_EQ(shared.peak_output.load(), 0.0f);
    // The values are checked again after two more callbacks because the stream is still open: a
    // callback that went on sounding the tone would write the phase and the meter anew.
    wait_callbacks(2);
    EXPECT_EQ(shared.peak_output.load(), 0.0f) << "the stream runs on, silent";
    EXPECT_EQ(shared.calibration_phase.load(), 0.0f) << "a new start begins at phase 0";
}

// A callback that sounded the tone may still be running when the stop comes,
// also when a lost stream switched the tone off before the stop.
TEST(CalibrationStop, ACallbackThatSoundedTheToneLeavesNoPhaseOrMeterBehind) {
    // The second round switches the tone off before the stop arrives. The stop must clear the
    // phase and the meters then too, and may not skip the work because the tone is already
    // inactive.
    for (const bool stream_lost_first : {false, true}) {
        SCOPED_TRACE(stream_lost_first ? "the stream lost first" : "the tone on");
        const auto layer = std::make_shared<null_device::NullDeviceLayer>();
        audio::AudioRuntime runtime{layer, engine_runtime::runtime_hub::EngineRuntime::create(), {}};
        audio::SharedAudioState& shared = *runtime.shared;
        // The stall holds the sounding callback between its tone and its meters.
        shared.render_stall_micros.store(60'000);
        ASSERT_TRUE(device_requests::start_calibration(runtime, json::object()));
        // Waits about a second at least before giving up, until one callback is inside render and
        // the phase has moved. Both together mean that the callback has sounded the tone and is
        // still held by the 60 ms stall.
        for (int i = 0;
             i < 5000 && !(shared.callbacks_in_render.load() == 1 && shared.calibration_phase.load() != 0.0f); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(shared.callbacks_in_render.load(), 1u);
        ASSERT_NE(shared.calibration_phase.load(), 0.0f) << "the callback in flight has sounded the tone";
        if (stream_lost_first) {
            // The error is reported while that callback is still in render, and it must have
            // switched the tone off by the time the call returns.
            layer->report_error(shared.device_name().value(), "unplugged");
            ASSERT_FALSE(shared.calibration_active.load());
        }
        EXPECT_EQ(device_requests::stop_calibration(runtime).value(), json::object());
        layer->stall(true);  // no later callback may write the meters over what the stop left
        for (int i = 0; i < 5000 && shared.callbacks_in_render.load() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The meters can be judged only once no callback is left in render, since one still
        // running could write them after the check.
        ASSERT_EQ(shared.callbacks_in_render.load(), 0u);
        EXPECT_EQ(shared.peak_output.load(), 0.0f);
        EXPECT_EQ(shared.rms_output.load(), 0.0f);
        EXPECT_EQ(shared.calibration_phase.load(), 0.0f) << "a new start begins at phase 0";
    }
}

// The device is opened first, so the start finds a running stream that merely sends no callbacks.
// The timeout is reported as an error but undoes nothing: the tone stays requested and sounds as
// soon as the stall ends.
TEST_F(CalibrationRequests, NoCallbackWithinTwoSecondsIsARuntimeErrorAndTheToneStaysRequested) {
    devices::OpenDeviceRequest request;
    ASSERT_TRUE(runtime.open_device(request));
    layer->stall(true);
    // Gives a callback already under way time to finish, so that the start does not take it for
    // the first one of the tone.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto reply = device_requests::start_calibration(runtime, json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "runtime_error");
    EXPECT_EQ(reply.error().message, "timed out waiting for first audio callback");
    EXPECT_FALSE(reply.error().recoverable);
    EXPECT_EQ(reply.error().last_error, LastError::Store);
    EXPECT_TRUE(shared.calibration_active.load());
    EXPECT_TRUE(shared.playing.load());
    layer->stall(false);
    wait_callbacks(2);
    EXPECT_GT(shared.peak_output.load(), 0.1f) << "the tone sounds once callbacks arrive";
}

// The device has to open before the settings are stored. The request asks for 1000 Hz, and the
// frequency still reads 440 after the failure, so a failed start leaves nothing for the next one
// to pick up.
TEST_F(CalibrationRequests, ADeviceThatCannotOpenChangesNoSetting) {
    layer->change_setup([](null_device::NullSetup& s) { s.default_output.reset(); });
    const auto reply = device_requests::start_calibration(runtime, json::parse(R"({"frequencyHz":1000,"gain":1})"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "device_open_failed");
    EXPECT_EQ(reply.error().message, "no default audio device available");
    EXPECT_EQ(reply.error().last_error, LastError::Store);
    EXPECT_EQ(shared.calibration_frequency_hz.load(), 440.0f);
    EXPECT_FALSE(shared.calibration_active.load());
}

// The action is applied directly to the shared state with no stream open, so no callback can
// change a value between the call and the checks.
TEST_F(CalibrationRequests, TheBatchCommandNowExecutes) {
    const auto side = runtime.batch_audio_side();
    ASSERT_TRUE(side.calibrate);
    // The meters are given values other than 0 so that the clearing by the switch-off below can be
    // seen.
    shared.peak_output.store(0.5f);
    shared.rms_output.store(0.25f);
    command_batch::CalibrationAction on;
    on.enabled = true;
    on.frequency_hz = 20.0f;  // the batch has clamped 5 Hz already
    side.calibrate(on);
    EXPECT_EQ(shared.calibration_frequency_hz.load(), 20.0f);
    EXPECT_EQ(shared.calibration_gain.load(), 0.15f) << "an absent gain is left as it is";
    EXPECT_TRUE(shared.calibration_active.load());
    EXPECT_TRUE(shared.playing.load());
    EXPECT_FALSE(shared.callback_seen.load());
    // The action is left at its default for enabled, which switches the tone off. A gain sent
    // along with it is stored all the same, while the frequency is not given.
    command_batch::CalibrationAction off;
    off.gain = 0.5f;
    side.calibrate(off);
    EXPECT_FALSE(shared.calibration_active.load());
    EXPECT_EQ(shared.calibration_gain.load(), 0.5f);
    EXPECT_EQ(shared.peak_output.load(), 0.0f);
    EXPECT_EQ(shared.rms_output.load(), 0.0f);
}

// Each value is set to something other than 0 first, so a field that the reset misses, or one that
// it clears by mistake, shows up. The dropped input frames belong to capture and the seconds to
// the transport, and both must survive.
TEST_F(CalibrationRequests, TheDiagnosticsResetLeavesCaptureAndTransportAlone) {
    shared.process_count.store(5);
    shared.underrun_count.store(4);
    shared.peak_process_ms.store(3.0f);
    shared.input_dropped_frames->store(9);
    shared.transport_seconds.store(1.5);
    shared.set_last_error({"x", "y", true});
    runtime.batch_audio_side().reset_audio_diagnostics();
    EXPECT_EQ(shared.process_count.load(), 0u);
    EXPECT_EQ(shared.underrun_count.load(), 0u);
    EXPECT_EQ(shared.peak_process_ms.load(), 0.0f);
    EXPECT_FALSE(shared.last_error());
    EXPECT_EQ(shared.input_dropped_frames->load(), 9u);
    EXPECT_EQ(shared.transport_seconds.load(), 1.5);
}

}  // namespace

}  // namespace calibration_test
