// The Host's thread slots: the emitter starts once and is joined by the
// graceful shutdown before the process exits.
#include "host.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "process_harness.h"

namespace host_lifecycle_test {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<debug_latch::DebugLatch> no_latch() { return std::make_shared<debug_latch::DebugLatch>(false); }

TEST(HostLifecycle, EmitterStartsOnceAndStopsWithTheHost) {
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    {
        host::Host h(no_latch());
        h.diagnostics_emitter = [&](host::SharedFlag stop, host::OutboundWriter) {
            ++started;
            while (!stop->load()) std::this_thread::sleep_for(1ms);
            ++stopped;
        };
        h.start_diagnostics_emitter();
        h.start_diagnostics_emitter();  // one runs already
    }
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(stopped.load(), 1);
}

TEST(HostLifecycle, TeardownDoesNotWaitForTheParentGuard) {
    auto h = std::make_unique<host::Host>(no_latch());
    // A guard that would sleep for an hour between probes: only a wake-up
    // from the teardown lets it end within the bound below.
    h->set_parent_pid_guard(static_cast<std::uint32_t>(::getpid()), std::chrono::hours(1));
    std::this_thread::sleep_for(20ms);
    auto teardown = std::async(std::launch::async, [&] { h.reset(); });
    ASSERT_EQ(teardown.wait_for(60s), std::future_status::ready) << "teardown waited for the guard's sleep";
}

TEST(HostLifecycle, ParentGuardRaisesStopWhenTheParentIsGone) {
    host::Host h(no_latch());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    h.set_parent_pid_guard(static_cast<std::uint32_t>(child));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!h.stop_requested->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(h.stop_requested->load());
}

TEST(HostLifecycleDeathTest, ShutdownJoinsTheEmitterBeforeExiting) {
    test_support::TempDir dir;
    const std::string marker = dir.file("emitter-finished");
    EXPECT_EXIT(
        {
            host::Host h(no_latch());
            h.diagnostics_emitter = [marker](host::SharedFlag stop, host::OutboundWriter) {
                while (!stop->load()) std::this_thread::sleep_for(1ms);
                // Slow wind-down: only a join lets this finish before the exit.
                std::this_thread::sleep_for(50ms);
                std::ofstream(marker) << "done";
            };
            h.start_diagnostics_emitter();
            (void)h.graceful_shutdown(false);
        },
        testing::ExitedWithCode(0), "");
    std::ifstream in(marker);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "done");
}

TEST(HostLifecycleDeathTest, LoopShutsDownAtOnceWhenStopWasRequested) {
    EXPECT_EXIT(
        {
            host::Host h(no_latch());
            h.stop_requested->store(true);
            auto channel = host::command_channel();
            h.command_sender = channel.first;
            (void)h.run_event_loop(std::move(channel.second));
            std::_Exit(3);  // not reached: the shutdown exits with 0
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace host_lifecycle_test
