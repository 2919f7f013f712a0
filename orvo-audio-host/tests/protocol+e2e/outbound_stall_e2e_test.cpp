// A client that stops reading, on every transport: the sidecar stops taking
// its requests once a bound of replies waits (the pipe or socket pushes
// back), stays within its memory meanwhile, answers every request once and
// in order when the client reads again, however long it paused, and still
// ends its work on "shutdown" or the end of the input when nobody reads,
// waiting then with no device and no busy thread until the client closes
// its end or the parent is gone. Lines the sidecar answers without a
// request (malformed or over-long, with an id) are held back alike.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/transport.h"
#include "e2e_support.h"

namespace outbound_stall_e2e_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::contains;
using test_support::ChildProcess;

// Stdio: standard output a pipe; Terminal: standard output a terminal
// (requests still come through a pipe); Socket: the authenticated socket.
enum class Transport { Stdio, Terminal, Socket };

std::string transport_name(Transport transport) {
    switch (transport) {
        case Transport::Stdio: return "Stdio";
        case Transport::Terminal: return "Terminal";
        case Transport::Socket: return "Socket";
    }
    return "";
}

constexpr const char* TOKEN = "stall-token";

// The sidecar on the null device, its client's two directions as raw
// descriptors: requests are offered without waiting, lines read when asked.
class Session {
public:
    Session(Transport transport, const test_support::TempDir& dir, std::vector<std::string> extra_args = {}) {
        test_support::SpawnOptions options = test_support::null_device_sidecar();
        options.skip_lines_starting_with.clear();
        options.env["ORVO_AUDIO_HOST_LOG"] = "error";
        if (transport == Transport::Socket) {
            const std::string path = dir.file("stall.sock");
            options.args = {"--socket", path, "--auth-token", TOKEN};
            options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
            child_ = std::make_unique<ChildProcess>(ORVO_AUDIO_HOST_BIN, options);
            socket_ = connect_socket(path);
            write_fd_ = read_fd_ = socket_;
            const std::string auth = std::string(R"({"type":"auth","token":")") + TOKEN + "\"}\n";
            EXPECT_EQ(::send(socket_, auth.data(), auth.size(), MSG_NOSIGNAL), static_cast<ssize_t>(auth.size()));
            EXPECT_EQ(read_line(), R"({"ok":true,"type":"auth"})");
        } else {
            options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
            // The sidecar's end of its output is given to it; the test keeps
            // the reading end, to read or to close.
            int output[2] = {-1, -1};
            if (transport == Transport::Stdio) {
                EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
            } else {
                output[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                EXPECT_GE(output[0], 0);
                EXPECT_EQ(::grantpt(output[0]), 0);
                EXPECT_EQ(::unlockpt(output[0]), 0);
                output[1] = ::open(::ptsname(output[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
                EXPECT_GE(output[1], 0);
                // Raw: the line feeds pass as they are.
                termios mode{};
                EXPECT_EQ(::tcgetattr(output[1], &mode), 0);
                ::cfmakeraw(&mode);
                EXPECT_EQ(::tcsetattr(output[1], TCSANOW, &mode), 0);
            }
            options.stdout_fd = output[1];
            child_ = std::make_unique<ChildProcess>(ORVO_AUDIO_HOST_BIN, options);
            ::close(output[1]);
            read_fd_ = output[0];
            write_fd_ = child_->stdin_fd();
        }
        ::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Session() {
        if (read_fd_ >= 0) ::close(read_fd_);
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
    // The client closes its reading end (the socket whole).
    void close_output() {
        ::close(read_fd_);
        read_fd_ = socket_ = -1;
    }

    // Reads at most `most` bytes that are there within `timeout`: the bytes
    // read, 0 on timeout or at the end of the output.
    std::size_t read_some(std::size_t most, std::chrono::milliseconds timeout) {
        pollfd p{read_fd_, POLLIN, 0};
        if (output_ended_ || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
        char chunk[65536];
        // A terminal whose other side every process closed reads as an error.
        const ssize_t n = ::read(read_fd_, chunk, std::min(sizeof chunk, most));
        if (n <= 0) {
            output_ended_ = true;
            return 0;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
    bool output_ended() const { return output_ended_; }

    // The next line, events included; none on timeout or end of output.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || read_some(SIZE_MAX, left) == 0) return std::nullopt;
        }
    }
    // What was read and is not a whole line yet.
    const std::string& unfinished() const { return buffer_; }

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
    bool output_ended_ = false;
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
                             return transport_name(param_info.param);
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
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || text.compare(close, 4, ") Z ") == 0) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

enum class Reader {
    Late,     // starts reading only after the pause
    Pausing,  // takes 64 KB, then pauses once
};

enum class Ending {
    EndOfInput,
    Shutdown,  // "shutdown" last, the input left open
    EndOfInputBehindTheBound,
};

struct PauseCase {
    const char* name;
    Transport transport;
    Reader reader;
    Ending ending;
};

class PausingClient : public testing::TestWithParam<PauseCase> {};

// Seconds past the end of the sidecar's work: its replies wait that long.
constexpr auto PAUSE = 6500ms;
constexpr std::size_t REQUESTS = 3000;

// 3,000 "version" requests, about 1 MB of replies: more than a pipe, the
// socket or a terminal holds, so most of them wait in the sidecar while the
// client pauses, and its work is over long before it reads again.
TEST_P(PausingClient, GetsEveryReplyAndTheSidecarExitsWithStatus0) {
    const PauseCase& c = GetParam();
    test_support::TempDir dir;
    Session session(c.transport, dir);
    std::string lines;
    for (std::size_t id = 1; id <= REQUESTS; ++id) lines += request_line(id, "version");
    if (c.ending == Ending::Shutdown)
        lines += R"({"id":"end","type":"shutdown"})"
                 "\n";
    constexpr std::size_t TAKEN_FIRST = 65536;
    std::size_t taken = 0;
    std::string_view rest = lines;
    const auto deadline = Clock::now() + 60s;
    while (!rest.empty() && Clock::now() < deadline) {
        const std::size_t offered = session.offer(rest);
        rest.remove_prefix(offered);
        if (c.reader == Reader::Pausing && taken < TAKEN_FIRST) taken += session.read_some(TAKEN_FIRST - taken, 1ms);
        else if (offered == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(rest.empty());
    if (c.ending == Ending::EndOfInput) session.end_input();
    while (c.reader == Reader::Pausing && taken < TAKEN_FIRST && Clock::now() < deadline)
        taken += session.read_some(TAKEN_FIRST - taken, 100ms);
    std::this_thread::sleep_for(PAUSE);

    std::size_t next = 1;
    std::optional<std::string> line;
    while ((line = session.read_line(30s))) {
        if (is_diagnostics_event(*line)) continue;
        if (next > REQUESTS) break;
        ASSERT_EQ(reply_id(*line), std::to_string(next)) << line->substr(0, 200);
        ++next;
    }
    EXPECT_EQ(next, REQUESTS + 1) << "replies missing";
    if (c.ending == Ending::Shutdown) {
        EXPECT_EQ(line, R"({"id":"end","ok":true,"type":"shutdown","payload":{}})");
        // The emitter stops after the reply: an event may follow it.
        while ((line = session.read_line(30s)) && is_diagnostics_event(*line)) {}
    }
    // Nothing more: the output ends whole, with no line cut short.
    EXPECT_EQ(line, std::nullopt) << line->substr(0, 200);
    EXPECT_EQ(session.unfinished(), "");
    EXPECT_TRUE(session.output_ended());
    EXPECT_EQ(session.child().wait(30s), 0) << session.child().read_stderr(true);
}

// Bytes the sidecar has not read yet from a pipe it reads, seen through a
// reading end of the test's own; none when it cannot be opened.
std::optional<int> unread_input(int pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int unread = -1;
    const bool known = ::ioctl(fd, FIONREAD, &unread) == 0;
    ::close(fd);
    return known ? std::optional<int>(unread) : std::nullopt;
}

// A client that fills a large pipe with requests whose replies are far
// larger ("diagnostics"), ends its input and reads nothing: the rest of the
// input is read past the usual bound, but the replies waiting stay within
// the larger one, and every reply arrives once the client reads.
TEST(EndedInput, ReadingTheRestStopsAtTheLargerBoundAndEveryReplyArrives) {
    test_support::TempDir dir;
    Session session(Transport::Stdio, dir);
    constexpr int PIPE_BYTES = 1 << 20;
    ASSERT_GE(::fcntl(session.child().stdin_fd(), F_SETPIPE_SZ, PIPE_BYTES), PIPE_BYTES);
    const Flood sent = flood(
        session, Clock::now() + 60s, [] {}, [](const Flood& so_far) { return pushed_back_for(so_far, 2s); },
        [](std::size_t id) { return request_line(id, "diagnostics"); });
    ASSERT_TRUE(sent.done) << sent.sent << " requests taken, never pushed back";
    ASSERT_TRUE(sent.partial.empty());
    session.end_input();
    // The reader reads on past the end until the larger bound holds it: the
    // pipe keeps what it did not read, however long the client waits.
    std::optional<int> unread;
    for (int look = 0; look < 5; ++look) {
        std::this_thread::sleep_for(1s);
        unread = unread_input(session.child().pid());
        ASSERT_TRUE(unread.has_value());
    }
    EXPECT_GT(*unread, 0) << "the whole input was read: what waits has no bound";

    std::size_t next = 1;
    std::optional<std::string> line;
    while (next <= sent.sent && (line = session.read_line(30s))) {
        if (is_diagnostics_event(*line)) continue;
        ASSERT_EQ(reply_id(*line), std::to_string(next)) << line->substr(0, 200);
        ++next;
    }
    EXPECT_EQ(next, sent.sent + 1) << "replies missing";
    EXPECT_EQ(session.child().wait(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, PausingClient,
    testing::Values(PauseCase{"StdioLateReader", Transport::Stdio, Reader::Late, Ending::EndOfInput},
                    PauseCase{"StdioPausingReader", Transport::Stdio, Reader::Pausing, Ending::EndOfInput},
                    PauseCase{"StdioPausingReaderShutdown", Transport::Stdio, Reader::Pausing, Ending::Shutdown},
                    PauseCase{"TerminalLateReader", Transport::Terminal, Reader::Late, Ending::EndOfInput},
                    PauseCase{"TerminalPausingReader", Transport::Terminal, Reader::Pausing, Ending::EndOfInput},
                    PauseCase{"TerminalPausingReaderShutdown", Transport::Terminal, Reader::Pausing, Ending::Shutdown},
                    PauseCase{"SocketLateReader", Transport::Socket, Reader::Late, Ending::EndOfInput},
                    PauseCase{"SocketPausingReader", Transport::Socket, Reader::Pausing, Ending::EndOfInput},
                    PauseCase{"SocketPausingReaderShutdown", Transport::Socket, Reader::Pausing, Ending::Shutdown}),
    [](const testing::TestParamInfo<PauseCase>& param_info) { return std::string(param_info.param.name); });

// The ids of the process's threads.
std::set<int> threads_of(int pid) {
    std::set<int> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        out.insert(std::atoi(entry.path().filename().c_str()));
    return out;
}

// How often the thread has given up the processor of its own accord.
long switches_of(int pid, int tid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:")) return std::atol(line.c_str() + line.find(':') + 1);
    return 0;
}

// The CPU time the process has used, in clock ticks.
long cpu_ticks(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: the state and ten more fields, then utime and stime.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 0; i < 11 && fields >> field; ++i) {}
    fields >> user >> system;
    return user + system;
}

// How the wait for a client that never reads ends.
enum class Release { ClientClosesItsEnd, ParentGone };

struct EndingCase {
    const char* name;
    Transport transport;
    Ending ending;
    Release release;
    int status;
    const char* log;  // a line of the error log
};

class NobodyReads : public testing::TestWithParam<EndingCase> {};

// How long the process is watched waiting once its work has ended: a final
// flush that gave up after a few seconds (5 s, say) ends the process within
// it.
constexpr auto IDLE_PAST_THE_WORK = 8s;

// The client opens a stream, writes requests, then "shutdown" or the end of
// its input, and never reads. The sidecar ends its work all the same (behind
// the bound, the requests held back are read and handled first): the
// stream's thread goes, and the process waits with its replies, using
// nothing, until the client closes its end (its writes fail, status 0) or
// the parent is gone (what waits is not written: status 1 at the end of the
// input, 0 after "shutdown", whose reply is among what waits).
TEST_P(NobodyReads, TheWorkEndsAndTheProcessWaitsIdleUntilTheClientClosesOrTheParentGoes) {
    const EndingCase& c = GetParam();
    test_support::TempDir dir;
    ChildProcess parent("/bin/sleep", test_support::SpawnOptions{{"600"}, {}, false, {}});
    Session session(c.transport, dir, {"--parent-pid", std::to_string(parent.pid())});
    const int pid = session.child().pid();
    // Started: the first reply comes once every thread of the start runs.
    const auto ask = [&](const std::string& id, const char* type) {
        const std::string request = R"({"id":")" + id + R"(","type":")" + type + "\"}\n";
        EXPECT_EQ(session.offer(request), request.size());
        std::optional<std::string> line;
        while ((line = session.read_line()) && reply_id(*line) != id) {}
        return line.value_or("no reply");
    };
    ask("started", "version");
    const std::set<int> before = threads_of(pid);
    const std::string opened = ask("open", "open_device");
    ASSERT_TRUE(contains(opened, R"("ok":true)")) << opened;
    // The stream's thread wakes every few ms, a flusher begun meanwhile
    // every 100 ms at most: the stream's is the first new thread to wake 20
    // times, however long a busy machine keeps it from running.
    std::vector<std::pair<int, long>> new_threads;
    for (const int tid : threads_of(pid))
        if (!before.contains(tid)) new_threads.emplace_back(tid, switches_of(pid, tid));
    std::vector<int> stream_threads;
    for (const auto until = Clock::now() + 60s; stream_threads.empty() && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        for (const auto& [tid, switches] : new_threads)
            if (switches_of(pid, tid) - switches >= 20) stream_threads.push_back(tid);
    }
    ASSERT_FALSE(stream_threads.empty());

    if (c.ending == Ending::EndOfInputBehindTheBound) {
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

    // The stream is closed: its thread is gone.
    const auto deadline = Clock::now() + 60s;
    const auto stream_left = [&] {
        const std::set<int> now = threads_of(pid);
        return std::any_of(stream_threads.begin(), stream_threads.end(), [&](int tid) { return now.contains(tid); });
    };
    while (stream_left() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(stream_left()) << "the stream still runs";
    // Waiting, not working: a busy thread would take most of the time. The
    // final flush begins once the stream is gone; the wait outlasts by far a
    // give-up counted from there.
    const long ticks_before = cpu_ticks(pid);
    const auto measured_from = Clock::now();
    EXPECT_FALSE(ended_within(pid, IDLE_PAST_THE_WORK)) << session.child().read_stderr();
    const double seconds = std::chrono::duration<double>(Clock::now() - measured_from).count();
    EXPECT_LT(static_cast<double>(cpu_ticks(pid) - ticks_before), 0.1 * seconds * ::sysconf(_SC_CLK_TCK));

    if (c.release == Release::ClientClosesItsEnd) {
        session.close_output();
    } else {
        parent.kill(SIGKILL);
        ASSERT_TRUE(parent.wait().has_value());  // reaped, so the pid no longer answers
    }
    ASSERT_TRUE(ended_within(pid, 10s));
    EXPECT_EQ(session.child().wait(10s), c.status);
    const std::string log = session.child().read_stderr(true);
    EXPECT_TRUE(contains(log, c.log)) << log;
}

constexpr const char* CLOSED = "outbound write failed: ";
constexpr const char* PARENT_GONE = "stdout write failed: parent process gone: ";
constexpr const char* PARENT_GONE_AT_THE_END_OF_INPUT = "host loop failed: stdout write failed: parent process gone: ";

INSTANTIATE_TEST_SUITE_P(
    Endings, NobodyReads,
    testing::Values(
        EndingCase{"StdioShutdown", Transport::Stdio, Ending::Shutdown, Release::ClientClosesItsEnd, 0, CLOSED},
        EndingCase{"TerminalShutdown", Transport::Terminal, Ending::Shutdown, Release::ClientClosesItsEnd, 0, CLOSED},
        EndingCase{"SocketShutdown", Transport::Socket, Ending::Shutdown, Release::ParentGone, 0, PARENT_GONE},
        EndingCase{"StdioEndOfInput", Transport::Stdio, Ending::EndOfInput, Release::ParentGone, 1,
                   PARENT_GONE_AT_THE_END_OF_INPUT},
        EndingCase{"TerminalEndOfInput", Transport::Terminal, Ending::EndOfInput, Release::ParentGone, 1,
                   PARENT_GONE_AT_THE_END_OF_INPUT},
        EndingCase{"SocketEndOfInput", Transport::Socket, Ending::EndOfInput, Release::ClientClosesItsEnd, 0, CLOSED},
        EndingCase{"StdioEndOfInputBehindTheBound", Transport::Stdio, Ending::EndOfInputBehindTheBound,
                   Release::ClientClosesItsEnd, 0, CLOSED},
        EndingCase{"SocketEndOfInputBehindTheBound", Transport::Socket, Ending::EndOfInputBehindTheBound,
                   Release::ParentGone, 1, PARENT_GONE_AT_THE_END_OF_INPUT}),
    [](const testing::TestParamInfo<EndingCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace

}  // namespace outbound_stall_e2e_test
