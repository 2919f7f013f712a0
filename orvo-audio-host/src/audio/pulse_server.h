#pragma once
// What a PulseAudio server says of its default sink and source, asked
// through libpulse before the device library enumerates. The library reads
// both names as C strings without a check, so a server that has no sink or
// no source (a minimal or headless daemon, the only USB output unplugged)
// crashes it; the system layer then answers as with no device instead.
//
// Threads: any thread; each call opens and closes a connection of its own
// and blocks for at most the given time.
#include <chrono>
#include <optional>

namespace pulse_server {

struct Defaults {
    bool has_sink = false;
    bool has_source = false;
};

// The server's defaults; none when no server answered in time (nothing
// running, or none reachable from this process's settings).
std::optional<Defaults> query_defaults(std::chrono::milliseconds limit);

}  // namespace pulse_server
