#include "control/outbound_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/logging.h"
#include "control/protocol.h"

namespace host {

FdSink::FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {
    struct stat st {};
    is_socket_ = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

FdSink::~FdSink() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> FdSink::write_all(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = is_socket_ ? ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                                     : ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Output inherited in non-blocking mode: wait for room rather
                // than leave half a line on the wire.
                pollfd room{fd_, POLLOUT, 0};
                ::poll(&room, 1, -1);
                continue;
            }
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> FdSink::flush() { return {}; }

OutboundWriter::OutboundWriter(std::unique_ptr<ByteSink> sink) : shared_(std::make_shared<Shared>()) {
    shared_->sink = std::move(sink);
}

OutboundWriter OutboundWriter::on_stdout() { return OutboundWriter(std::make_unique<FdSink>(STDOUT_FILENO, false)); }

std::expected<void, std::string> OutboundWriter::flush() const {
    std::lock_guard lock(shared_->lock);
    return shared_->sink->flush();
}

// Writes `bytes` (whole lines, each with its line feed) and flushes, under
// the writer lock.
void write_outbound_bytes(const OutboundWriter& writer, std::string_view bytes) {
    std::lock_guard lock(writer.shared_->lock);
    if (auto written = writer.shared_->sink->write_all(bytes); !written)
        log_error("outbound write failed: " + written.error());
    // Flushed also after a failed write.
    if (auto flushed = writer.shared_->sink->flush(); !flushed) log_error("outbound flush failed: " + flushed.error());
}

void write_outbound_line(const OutboundWriter& writer, std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    write_outbound_bytes(writer, bytes);
}

void emit_event(const OutboundWriter& writer, std::string_view event, nlohmann::json payload) {
    protocol::EventMessage message;
    message.event = std::string(event);
    message.payload = std::move(payload);
    write_outbound_line(writer, message.to_json());
}

void emit_event_text(const OutboundWriter& writer, std::string_view event, std::string& buffer,
                     const std::function<void(std::string&)>& append_payload) {
    buffer.clear();
    protocol::append_event_head(buffer, "event", event);
    append_payload(buffer);
    buffer += "}\n";
    write_outbound_bytes(writer, buffer);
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
    write_outbound_bytes(writer, line);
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
