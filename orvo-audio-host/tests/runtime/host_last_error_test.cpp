// Which failed requests the host stores as the last error and which leave it as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine_setup.h"
#include "host.h"

namespace host_last_error_test {

namespace {

using Json = nlohmann::json;
using Handler = void (host::Host::*)(const protocol::Request&);

// Written in the same code|message|recoverable form that RecordingHost stores. Finding it
// unchanged after a request proves that the handler neither replaced nor cleared the last error,
// as clearing would leave an empty text.
constexpr const char* EARLIER = "earlier|an older failure|false";

// A Host whose replies go to a pipe and whose last error is a text.
struct RecordingHost {
    // Uses EXPECT because gtest's fatal ASSERT macros return from the function and cannot be used
    // in a constructor. The non-blocking read end lets answer() stop once the pipe is empty.
    RecordingHost() {
        EXPECT_EQ(::pipe(fds), 0);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        host.writer = host::OutboundWriter(std::make_unique<host::FdSink>(fds[1], true));
        // The recoverable flag is part of the stored text, so a row also checks which flag was
        // passed on.
        host.audio_side.set_last_error = [this](const std::string& code, const std::string& message, bool recoverable) {
            last_error = code + "|" + message + "|" + (recoverable ? "true" : "false");
        };
        host.audio_side.clear_last_error = [this] { last_error.clear(); };
    }
    ~RecordingHost() { ::close(fds[0]); }

    // Calls the handler directly, with no parsing or dispatch by type, under the fixed id "r" that
    // the expected replies repeat. It collects what is in the pipe when the handler returns, so
    // the reply has to be written before then.
    std::string answer(Handler handler, const std::string& type, Json params) {
        (host.*handler)(protocol::Request{"r", type, std::move(params)});
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    host::Host host{std::make_shared<debug_latch::DebugLatch>(false)};
    std::string last_error;
    int fds[2] = {-1, -1};
};

// One request with the state it starts from, the error it must answer and the last error it must
// leave. engine_live comes last with a default, so rows that do not need it can omit it.
struct Case {
    const char* name;
    bool configured_first;
    bool replay_fails;
    Handler handler;
    const char* type;
    Json params;
    const char* error;         // the reply's "error" object
    const char* last_error;    // afterwards; EARLIER when kept
    bool engine_live = false;  // as if a stream had installed the configured engine
};

TEST(HostLastError, StoredFailuresReplaceTheLastErrorAndTheOthersKeepIt) {
    const Json good_config = test_support::EngineSetup{}.json();
    // Neither the code nor the recoverable flag decides what is stored. A missing config is
    // invalid_request for both offline handlers, yet render_offline stores it and analyze_offline
    // does not. Among the unrecoverable failures, the version mismatch is stored while the cancel
    // without an id is not.
    const std::vector<Case> cases = {
        {"configure_refused", false, false, &host::Host::handle_configure, "configure",
         Json{{"config", test_support::EngineSetup{.max_voices = 0}.json()}},
         R"({"code":"invalid_request","message":"maxVoices must be between 1 and 1024","recoverable":true})",
         "invalid_request|maxVoices must be between 1 and 1024|true"},
        {"configure_replay_failed", false, true, &host::Host::handle_configure, "configure",
         Json{{"config", good_config}},
         R"({"code":"sample_resample_failed","message":"asset a cannot be resampled","recoverable":true})",
         "sample_resample_failed|asset a cannot be resampled|true"},
        {"batch_before_configure", false, false, &host::Host::handle_command_batch, "command_batch",
         Json{{"batch", {{"version", 4}, {"sequence", 1}, {"commands", Json::array()}}}},
         R"({"code":"invalid_request","message":"command_batch requires configure before playback commands","recoverable":true})",
         EARLIER},
        {"batch_of_another_version", true, false, &host::Host::handle_command_batch, "command_batch",
         Json{{"batch", {{"version", 3}, {"sequence", 1}, {"commands", Json::array()}}}},
         R"({"code":"unsupported_version","message":"batch.version 3 does not match engine ABI 4","recoverable":false})",
         "unsupported_version|batch.version 3 does not match engine ABI 4|false", true},
        {"render_without_config", false, false, &host::Host::handle_render_offline, "render_offline", Json::object(),
         R"({"code":"invalid_request","message":"render_offline requires a config object","recoverable":true})",
         "invalid_request|render_offline requires a config object|true"},
        {"render_refused_while_configured", true, false, &host::Host::handle_render_offline, "render_offline",
         Json{{"config", good_config}, {"durationSeconds", 1.0}},
         R"x({"code":"configured_workspace_active","message":"render_offline requires an idle sidecar (no live configure/monitor session)","recoverable":true})x",
         EARLIER},
        {"analysis_without_config", false, false, &host::Host::handle_analyze_offline, "analyze_offline",
         Json::object(),
         R"({"code":"invalid_request","message":"analyze_offline requires a config object","recoverable":false})",
         EARLIER},
        {"cancel_without_id", false, false, &host::Host::handle_cancel_analyze_offline, "cancel_analyze_offline",
         Json::object(),
         R"({"code":"invalid_request","message":"cancel_analyze_offline requires requestId","recoverable":false})",
         EARLIER},
    };
    for (const Case& c : cases) {
        // A new host for each row, so no configuration, replay stub or unread reply carries over
        // to the next.
        RecordingHost rig;
        if (c.configured_first) {
            const std::string configured = rig.answer(&host::Host::handle_configure, "configure",
                                                      Json{{"config", test_support::EngineSetup{}.json()}});
            // A fatal check: if this setup step fails, the remaining rows are not run.
            ASSERT_NE(configured.find("\"ok\":true"), std::string::npos) << c.name << ": " << configured;
        }
        // A configure alone leaves the runtime reconfiguring and not live until a stream takes it
        // over. No stream runs here, so the flags are set by hand and the batch reaches its
        // version check.
        if (c.engine_live) {
            rig.host.engine_runtime->reconfiguring.store(false);
            rig.host.engine_runtime->workspace_live.store(true);
        }
        // Installed after the setup configure, so the stub can fail only the request under test.
        if (c.replay_fails) {
            rig.host.sample_replay = [](std::uint32_t, std::uint64_t) -> std::expected<void, std::string> {
                return std::unexpected(std::string("asset a cannot be resampled"));
            };
        }
        // Planted last, because the setup configure may itself change the last error.
        rig.last_error = EARLIER;
        // Compares the entire reply line, including the closing newline, so an extra field or a
        // second reply also fails.
        EXPECT_EQ(rig.answer(c.handler, c.type, c.params),
                  std::string(R"({"id":"r","ok":false,"type":"error","error":)") + c.error + "}\n")
            << c.name;
        EXPECT_EQ(rig.last_error, c.last_error) << c.name;
    }
}

}  // namespace

}  // namespace host_last_error_test
