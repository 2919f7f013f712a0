// "open_device" on the null device: request normalisation, rate choice, the
// unchanged-request shortcut, fallback to the previous request, errors,
// device loss and reopening, and shutdown's output steps.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/audio.h"
#include "audio/device_requests.h"
#include "audio/null_device.h"
#include "device_test_support.h"
#include "audio/output_callback.h"
#include "engine_runtime/engine_state.h"
#include "engine_runtime/render_workspace.h"

namespace open_device_test {

namespace {

namespace dl = device_layer;
using nlohmann::json;
using null_device::NullDevice;
using null_device::NullSetup;
using request_failure::LastError;

TEST(OpenDeviceRequest, NormalisesItsParameters) {
    struct Case {
        const char* params;
        std::optional<std::string> id;
        std::optional<float> rate;
        std::optional<std::uint32_t> frames;
    };
    // A value that cannot be used is treated as absent, not as an error. Ids are trimmed, and a
    // blank or non-string id means none. Of the sizes tried, 128, 256 and 512 are accepted, also
    // when written as 256.0. The number 4294967552 is 2^32 + 256 and would pass as 256 if it were
    // narrowed to 32 bits before the check.
    const std::vector<Case> cases = {
        {R"({})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"deviceId":"   ","bufferFrames":256.0})", std::nullopt, std::nullopt, 256},
        {R"({"deviceId":" Out ","bufferFrames":128})", "Out", std::nullopt, 128},
        {R"({"deviceId":7,"bufferFrames":512})", std::nullopt, std::nullopt, 512},
        {R"({"bufferFrames":300})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"bufferFrames":256.5})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"bufferFrames":-256})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"bufferFrames":"256"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"bufferFrames":4294967552})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"sampleRate":44100})", std::nullopt, 44100.0f, std::nullopt},
        {R"({"sampleRate":44100.4})", std::nullopt, 44100.4f, std::nullopt},
        {R"({"sampleRate":"44100"})", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = devices::OpenDeviceRequest::from_params(json::parse(c.params));
        EXPECT_EQ(r.device_id, c.id) << c.params;
        EXPECT_EQ(r.sample_rate, c.rate) << c.params;
        EXPECT_EQ(r.fixed_buffer_frames, c.frames) << c.params;
    }
}

TEST(OpenDeviceRequest, ComparesFieldByField) {
    const auto r = [](const char* text) { return devices::OpenDeviceRequest::from_params(json::parse(text)); };
    // Requests are compared after normalising: the blank id and the unusable 300 both become
    // absent, which leaves an empty request. The shortcut for unchanged requests relies on this.
    EXPECT_TRUE(r(R"({})").same_as(r(R"({"deviceId":"  ","bufferFrames":300})")));
    EXPECT_TRUE(
        r(R"({"sampleRate":48000,"bufferFrames":256})").same_as(r(R"({"sampleRate":48000.0,"bufferFrames":256.0})")));
    // Asking for a rate is a different request from asking for none, even if both would end at the
    // same rate.
    EXPECT_FALSE(r(R"({"sampleRate":48000})").same_as(r(R"({})")));
    EXPECT_FALSE(r(R"({"bufferFrames":256})").same_as(r(R"({"bufferFrames":512})")));
    EXPECT_FALSE(r(R"({"deviceId":"A"})").same_as(r(R"({"deviceId":"a"})")));
}

NullDevice device(std::string name, std::vector<dl::ConfigRange> ranges, std::optional<std::uint32_t> default_rate) {
    // Fields not set here keep the defaults of NullDevice. A missing default rate is allowed and
    // sends the rate choice to its last step.
    NullDevice d;
    d.name = std::move(name);
    d.ranges = std::move(ranges);
    d.default_rate = default_rate;
    return d;
}

// Gives each test its own null layer and runtime. Requests go in as JSON text, and the results are
// read from three places: the reply, the shared state and the number of streams the layer runs.
class OpenDevice : public ::testing::Test {
protected:
    explicit OpenDevice(NullSetup setup = null_device::standard_setup())
        : layer(std::make_shared<null_device::NullDeviceLayer>(std::move(setup))),
          runtime(layer, engine_runtime::runtime_hub::EngineRuntime::create(), {}) {}

    // Calls the handler directly and returns its reply. The test has to store an error in the
    // shared state itself if it needs one there.
    device_requests::Reply open(const char* params) {
        return device_requests::open_device(runtime, json::parse(params));
    }
    void add(NullDevice d) {
        // Adds to the devices of the setup in use, so the standard ones, including the default
        // output, stay available.
        layer->change_setup([&](NullSetup& s) { s.devices.push_back(d); });
    }
    void wait_callbacks(std::uint64_t more) { device_test::wait_callbacks(shared, more); }

    std::shared_ptr<null_device::NullDeviceLayer> layer;
    audio::AudioRuntime runtime;
    // Refers into the runtime, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    audio::SharedAudioState& shared = *runtime.shared;
};

TEST_F(OpenDevice, TheReplyDescribesTheOpenedStream) {
    const auto reply = open(R"({"sampleRate":44100})");
    ASSERT_TRUE(reply);
    // The whole text can be compared because nlohmann::json keeps object keys sorted, whatever
    // order the handler sets them in.
    EXPECT_EQ(reply->dump(), R"({"bufferFrames":512,"channels":2,"deviceId":"Null Output","deviceName":"Null Output",)"
                             R"("requestedSampleRate":44100,"sampleRate":44100})");
    EXPECT_TRUE(shared.device_open.load());
    EXPECT_EQ(shared.sample_rate.load(), 44100.0f);
    EXPECT_EQ(shared.device_name(), "Null Output");
    // Without a rate in the request the key is still there and holds null; at() would throw if it
    // were missing.
    EXPECT_EQ(open(R"({})")->at("requestedSampleRate"), nullptr);
}

TEST_F(OpenDevice, TheSameRequestAgainLeavesTheStreamAndShowsTheLastCallbacksFrames) {
    // Makes the device's real buffer size differ from the 512 reported at first, so the two
    // sources of the number can be told apart.
    layer->change_setup([](NullSetup& s) { s.default_buffer_frames = 480; });
    // 300 is not an accepted size, so this is the same request as an empty one.
    const auto first = open(R"({"bufferFrames":300})");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at("bufferFrames"), 512) << "the platform default reports 512 until a callback ran";
    // Two: a callback counts itself as it enters and stores its frames as it
    // leaves, and the first may have begun before the open stored its 512.
    wait_callbacks(2);
    // A blank id normalises to the same empty request, so the shortcut answers. The stream is left
    // alone and the size now comes from the last callback.
    const auto again = open(R"({"deviceId":"  "})");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at("bufferFrames"), 480);
    EXPECT_EQ(again->at("deviceId"), "Null Output");
    EXPECT_EQ(layer->running_streams(), 1u);
}

// Adds nothing to the fixture; it only gives the rate tests a suite name of their own.
class RateChoice : public OpenDevice {};

TEST_F(RateChoice, FallsThroughRequestedDefaultAndHighestWithinEightToOneNinetyTwoKilohertz) {
    // Ranges read as channels, lowest rate and highest rate. The requested value is JSON because
    // the reply shows either a number or null.
    struct Case {
        const char* what;
        std::vector<dl::ConfigRange> ranges;
        std::optional<std::uint32_t> default_rate;
        const char* params;
        std::uint32_t rate;
        std::uint16_t channels;
        json requested;
    };
    // The rate to search for is limited to 8000 to 192000 first, while the reply still shows the
    // number as asked: 7000 opens at 8000 and is reported as 7000. Ranges are tried from the
    // lowest maximum up, so 44100 takes the two-channel range ending at 48000, not the six-channel
    // one ending at 96000. If neither the requested nor the default rate fits, the highest maximum
    // wins.
    const std::vector<Case> cases = {
        {"requested rate in a range", {{2, 44100, 48000}}, 48000, R"({"sampleRate":44100})", 44100, 2, 44100},
        {"7000 searches at 8000", {{1, 8000, 48000}}, 48000, R"({"sampleRate":7000})", 8000, 1, 7000},
        {"the first range by maximum holding the rate",
         {{6, 8000, 96000}, {2, 44100, 48000}},
         std::nullopt,
         R"({"sampleRate":44100})",
         44100,
         2,
         44100},
        {"a rate no range holds falls back to the default",
         {{2, 48000, 48000}},
         48000,
         R"({"sampleRate":44100})",
         48000,
         2,
         44100},
        {"the default rate", {{2, 44100, 44100}, {4, 48000, 48000}}, 48000, R"({})", 48000, 4, nullptr},
        {"no default: the highest maximum, last among equals",
         {{2, 8000, 96000}, {1, 96000, 96000}},
         std::nullopt,
         R"({})",
         96000,
         1,
         nullptr},
        {"a default in no range: the highest maximum",
         {{2, 44100, 44100}, {2, 88200, 88200}},
         48000,
         R"({})",
         88200,
         2,
         nullptr},
        {"ranges above 192 kHz are clamped", {{2, 96000, 384000}}, std::nullopt, R"({})", 192000, 2, nullptr},
        {"ranges wholly outside are skipped",
         {{2, 384000, 384000}, {2, 4000, 6000}, {2, 22050, 22050}},
         std::nullopt,
         R"({"sampleRate":384000})",
         22050,
         2,
         384000},
        {"zero channels count as one", {{0, 48000, 48000}}, 48000, R"({})", 48000, 1, nullptr},
    };
    for (const auto& c : cases) {
        layer->change_setup([&](NullSetup& s) { s.devices = {device("Dev", c.ranges, c.default_rate)}; });
        const auto reply = open(c.params);
        ASSERT_TRUE(reply) << c.what << ": " << reply.error().message;
        EXPECT_EQ(reply->at("sampleRate"), c.rate) << c.what;
        EXPECT_EQ(reply->at("channels"), c.channels) << c.what;
        EXPECT_EQ(reply->at("requestedSampleRate"), c.requested) << c.what;
        // Several cases send the same empty request. With a stream still open the second would
        // count as unchanged and answer for the previous case's device.
        runtime.drop_output_stream();
    }
}

TEST_F(RateChoice, NoUsableRangeIsAConfigurationError) {
    struct Case {
        std::vector<dl::ConfigRange> ranges;
        const char* message;
    };
    // The two messages keep a device without ranges apart from one whose ranges all lie outside
    // the limits. The default rate of 48000 does not help in either case, because no range holds
    // it.
    for (const auto& c :
         {Case{{}, "failed to query supported output configs: device reported no supported output configs"},
          Case{{{2, 200000, 400000}},
               "failed to query supported output configs: device reported no output configs between "
               "8000 and 192000 Hz"}}) {
        layer->change_setup([&](NullSetup& s) { s.devices = {device("Dev", c.ranges, 48000)}; });
        const auto reply = open(R"({})");
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message, c.message);
    }
}

