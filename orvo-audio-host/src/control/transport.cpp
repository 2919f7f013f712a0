#include "control/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/logging.h"
#include "control/json_text.h"
#include "support/utf8_text.h"

namespace transport {
namespace {

std::string errno_text(int err) { return std::string(std::strerror(err)); }

bool write_all(int fd, std::string_view bytes, std::string& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno_text(errno) : std::string("failed to write whole buffer");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// mkdir -p with mode 0700 for every folder it creates.
bool create_folders(const std::string& dir, std::string& error) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string prefix = dir.substr(0, pos);
        if (prefix.empty()) continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        const int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        error = errno_text(err == EEXIST ? ENOTDIR : err);
        return false;
    }
    return true;
}

bool set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

// The folder part of a path, "." for a bare name.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// An exclusive lock on a folder, held while the object lives (none when the
// folder cannot be opened or locked: the claim goes on without it).
class FolderLock {
public:
    explicit FolderLock(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// True when a connect to the socket at `path` succeeds (or waits for room
// in a full backlog), false when it is refused: nobody listens there.
std::expected<bool, std::string> socket_answers(const std::string& path) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return std::unexpected("failed to check socket path: " + errno_text(errno));
    const sockaddr_un address = socket_address(path);
    int result = -1;
    do {
        result = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    const int error = result == 0 ? 0 : errno;
    ::close(probe);
    if (result == 0 || error == EAGAIN || error == EINPROGRESS) return true;
    if (error == ECONNREFUSED) return false;
    return std::unexpected(fmt::format("failed to check socket path {}: {}", path, errno_text(error)));
}

// Binds the socket to a free hidden name in the folder of `path`, as long as
// the room in the address allows (at most as long as the path itself).
std::expected<std::string, std::string> bind_temporary(int fd, const std::string& path) {
    const std::size_t prefix = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    const std::size_t name_bytes = prefix + 16 < MAX_SOCKET_PATH_BYTES ? 16 : path.size() - prefix;
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::minstd_rand random(seed());
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string name = name_bytes > 1 ? "." : "";
        while (name.size() < name_bytes) name.push_back(ALPHABET[random() % ALPHABET.size()]);
        const std::string temporary = path.substr(0, prefix) + name;
        const sockaddr_un address = socket_address(temporary);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return temporary;
        if (errno != EADDRINUSE) return std::unexpected("failed to bind unix socket: " + errno_text(errno));
    }
    return std::unexpected(std::string("failed to bind unix socket: no free temporary name beside the path"));
}
}  // namespace

bool LineReader::wait_readable() {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        if (limit_->stop != nullptr && limit_->stop->load()) {
            interrupted_ = Interrupt::Stopped;
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit_->deadline - Clock::now());
        if (left.count() <= 0) {
            interrupted_ = Interrupt::TimedOut;
            return false;
        }
        pollfd ready{fd_, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(std::min(left, STOP_POLL).count()));
        // Readable, hung up or in error: the read tells which.
        if (n > 0) return true;
    }
}

int LineReader::refill(std::string& error) {
    for (;;) {
        if (limit_ && !wait_readable()) {
            error = interrupted_ == Interrupt::Stopped ? "stopped" : "timed out";
            return -1;
        }
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor inherited in non-blocking mode: wait for input
            // rather than take "no data yet" for a read error.
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        if (n < 0) {
            error = errno_text(errno);
            return -1;
        }
        pos_ = 0;
        fill_ = static_cast<std::size_t>(n);
        return n == 0 ? 0 : 1;
    }
}

LineReader::Event LineReader::next() {
    if (ended_) return {Kind::End, {}, {}};
    std::string line;
    std::string error;
    bool over_long = false;
    for (;;) {
        if (pos_ == fill_) {
            const int got = refill(error);
            if (got < 0) return {Kind::Error, {}, std::move(error)};
            if (got == 0) {
                ended_ = true;
                if (over_long) return {Kind::OverLong, std::move(line), {}};
                if (line.empty()) return {Kind::End, {}, {}};
                return {Kind::Line, std::move(line), {}};
            }
        }
        const char* start = buffer_.data() + pos_;
        const std::size_t avail = fill_ - pos_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
        const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - start) : avail;
        if (!over_long && line.size() + take > MAX_LINE_BYTES) {
            // Keep the first 65536 bytes for the id scan; drop the rest.
            line.append(start, MAX_LINE_BYTES - line.size());
            over_long = true;
        } else if (!over_long) {
            line.append(start, take);
        }
        pos_ += take;
        if (lf != nullptr) {
            ++pos_;
            return {over_long ? Kind::OverLong : Kind::Line, std::move(line), {}};
        }
    }
}

