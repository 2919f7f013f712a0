// The line writer against a client that stops reading: writers never wait
// for it, what waits goes out in order once it reads, the periodic event
// waits newest-only, the reader is paced by what waits until the client
// ends its input, and the final flush waits for a client however long it
// pauses, ending early only when its end is closed or the parent is gone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/outbound_writer.h"

namespace outbound_pace_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using host::Delivery;
using host::OutboundWriter;

// The client's end of the sidecar's output: a pipe, a socket pair or a
// terminal, whose write end a writer gets (not owned) and whose read end the
// test reads only when it says so.
enum class Output { Pipe, Socket, Terminal };

std::string output_name(const testing::TestParamInfo<Output>& param_info) {
    switch (param_info.param) {
        case Output::Pipe: return "Pipe";
        case Output::Socket: return "Socket";
        case Output::Terminal: return "Terminal";
    }
    return "";
}

class Client {
public:
    explicit Client(Output output = Output::Pipe) {
        switch (output) {
            case Output::Pipe: EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); break;
            case Output::Socket: EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); break;
            case Output::Terminal: {
                fds_[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                EXPECT_GE(fds_[0], 0);
                EXPECT_EQ(::grantpt(fds_[0]), 0);
                EXPECT_EQ(::unlockpt(fds_[0]), 0);
                fds_[1] = ::open(::ptsname(fds_[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
                EXPECT_GE(fds_[1], 0);
                // Raw: the line feeds pass as they are.
                termios mode{};
                EXPECT_EQ(::tcgetattr(fds_[1], &mode), 0);
                ::cfmakeraw(&mode);
                EXPECT_EQ(::tcsetattr(fds_[1], TCSANOW, &mode), 0);
                break;
            }
        }
        ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    }
    ~Client() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        ::close(fds_[1]);
    }
    OutboundWriter writer() const { return OutboundWriter(std::make_unique<host::FdSink>(fds_[1], false)); }
    // The client closes its end: the writer's writes fail from then on.
    void close_reading_end() {
        ::close(fds_[0]);
        fds_[0] = -1;
    }
    // Reads at most `most` bytes that are there now.
    std::size_t read_some(std::size_t most = SIZE_MAX) {
        char chunk[65536];
        std::size_t got = 0;
        while (got < most) {
            const ssize_t n = ::read(fds_[0], chunk, std::min(sizeof chunk, most - got));
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            line_feeds += static_cast<std::size_t>(std::count(chunk, chunk + n, '\n'));
            got += static_cast<std::size_t>(n);
        }
        return got;
    }
    // Reads until `done` holds or the deadline passes, looking at `done`
    // after every `step` bytes at most.
    bool read_until(const std::function<bool()>& done, std::chrono::milliseconds patience = 20s,
                    std::size_t step = SIZE_MAX) {
        const auto deadline = Clock::now() + patience;
        while (!done()) {
            if (Clock::now() > deadline) return false;
            if (read_some(step) == 0) {
                pollfd p{fds_[0], POLLIN, 0};
                ::poll(&p, 1, 10);
            }
        }
        return true;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (std::size_t start = 0, lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
            out.push_back(text.substr(start, lf - start));
        return out;
    }
    std::string text;
    // Counted as the bytes come: splitting 9 MB into lines after every
    // small read of a terminal would take longer than the wait allows.
    std::size_t line_feeds = 0;

private:
    int fds_[2] = {-1, -1};
};

// Waits for `flag` until the deadline; the threads it follows may be
// blocked by a full pipe, which the caller then reads to let them go.
bool soon(const std::atomic<bool>& flag, std::chrono::milliseconds patience = 10s) {
    const auto deadline = Clock::now() + patience;
    while (!flag.load()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Fills the pipe, then the queue behind it: the client is not reading.
void stall(const OutboundWriter& writer, std::size_t waiting_at_least) {
    const std::string filler(1023, 'f');
    while (writer.waiting_bytes() < waiting_at_least) host::write_outbound_line(writer, filler);
}

class StalledClient : public testing::TestWithParam<Output> {};

TEST_P(StalledClient, WritersNeverWaitAndEveryLineGoesOutInOrderOnceItReads) {
    Client client(GetParam());
    const OutboundWriter writer = client.writer();
    constexpr int THREADS = 3, LINES = 3000;  // 9 MB: far more than the pipe holds
    std::atomic<int> finished{0};
    std::atomic<bool> all_finished{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i)
                host::write_outbound_line(writer, std::to_string(t) + ":" + std::to_string(i) + ":" +
                                                      std::string(1000, static_cast<char>('a' + t)));
            if (++finished == THREADS) all_finished = true;
        });
    EXPECT_TRUE(soon(all_finished)) << "a writer waited for the client";
    if (all_finished) {
        EXPECT_GT(writer.waiting_bytes(), std::size_t{8} << 20);
    }

    ASSERT_TRUE(client.read_until([&] { return client.line_feeds == THREADS * LINES; }));
    for (auto& t : threads) t.join();
    EXPECT_TRUE(writer.flush().has_value());
    std::vector<int> next(THREADS, 0);
    for (const std::string& line : client.lines()) {
        const int t = line[0] - '0';
        ASSERT_EQ(line, std::to_string(t) + ":" + std::to_string(next[t]) + ":" +
                            std::string(1000, static_cast<char>('a' + t)));
        ++next[t];
    }
    EXPECT_EQ(next, std::vector<int>(THREADS, LINES));
}

INSTANTIATE_TEST_SUITE_P(Outputs, StalledClient, testing::Values(Output::Pipe, Output::Socket, Output::Terminal),
                         output_name);

TEST(PeriodicEvents, OnlyTheNewestWaitsBehindTheReplies) {
    Client client;
    const OutboundWriter writer = client.writer();
    stall(writer, 1);
    std::string buffer;
    for (int i = 1; i <= 100; ++i) {
        host::emit_event_text(
            writer, "diagnostics", buffer, [&](std::string& out) { out += "{\"pass\":" + std::to_string(i) + "}"; },
            Delivery::NewestOnly);
        if (i % 25 == 0) host::write_outbound_line(writer, "reply " + std::to_string(i / 25));
    }
    ASSERT_TRUE(writer.waiting_bytes() > 0);
    ASSERT_TRUE(client.read_until([&] { return writer.waiting_bytes() == 0; }));
    EXPECT_TRUE(writer.flush().has_value());
    client.read_some();
    std::vector<std::string> delivered;
    for (const std::string& line : client.lines())
        if (line[0] != 'f') delivered.push_back(line);
    EXPECT_EQ(delivered, (std::vector<std::string>{"reply 1", "reply 2", "reply 3",
                                                   R"({"type":"event","event":"diagnostics","payload":{"pass":100}})",
                                                   "reply 4"}));
}

TEST(ReaderPace, EachBoundHoldsTheReaderUntilHalfOfItIsLeft) {
    Client client;
    const OutboundWriter writer = client.writer();
    // Requests before the event loop.
    for (std::size_t i = 0; i < host::MAX_REQUESTS_WAITING; ++i) ASSERT_TRUE(writer.take_request_turn(0ms, false));
    EXPECT_FALSE(writer.take_request_turn(10ms, false));
    for (std::size_t i = 0; i < host::MAX_REQUESTS_WAITING / 2 - 1; ++i) writer.request_taken();
    EXPECT_FALSE(writer.take_request_turn(10ms, false)) << "one more than half still waits";
    std::thread loop([&] {
        std::this_thread::sleep_for(20ms);
        writer.request_taken();
    });
    EXPECT_TRUE(writer.take_request_turn(10s, false)) << "the taken request wakes the reader";
    loop.join();
    for (std::size_t i = 0; i < host::MAX_REQUESTS_WAITING; ++i) writer.request_taken();

    // Bytes waiting for the client.
    stall(writer, host::OUTBOUND_BOUND_BYTES + 1);
    EXPECT_FALSE(writer.take_request_turn(10ms, false));
    // A little at a time: read whole while the flusher refills the pipe, the
    // queue could fall past half of the bound before the test looks.
    ASSERT_TRUE(
        client.read_until([&] { return writer.waiting_bytes() <= host::OUTBOUND_BOUND_BYTES * 3 / 4; }, 20s, 4096));
    EXPECT_FALSE(writer.take_request_turn(10ms, false)) << "below the bound, above half of it";
    std::atomic<bool> turn{false};
    std::thread reader([&] { turn = writer.take_request_turn(20s, false); });
    ASSERT_TRUE(client.read_until([&] { return writer.waiting_bytes() == 0; }));
    reader.join();
    EXPECT_TRUE(turn.load());
}

TEST(ReaderPace, PastTheEndOfTheInputEveryRequestGoesAndNoLineIsDropped) {
    Client client;
    const OutboundWriter writer = client.writer();
    stall(writer, host::OUTBOUND_BOUND_BYTES + 1);
    const std::size_t waiting = writer.waiting_bytes();
    // Held back while the input is open, however long the client pauses.
    const auto start = Clock::now();
    while (Clock::now() - start < 300ms) EXPECT_FALSE(writer.take_request_turn(50ms, false));
    // Once it has ended, what is left of it goes at once, past the bound,
    // as the loop takes the requests.
    for (std::size_t i = 0; i < 2 * host::MAX_REQUESTS_WAITING; ++i) {
        ASSERT_TRUE(writer.take_request_turn(0ms, true)) << i;
        writer.request_taken();
    }
    host::write_outbound_line(writer, "after the end");
    EXPECT_GT(writer.waiting_bytes(), waiting) << "every line waits for the client";
    ASSERT_TRUE(client.read_until([&] { return writer.waiting_bytes() == 0; }));
    client.read_some();
    const std::vector<std::string> lines = client.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after the end");
    EXPECT_EQ(client.text.size(), (lines.size() - 1) * 1024 + std::string("after the end\n").size());
}

// Reading the rest of an ended input must not grow what waits without end:
// a request's reply can be a thousand times its size, and a pipe can hold a
// megabyte of requests.
TEST(ReaderPace, PastTheEndOfTheInputTheReaderStillStopsAtTheLargerBound) {
    Client client;
    const OutboundWriter writer = client.writer();
    stall(writer, host::ENDED_INPUT_BOUND_BYTES + 1);
    const auto start = Clock::now();
    while (Clock::now() - start < 300ms) EXPECT_FALSE(writer.take_request_turn(50ms, true));
    // The client reads: the reader goes on once the larger bound is met.
    ASSERT_TRUE(client.read_until([&] { return writer.waiting_bytes() <= host::ENDED_INPUT_BOUND_BYTES; }));
    EXPECT_TRUE(writer.take_request_turn(5s, true));
    writer.request_taken();
    // Requests the loop has not taken count past the end too.
    for (std::size_t i = 0; i < host::MAX_REQUESTS_WAITING; ++i) ASSERT_TRUE(writer.take_request_turn(0ms, true)) << i;
    EXPECT_FALSE(writer.take_request_turn(50ms, true));
    for (std::size_t i = 0; i < host::MAX_REQUESTS_WAITING; ++i) writer.request_taken();
}

// Output the client has no room for: about 1 MiB of whole lines.
constexpr std::size_t FINAL_BYTES = std::size_t{1} << 20;

TEST(FinalFlush, WaitsForAClientThatPausesAndReadsSlowlyAndWritesItAll) {
    Client client;
    const OutboundWriter writer = client.writer();
    stall(writer, FINAL_BYTES);
    const std::size_t waiting = writer.waiting_bytes();
    std::atomic<bool> flushed{false};
    std::expected<void, std::string> result;
    std::thread shutdown([&] {
        result = writer.flush();
        flushed = true;
    });
    // A pause, then 64 KiB every 100 ms.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(flushed.load()) << "the flush ended while the client paused";
    while (!flushed.load()) {
        client.read_some(65536);
        std::this_thread::sleep_for(100ms);
    }
    shutdown.join();
    EXPECT_TRUE(result.has_value()) << result.error();
    client.read_some();
    EXPECT_GE(client.text.size(), waiting);
    EXPECT_EQ(client.text.size() % 1024, 0u) << "whole lines";
}

class FinalFlushClosed : public testing::TestWithParam<Output> {};

// The client closes its end while output waits: every write left fails at
// once, and the flush ends with nothing waiting.
TEST_P(FinalFlushClosed, EndsOnceTheClientClosesItsEnd) {
    // As the sidecar does at start-up: a write to a pipe with no reader fails.
    ::signal(SIGPIPE, SIG_IGN);
    Client client(GetParam());
    const OutboundWriter writer = client.writer();
    stall(writer, FINAL_BYTES);
    std::atomic<bool> flushed{false};
    std::expected<void, std::string> result;
    std::thread shutdown([&] {
        result = writer.flush();
        flushed = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(flushed.load());
    client.close_reading_end();
    EXPECT_TRUE(soon(flushed)) << "the flush went on after the client closed its end";
    shutdown.join();
    EXPECT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(writer.waiting_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Outputs, FinalFlushClosed, testing::Values(Output::Pipe, Output::Socket, Output::Terminal),
                         output_name);

TEST(FinalFlush, GivesUpOnlyOnceTheParentIsGone) {
    Client client;
    const OutboundWriter writer = client.writer();
    stall(writer, FINAL_BYTES);
    std::atomic<bool> parent_gone{false};
    std::atomic<bool> flushed{false};
    std::expected<void, std::string> result;
    std::thread shutdown([&] {
        result = writer.flush(&parent_gone);
        flushed = true;
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(flushed.load());
    const std::size_t waiting = writer.waiting_bytes();
    parent_gone = true;
    EXPECT_TRUE(soon(flushed)) << "the flush went on after the parent was gone";
    shutdown.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "parent process gone: " + std::to_string(waiting) + " bytes of replies and events not written");
}

}  // namespace

}  // namespace outbound_pace_test