TEST_F(OpenDevice, ErrorsAreStoredNotRecoverableAndLeaveNoStream) {
    struct Case {
        const char* what;
        // Applied to a fresh standard setup, so each case has exactly one fault.
        std::function<void(NullSetup&)> edit;
        const char* message;
    };
    // The faults follow the order of opening: finding the device, querying its ranges, building
    // the stream and starting it. In the last case the stream reports 480 frames where 256 were
    // asked for, which is refused instead of accepted quietly.
    const std::vector<Case> cases = {
        {"no default", [](NullSetup& s) { s.default_output.reset(); }, "no default audio device available"},
        {"enumeration", [](NullSetup& s) { s.enumeration_failure = "daemon gone"; },
         "failed to enumerate audio devices: A backend-specific error has occurred: daemon gone"},
        {"configuration query", [](NullSetup& s) { s.devices[0].ranges_failure = "busy"; },
         "failed to query supported output configs: A backend-specific error has occurred: busy"},
        {"build", [](NullSetup& s) { s.build_failure = "no memory"; },
         "failed to open output stream: A backend-specific error has occurred: no memory"},
        {"play", [](NullSetup& s) { s.play_failure = "device busy"; },
         "failed to open output stream: A backend-specific error has occurred: device busy"},
        {"a fixed size the layer changed", [](NullSetup& s) { s.replaced_buffer_frames = 480; },
         "failed to open output stream: The requested stream configuration is not supported by the device."},
    };
    for (const auto& c : cases) {
        // Starts again from the standard setup; otherwise the faults would pile up and an earlier
        // one would hide the one under test.
        layer->change_setup([&](NullSetup& s) {
            s = null_device::standard_setup();
            c.edit(s);
        });
        // Asks for a fixed size because the last case needs one to contradict.
        const auto reply = open(R"({"bufferFrames":256})");
        ASSERT_FALSE(reply) << c.what;
        EXPECT_EQ(reply.error().code, "device_open_failed") << c.what;
        EXPECT_EQ(reply.error().message, c.message) << c.what;
        EXPECT_FALSE(reply.error().recoverable);
        EXPECT_EQ(reply.error().last_error, LastError::Store) << c.what;
        EXPECT_FALSE(shared.device_open.load()) << c.what;
        // Matters most for the play and buffer size cases, where a stream was already built and
        // has to be given up again.
        EXPECT_EQ(layer->running_streams(), 0u) << c.what;
    }
}

