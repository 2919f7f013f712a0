#pragma once
// The one byte sink through which every thread writes whole protocol lines:
// standard output in stdio mode, the authenticated socket stream in socket
// mode. One mutex per sink holds a line's write and flush together, so lines
// from different threads never interleave.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host {

// A writable, flushable byte stream. Errors are the I/O error's text.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
    virtual std::expected<void, std::string> flush() = 0;
};

// A sink on a file descriptor (unbuffered, so flush has nothing to do).
// Sockets (also a socket pair on standard output) are written without
// raising SIGPIPE.
class FdSink final : public ByteSink {
public:
    // Takes ownership of the descriptor when `owned` is set.
    FdSink(int fd, bool owned);
    ~FdSink() override;
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;

    std::expected<void, std::string> write_all(std::string_view bytes) override;
    std::expected<void, std::string> flush() override;

private:
    int fd_;
    bool owned_;
    bool is_socket_ = false;
};

// Shared handle; copies write to the same sink under the same lock.
class OutboundWriter {
public:
    explicit OutboundWriter(std::unique_ptr<ByteSink> sink);
    static OutboundWriter on_stdout();

    // Flushes the sink under the writer lock (the final flush of shutdown).
    std::expected<void, std::string> flush() const;

private:
    friend void write_outbound_bytes(const OutboundWriter& writer, std::string_view bytes);
    struct Shared {
        std::mutex lock;
        std::unique_ptr<ByteSink> sink;
    };
    std::shared_ptr<Shared> shared_;
};

// Writes the line and a line feed, then flushes. Failures are logged
// ("outbound write failed: {}", "outbound flush failed: {}"), never returned.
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
// room is reused line after line.
void emit_event_text(const OutboundWriter& writer, std::string_view event, std::string& buffer,
                     const std::function<void(std::string&)>& append_payload);

}  // namespace host
