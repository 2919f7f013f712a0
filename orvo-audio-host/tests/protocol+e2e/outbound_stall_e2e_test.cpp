// A client that stops reading, on both transports: the sidecar stops taking
// its requests once a bound of replies waits (the pipe or socket pushes
// back), stays within its memory meanwhile, answers every request once and
// in order when the client reads again, and still ends on "shutdown" or the
// end of the input when nobody reads. Lines the sidecar answers without a
// request (malformed or over-long, with an id) are held back alike.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "control/outbound_writer.h"
#include "control/transport.h"
#include "e2e_support.h"

namespace outbound_stall_e2e_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::contains;
using test_support::ChildProcess;

enum class Transport { Stdio, Socket };

constexpr const char* TOKEN = "stall-token";

// The sidecar on the null device, its client's two directions as raw
// descriptors: requests are offered without waiting, lines read when asked.
class Session {
public:
    Session(Transport transport, const test_support::TempDir& dir) {
        test_support::SpawnOptions options = test_support::null_device_sidecar();
        options.skip_lines_starting_with.clear();
        options.env["ORVO_AUDIO_HOST_LOG"] = "error";
        if (transport == Transport::Socket) {
            const std::string path = dir.file("stall.sock");
            options.args = {"--socket", path, "--auth-token", TOKEN};
            child_ = std::make_unique<ChildProcess>(ORVO_AUDIO_HOST_BIN, options);
            socket_ = connect_socket(path);
            write_fd_ = read_fd_ = socket_;
            const std::string auth = std::string(R"({"type":"auth","token":")") + TOKEN + "\"}\n";
            EXPECT_EQ(::send(socket_, auth.data(), auth.size(), MSG_NOSIGNAL), static_cast<ssize_t>(auth.size()));
            EXPECT_EQ(read_line(), R"({"ok":true,"type":"auth"})");
        } else {
            child_ = std::make_unique<ChildProcess>(ORVO_AUDIO_HOST_BIN, options);
            write_fd_ = child_->stdin_fd();
        }
        ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Session() {
        if (socket_ >= 0) ::close(socket_);
    }

    // The bytes the sidecar's side took now (0 when it pushes back).
    std::size_t offer(std::string_view bytes) {
        const ssize_t n = socket_ >= 0 ? ::send(write_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                       : ::write(write_fd_, bytes.data(), bytes.size());
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    void end_input() {
        if (socket_ >= 0) ::shutdown(socket_, SHUT_WR);
        else child_->close_stdin();
    }

    // The next line, events included; none on timeout or end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s) {
        if (socket_ < 0) return child_->read_line(timeout);
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{read_fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[65536];
            const ssize_t n = ::recv(read_fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The sidecar's resident memory in bytes.
    std::size_t resident_bytes() const {
        std::ifstream statm("/proc/" + std::to_string(child_->pid()) + "/statm");
        std::size_t pages = 0, resident = 0;
        statm >> pages >> resident;
        return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    }

    ChildProcess& child() { return *child_; }

private:
    static int connect_socket(const std::string& path) {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
            ::close(fd);
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    std::unique_ptr<ChildProcess> child_;
    int socket_ = -1;
    int write_fd_ = -1;
    int read_fd_ = -1;
    std::string buffer_;
};

std::string request_line(std::size_t id, const char* type) {
    return R"({"id":")" + std::to_string(id) + R"(","type":")" + type + "\"}\n";
}

bool is_diagnostics_event(const std::string& line) { return line.starts_with(test_support::DIAGNOSTICS_EVENT_PREFIX); }

// A reply's id (raw, up to its closing quote); empty for any other line.
std::string reply_id(const std::string& line) {
    const std::string head = R"({"id":")";
    if (!line.starts_with(head)) return {};
    return line.substr(head.size(), line.find('"', head.size()) - head.size());
}

// Requests offered without reading: how many whole lines the sidecar's side
// took, the rest of a line it took in part, when it last took any and last
// took none, and whether the flood ended because `done` held.
struct Flood {
    std::size_t sent = 0;
    std::string partial;
    Clock::time_point last_taken{};
    Clock::time_point last_refused{};
    bool done = false;
};

// The flood's usual lines: "version" requests, every eighth a "diagnostics".
std::string version_or_diagnostics(std::size_t id) { return request_line(id, id % 8 == 7 ? "diagnostics" : "version"); }

// Offers the lines `line_of` makes for ids 1, 2, ..., reading nothing, until
// `done` holds or `cap` passes; `sample` runs between offers.
Flood flood(Session& session, Clock::time_point cap, const std::function<void()>& sample,
            const std::function<bool(const Flood&)>& done,
            const std::function<std::string(std::size_t)>& line_of = version_or_diagnostics) {
    Flood out;
    out.last_taken = Clock::now();
    std::string batch;
    std::size_t offset = 0;
    while (!(out.done = done(out)) && Clock::now() < cap) {
        if (offset == batch.size()) {
            batch.clear();
            offset = 0;
            for (std::size_t id = out.sent + 1; id <= out.sent + 64; ++id) batch += line_of(id);
        }
        const auto offered_at = Clock::now();
        const std::size_t taken = session.offer(std::string_view(batch).substr(offset));
        const auto from = batch.begin() + static_cast<std::ptrdiff_t>(offset);
        out.sent += static_cast<std::size_t>(std::count(from, from + static_cast<std::ptrdiff_t>(taken), '\n'));
        offset += taken;
        if (taken > 0) {
            out.last_taken = Clock::now();
        } else {
            out.last_refused = offered_at;
            std::this_thread::sleep_for(5ms);
        }
        sample();
    }
    if (offset > 0 && offset < batch.size() && batch[offset - 1] != '\n') {
        out.partial = batch.substr(offset, batch.find('\n', offset) + 1 - offset);
        ++out.sent;
    }
    return out;
}

// The size of the reply to one request of `type`, read before the flood.
std::size_t reply_size(Session& session, const char* type) {
    const std::string line = R"({"id":"size","type":")" + std::string(type) + "\"}\n";
    EXPECT_EQ(session.offer(line), line.size());
    for (;;) {
        const auto reply = session.read_line();
        if (!reply) return 0;
        if (reply_id(*reply) == "size") return reply->size() + 1;
    }
}

// Whether an offer made `quiet` after the sidecar's side last took any bytes
// found no room either.
bool pushed_back_for(const Flood& sent, Clock::duration quiet) { return sent.last_refused - sent.last_taken > quiet; }

class StalledReader : public testing::TestWithParam<Transport> {};

// Ten seconds without reading. Growth after the push back is flat, so the
// time only shows that nothing keeps growing. A sidecar that never pushes
// back is given up on at the cap.
constexpr auto STALL = 10s;
constexpr auto STALL_CAP = 60s;
constexpr std::size_t GROWTH_LIMIT = std::size_t{64} << 20;

TEST_P(StalledReader, PushesBackStaysBoundedAndAnswersEveryRequestInOrderOnceReadAgain) {
    test_support::TempDir dir;
    Session session(GetParam(), dir);
    ASSERT_EQ(session.offer(request_line(0, "version")), request_line(0, "version").size());
    for (;;) {
        const auto line = session.read_line();
        ASSERT_TRUE(line);
        if (reply_id(*line) == "0") break;
    }
    const std::size_t resident_before = session.resident_bytes();
    std::size_t resident_peak = resident_before;
    const auto start = Clock::now();
    auto next_sample = start;
    const Flood sent = flood(
        session, start + STALL_CAP,
        [&] {
            if (Clock::now() < next_sample) return;
            next_sample = Clock::now() + 50ms;
            resident_peak = std::max(resident_peak, session.resident_bytes());
        },
        [&](const Flood& so_far) { return Clock::now() - start >= STALL && pushed_back_for(so_far, 2s); });
    // The sidecar stopped taking requests: its pipe or socket pushed back.
    // How soon depends on how fast it answers (the sanitizers slow it
    // several times), so only that it did is checked.
    EXPECT_TRUE(sent.done) << sent.sent << " requests taken";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocator keeps the freed replies in quarantine: the
    // resident size says nothing of the sidecar's own growth there.
    (void)resident_peak;
#else
    EXPECT_LE(resident_peak - resident_before, GROWTH_LIMIT) << sent.sent << " requests taken";
#endif

    // Reading again: the rest of a line taken in part goes out as room comes.
    std::size_t next = 1;
    std::size_t events = 0;
    std::string rest = sent.partial;
    const auto read_deadline = Clock::now() + 120s;
    while (next <= sent.sent && Clock::now() < read_deadline) {
        if (!rest.empty()) rest.erase(0, session.offer(rest));
        const auto line = session.read_line(1s);
        if (!line) continue;
        if (is_diagnostics_event(*line)) {
            ++events;
            continue;
        }
        ASSERT_EQ(reply_id(*line), std::to_string(next)) << *line;
        ++next;
    }
    EXPECT_EQ(next, sent.sent + 1);
    ASSERT_EQ(session.offer(R"({"id":"end","type":"shutdown"})"
                            "\n"),
              31u);
    std::optional<std::string> last;
    while ((last = session.read_line()) && is_diagnostics_event(*last)) ++events;
    EXPECT_EQ(last, R"({"id":"end","ok":true,"type":"shutdown","payload":{}})");
    EXPECT_EQ(session.child().wait(30s), 0);
    // Periodic events do not pile up behind the stalled client: one every
    // 16 ms over the stall would be more than 600.
    EXPECT_LT(events, 300u);
}

INSTANTIATE_TEST_SUITE_P(Transports, StalledReader, testing::Values(Transport::Stdio, Transport::Socket),
                         [](const testing::TestParamInfo<Transport>& param_info) {
                             return param_info.param == Transport::Stdio ? "Stdio" : "Socket";
                         });

// A line the reader answers itself, which shows an id but is no request.
struct UnusableLine {
    const char* name;
    std::string (*line_of)(std::size_t id);
    friend void PrintTo(const UnusableLine& line, std::ostream* out) { *out << line.name; }
};

// Long ids, so that each reply (which echoes its id) is large and the byte
// bound is reached within a few hundred lines.
std::string long_id(std::size_t id) { return std::to_string(id) + "-" + std::string(30000, 'i'); }

std::string malformed_line(std::size_t id) { return R"({"id":")" + long_id(id) + "\",\"type\":\"version\",}\n"; }

// One byte past the line limit, its id within the part the reader keeps.
std::string over_long_line(std::size_t id) {
    std::string line = R"({"id":")" + long_id(id) + R"(","type":"version","pad":")";
    line.append(transport::MAX_LINE_BYTES + 1 - line.size(), 'p');
    return line + "\"}\n";
}

std::string unusable_reply(std::size_t id) {
    return R"({"id":")" + long_id(id) +
           R"(","ok":false,"type":"error","error":{"code":"invalid_request","message":"request line was malformed or exceeded the 64 KiB limit","recoverable":true}})";
}

