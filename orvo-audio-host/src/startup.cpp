/*
 * Turns the command line and environment into a running host and stays with it until its loop
 * ends. Arguments are parsed first, then settled into stdio or socket mode, and only then is the
 * host built, given its audio runtime and handed to the chosen loop, so a bad command line fails
 * before any audio is set up. Signal handling comes before all of this because threads inherit it.
 * Errors travel upwards as plain text, and the first one ends the start.
 */
#include "startup.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "audio/audio.h"
#include "audio/device_layer.h"
#include "control_reader.h"
#include "support/debug_latch.h"
#include "host.h"
#include "support/logging.h"
#include "support/stop_signals.h"
#include "control/transport.h"
#include "numeric.h"
#include "support/utf8_text.h"
#include "playback/plan_requests.h"
#include "samples/sample_registration_jobs.h"

namespace host {
namespace {

// "+" once, then decimal digits, value within 32 bits unsigned.
std::optional<std::uint32_t> parse_pid_digits(std::string_view text) {
    // Only one sign is dropped: "+" alone is then empty and "++5" fails at its second sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
        // 4294967295 passes, 4294967296 does not.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

void write_usage() {
    // A write may take only part of the text, so the loop goes on from where it stopped. An error
    // just ends the output, as help has no other way to report it.
    std::size_t done = 0;
    while (done < USAGE_TEXT.size()) {
        const ssize_t n = ::write(STDERR_FILENO, USAGE_TEXT.data() + done, USAGE_TEXT.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::expected<CommandLine, std::string> parse_arguments(const std::vector<std::string>& args) {
    CommandLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!utf8_text::is_valid(arg)) return std::unexpected(std::string("argument is not valid UTF-8"));
        // Takes the next argument and moves the loop index past it, so it is not read again as an
        // option. It is taken as it stands, even when it starts with dashes. An option given twice
        // keeps its last value.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) return std::nullopt;
            return args[++i];
        };
        if (arg == "--stdio") {
            line.stdio = true;
        } else if (arg == "--socket") {
            auto path = value();
            if (!path) return std::unexpected(std::string("--socket requires a path or pipe name"));
            // The check at the top of the loop sees only option names, so a value needs its own.
            if (!utf8_text::is_valid(*path)) return std::unexpected(std::string("argument is not valid UTF-8"));
            line.socket_path = std::move(path);
        } else if (arg == "--auth-token") {
            auto token = value();
            if (!token) return std::unexpected(std::string("--auth-token requires a value"));
            if (!utf8_text::is_valid(*token)) return std::unexpected(std::string("argument is not valid UTF-8"));
            line.auth_token = std::move(token);
        } else if (arg == "--parent-pid") {
            auto text = value();
            if (!text) return std::unexpected(std::string("--parent-pid requires a numeric argument"));
            const auto pid = parse_pid_digits(*text);
            // This text has not been checked as UTF-8, hence the lossy form. The range error below
            // can use it directly, as by then it holds only digits and perhaps a plus.
            if (!pid) return std::unexpected("invalid parent pid: " + utf8_text::to_lossy(*text));
            // The null signal to 0 or to a value that wraps negative would probe
            // a process group or every process rather than the parent.
            if (*pid == 0 || *pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
                return std::unexpected(fmt::format("invalid parent pid: {} (a process id is 1 to {})", *text,
                                                   std::numeric_limits<pid_t>::max()));
            line.parent_pid = *pid;
        } else if (arg == "-h" || arg == "--help") {
            // Later arguments are not looked at, but an error in an earlier one has already been
            // returned.
            line.help = true;
            return line;
        } else {
            return std::unexpected("unknown argument: " + arg);
        }
    }
    return line;
}

std::optional<std::string> process_env(const char* name) {
    const char* raw = std::getenv(name);
    // A variable that is set but empty comes back as an empty string, not as none; settle_mode
    // gives the two different errors.
    if (raw == nullptr || !utf8_text::is_valid(raw)) return std::nullopt;
    return std::string(raw);
}

// The command line goes before the environment: a variable is consulted only where the arguments
// leave the mode or the token open.
std::expected<ControlMode, std::string> settle_mode(const CommandLine& line, const EnvLookup& env) {
    if (line.stdio) {
        // Only a token from the command line clashes with --stdio; one in the environment is
        // ignored.
        if (line.socket_path || line.auth_token)
            return std::unexpected(std::string("--stdio cannot be combined with --socket/--auth-token"));
        return ControlMode{};
    }
    if (!line.socket_path) {
        if (line.auth_token) return std::unexpected(std::string("--auth-token requires --socket"));
        // Reached only without --socket, so a socket path wins over this variable.
        if (env_flag(env("ORVO_AUDIO_HOST_USE_STDIO"))) return ControlMode{};
        return std::unexpected(std::string("either --stdio or --socket with auth token is required"));
    }
    if (line.auth_token) {
        // An empty token is an error and does not fall back to the environment.
        if (line.auth_token->empty()) return std::unexpected(std::string("--auth-token must be non-empty"));
        return ControlMode{false, *line.socket_path, *line.auth_token};
    }
    auto token = env("ORVO_AUDIO_HOST_AUTH_TOKEN");
    if (!token)
        return std::unexpected(
            std::string("--socket requires auth token via ORVO_AUDIO_HOST_AUTH_TOKEN or --auth-token"));
    if (token->empty()) return std::unexpected(std::string("ORVO_AUDIO_HOST_AUTH_TOKEN must be non-empty"));
    return ControlMode{false, *line.socket_path, std::move(*token)};
}

bool env_flag(const std::optional<std::string>& value) { return value && *value == "1"; }

std::uint32_t render_stall_micros(const std::optional<std::string>& value) {
    if (!value) return 0;
    std::string_view text = utf8_text::trim(*value);
    // std::from_chars takes no leading plus, so one is removed. Before a second sign it stays, and
    // the parse then fails.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    float ms = 0.0f;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text must be used up, so "5ms" gives 0 and not 5.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    // std::from_chars also reads "inf" and "nan", which are turned away here along with zero and
    // negative numbers.
    if (!std::isfinite(ms) || !(ms > 0.0f)) return 0;
    // "2.5" gives 2500, while "250" is capped to 100 and gives 100000.
    return numeric::saturating_cast<std::uint32_t>(std::min(ms, 100.0f) * 1000.0f);
}

std::expected<void, std::string> run(const std::vector<std::string>& args) {
    // A write to a vanished client must fail with EPIPE and take the logged
    // path, not kill the process; set before any thread starts.
    ::signal(SIGPIPE, SIG_IGN);
    // Taken by one thread with sigwait, so blocked before any thread starts.
    stop_signals::block();

    auto line = parse_arguments(args);
    if (!line) return std::unexpected(line.error());
    // Handled before the mode is settled, since a line with only --help names no mode and would be
    // refused.
    if (line->help) {
        write_usage();
        return {};
    }
    auto mode = settle_mode(*line, process_env);
    if (!mode) return std::unexpected(mode.error());

    // Names the socket path only; the token is kept out of the log.
    log_info_line(mode->stdio ? std::string("orvo-audio-host starting (--stdio)")
                              : "orvo-audio-host starting (socket: " + mode->socket_path + ")");

    // Read once at start-up.
    audio::AudioSettings audio_settings;
    audio_settings.output_muted = env_flag(process_env("ORVO_AUDIO_HOST_OUTPUT_MUTED"));
    audio_settings.render_stall_micros = render_stall_micros(process_env("ORVO_AUDIO_HOST_DEBUG_RENDER_STALL_MS"));
    // Settled before the host is built, so a bad backend setting ends the start here.
    const auto backend = device_layer::backend_from_env(process_env("ORVO_AUDIO_HOST_AUDIO_BACKEND"));
    if (!backend) return std::unexpected(backend.error());

    auto latch = std::make_shared<debug_latch::DebugLatch>(env_flag(process_env("ORVO_AUDIO_HOST_DEBUG_LATCH")));
    Host host(std::move(latch));
    stop_signals::watch(host.stop_requested);
    host.attach_audio(
        std::make_shared<audio::AudioRuntime>(device_layer::make_layer(*backend), host.engine_runtime, audio_settings));
    plan_requests::start_plan_worker(host.plan_host(), host.sample_registrations.watermark());
    // Must follow attach_audio, because the capture reads host.audio at once. Both handles are
    // captured by value, so the emitter does not refer back to the host.
    host.diagnostics_emitter = [shared = host.audio->shared, engine = host.engine_runtime](SharedFlag stop,
                                                                                           OutboundWriter writer) {
        audio::spawn_diagnostics_emitter({std::move(stop), std::move(writer), shared, engine});
    };
    if (line->parent_pid) host.set_parent_pid_guard(*line->parent_pid);

    std::expected<void, HostError> result;
    if (mode->stdio) {
        host.start_diagnostics_emitter();
        auto [sender, receiver] = command_channel();
        // The host gets a copy of the sender before the original is moved into the stdin reader;
        // swapping these lines would store a moved-from sender.
        host.command_sender = sender;
        spawn_stdin_reader(std::move(sender), host.request_observer, host.writer);
        result = host.run_event_loop(std::move(receiver));
    } else {
        result = host.run_socket(mode->socket_path, mode->token);
    }
    stop_signals::await_announcement();
    if (!result) {
        // A stop signal before any client came ends the process as asked.
        if (stop_signals::received() != 0 && result.error().kind == HostError::Kind::Transport &&
            result.error().detail == transport::SHUTDOWN_BEFORE_ACCEPT) {
            // All three conditions are needed: a signal that arrives along with some other host
            // error still ends in the failure below.
            log_info_line(transport::SHUTDOWN_BEFORE_ACCEPT);
            return {};
        }
        return std::unexpected("host loop failed: " + result.error().message());
    }
    return {};
}

}  // namespace host
