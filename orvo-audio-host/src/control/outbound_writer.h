#pragma once
// The one way out for every thread's protocol lines: standard output in stdio
// mode, the authenticated socket stream in socket mode. A line is written at
// once, on the writing thread, while the client takes what is written; what
// the client does not take yet waits in the outbound queue, in order, and a
// flusher thread writes it as the client reads. No writer ever waits for the
// client, so the event loop, the plan worker and the diagnostics emitter go
// on while it does not read; the reader thread is the one held back
// (take_request_turn), so a client that stops reading meets a full pipe or
// socket instead of a sidecar that grows.
//
// Threads: any thread writes lines; take_request_turn is the reader
// thread's, request_taken the event loop's, flush the shutdown's (event
// loop). A sink is called by one thread at a time.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/outbound_queue.h"

namespace host {

using outbound_queue::Delivery;

// Bytes of replies and events waiting for the client beyond which the reader
// takes no further request (until half of it is left).
inline constexpr std::size_t OUTBOUND_BOUND_BYTES = std::size_t{4} << 20;
// Once the client has ended its input, bytes waiting beyond which the reader
// waits for the client again: the rest of the input is read past the bound
// above so that the session reaches its end, but no further.
inline constexpr std::size_t ENDED_INPUT_BOUND_BYTES = std::size_t{16} << 20;
// Requests read and not yet taken by the event loop beyond which the reader
// waits (until half of them are left): each may add a reply to what waits.
inline constexpr std::size_t MAX_REQUESTS_WAITING = 256;

// A writable, flushable byte stream. Errors are the I/O error's text.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
    virtual std::expected<void, std::string> flush() = 0;
    // Writes what the stream takes now without waiting: the bytes written,
    // 0 when it has no room. A sink that never makes a writer wait takes it
    // all (the default).
    virtual std::expected<std::size_t, std::string> write_some(std::string_view bytes);
    // Waits at most `patience` for room (at once for a sink never full).
    virtual void wait_for_room(std::chrono::milliseconds patience);
};

// A sink on a file descriptor (unbuffered, so flush has nothing to do).
// Sockets (also a socket pair on standard output) are written without
// raising SIGPIPE. write_some does not wait for a reader, and the descriptor
// keeps its blocking mode, which it shares with other processes: a socket is
// sent to without waiting; a pipe or a terminal is written through a
// non-blocking descriptor of its own, opened anew (Linux's /proc/self/fd),
// or, where that cannot be opened, only while poll finds room, at most
// PIPE_BUF bytes a write (what a pipe with room takes whole); a file is
// written as it is.
class FdSink final : public ByteSink {
public:
    // Takes ownership of the descriptor when `owned` is set.
    FdSink(int fd, bool owned);
    ~FdSink() override;
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;

    std::expected<void, std::string> write_all(std::string_view bytes) override;
    std::expected<void, std::string> flush() override;
    std::expected<std::size_t, std::string> write_some(std::string_view bytes) override;
    void wait_for_room(std::chrono::milliseconds patience) override;

private:
    enum class Way { Send, Write, PollThenWrite };
    int fd_;
    bool owned_;
    // The descriptor written: `fd_`, or the pipe's or terminal's own non-blocking one.
    int write_fd_;
    Way way_ = Way::PollThenWrite;
};

// Shared handle; copies write to the same sink and queue. When the last copy
// goes, lines still waiting are dropped and the flusher ends.
class OutboundWriter {
public:
    explicit OutboundWriter(std::unique_ptr<ByteSink> sink);
    static OutboundWriter on_stdout();

    // The final flush of shutdown: waits until what waits is written,
    // however long the client pauses, then flushes the sink. A client that
    // closed its end fails the writes left at once (each run of failures
    // logged once), which ends the wait too. Fails, leaving the rest
    // unwritten, only once `abandon` is set (looked at every 100 ms): the
    // parent process is gone.
    std::expected<void, std::string> flush(const std::atomic<bool>* abandon = nullptr) const;

    // The reader's pace: waits at most `patience` for room for another
    // request: at most OUTBOUND_BOUND_BYTES waiting to be written and fewer
    // than MAX_REQUESTS_WAITING requests before the event loop; once held
    // back, until half of each is left. True when the request may go (it is
    // counted until request_taken). With `input_ended` (the client has ended
    // its input behind the requests held back) it goes without waiting for
    // the client while at most ENDED_INPUT_BOUND_BYTES wait (and fewer than
    // MAX_REQUESTS_WAITING requests): what is left of the input is what its
    // pipe or socket holds, so the reader reaches its end and the shutdown
    // begins while every reply still waits.
    bool take_request_turn(std::chrono::milliseconds patience, bool input_ended) const;
    // The event loop took a request from the channel.
    void request_taken() const;

    // Bytes waiting to be written.
    std::size_t waiting_bytes() const;

private:
    friend void write_outbound_bytes(const OutboundWriter& writer, std::string_view bytes, Delivery delivery);
    struct Shared;
    struct Handle;
    std::shared_ptr<Handle> handle_;
};

// Writes the line and a line feed, then flushes, or queues what the client
// has no room for. Failures are logged ("outbound write failed: {}",
// "outbound flush failed: {}"), never returned.
void write_outbound_line(const OutboundWriter& writer, std::string_view line);

// A request's reply as one line: a success with its payload, a success with
// an empty payload, or an error.
void write_success(const OutboundWriter& writer, std::string id, std::string_view type, nlohmann::json payload);
void write_empty_ok(const OutboundWriter& writer, std::string id, std::string_view type);
// A success reply whose payload is already written as compact JSON text.
void write_success_text(const OutboundWriter& writer, std::string_view id, std::string_view type,
                        std::string_view payload);
void write_error(const OutboundWriter& writer, std::string id, std::string_view code, std::string message,
                 bool recoverable);
// The error reply's line, unwritten.
std::string error_line(std::string id, std::string_view code, std::string message, bool recoverable);

// Writes {"type":"event","event":...,"payload":...} as one line.
void emit_event(const OutboundWriter& writer, std::string_view event, nlohmann::json payload);

// The same line with a payload that `append_payload` writes as compact JSON
// text. The line is built in `buffer`, which the caller keeps so that its
// room is reused line after line. A NewestOnly event waiting for the client
// is replaced by the next one.
void emit_event_text(const OutboundWriter& writer, std::string_view event, std::string& buffer,
                     const std::function<void(std::string&)>& append_payload, Delivery delivery);

}  // namespace host