std::expected<AuthRequest, std::string> parse_auth_request(std::string_view text) {
    using nlohmann::json;
    const std::string bad = "auth line was not valid JSON";
    int type_count = 0;
    int token_count = 0;
    auto read = json_text::read_value(text, [&](const std::string& key) {
        if (key == "type") ++type_count;
        if (key == "token") ++token_count;
    });
    if (!read) return std::unexpected(bad);
    const json& value = *read;
    if (value.is_array()) {
        if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::unexpected(bad);
        return AuthRequest{value[0].get<std::string>(), value[1].get<std::string>()};
    }
    if (!value.is_object() || type_count != 1 || token_count != 1) return std::unexpected(bad);
    const auto& type = value["type"];
    const auto& token = value["token"];
    if (!type.is_string() || !token.is_string()) return std::unexpected(bad);
    return AuthRequest{type.get<std::string>(), token.get<std::string>()};
}

bool tokens_equal(std::string_view given, std::string_view expected) {
    // Walks the expected token whatever was given, so the time taken does not
    // tell how many leading bytes matched.
    unsigned diff = given.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0u;
        diff |= static_cast<unsigned>(g ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0;
}

std::expected<void, std::string> authenticate_connection(int read_fd, int write_fd, std::string_view expected_token,
                                                         const std::atomic<bool>& stop,
                                                         std::chrono::milliseconds limit) {
    // A reader of its own: bytes that arrived with the handshake line are dropped with it.
    LineReader reader(read_fd, {&stop, std::chrono::steady_clock::now() + limit});
    LineReader::Event event = reader.next();
    switch (event.kind) {
        case LineReader::Kind::End: return std::unexpected(std::string("auth read failed: EOF before auth line"));
        case LineReader::Kind::Error:
            if (reader.interrupted() == LineReader::Interrupt::Stopped)
                return std::unexpected(std::string(SHUTDOWN_BEFORE_ACCEPT));
            if (reader.interrupted() == LineReader::Interrupt::TimedOut)
                return std::unexpected(fmt::format("auth read failed: no auth line within {} ms", limit.count()));
            return std::unexpected("auth read failed: " + event.error);
        case LineReader::Kind::OverLong: return std::unexpected(std::string("auth line exceeded max size"));
        case LineReader::Kind::Line: break;
    }
    if (auto bad = utf8_text::validate(event.bytes)) return std::unexpected("auth read failed: " + bad->message());
    auto request = parse_auth_request(utf8_text::trim(event.bytes));
    if (!request) return std::unexpected(request.error());
    if (request->type != "auth") return std::unexpected(std::string("first socket line must be auth"));
    if (!tokens_equal(request->token, expected_token)) return std::unexpected(std::string("auth token mismatch"));
    std::string error;
    if (!write_all(write_fd, "{\"ok\":true,\"type\":\"auth\"}\n", error))
        return std::unexpected("auth response write failed: " + error);
    return {};
}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Listener, std::string> prepare_listener(std::string_view raw_path) {
    const std::string path(utf8_text::trim(raw_path));
    if (path.empty()) return std::unexpected(std::string("socket path must be non-empty"));
    if (path.size() > MAX_SOCKET_PATH_BYTES)
        return std::unexpected(
            fmt::format("socket path exceeds platform limit ({} bytes): {}", MAX_SOCKET_PATH_BYTES, path));

    if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
        std::string error;
        if (!create_folders(path.substr(0, slash), error))
            return std::unexpected("failed to create socket parent dir: " + error);
    }

    // The address holds at most 103 bytes and a terminating zero on every
    // platform we ship, so the same paths work everywhere.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(std::string("failed to bind unix socket: paths must not contain interior null bytes"));
    if (path.size() >= MAX_SOCKET_PATH_BYTES)
        return std::unexpected(std::string("failed to bind unix socket: path must be shorter than SUN_LEN"));

    // Sidecars claiming a path in this folder take turns, so two of them
    // cannot both find it free (or stale) and the second replace the first.
    const std::string folder = folder_of(path);
    FolderLock turn(folder);

    // A socket where a connect succeeds is served; one that refuses is left
    // by an earlier run and replaced. Any other entry stays.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return std::unexpected(fmt::format("socket path exists and is not a socket: {}", path));
        const auto served = socket_answers(path);
        if (!served) return std::unexpected(served.error());
        if (*served)
            return std::unexpected(
                fmt::format("socket path is in use: another process accepts connections on {}", path));
        ::unlink(path.c_str());
    }

    // Bound and listening under a temporary name first, so the path appears
    // only once connections are accepted.
    Listener listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.fd() < 0) return std::unexpected("failed to bind unix socket: " + errno_text(errno));
    // Linux creates the socket file with the socket inode's mode less the
    // umask, so setting 0600 here leaves no window with wider permissions.
    if (::fchmod(listener.fd(), 0600) != 0) return std::unexpected("failed to bind unix socket: " + errno_text(errno));
    auto temporary = bind_temporary(listener.fd(), path);
    if (!temporary) return std::unexpected(temporary.error());
    const auto fail = [&](std::string text) {
        ::unlink(temporary->c_str());
        return std::unexpected(std::move(text));
    };
    if (::listen(listener.fd(), SOMAXCONN) != 0) return fail("failed to bind unix socket: " + errno_text(errno));

    struct stat bound {};
    if (::stat(temporary->c_str(), &bound) != 0) return fail("failed to stat socket for chmod: " + errno_text(errno));
    if (::chmod(temporary->c_str(), 0600) != 0) return fail("failed to chmod socket to 0600: " + errno_text(errno));
    if (::rename(temporary->c_str(), path.c_str()) != 0)
        return fail("failed to bind unix socket: " + errno_text(errno));

    host::log_info_line("waiting for control connection on " + path);
    return listener;
}

