// The host command channel, the line writer and the reader loop across threads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "control_reader.h"
#include "host_command.h"
#include "control/outbound_writer.h"

namespace control_channel_test {

namespace {

using namespace std::chrono_literals;
using host::CommandReceiver;
using host::HostCommand;

// Each producer sends ids numbered in its own sequence, and the consumer checks that each
// producer's numbers arrive without a gap or a swap. How the producers mix with one another is
// left to the scheduler and not checked.
TEST(CommandChannel, ManyProducersOneConsumerInOrderPerProducer) {
    auto [sender, receiver] = host::command_channel();
    constexpr int PRODUCERS = 4, PER_PRODUCER = 500;
    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; ++p) {
        threads.emplace_back([p, tx = sender] {
            for (int i = 0; i < PER_PRODUCER; ++i) {
                protocol::Request r;
                r.id = std::to_string(p) + ":" + std::to_string(i);
                ASSERT_TRUE(tx.send(HostCommand{HostCommand::Request{std::move(r)}}).has_value());
            }
        });
    }
    // The receive loop ends on Disconnected, which needs all senders gone. With this one still
    // alive, the wait after the last request would run into its 5 s timeout and fail the status
    // check.
    sender = host::CommandSender();  // only the producers' copies remain
    // next[p] is the number expected next from producer p. Just the consuming thread touches it,
    // so it needs no lock.
    std::vector<int> next(PRODUCERS, 0);
    int received = 0;
    for (;;) {
        auto r = receiver.recv_timeout(5s);
        if (r.status == CommandReceiver::Status::Disconnected) break;
        ASSERT_EQ(r.status, CommandReceiver::Status::Received);
        const std::string& id = std::get<HostCommand::Request>(r.command->value).request.id;
        // An id such as "2:17" splits at the colon into producer 2 and number 17, which must equal
        // next[2] before that goes up to 18.
        const int p = std::stoi(id.substr(0, id.find(':')));
        EXPECT_EQ(std::stoi(id.substr(id.find(':') + 1)), next[p]++);
        ++received;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, PRODUCERS * PER_PRODUCER);
}

TEST(CommandChannel, TimeoutAndClosedReceiver) {
    auto [sender, receiver] = host::command_channel();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.recv_timeout(30ms).status, CommandReceiver::Status::Timeout);
    // Just the lower bound is checked, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    { CommandReceiver gone = std::move(receiver); }
    // The receiver was moved into a local that ended with its block, so the channel is closed
    // although the sender is still alive. The send must report that as an error value.
    auto sent = sender.send(HostCommand{HostCommand::InputClosed{}});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "sending on a closed channel");
}

// Records writes; writes byte by byte with yields so that unlocked writers
// would interleave.
class SlowSink final : public host::ByteSink {
public:
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        for (char c : bytes) {
            out.push_back(c);
            std::this_thread::yield();
        }
        return {};
    }
    std::expected<void, std::string> flush() override {
        ++flushes;
        return {};
    }
    // Neither field is locked here: the writer has to serialize its calls into the sink. The test
    // reads both after joining its workers.
    std::string out;
    int flushes = 0;
};

TEST(OutboundWriter, LinesFromManyThreadsNeverInterleave) {
    auto sink = std::make_unique<SlowSink>();
    // The writer takes ownership of the sink, so this pointer is valid only as long as the writer
    // keeps it. Here the writer lives to the end of the test.
    SlowSink* seen = sink.get();
    host::OutboundWriter writer(std::move(sink));
    constexpr int THREADS = 4, LINES = 50;
    std::vector<std::thread> workers;
    // Each thread captures its own copy of the writer. The totals below expect all lines in the
    // one sink, so copies have to share the sink and whatever keeps their lines apart.
    for (int t = 0; t < THREADS; ++t)
        workers.emplace_back([t, writer] {
            for (int i = 0; i < LINES; ++i)
                host::write_outbound_line(writer, std::string(20, static_cast<char>('a' + t)) + std::to_string(i));
        });
    for (auto& w : workers) w.join();
    std::size_t count = 0, pos = 0;
    while (pos < seen->out.size()) {
        const std::size_t lf = seen->out.find('\n', pos);
        ASSERT_NE(lf, std::string::npos);
        const std::string line = seen->out.substr(pos, lf - pos);
        EXPECT_EQ(line.find_first_not_of(line[0], 0), 20u) << line;
        pos = lf + 1;
        ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(THREADS * LINES));
    EXPECT_EQ(seen->flushes, THREADS * LINES);
}

// Refuses all bytes but accepts and counts flushes, which shows whether the writer carries on
// after an error.
class FailingSink final : public host::ByteSink {
public:
    std::expected<void, std::string> write_all(std::string_view) override {
        return std::unexpected(std::string("Broken pipe"));
    }
    std::expected<void, std::string> flush() override {
        ++flushes;
        return {};
    }
    int flushes = 0;
};

TEST(OutboundWriter, FailedWriteStillFlushesAndGoesOn) {
    auto sink = std::make_unique<FailingSink>();
    FailingSink* seen = sink.get();
    host::OutboundWriter writer(std::move(sink));
    host::write_outbound_line(writer, "{}");
    host::emit_event(writer, "diagnostics", nlohmann::json::object());
    // One flush belongs to the plain line and one to the event, though both writes failed.
    EXPECT_EQ(seen->flushes, 2);
}

