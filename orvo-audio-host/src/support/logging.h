#pragma once
// The sidecar's log lines on standard error (standard output and the socket
// belong to the protocol). The level comes from ORVO_AUDIO_HOST_LOG, read on
// every call; only two kinds of line exist:
//   "[orvo-audio-host][info] {}"  printed at level info or debug
//   "[orvo-audio-host][error] {}" always printed
//
// Threads: any thread but the render thread, which never logs; lines are
// written whole under one lock.
#include <string_view>

namespace host {

enum class LogLevel { Debug, Info, Warn, Error };

LogLevel log_level();
std::string_view log_level_name(LogLevel level);

void log_error(std::string_view message);
// An info line, printed only at level info or debug.
void log_info_line(std::string_view message);
// "shutdown complete" at level info or debug.
void log_info();

// The message of a request or job refused because an allocation failed: the
// request is answered and the sidecar goes on.
inline constexpr const char* OUT_OF_MEMORY = "out of memory";

// Logs the message as an error line and aborts the process.
[[noreturn]] void fatal(std::string_view message);

}  // namespace host
