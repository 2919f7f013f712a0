/*
 * Builds each log line in full and writes it straight to file descriptor 2 under one process-wide
 * lock, so info and error lines share a single path. The level is worked out again from the
 * environment for an info line, while errors bypass it.
 */
#include "support/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "support/utf8_text.h"

namespace host {
namespace {

// One locked write per line so lines from different threads never mix.
void print_line(std::string_view prefix, std::string_view message) {
    static std::mutex stderr_lock;
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix);
    line.append(message);
    line.push_back('\n');
    std::lock_guard lock(stderr_lock);
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop resumes at `done`. A call interrupted
    // by a signal is repeated without counting as progress.
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // standard error is gone: nothing better to do
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

LogLevel log_level() {
    const char* raw = std::getenv("ORVO_AUDIO_HOST_LOG");
    if (raw == nullptr || *raw == '\0' || !utf8_text::is_valid(raw)) return LogLevel::Info;
    std::string value(raw);
    // Folds ASCII letters alone, so the match does not depend on the locale: "WARN" and "Warn"
    // both become "warn".
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (value == "debug") return LogLevel::Debug;
    if (value == "warn" || value == "warning") return LogLevel::Warn;
    if (value == "error") return LogLevel::Error;
    return LogLevel::Info;
}

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "debug";
        case LogLevel::Info: return "info";
        case LogLevel::Warn: return "warn";
        case LogLevel::Error: return "error";
    }
    // Reached by a value outside the enumerators, which a cast can produce.
    return "info";
}

void log_error(std::string_view message) { print_line("[orvo-audio-host][error] ", message); }

void log_info_line(std::string_view message) {
    const LogLevel level = log_level();
    if (level == LogLevel::Info || level == LogLevel::Debug) print_line("[orvo-audio-host][info] ", message);
}

void log_info() { log_info_line("shutdown complete"); }

void fatal(std::string_view message) {
    log_error(message);
    // abort runs no destructors, so the line is written first.
    std::abort();
}

}  // namespace host
