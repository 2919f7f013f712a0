#pragma once
// Process start-up: the command line, the environment settings and the
// choice between stdio and socket mode, then building the Host and entering
// the mode. Every start-up error is one text; `main` logs it and exits 1.
// Threads: `run` on the main thread, once; the parsing and settling
// functions are pure apart from reading the environment, any thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

inline constexpr std::string_view USAGE_TEXT =
    "orvo-audio-host 0.1.0 \xE2\x80\x94 Orvo Desktop native audio sidecar\n"
    "\n"
    "Usage:\n"
    "orvo-audio-host --stdio [--parent-pid <pid>]\n"
    "orvo-audio-host --socket <path|pipe-name> [--auth-token <token>] [--parent-pid <pid>]\n"
    "\n"
    "Socket auth: prefer ORVO_AUDIO_HOST_AUTH_TOKEN env (set by the desktop main process). --auth-token is a "
    "manual/dev fallback.\n"
    "Optional defense-in-depth: ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS (path-list separator) restricts registered "
    "absolute paths.\n"
    "Dev fallback: set ORVO_AUDIO_HOST_USE_STDIO=1 to allow stdio without --stdio.\n"
    "\n";

struct CommandLine {
    bool help = false;
    bool stdio = false;
    std::optional<std::string> socket_path;
    std::optional<std::string> auth_token;
    std::optional<std::uint32_t> parent_pid;
};

// Reads the arguments after the program name, in order; stops at "-h" or
// "--help". A parent pid that cannot name exactly one process (0, or beyond
// the positive pid range) is refused here.
std::expected<CommandLine, std::string> parse_arguments(const std::vector<std::string>& args);

struct ControlMode {
    bool stdio = true;
    std::string socket_path;
    std::string token;
};

// An environment variable; none when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

std::expected<ControlMode, std::string> settle_mode(const CommandLine& line, const EnvLookup& env);

// ORVO_AUDIO_HOST_DEBUG_RENDER_STALL_MS as microseconds: trimmed, read as a
// 32-bit float, only finite values above 0 count, capped at 100 ms.
std::uint32_t render_stall_micros(const std::optional<std::string>& value);
// A flag variable counts only when its value is exactly "1".
bool env_flag(const std::optional<std::string>& value);

// The whole process after `main`: returns the error text of a failed start
// or a failed host loop; success also covers the help text.
std::expected<void, std::string> run(const std::vector<std::string>& args);

}  // namespace host
