// The host's "configure": a failed check changes nothing, and the sample
// replay gets the rounded rate and has its failure reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "engine_setup.h"
#include "host.h"
#include "runtime_fixture.h"

namespace host_configure_test {

namespace {

using namespace runtime_test;

// A Host whose replies go to a pipe the test reads.
class HostConfigure : public ::testing::Test {
protected:
    // The read end is made non-blocking so that reply() stops at an empty pipe and does not hang.
    // The error callbacks keep the last error as "code: message" and drop the recoverable flag,
    // which these tests check in the reply text.
    void SetUp() override {
        ASSERT_EQ(::pipe(fds_), 0);
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        host.writer = host::OutboundWriter(std::make_unique<host::FdSink>(fds_[1], true));
        host.audio_side.set_last_error = [this](const std::string& code, const std::string& message, bool) {
            last_error = code + ": " + message;
        };
        host.audio_side.clear_last_error = [this] { last_error.clear(); };
    }
    // Closes the read end only; the write end was handed to the FdSink in SetUp.
    void TearDown() override { ::close(fds_[0]); }

    // Runs the handler on this thread, then reads until the pipe is empty. This works because the
    // reply is written before handle_configure returns. The line must parse, since the request is
    // dereferenced even after a failed EXPECT.
    std::string reply(const std::string& request_line) {
        auto request = protocol::parse_request(request_line);
        EXPECT_TRUE(request.has_value());
        host.handle_configure(*request);
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    host::Host host{std::make_shared<debug_latch::DebugLatch>(false)};
    std::string last_error;
    int fds_[2] = {-1, -1};
};

// Configures once successfully, records the state, then sends a configuration that must be
// refused.
TEST_F(HostConfigure, AFailedCheckChangesNothing) {
    ASSERT_NE(reply(test_support::configure_line("1")).find("\"ok\":true"), std::string::npos);
    auto& runtime = *host.engine_runtime;
    const auto generation = runtime.configure_generation.load();
    const auto enqueued = runtime.commands_enqueued.load();
    const auto config = host.engine_control.config_snapshot();
    // Zero is just below the accepted range of 1 to 1024.
    const std::string refused = reply(test_support::configure_line("2", {.max_voices = 0}));
    EXPECT_EQ(
        refused,
        R"({"id":"2","ok":false,"type":"error","error":{"code":"invalid_request","message":"maxVoices must be between 1 and 1024","recoverable":true}})"
        "\n");
    EXPECT_EQ(last_error, "invalid_request: maxVoices must be between 1 and 1024");
    EXPECT_EQ(runtime.configure_generation.load(), generation);
    EXPECT_EQ(runtime.commands_enqueued.load(), enqueued);
    // The configuration is held in two places, the control object and the runtime, and neither may
    // move.
    EXPECT_EQ(host.engine_control.config_snapshot(), config);
    EXPECT_EQ(runtime.control.config, config);
}

// The stub replay records its arguments and fails, so one request shows both what the replay is
// given and how its failure is reported.
TEST_F(HostConfigure, ReplayGetsTheRoundedRateAndItsFailureIsReported) {
    std::uint32_t rate = 0;
    std::uint64_t generation = 0;
    host.sample_replay = [&](std::uint32_t r, std::uint64_t g) -> std::expected<void, std::string> {
        rate = r;
        generation = g;
        return std::unexpected(std::string("sample asset a could not be resampled to 44101 Hz: too short"));
    };
    // 44100.5 tells the rounding rules apart: rounding half to even or truncating would give
    // 44100, not 44101.
    const std::string out = reply(test_support::configure_line("3", {.sample_rate = 44100.5}));
    EXPECT_EQ(rate, 44101u) << "halves round away from zero";
    EXPECT_EQ(generation, host.engine_runtime->configure_generation.load());
    EXPECT_EQ(
        out,
        R"({"id":"3","ok":false,"type":"error","error":{"code":"sample_resample_failed","message":"sample asset a could not be resampled to 44101 Hz: too short","recoverable":true}})"
        "\n");
    // Unlike a refused check, a failed replay answers ok:false with the new configuration already
    // installed.
    EXPECT_TRUE(host.engine_control.configured()) << "the configuration stays in force";
    // Only the replay sees the rounded rate; the stored configuration keeps the fraction.
    EXPECT_EQ(host.engine_control.config_snapshot()->sample_rate, 44100.5);
}

}  // namespace

}  // namespace host_configure_test