TEST(OutboundWriter, NonBlockingOutputGetsWholeLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // With O_NONBLOCK a write to a full pipe returns early or fails with EAGAIN instead of
    // waiting, so the long line can't go out in one call.
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    const std::string line(200000, 'n');  // larger than the pipe holds
    std::thread writer_thread([&] {
        host::OutboundWriter writer(std::make_unique<host::FdSink>(fds[1], false));
        host::write_outbound_line(writer, line);
        host::write_outbound_line(writer, "next");
        // What the pipe had no room for waits: the final flush sees it out.
        EXPECT_TRUE(writer.flush().has_value());
        ::close(fds[1]);
    });
    std::this_thread::sleep_for(20ms);  // let the pipe fill up first
    std::string got;
    char chunk[8192];
    // The read end stays blocking, as the flag was set on the write end. The loop therefore waits
    // through pauses and ends at end of file, once the writer thread has flushed and closed its
    // end.
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
    writer_thread.join();
    ::close(fds[0]);
    EXPECT_EQ(got, line + "\nnext\n");
}

// Runs the reader on a pipe fed with `bytes`; returns what reached the channel.
std::vector<HostCommand> read_through(const std::string& bytes, const host::RequestObserver& observer = {}) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The feeder needs its own thread: input larger than the pipe holds would block the write for
    // good if reading began only afterwards. Its close of the write end gives the reader its end
    // of file.
    std::thread feeder([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            // A pipe may take just part of the bytes, so the next write goes on from where this
            // one stopped.
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    auto [sender, receiver] = host::command_channel();
    host::run_control_reader(fds[0], "stdin", sender, observer);
    // Joined while the read end is still open, because a write to a pipe without a reader raises
    // SIGPIPE.
    feeder.join();
    ::close(fds[0]);
    std::vector<HostCommand> out;
    for (;;) {
        // The reader has returned, so whatever it sent is already queued and no waiting is needed.
        // The sender is still alive here, so an empty channel shows as a timeout, which ends the
        // loop like any status but Received.
        auto r = receiver.recv_timeout(0ms);
        if (r.status != CommandReceiver::Status::Received) break;
        out.push_back(std::move(*r.command));
    }
    return out;
}

// Five input lines give four requests and a final InputClosed. The broken line without an id
// yields nothing, while the broken one with id "b" comes through as invalid_request. The last line
// has no line feed and is still read.
TEST(ControlReader, RequestsPseudoRequestsAndInputClosed) {
    // This line is well-formed JSON of more than 70000 bytes. It still arrives as invalid_request
    // with an empty payload, but keeps its id "r1" so that a reply can name it.
    const std::string over = R"({"id":"r1","type":"version","pad":")" + std::string(70000, 'x') + "\"}";
    std::vector<std::string> observed;
    auto commands = read_through(std::string(R"({"id":"a","type":"analyze_offline"})") + "\n" + over + "\n" +
                                     R"({"type":"x")" + "\n" + R"({"id":"b","type":)" + "\n" +
                                     R"({"id":"c","type":"cancel_analyze_offline","requestId":"a"})",
                                 [&](const protocol::Request& r) {
                                     observed.push_back(r.id);
                                     // True for "c" alone; the result reappears as
                                     // reached_when_read on that request.
                                     return r.id == "c";
                                 });
    ASSERT_EQ(commands.size(), 5u);
    const auto request = [&](std::size_t i) { return std::get<HostCommand::Request>(commands[i].value).request; };
    EXPECT_EQ(request(0).type, "analyze_offline");
    EXPECT_EQ(request(1).id, "r1");
    EXPECT_EQ(request(1).type, "invalid_request");
    EXPECT_TRUE(request(1).payload.empty());
    EXPECT_EQ(request(2).id, "b");
    EXPECT_EQ(request(2).type, "invalid_request");
    EXPECT_EQ(request(3).payload["requestId"], "a");
    // What the observer found travels with the request to the loop.
    EXPECT_FALSE(request(0).reached_when_read);
    EXPECT_TRUE(request(3).reached_when_read);
    EXPECT_TRUE(std::holds_alternative<HostCommand::InputClosed>(commands[4].value));
    // The observer sees parsed requests only, in channel order.
    EXPECT_EQ(observed, (std::vector<std::string>{"a", "c"}));
}

// The request before the bad bytes is delivered, and the well-formed one after them is not.
// InputClosed still follows, so the receiving side learns that no more will come.
TEST(ControlReader, InvalidUtf8StopsReading) {
    auto commands =
        read_through("{\"id\":\"1\",\"type\":\"version\"}\n\xFF\xFE\n{\"id\":\"2\",\"type\":\"version\"}\n");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(std::get<HostCommand::Request>(commands[0].value).request.id, "1");
    EXPECT_TRUE(std::holds_alternative<HostCommand::InputClosed>(commands[1].value));
}

}  // namespace

}  // namespace control_channel_test
