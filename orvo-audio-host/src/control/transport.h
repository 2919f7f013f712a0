#pragma once
// The control channel's byte level: splitting a descriptor's input into
// lines (shared by the request readers and the socket handshake), the local
// socket listener, and the token handshake of a socket client.
#include <array>
#include <atomic>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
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

    explicit LineReader(int fd) : fd_(fd) {}
    Event next();

private:
    // 1 when bytes arrived, 0 at end of input, -1 on error (text in `error`).
    int refill(std::string& error);

    int fd_;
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

// Reads the handshake line from `read_fd`, checks it and writes
// {"ok":true,"type":"auth"} on `write_fd`. The error is the reason that the
// listener logs ("auth token mismatch" and the like).
std::expected<void, std::string> authenticate_connection(int read_fd, int write_fd, std::string_view expected_token);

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

// Prepares the socket file at the path (trimmed of white space): removes a
// stale socket there (anything else at the path is an error), creates
// missing parent folders with mode 0700, binds and listens.
std::expected<Listener, std::string> prepare_listener(std::string_view raw_path);

// An accepted client: the stream (written) and a duplicate of it (read).
struct AcceptedStream {
    int stream_fd = -1;
    int read_fd = -1;
};

// Polls for a client every 25 ms until one connects or `stop` is set
// ("shutdown before socket accept").
std::expected<AcceptedStream, std::string> accept_client(const Listener& listener, const std::atomic<bool>& stop);

}  // namespace transport
