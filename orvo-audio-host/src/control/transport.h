#pragma once
// The control channel's byte level: splitting a descriptor's input into
// lines (shared by the request readers and the socket handshake), the local
// socket listener, and the token handshake of a socket client.
// Threads: a LineReader belongs to the thread that reads its descriptor (a
// reader thread, or the main thread during the socket handshake); the
// listener and accept run on the main thread at start-up; the auth line
// checks are pure, any thread; a ConnectionRefuser runs a thread of its own
// and is made and destroyed on the main thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace transport {

inline constexpr std::size_t READ_CHUNK_BYTES = 8192;
inline constexpr std::size_t MAX_LINE_BYTES = 65536;
// The socket path check; the same on every platform.
inline constexpr std::size_t MAX_SOCKET_PATH_BYTES = 104;

// Reads a descriptor in chunks of at most 8192 bytes and hands out lines of
// at most 65536 bytes (without the line feed). The descriptor is not owned.
class LineReader {
public:
    enum class Kind {
        Line,      // a whole line; also the last bytes before end of input
        OverLong,  // a line longer than the limit: its first 65536 bytes
        End,       // end of input, nothing pending
        Error,     // read failure; the unfinished line is dropped
    };
    struct Event {
        Kind kind;
        std::string bytes;
        std::string error;
    };

    // Bounds every wait for input: `stop` set or the deadline passed ends the
    // wait with an Error event, and interrupted() tells which.
    struct WaitLimit {
        const std::atomic<bool>* stop = nullptr;
        std::chrono::steady_clock::time_point deadline;
    };
    enum class Interrupt { None, Stopped, TimedOut };

    explicit LineReader(int fd) : fd_(fd) {}
    LineReader(int fd, WaitLimit limit) : fd_(fd), limit_(limit) {}
    Event next();
    Interrupt interrupted() const { return interrupted_; }

private:
    // 1 when bytes arrived, 0 at end of input, -1 on error (text in `error`).
    int refill(std::string& error);
    // Waits for input within the limit; false when stopped or timed out.
    bool wait_readable();

    int fd_;
    std::optional<WaitLimit> limit_;
    Interrupt interrupted_ = Interrupt::None;
    std::array<char, READ_CHUNK_BYTES> buffer_{};
    std::size_t fill_ = 0;
    std::size_t pos_ = 0;
    bool ended_ = false;
};

// The first line of a socket client: {"type":"auth","token":"..."} or the
// array form ["auth","..."].
struct AuthRequest {
    std::string type;
    std::string token;
};
std::expected<AuthRequest, std::string> parse_auth_request(std::string_view text);

// Equal length and equal bytes, compared without an early exit.
bool tokens_equal(std::string_view given, std::string_view expected);

// How long a connected client has to send its whole handshake line.
inline constexpr std::chrono::milliseconds AUTH_LINE_TIMEOUT{5000};
// How often a waiting listener or handshake looks at the stop flag.
inline constexpr std::chrono::milliseconds STOP_POLL{25};

inline constexpr const char* SHUTDOWN_BEFORE_ACCEPT = "shutdown before socket accept";

// Reads the handshake line from `read_fd`, checks it and writes
// {"ok":true,"type":"auth"} on `write_fd`. The error is the reason that the
// listener logs ("auth token mismatch" and the like). A silent client cannot
// hold the listener: the line must arrive within `limit`, and `stop` ends the
// wait with SHUTDOWN_BEFORE_ACCEPT.
std::expected<void, std::string> authenticate_connection(int read_fd, int write_fd, std::string_view expected_token,
                                                         const std::atomic<bool>& stop,
                                                         std::chrono::milliseconds limit = AUTH_LINE_TIMEOUT);

// A bound, listening local stream socket (close-on-exec, mode 0600).
class Listener {
public:
    Listener() = default;
    explicit Listener(int fd) : fd_(fd) {}
    Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Listener& operator=(Listener&& other) noexcept;
    ~Listener();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Prepares the socket file at the path (trimmed of white space): creates
// missing parent folders with mode 0700; refuses a path where a connect
// succeeds (another process serves it) or that is not a socket, and removes
// a stale socket (a connect refused); binds and listens under a hidden
// temporary name in the same folder and renames it into place, so the path
// appears only once connections are accepted. Sidecars claiming paths in
// one folder take turns (a lock on the folder).
std::expected<Listener, std::string> prepare_listener(std::string_view raw_path);

// An accepted client: the stream (written) and a duplicate of it (read).
struct AcceptedStream {
    int stream_fd = -1;
    int read_fd = -1;
};

// Polls for a client every 25 ms until one connects or `stop` is set
// ("shutdown before socket accept").
std::expected<AcceptedStream, std::string> accept_client(const Listener& listener, const std::atomic<bool>& stop);

// Refused connections log at most one line this often.
inline constexpr std::chrono::milliseconds REFUSAL_LOG_INTERVAL{1000};

// While one client is served: accepts every further connection on the
// listener and closes it at once, never reading it or writing to it, so that
// a second client learns at once that it is not served. Refusals are logged
// at most one line per REFUSAL_LOG_INTERVAL, so a flood of connections
// cannot flood the log: "refused control connection: a client is already
// connected", or "refused {n} control connections: ..." for those that came
// within the interval after a line (logged when it has passed). The thread
// waits in poll, and the destructor wakes and joins it. The listener must
// outlive it.
class ConnectionRefuser {
public:
    static std::expected<ConnectionRefuser, std::string> start(const Listener& listener);
    ConnectionRefuser(ConnectionRefuser&& other) noexcept;
    ConnectionRefuser& operator=(ConnectionRefuser&&) = delete;
    ~ConnectionRefuser();

private:
    ConnectionRefuser(std::thread thread, int wake_fd) : thread_(std::move(thread)), wake_fd_(wake_fd) {}

    std::thread thread_;
    int wake_fd_ = -1;  // the wake pipe's write end: closing it ends the thread
};

}  // namespace transport
