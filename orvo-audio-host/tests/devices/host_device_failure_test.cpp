// The device, capture and preview requests' failures as the host answers them
// on the null devices: the bytes of each error line, and which failures
// replace the last error the diagnostics show and which leave it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "audio/null_device.h"
#include "host.h"
#include "process_harness.h"

namespace host_device_failure_test {

namespace {

using Json = nlohmann::json;
using null_device::NullSetup;

// Written in the form text() returns. The test stores this error before the request, so finding it
// afterwards means the failure left the last error alone.
constexpr const char* EARLIER = "earlier|an older failure|false";

// The last error as code|message|recoverable; "none" when there is none.
std::string text(const std::optional<diagnostics::HostError>& error) {
    if (!error) return "none";
    return error->code + "|" + error->message + "|" + (error->recoverable ? "true" : "false");
}

// A host on the null devices whose replies go to a pipe.
struct Rig {
    // Sends the host's replies into a pipe whose read end does not block, then gives the host an
    // audio runtime on the null devices. That runtime shares the host's own engine_runtime, so
    // requests and audio work on the same state.
    Rig() {
        EXPECT_EQ(::pipe(fds), 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        host.writer = host::OutboundWriter(std::make_unique<host::FdSink>(fds[1], true));
        host.attach_audio(std::make_shared<audio::AudioRuntime>(layer, host.engine_runtime, audio::AudioSettings{}));
    }
    // The body runs before the members are destroyed, so a stall left on by a row is lifted before
    // the host and its audio runtime go down. The write end was handed to the FdSink and is not
    // closed here.
    ~Rig() {
        layer->stall(false);
        ::close(fds[0]);
    }

    // The lines written for one request.
    std::string answer(const std::string& type, Json params) {
        // The reply is expected to be in the pipe when this returns. The read loop below stops at
        // an empty pipe and does not wait for a late line.
        host.handle_request(protocol::Request{"r", type, std::move(params)});
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    // For the requests that prepare a row. Reading the reply here also takes it out of the pipe,
    // so it cannot end up in front of the error line under test. A failed ASSERT leaves this
    // helper but not the test.
    void answered_ok(const std::string& type, Json params) {
        const std::string line = answer(type, std::move(params));
        ASSERT_NE(line.find(R"("ok":true)"), std::string::npos) << type << ": " << line;
    }
    void edit(const std::function<void(NullSetup&)>& change) { layer->change_setup(change); }

    // Declared before host and therefore destroyed after it, so the layer outlives the audio
    // runtime that uses it.
    std::shared_ptr<null_device::NullDeviceLayer> layer = std::make_shared<null_device::NullDeviceLayer>();
    host::Host host{std::make_shared<debug_latch::DebugLatch>(false)};
    int fds[2] = {-1, -1};
};

struct Case {
    const char* name;
    // Brings the rig into the state the request needs. It runs before the earlier error is stored,
    // because a request that succeeds here may clear the last error.
    std::function<void(Rig&)> before;
    const char* type;
    Json params;
    const char* error;       // the reply's "error" object
    const char* last_error;  // afterwards; EARLIER when kept
};

TEST(HostDeviceFailures, DeviceAndTakeFailuresReplaceTheLastErrorAndTheOthersKeepIt) {
    // Gives the rows an absolute path, which stop_input_capture demands; the relative "take.wav"
    // in a later row is refused for that reason.
    const test_support::TempDir dir;
    const auto no_default_output = [](Rig& rig) { rig.edit([](NullSetup& s) { s.default_output.reset(); }); };
    const auto enumeration_fails = [](Rig& rig) {
        rig.edit([](NullSetup& s) { s.enumeration_failure = "no server"; });
    };
    const auto nothing = [](Rig&) {};
    // Failures to open a device, to calibrate or to run a take replace the last error, while
    // failed listings, invalid requests and a preview that cannot be loaded leave it. The two
    // invalid stop requests start a take first, so that the path is what they fail on and not the
    // missing take.
    const std::vector<Case> cases = {
        {"output list fails", enumeration_fails, "list_output_devices", Json::object(),
         R"({"code":"device_open_failed","message":"failed to enumerate audio devices: A backend-specific error has occurred: no server","recoverable":true})",
         EARLIER},
        {"input list fails", enumeration_fails, "list_input_devices", Json::object(),
         R"({"code":"device_open_failed","message":"failed to enumerate audio devices: A backend-specific error has occurred: no server","recoverable":true})",
         EARLIER},
        {"open without a default", no_default_output, "open_device", Json::object(),
         R"({"code":"device_open_failed","message":"no default audio device available","recoverable":false})",
         "device_open_failed|no default audio device available|false"},
        // The previous device reopens and clears the last error; the
        // client's own failure is stored after it.
        {"reopen falls back",
         [](Rig& rig) {
             // With the limit at 256 frames the first open at 128 succeeds and the tested one at
             // 512 does not, which leaves a previous device to fall back to.
             rig.edit([](NullSetup& s) { s.devices[0].max_buffer_frames = 256; });
             rig.answered_ok("open_device", Json{{"bufferFrames", 128}});
         },
         "open_device", Json{{"bufferFrames", 512}},
         R"({"code":"device_open_failed","message":"failed to open output stream: The requested stream configuration is not supported by the device.","recoverable":false})",
         "device_open_failed|failed to open output stream: The requested stream configuration is not supported by the "
         "device.|false"},
        {"calibration without a default", no_default_output, "start_calibration", Json::object(),
         R"({"code":"device_open_failed","message":"no default audio device available","recoverable":false})",
         "device_open_failed|no default audio device available|false"},
        {"calibration without callbacks",
         [](Rig& rig) {
             // The device is opened while callbacks still run, and the stall comes afterwards.
             // Calibration then finds an open device but waits in vain for its first callback.
             rig.answered_ok("open_device", Json::object());
             rig.layer->stall(true);
         },
         "start_calibration", Json::object(),
         R"({"code":"runtime_error","message":"timed out waiting for first audio callback","recoverable":false})",
         "runtime_error|timed out waiting for first audio callback|false"},
        {"take without a default output", no_default_output, "start_input_capture", Json::object(),
         R"({"code":"device_open_failed","message":"no default audio device available","recoverable":false})",
         "device_open_failed|no default audio device available|false"},
        {"take whose input cannot start",
         [](Rig& rig) {
             // The output is opened before playing is made to fail, so the failure hits the input
             // stream and the error is input_capture_failed and not device_open_failed.
             rig.answered_ok("open_device", Json::object());
             rig.edit([](NullSetup& s) { s.play_failure = "busy"; });
         },
         "start_input_capture", Json::object(),
         R"({"code":"input_capture_failed","message":"failed to open input stream: A backend-specific error has occurred: busy","recoverable":true})",
         "input_capture_failed|failed to open input stream: A backend-specific error has occurred: busy|true"},
        {"second take", [](Rig& rig) { rig.answered_ok("start_input_capture", Json::object()); }, "start_input_capture",
         Json::object(),
         R"({"code":"input_capture_failed","message":"input capture is already active","recoverable":true})",
         "input_capture_failed|input capture is already active|true"},
        {"stop without a take", nothing, "stop_input_capture", Json{{"outputFilePath", dir.file("take.wav")}},
         R"({"code":"input_capture_failed","message":"input capture is not active","recoverable":true})",
         "input_capture_failed|input capture is not active|true"},
        {"stop without a path", [](Rig& rig) { rig.answered_ok("start_input_capture", Json::object()); },
         "stop_input_capture", Json::object(),
         R"({"code":"invalid_request","message":"stop_input_capture requires outputFilePath","recoverable":true})",
         EARLIER},
        {"stop with a relative path", [](Rig& rig) { rig.answered_ok("start_input_capture", Json::object()); },
         "stop_input_capture", Json{{"outputFilePath", "take.wav"}},
         R"({"code":"invalid_request","message":"outputFilePath must be absolute","recoverable":true})", EARLIER},
        {"preview outside the loop", nothing, "preview_load_file", Json::object(),
         R"({"code":"channel_unavailable","message":"preview loading needs the host command loop","recoverable":true})",
         EARLIER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host and layer for each row, so a stall, a changed setup or a running take does
        // not carry over to the next.
        Rig rig;
        c.before(rig);
        // Must come after before(): the requests made there could otherwise replace or clear this
        // error, and the EARLIER rows would fail for the wrong reason.
        rig.host.audio->shared->set_last_error({"earlier", "an older failure", false});
        // Compares the whole output, including the order of the keys and the final newline, so a
        // second line written for the same request would fail the row too.
        EXPECT_EQ(rig.answer(c.type, c.params),
                  std::string(R"({"id":"r","ok":false,"type":"error","error":)") + c.error + "}\n");
        EXPECT_EQ(text(rig.host.audio->shared->last_error()), c.last_error);
    }
}

}  // namespace

}  // namespace host_device_failure_test