TEST_F(OpenDevice, AFailedReopenRestartsThePreviousRequestAndReportsItsOwnError) {
    // The limit lies between the two sizes used below. Both are valid in a request, so 512 gets as
    // far as the device and is refused there.
    layer->change_setup([](NullSetup& s) { s.devices[0].max_buffer_frames = 256; });
    ASSERT_TRUE(open(R"({"bufferFrames":128})"));
    const auto failed = open(R"({"bufferFrames":512})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "failed to open output stream: The requested stream configuration is not supported by the device.");
    EXPECT_TRUE(shared.device_open.load()) << "the previous device runs again";
    EXPECT_EQ(layer->running_streams(), 1u);
    // The size of the earlier request shows that the fallback opened that one, and not the default
    // or a smaller variant of the failed request.
    EXPECT_EQ(shared.buffer_frames.load(), 128u);
    EXPECT_EQ(failed.error().last_error, LastError::Store) << "the client's error is the one stored";
    // The same good request again is now the unchanged one.
    EXPECT_EQ(open(R"({"bufferFrames":128})")->at("bufferFrames"), 128);
}

// A failed open whose fallback failed too while the server did not answer:
// the previous request opens again between requests once the server
// answers, keeping the failed open's error, unless the client opened or shut
// down meanwhile; a fallback that failed otherwise is not tried again.
TEST_F(OpenDevice, APreviousRequestTheSilentServerRefusedOpensOnceItAnswers) {
    // What the client does between the failed open and the moment the previous request may come
    // back. PreviousRefusedToo happens while the server is still silent, Open and ShutDown after
    // it answers again.
    enum class Meanwhile { Nothing, Open, ShutDown, PreviousRefusedToo };
    struct Case {
        const char* what;
        bool silent;
        Meanwhile meanwhile;
        // True if the stream at the end comes from restore_previous_stream and not from the
        // client. Only then is the stored error checked.
        bool restored;
        std::uint32_t frames;  // of the stream running at the end (0: none)
    };
    const Case cases[] = {
        {"the server answers again", true, Meanwhile::Nothing, true, 128},
        {"the previous request asked again while silent", true, Meanwhile::PreviousRefusedToo, true, 128},
        {"the client opened meanwhile", true, Meanwhile::Open, false, 256},
        {"the client shut down meanwhile", true, Meanwhile::ShutDown, false, 0},
        {"the fallback failed with the server answering", false, Meanwhile::Nothing, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Forgets the request and the stream of the case before, so that each case starts with no
        // history.
        runtime.shut_down_output();
        ASSERT_TRUE(open(R"({"bufferFrames":128})"));
        // This fault makes both the 512 open and its fallback to 128 fail. Whether the failure
        // counts as a silent server is set separately on the next line, and that alone separates
        // the first case from the last.
        layer->change_setup([](NullSetup& s) { s.build_failure = "no answer"; });
        layer->silence(c.silent);
        ASSERT_FALSE(open(R"({"bufferFrames":512})"));
        if (c.meanwhile == Meanwhile::PreviousRefusedToo) {
            // Asking for the previous request itself and being refused must not use up the pending
            // restore.
            ASSERT_FALSE(open(R"({"bufferFrames":128})"));
        }
        // A successful open by the client clears the last error, as the unplug test shows. Finding
        // this text at the end proves that the restore does not.
        shared.set_last_error({"device_open_failed", "the open's error", false});
        // Nothing while the server is silent.
        runtime.restore_previous_stream();
        EXPECT_EQ(layer->running_streams(), 0u);
        // The fault goes as well as the silence; otherwise the restore would be refused for
        // another reason.
        layer->change_setup([](NullSetup& s) { s.build_failure.reset(); });
        layer->silence(false);
        if (c.meanwhile == Meanwhile::Open) {
            ASSERT_TRUE(open(R"({"bufferFrames":256})"));
        }
        // Shutting down withdraws the pending restore, so the call below must not bring a stream
        // back.
        if (c.meanwhile == Meanwhile::ShutDown) runtime.shut_down_output();
        runtime.restore_previous_stream();
        // For the client's own open this also shows that no second stream was started beside it,
        // and the size below must then be 256 and not 128.
        EXPECT_EQ(layer->running_streams(), c.frames != 0 ? 1u : 0u);
        EXPECT_EQ(shared.device_open.load(), c.frames != 0);
        if (c.frames != 0) {
            EXPECT_EQ(shared.buffer_frames.load(), c.frames);
        }
        if (c.restored) {
            ASSERT_TRUE(shared.last_error());
            EXPECT_EQ(shared.last_error()->message, "the open's error");
        }
    }
}

TEST_F(OpenDevice, AFailedFirstOpenHasNothingToFallBackTo) {
    layer->change_setup([](NullSetup& s) { s.build_failure = "x"; });
    ASSERT_FALSE(open(R"({})"));
    // Taking the fault away must not start anything by itself, because no earlier request
    // succeeded.
    layer->change_setup([](NullSetup& s) { s.build_failure.reset(); });
    EXPECT_EQ(layer->running_streams(), 0u);
    EXPECT_FALSE(shared.device_open.load());
}

TEST_F(OpenDevice, UnknownIdsOpenTheDefaultAndARepeatKeepsIt) {
    const auto reply = open(R"({"deviceId":"Studio Monitor"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("deviceId"), "Null Output");
    const auto again = open(R"({"deviceId":"Studio Monitor"})");
    // The shortcut compares the id that was asked for, not the one that was opened. Comparing
    // "Studio Monitor" with "Null Output" would reopen the stream at each repeat.
    EXPECT_EQ(*again, *reply);
    EXPECT_EQ(layer->running_streams(), 1u);
}

TEST_F(OpenDevice, AnUnpluggedDeviceIsLostOnceAndTheSameRequestReopensIt) {
    add(device("USB", {{2, 48000, 48000}}, 48000));
    ASSERT_TRUE(open(R"({"deviceId":"USB"})"));
    // Switched on so that the loss has something to clear; without it the check on calibration
    // below would prove nothing.
    shared.calibration_on();
    wait_callbacks(1);
    // The state is checked straight afterwards, so the layer has to deliver the error before this
    // call returns.
    layer->unplug("USB");
    EXPECT_FALSE(shared.device_open.load());
    EXPECT_TRUE(shared.device_lost.load());
    EXPECT_FALSE(shared.calibration_active.load());
    EXPECT_FALSE(shared.playing.load());
    // The text is built from the name of the device and the layer's own wording for a device that
    // is gone.
    const diagnostics::HostError lost{
        "device_lost",
        "output stream error on USB: The requested device is no longer available. For example, it has been unplugged.",
        false};
    EXPECT_EQ(shared.last_error(), lost);
    EXPECT_EQ(layer->running_streams(), 1u) << "the lost stream stays in its slot";
    // The first report names the real cause. A later one from the same stream must not replace it.
    layer->report_error("USB", "a second report");
    EXPECT_EQ(shared.last_error(), lost) << "once per stream";

    layer->replug("USB");
    // The request equals the last successful one, but a lost stream must not count as unchanged,
    // or the device could never be opened again with the same request.
    const auto reopened = open(R"({"deviceId":"USB"})");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->at("deviceId"), "USB");
    EXPECT_TRUE(shared.device_open.load());
    EXPECT_FALSE(shared.device_lost.load());
    EXPECT_EQ(layer->running_streams(), 1u) << "the lost stream was dropped first";
    // A successful reopening also clears the loss from the last error, so the client does not see
    // an old failure.
    EXPECT_EQ(shared.last_error(), std::nullopt);
    wait_callbacks(1);
}

TEST_F(OpenDevice, ErrorsOfAStreamThatIsNoLongerCurrentAreIgnored) {
    ASSERT_TRUE(open(R"({})"));
    // One generation behind the current stream, like an error that arrives after its stream was
    // replaced. Acting on it would mark the new, working stream as lost.
    output_callback::StreamErrorHandler stale(runtime.shared, "Old", shared.output_stream_generation.load() - 1);
    stale.stream_error("late");
    EXPECT_TRUE(shared.device_open.load());
    EXPECT_FALSE(shared.device_lost.load());
    EXPECT_EQ(shared.last_error(), std::nullopt);
    // The same call with the current generation does take effect, which shows that the generation
    // alone made the difference above.
    output_callback::StreamErrorHandler current(runtime.shared, "Null Output", shared.output_stream_generation.load());
    current.stream_error("broken pipe");
    EXPECT_EQ(shared.last_error()->message, "output stream error on Null Output: broken pipe");
}

TEST_F(OpenDevice, DropAndShutdownClearWhatTheyOwn) {
    // Both values differ from the defaults, so the checks can tell a kept value from a reset one.
    ASSERT_TRUE(open(R"({"sampleRate":96000,"bufferFrames":256})"));
    // Makes sure that callback_seen was set before the drop; otherwise finding it false would show
    // nothing.
    wait_callbacks(1);
    // Dropping ends the stream but keeps what is known about it, including the request a later
    // default open uses again. Shutting down, further below, forgets those too.
    runtime.drop_output_stream();
    EXPECT_FALSE(shared.device_open.load());
    EXPECT_FALSE(shared.callback_seen.load());
    EXPECT_EQ(shared.requested_sample_rate.load(), 0u);
    EXPECT_EQ(layer->running_streams(), 0u);
    EXPECT_EQ(shared.device_name(), "Null Output") << "identity and format keep their last values";
    EXPECT_EQ(shared.sample_rate.load(), 96000.0f);
    // The default open reuses the last successful request.
    ASSERT_TRUE(runtime.open_default_device());
    EXPECT_EQ(shared.sample_rate.load(), 96000.0f);
    // Gives the shutdown a calibration to stop.
    shared.calibration_on();
    runtime.shut_down_output();
    EXPECT_FALSE(shared.device_open.load());
    EXPECT_FALSE(shared.calibration_active.load());
    EXPECT_EQ(shared.device_name(), std::nullopt);
    EXPECT_EQ(shared.device_id(), std::nullopt);
    ASSERT_TRUE(runtime.open_default_device());
    // With no request remembered the device's own default rate applies again, not the 96000 of the
    // first open.
    EXPECT_EQ(shared.sample_rate.load(), 48000.0f) << "the last request was forgotten";
}

// The engine renders at the stream's rate, so its effect memory is laid out
// for that rate before the stream's first buffers install the engine, and
// again at every reopening at another rate.
TEST_F(OpenDevice, TheEffectArenaFollowsTheRateTheStreamRendersAt) {
    // One wide range covers every rate used below, so a requested rate is always the rate opened.
    add(device("Wide", {{2, 8000, 192000}}, 48000));
    // Waits for two more callbacks, so that the engine has had its chance to be installed, and
    // then reads the rate of the workspace. It gives 0 when there is none, which matches no
    // expected rate.
    const auto arena_rate = [&] {
        wait_callbacks(2);
        // Taken because the stream is running and its callback shares this state.
        std::lock_guard lock(runtime.callback_state->lock);
        const auto& workspace = runtime.callback_state->workspace;
        return workspace ? workspace->sample_rate : 0.0f;
    };
    struct Case {
        double configured;
        const char* open;
        float rate;
    };
    // In each case the configured rate differs from the stream's, so an arena laid out for the
    // configuration fails the test. The first case names no rate and gets the device's default of
    // 48000.
    const Case cases[] = {{44100.0, R"({"deviceId":"Wide"})", 48000.0f},
                          {44100.0, R"({"deviceId":"Wide","sampleRate":96000})", 96000.0f},
                          {8000.0, R"({"deviceId":"Wide","sampleRate":192000})", 192000.0f},
                          {96000.0, R"({"deviceId":"Wide","sampleRate":22050})", 22050.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.open);
        // With no stream open, the configuration is installed first and the open has to fit the
        // arena to its own rate.
        runtime.drop_output_stream();
        auto config = device_test::small_engine_config();
        config.sample_rate = c.configured;
        engine_state::install_configuration(*runtime.engine, config);
        ASSERT_TRUE(open(c.open));
        EXPECT_EQ(arena_rate(), c.rate);
    }
    // Reopened at other rates while the engine is installed, and configured
    // again while the stream runs.
    for (const float rate : {8000.0f, 192000.0f, 44100.0f}) {
        ASSERT_TRUE(
            open((R"({"deviceId":"Wide","sampleRate":)" + std::to_string(static_cast<int>(rate)) + "}").c_str()));
        EXPECT_EQ(arena_rate(), rate);
    }
    // The opposite order to the cases above: the stream is already running when the configuration
    // arrives, and the arena must still follow the stream's 44100.
    engine_state::install_configuration(*runtime.engine, device_test::small_engine_config());
    EXPECT_EQ(arena_rate(), 44100.0f);
}

}  // namespace

}  // namespace open_device_test
