#pragma once
// Reader threads of the control channel: split the input into lines, parse
// each into a request and send it to the event loop. They never reply; a
// line that cannot be used but shows an id becomes the "invalid_request"
// pseudo request, which the event loop answers. A request goes only when the
// outbound writer has room for its reply (OutboundWriter::take_request_turn);
// until then the reader reads no further, so a client that does not read
// its replies meets a full pipe or socket. Once the client has ended its
// input, what is left of it is read without waiting.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host_command.h"
#include "control/outbound_writer.h"
#include "control/protocol.h"

namespace host {

// Called on the reader thread with every parsed request before it is sent,
// so work that must not wait for the event loop (the offline-analysis
// cancellation registry) sees requests in channel order. Returns whether the
// request reached what it names there; the request carries that to the loop.
// May be empty.
using RequestObserver = std::function<bool(const protocol::Request&)>;

// The raw text of the first string member named `key` (escapes not decoded);
// only the first occurrence of the quoted key is tried.
std::optional<std::string> extract_json_string_field(std::string_view text, std::string_view key);

// The reader loop on the calling thread; returns after sending InputClosed.
// `fd` is read, not closed. Each request waits for its turn at `pace` (none:
// it goes at once); the observer sees it before it waits.
void run_control_reader(int fd, std::string_view source_label, const CommandSender& sender,
                        const RequestObserver& observer, const OutboundWriter* pace = nullptr);

// Detached reader threads: standard input ("stdin"), or the socket stream
// ("socket"), whose descriptor the thread owns and closes; paced by the
// writer the replies go out through.
void spawn_stdin_reader(CommandSender sender, RequestObserver observer, OutboundWriter pace);
void spawn_stream_reader(int fd, CommandSender sender, RequestObserver observer, OutboundWriter pace);

}  // namespace host
