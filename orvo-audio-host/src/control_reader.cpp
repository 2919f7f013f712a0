#include "control_reader.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "support/logging.h"
#include "control/transport.h"
#include "support/utf8_text.h"

namespace host {
namespace {

// How long the reader waits for its turn before it looks at its input again.
constexpr std::chrono::milliseconds TURN_WAIT{100};

// The client has ended its input (closed the pipe, shut down or closed the
// socket), whatever it left unread.
bool input_ended(int fd) {
    short ended = POLLHUP | POLLERR;
#ifdef POLLRDHUP
    ended |= POLLRDHUP;
#endif
    pollfd state{fd, static_cast<short>(POLLIN | ended), 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & ended) != 0;
}

// `ended` stays set once the input is found ended, so the requests left go
// one after another without a wait each.
void wait_for_turn(int fd, const OutboundWriter* pace, bool& ended) {
    if (pace == nullptr) return;
    while (!pace->take_request_turn(TURN_WAIT, ended)) ended = input_ended(fd);
}

// A terminal in canonical mode keeps at most this many bytes of a line and
// drops the rest before the line feed (Linux's line discipline).
constexpr std::size_t TERMINAL_LINE_BYTES = 4095;

// The line most likely lost its end in the terminal: it is exactly as long as
// a canonical-mode terminal keeps, and the input is such a terminal now.
bool cut_by_terminal(int fd, std::size_t line_bytes) {
    if (line_bytes != TERMINAL_LINE_BYTES || ::isatty(fd) != 1) return false;
    termios mode{};
    return ::tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
}

void send_invalid_request(const CommandSender& sender, std::string id, bool cut = false) {
    protocol::Request pseudo;
    pseudo.id = std::move(id);
    pseudo.type = "invalid_request";
    pseudo.cut_by_terminal = cut;
    (void)sender.send(HostCommand{HostCommand::Request{std::move(pseudo)}});
}

void log_read_error(std::string_view label, const std::string& text) {
    if (text.find("unexpected end") == std::string::npos) log_error(fmt::format("{} read error: {}", label, text));
}

template <class Body>
void spawn_detached(Body body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

}  // namespace

std::optional<std::string> extract_json_string_field(std::string_view text, std::string_view key) {
    std::string quoted;
    quoted.reserve(key.size() + 2);
    quoted.push_back('"');
    quoted.append(key);
    quoted.push_back('"');
    const std::size_t found = text.find(quoted);
    if (found == std::string_view::npos) return std::nullopt;
    std::size_t pos = utf8_text::skip_whitespace(text, found + quoted.size());
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    pos = utf8_text::skip_whitespace(text, pos + 1);
    if (pos >= text.size() || text[pos] != '"') return std::nullopt;
    const std::size_t start = pos + 1;
    const std::size_t end = text.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(start, end - start));
}

void run_control_reader(int fd, std::string_view source_label, const CommandSender& sender,
                        const RequestObserver& observer, const OutboundWriter* pace) {
    transport::LineReader reader(fd);
    bool ended = false;
    for (bool open = true; open;) {
        transport::LineReader::Event event = reader.next();
        switch (event.kind) {
            case transport::LineReader::Kind::End: open = false; break;
            case transport::LineReader::Kind::Error:
                log_read_error(source_label, event.error);
                open = false;
                break;
            case transport::LineReader::Kind::OverLong: {
                const std::string text = utf8_text::to_lossy(event.bytes);
                if (auto id = extract_json_string_field(text, "id")) {
                    wait_for_turn(fd, pace, ended);
                    send_invalid_request(sender, std::move(*id));
                } else
                    log_error(
                        fmt::format("rejected {} line exceeding {} bytes", source_label, transport::MAX_LINE_BYTES));
                break;
            }
            case transport::LineReader::Kind::Line: {
                // A line that is not UTF-8 ends the input like a read error.
                if (auto bad = utf8_text::validate(event.bytes)) {
                    log_read_error(source_label, bad->message());
                    open = false;
                    break;
                }
                auto request = protocol::parse_request(event.bytes);
                if (!request) {
                    const bool cut = cut_by_terminal(fd, event.bytes.size());
                    if (auto id = extract_json_string_field(event.bytes, "id")) {
                        wait_for_turn(fd, pace, ended);
                        send_invalid_request(sender, std::move(*id), cut);
                    } else
                        log_error(fmt::format(
                            "malformed {} JSON: {}{}", source_label, request.error(),
                            cut ? fmt::format(" (the terminal cut the line at {} bytes)", TERMINAL_LINE_BYTES)
                                : std::string()));
                    break;
                }
                if (observer) request->reached_when_read = observer(*request);
                wait_for_turn(fd, pace, ended);
                if (auto sent = sender.send(HostCommand{HostCommand::Request{std::move(*request)}}); !sent) {
                    log_error("command channel closed: " + sent.error());
                    open = false;
                }
                break;
            }
        }
    }
    (void)sender.send(HostCommand{HostCommand::InputClosed{}});
}

void spawn_stdin_reader(CommandSender sender, RequestObserver observer, OutboundWriter pace) {
    spawn_detached([sender = std::move(sender), observer = std::move(observer), pace = std::move(pace)] {
        run_control_reader(STDIN_FILENO, "stdin", sender, observer, &pace);
    });
}

void spawn_stream_reader(int fd, CommandSender sender, RequestObserver observer, OutboundWriter pace) {
    spawn_detached([fd, sender = std::move(sender), observer = std::move(observer), pace = std::move(pace)] {
        run_control_reader(fd, "socket", sender, observer, &pace);
        ::close(fd);
    });
}

}  // namespace host