std::expected<AcceptedStream, std::string> accept_client(const Listener& listener, const std::atomic<bool>& stop) {
    const std::string stopped = SHUTDOWN_BEFORE_ACCEPT;
    if (stop.load()) return std::unexpected(stopped);
    if (!set_nonblocking(listener.fd(), true))
        return std::unexpected("failed to set nonblocking listener: " + errno_text(errno));
    int stream = -1;
    for (;;) {
        stream = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (stream >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            std::this_thread::sleep_for(STOP_POLL);
            if (stop.load()) return std::unexpected(stopped);
            continue;
        }
        return std::unexpected("socket accept failed: " + errno_text(errno));
    }
    set_nonblocking(listener.fd(), false);
    if (!set_nonblocking(stream, false)) {
        const std::string text = errno_text(errno);
        ::close(stream);
        return std::unexpected("failed to set blocking socket: " + text);
    }
    const int reader = ::fcntl(stream, F_DUPFD_CLOEXEC, 0);
    if (reader < 0) {
        const std::string text = errno_text(errno);
        ::close(stream);
        return std::unexpected("socket clone failed: " + text);
    }
    return AcceptedStream{stream, reader};
}

namespace {

using Clock = std::chrono::steady_clock;

// The first refusal is logged at once; those within REFUSAL_LOG_INTERVAL of
// a line wait and are logged together when it has passed.
class RefusalLog {
public:
    void refused(Clock::time_point now) {
        ++pending_;
        flush(now);
    }
    void flush(Clock::time_point now) {
        if (pending_ == 0 || (logged_ && now - last_line_ < REFUSAL_LOG_INTERVAL)) return;
        host::log_error(pending_ == 1
                            ? std::string("refused control connection: a client is already connected")
                            : fmt::format("refused {} control connections: a client is already connected", pending_));
        logged_ = true;
        last_line_ = now;
        pending_ = 0;
    }
    // Milliseconds until waiting refusals are due; -1 when none wait.
    int wait_ms(Clock::time_point now) const {
        if (pending_ == 0) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_line_ + REFUSAL_LOG_INTERVAL - now);
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

private:
    bool logged_ = false;
    Clock::time_point last_line_;
    std::uint64_t pending_ = 0;
};

// Runs until the wake pipe's write end is closed.
void refuse_connections(int listen_fd, int wake_fd) {
    RefusalLog log;
    bool backing_off = false;
    for (;;) {
        const auto now = Clock::now();
        log.flush(now);
        int timeout = log.wait_ms(now);
        // Out of descriptors, the listener stays readable: wait STOP_POLL
        // before the next try instead of spinning on it.
        const int backoff = static_cast<int>(STOP_POLL.count());
        if (backing_off && (timeout < 0 || timeout > backoff)) timeout = backoff;
        pollfd ready[2] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        const int n = ::poll(ready, backing_off ? 1 : 2, timeout);
        if (n < 0 && errno != EINTR) {
            host::log_error("refusing control connections stopped: " + errno_text(errno));
            break;
        }
        if (n > 0 && ready[0].revents != 0) break;
        backing_off = false;
        for (;;) {
            const int stream = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (stream >= 0) {
                ::close(stream);
                log.refused(Clock::now());
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                backing_off = true;
                break;
            }
            host::log_error("refusing control connections stopped: socket accept failed: " + errno_text(errno));
            ::close(wake_fd);
            return;
        }
    }
    ::close(wake_fd);
}

}  // namespace

std::expected<ConnectionRefuser, std::string> ConnectionRefuser::start(const Listener& listener) {
    // Non-blocking, so that a connection gone between poll and accept cannot
    // hold the thread in accept.
    if (!set_nonblocking(listener.fd(), true))
        return std::unexpected("failed to set nonblocking listener: " + errno_text(errno));
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected("failed to create wake pipe: " + errno_text(errno));
    try {
        std::thread thread(refuse_connections, listener.fd(), wake[0]);
        return ConnectionRefuser(std::move(thread), wake[1]);
    } catch (const std::system_error& error) {
        ::close(wake[0]);
        ::close(wake[1]);
        return std::unexpected("failed to start refusing thread: " + std::string(error.what()));
    }
}

ConnectionRefuser::ConnectionRefuser(ConnectionRefuser&& other) noexcept
    : thread_(std::move(other.thread_)), wake_fd_(std::exchange(other.wake_fd_, -1)) {}

ConnectionRefuser::~ConnectionRefuser() {
    // Closing the write end hangs up the thread's end of the pipe.
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (thread_.joinable()) thread_.join();
}

}  // namespace transport