class UnusableLinesUnread : public testing::TestWithParam<UnusableLine> {};

// More lines than the sidecar takes before it pushes back (the replies of
// about 140 fill the byte bound, and at most 256 more wait for the loop).
constexpr std::size_t UNUSABLE_LINE_CAP = 1000;

// The client writes such lines and never reads: they wait for their turn as
// requests do, so the sidecar stops taking them instead of growing with
// their replies, and answers each, in order, once the client reads again.
TEST_P(UnusableLinesUnread, PushBackLikeRequestsAndAreAnsweredInOrder) {
    test_support::TempDir dir;
    Session session(Transport::Stdio, dir);
    const Flood sent = flood(
        session, Clock::now() + 60s, [] {},
        [](const Flood& so_far) { return pushed_back_for(so_far, 2s) || so_far.sent > UNUSABLE_LINE_CAP; },
        GetParam().line_of);
    ASSERT_TRUE(pushed_back_for(sent, 2s)) << sent.sent << " lines taken, never pushed back";

    std::size_t next = 1;
    std::string rest = sent.partial;
    const auto read_deadline = Clock::now() + 60s;
    while (next <= sent.sent && Clock::now() < read_deadline) {
        if (!rest.empty()) rest.erase(0, session.offer(rest));
        const auto line = session.read_line(1s);
        if (!line || is_diagnostics_event(*line)) continue;
        ASSERT_TRUE(*line == unusable_reply(next)) << "line " << next << ": " << line->substr(0, 200);
        ++next;
    }
    EXPECT_EQ(next, sent.sent + 1);
    session.end_input();
    EXPECT_EQ(session.child().wait(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, UnusableLinesUnread,
                         testing::Values(UnusableLine{"Malformed", malformed_line},
                                         UnusableLine{"OverLong", over_long_line}),
                         [](const testing::TestParamInfo<UnusableLine>& param_info) {
                             return std::string(param_info.param.name);
                         });

// Whether the process has ended (a zombie, not reaped yet) within `timeout`;
// nothing of its output is read meanwhile.
bool ended_within(int pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || text.compare(close, 4, ") Z ") == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

enum class Ending { Shutdown, EndOfInput, EndOfInputBehindTheBound };

struct EndingCase {
    const char* name;
    Transport transport;
    Ending ending;
    int status;
    const char* log;  // a line of the error log
};

class NobodyReads : public testing::TestWithParam<EndingCase> {};

// The client writes requests, then "shutdown" or the end of its input, and
// never reads. The final flush gives up once the client has taken nothing
// for 5 s; behind the bound, the requests held back are handled first, their
// replies dropped.
TEST_P(NobodyReads, ShutdownAndTheEndOfInputStillEndTheProcess) {
    const EndingCase& c = GetParam();
    test_support::TempDir dir;
    Session session(c.transport, dir);
    std::size_t diagnostics_reply = 0;
    if (c.ending == Ending::EndOfInputBehindTheBound) {
        diagnostics_reply = reply_size(session, "diagnostics");
        // Pushed back for 3 s: behind the byte bound, unless the sidecar is
        // so slow that the loop took that long to work through half of the
        // requests the reader may hand it.
        const Flood sent = flood(
            session, Clock::now() + 60s, [] {}, [](const Flood& so_far) { return pushed_back_for(so_far, 3s); });
        ASSERT_TRUE(sent.done) << sent.sent << " requests taken";
        ASSERT_GT(sent.sent, 1000u);
    } else {
        // More reply bytes than a pipe or the socket buffers hold.
        std::string lines;
        for (std::size_t id = 1; id <= 400; ++id) lines += request_line(id, "diagnostics");
        if (c.ending == Ending::Shutdown)
            lines += R"({"id":"end","type":"shutdown"})"
                     "\n";
        std::string_view rest = lines;
        const auto deadline = Clock::now() + 30s;
        while (!rest.empty() && Clock::now() < deadline) {
            rest.remove_prefix(session.offer(rest));
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(rest.empty());
    }
    if (c.ending != Ending::Shutdown) session.end_input();
    ASSERT_TRUE(ended_within(session.child().pid(), 60s));
    EXPECT_EQ(session.child().wait(10s), c.status);
    const std::string log = session.child().read_stderr(true);
    if (c.ending == Ending::EndOfInputBehindTheBound && !contains(log, c.log)) {
        // Not behind the bound when the input ended after all: then the
        // reader read it to its end, and what waits unwritten is never more
        // than the bound, the replies to the requests it may have handed the
        // loop past it, and one periodic event.
        const std::string unwritten = "host loop failed: stdout write failed: client took no output for 5 s: ";
        ASSERT_TRUE(contains(log, unwritten)) << log;
        const std::size_t bytes = std::stoull(log.substr(log.find(unwritten) + unwritten.size()));
        EXPECT_LE(bytes, host::OUTBOUND_BOUND_BYTES + (host::MAX_REQUESTS_WAITING + 2) * diagnostics_reply) << log;
        return;
    }
    EXPECT_TRUE(contains(log, c.log)) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, NobodyReads,
    testing::Values(EndingCase{"StdioShutdown", Transport::Stdio, Ending::Shutdown, 0,
                               "stdout write failed: client took no output for 5 s: "},
                    EndingCase{"SocketShutdown", Transport::Socket, Ending::Shutdown, 0,
                               "stdout write failed: client took no output for 5 s: "},
                    EndingCase{"StdioEndOfInput", Transport::Stdio, Ending::EndOfInput, 1,
                               "host loop failed: stdout write failed: client took no output for 5 s: "},
                    EndingCase{"SocketEndOfInput", Transport::Socket, Ending::EndOfInput, 1,
                               "host loop failed: stdout write failed: client took no output for 5 s: "},
                    EndingCase{"StdioEndOfInputBehindTheBound", Transport::Stdio, Ending::EndOfInputBehindTheBound, 1,
                               "client ended its input and took no output for 5 s: "},
                    EndingCase{"SocketEndOfInputBehindTheBound", Transport::Socket, Ending::EndOfInputBehindTheBound, 1,
                               "client ended its input and took no output for 5 s: "}),
    [](const testing::TestParamInfo<EndingCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace

}  // namespace outbound_stall_e2e_test
