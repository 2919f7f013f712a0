#include "control/outbound_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "support/logging.h"
#include "control/protocol.h"

namespace host {

FdSink::FdSink(int fd, bool owned) : fd_(fd), owned_(owned), write_fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        way_ = Way::Send;
        return;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        // A file takes what is written without waiting for a reader.
        way_ = Way::Write;
        return;
    }
    // Opened anew, the pipe or terminal has a description of its own, whose
    // non-blocking mode no other process sees.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); own >= 0) {
        write_fd_ = own;
        way_ = Way::Write;
    } else if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0) {
        way_ = Way::Write;
    }
}

FdSink::~FdSink() {
    if (write_fd_ != fd_) ::close(write_fd_);
    if (owned_ && fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> FdSink::write_all(std::string_view bytes) {
    for (;;) {
        auto written = write_some(bytes);
        if (!written) return std::unexpected(std::move(written.error()));
        bytes.remove_prefix(*written);
        if (bytes.empty()) return {};
        wait_for_room(std::chrono::milliseconds(-1));
    }
}

std::expected<std::size_t, std::string> FdSink::write_some(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const char* from = bytes.data() + done;
        const std::size_t left = bytes.size() - done;
        ssize_t n = 0;
        switch (way_) {
            case Way::Send: n = ::send(write_fd_, from, left, MSG_NOSIGNAL | MSG_DONTWAIT); break;
            case Way::Write: n = ::write(write_fd_, from, left); break;
            case Way::PollThenWrite: {
                pollfd room{write_fd_, POLLOUT, 0};
                if (::poll(&room, 1, 0) == 0) return done;
                // Ready with an error or a hang-up: the write reports it.
                n = ::write(write_fd_, from, std::min<std::size_t>(left, PIPE_BUF));
                break;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            // No room now: the rest waits.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void FdSink::wait_for_room(std::chrono::milliseconds patience) {
    pollfd room{write_fd_, POLLOUT, 0};
    ::poll(&room, 1, static_cast<int>(patience.count()));
}

std::expected<void, std::string> FdSink::flush() { return {}; }

std::expected<std::size_t, std::string> ByteSink::write_some(std::string_view bytes) {
    if (auto written = write_all(bytes); !written) return std::unexpected(std::move(written.error()));
    return bytes.size();
}

void ByteSink::wait_for_room(std::chrono::milliseconds) {}

namespace {

// How long the flusher waits for room, and the final flush for progress,
// before each looks at its state again.
constexpr std::chrono::milliseconds FLUSHER_ROOM_WAIT{100};

}  // namespace

struct OutboundWriter::Shared : std::enable_shared_from_this<Shared> {
    std::mutex lock;
    std::unique_ptr<ByteSink> sink;
    outbound_queue::OutboundQueue queue;
    // A thread writes the sink, outside the lock: the others queue their
    // lines behind it. Only that thread takes lines off the queue.
    bool writing = false;
    // No handle is left: lines are dropped and the flusher ends.
    bool closed = false;
    // Lines whose write failed since the last one that went out: only the
    // first is logged, so a client gone with megabytes waiting logs once.
    std::size_t failed_lines = 0;
    bool flusher_started = false;
    // Requests the reader sent that the event loop has not taken (the
    // reader adds, the loop takes off), and which bound holds the reader.
    std::atomic<std::size_t> requests_waiting{0};
    bool held_for_bytes = false;
    bool held_for_requests = false;
    // Lines left that the writing thread had no room for, or a closed
    // writer: the flusher waits here (alone, so that a line written at once
    // wakes no one).
    std::condition_variable lines_left;
    // Room, progress, a taken request or a closed writer: the reader's turn
    // and the final flush wait here.
    std::condition_variable changed;

    explicit Shared(std::unique_ptr<ByteSink> s) : sink(std::move(s)) {}

    void write_line(std::string_view bytes, Delivery delivery);
    // The writing thread's part (lock held, `writing` set): writes what
    // waits until the sink has no room, then gives up `writing`; a flusher
    // takes over what is left.
    void drain(std::unique_lock<std::mutex>& held);
    // Called with the lock held after a whole line was written or failed.
    void flush_after_line();
    // Called with the lock held after a write: logs the first failure of a
    // run of them, and how many followed once a write goes out again.
    void note_write(const std::expected<std::size_t, std::string>& written);
    void start_flusher();
    void run_flusher();
};

struct OutboundWriter::Handle {
    explicit Handle(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        {
            std::lock_guard held(shared->lock);
            shared->closed = true;
        }
        shared->lines_left.notify_all();
        shared->changed.notify_all();
    }
    std::shared_ptr<Shared> shared;
};

void OutboundWriter::Shared::flush_after_line() {
    // Flushed also after a failed write.
    if (auto flushed = sink->flush(); !flushed) log_error("outbound flush failed: " + flushed.error());
}

void OutboundWriter::Shared::note_write(const std::expected<std::size_t, std::string>& written) {
    if (!written) {
        if (failed_lines++ == 0) log_error("outbound write failed: " + written.error());
        return;
    }
    if (failed_lines > 1) log_error(fmt::format("outbound write failed for {} more lines", failed_lines - 1));
    failed_lines = 0;
}

void OutboundWriter::Shared::write_line(std::string_view bytes, Delivery delivery) {
    std::unique_lock held(lock);
    if (closed) return;
    if (writing || !queue.empty()) {
        queue.push(std::string(bytes), delivery);
        if (writing) return;
        writing = true;
        return drain(held);
    }
    // Nothing waits: the line goes out on this thread, with no hand-off.
    writing = true;
    held.unlock();
    auto written = sink->write_some(bytes);
    held.lock();
    note_write(written);
    if (!written) {
        flush_after_line();
    } else if (*written < bytes.size()) {
        try {
            queue.push_begun(std::string(bytes.substr(*written)));
        } catch (const std::bad_alloc&) {
            writing = false;
            throw;
        }
    } else {
        flush_after_line();
    }
    drain(held);
}

void OutboundWriter::Shared::drain(std::unique_lock<std::mutex>& held) {
    while (!queue.empty() && !closed) {
        const std::string_view rest = queue.front();
        held.unlock();
        auto written = sink->write_some(rest);
        held.lock();
        note_write(written);
        if (!written) {
            queue.consume(rest.size());
            flush_after_line();
            continue;
        }
        if (queue.consume(*written)) flush_after_line();
        if (*written < rest.size()) break;
    }
    writing = false;
    if (!queue.empty() && !closed) {
        start_flusher();
        lines_left.notify_one();
    }
    changed.notify_all();
}

void OutboundWriter::Shared::start_flusher() {
    if (flusher_started) return;
    flusher_started = true;
    try {
        std::thread([self = shared_from_this()] { self->run_flusher(); }).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

void OutboundWriter::Shared::run_flusher() {
    std::unique_lock held(lock);
    for (;;) {
        lines_left.wait(held, [&] { return closed || (!writing && !queue.empty()); });
        if (closed) return;
        writing = true;
        held.unlock();
        sink->wait_for_room(FLUSHER_ROOM_WAIT);
        held.lock();
        drain(held);
    }
}

OutboundWriter::OutboundWriter(std::unique_ptr<ByteSink> sink)
    : handle_(std::make_shared<Handle>(std::make_shared<Shared>(std::move(sink)))) {}

OutboundWriter OutboundWriter::on_stdout() { return OutboundWriter(std::make_unique<FdSink>(STDOUT_FILENO, false)); }

std::expected<void, std::string> OutboundWriter::flush(const std::atomic<bool>* abandon) const {
    Shared& s = *handle_->shared;
    std::unique_lock held(s.lock);
    // The flusher writes what waits; this thread only watches it go. A
    // client that pauses is waited for: only one whose end is closed (its
    // writes fail) or a parent gone ends the wait early.
    while (s.writing || !s.queue.empty()) {
        if (abandon != nullptr && abandon->load())
            return std::unexpected(
                fmt::format("parent process gone: {} bytes of replies and events not written", s.queue.bytes()));
        s.changed.wait_for(held, FLUSHER_ROOM_WAIT);
    }
    return s.sink->flush();
}

bool OutboundWriter::take_request_turn(std::chrono::milliseconds patience, bool input_ended) const {
    Shared& s = *handle_->shared;
    std::unique_lock held(s.lock);
    // Each bound, once reached, holds the reader back until half of it is
    // left, so that it does not wake for every line the client takes.
    const auto room = [&] {
        const std::size_t bytes = s.queue.bytes();
        if (bytes > OUTBOUND_BOUND_BYTES) s.held_for_bytes = true;
        else if (bytes <= OUTBOUND_BOUND_BYTES / 2) s.held_for_bytes = false;
        const std::size_t requests = s.requests_waiting.load();
        if (requests >= MAX_REQUESTS_WAITING) s.held_for_requests = true;
        else if (requests <= MAX_REQUESTS_WAITING / 2) s.held_for_requests = false;
        return !s.held_for_bytes && !s.held_for_requests;
    };
    // Past the end of the input the client can send nothing more: the rest
    // of it is read without waiting for the client, so that the shutdown is
    // reached, while what waits stays within the larger bound (a reply can be
    // a thousand times its request).
    const auto room_past_end = [&] {
        return s.queue.bytes() <= ENDED_INPUT_BOUND_BYTES && s.requests_waiting.load() < MAX_REQUESTS_WAITING;
    };
    if (!s.changed.wait_for(held, patience, [&] { return input_ended ? room_past_end() : room(); })) return false;
    s.requests_waiting.fetch_add(1);
    return true;
}

void OutboundWriter::request_taken() const {
    Shared& s = *handle_->shared;
    // Only the reader adds, so a count seen above 0 stays so until this
    // thread takes one off.
    if (s.requests_waiting.load() == 0) return;
    if (s.requests_waiting.fetch_sub(1) - 1 == MAX_REQUESTS_WAITING / 2) {
        std::lock_guard held(s.lock);
        s.changed.notify_all();
    }
}

std::size_t OutboundWriter::waiting_bytes() const {
    Shared& s = *handle_->shared;
    std::lock_guard held(s.lock);
    return s.queue.bytes();
}

// Writes `bytes` (whole lines, each with its line feed) and flushes, or
// queues what the client has no room for.
void write_outbound_bytes(const OutboundWriter& writer, std::string_view bytes, Delivery delivery) {
    writer.handle_->shared->write_line(bytes, delivery);
}

void write_outbound_line(const OutboundWriter& writer, std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    write_outbound_bytes(writer, bytes, Delivery::Every);
}

void emit_event(const OutboundWriter& writer, std::string_view event, nlohmann::json payload) {
    protocol::EventMessage message;
    message.event = std::string(event);
    message.payload = std::move(payload);
    write_outbound_line(writer, message.to_json());
}

void emit_event_text(const OutboundWriter& writer, std::string_view event, std::string& buffer,
                     const std::function<void(std::string&)>& append_payload, Delivery delivery) {
    buffer.clear();
    protocol::append_event_head(buffer, "event", event);
    append_payload(buffer);
    buffer += "}\n";
    write_outbound_bytes(writer, buffer, delivery);
}

void write_success(const OutboundWriter& writer, std::string id, std::string_view type, nlohmann::json payload) {
    protocol::SuccessResponse response;
    response.id = std::move(id);
    response.type = std::string(type);
    response.payload = std::move(payload);
    write_outbound_line(writer, response.to_json());
}

void write_success_text(const OutboundWriter& writer, std::string_view id, std::string_view type,
                        std::string_view payload) {
    std::string line = protocol::success_head(id, type);
    line.reserve(line.size() + payload.size() + 2);
    line += payload;
    line += "}\n";
    write_outbound_bytes(writer, line, Delivery::Every);
}

void write_empty_ok(const OutboundWriter& writer, std::string id, std::string_view type) {
    write_success(writer, std::move(id), type, nlohmann::json::object());
}

std::string error_line(std::string id, std::string_view code, std::string message, bool recoverable) {
    protocol::ErrorResponse response;
    response.id = std::move(id);
    response.error = protocol::ErrorBody{std::string(code), std::move(message), recoverable};
    return response.to_json();
}

void write_error(const OutboundWriter& writer, std::string id, std::string_view code, std::string message,
                 bool recoverable) {
    write_outbound_line(writer, error_line(std::move(id), code, std::move(message), recoverable));
}

}  // namespace host
