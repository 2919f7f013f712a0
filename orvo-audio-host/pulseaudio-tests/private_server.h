#pragma once
// What the PulseAudio set's programs share: pactl, the sidecar's own
// options, a PulseAudio daemon that one test owns (killed, stopped, started
// again at will) and the sidecar driven on it over standard input and output.
// Threads: a PrivateServer or PrivateHost belongs to the thread that made it.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_harness.h"

namespace private_server {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::string tool(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : fallback;
}

inline test_support::RunResult pactl(std::vector<std::string> args) {
    test_support::SpawnOptions options;
    options.args = std::move(args);
    return test_support::run_process(tool("ORVO_PACTL", "/usr/bin/pactl"), options, {}, 10s);
}

// The sidecar on standard input and output, on the system layer, none of
// the settings a developer's shell may hold.
inline test_support::SpawnOptions stdio_host_options() {
    test_support::SpawnOptions o;
    o.args = {"--stdio"};
    for (const char* name : {"ORVO_AUDIO_HOST_LOG", "ORVO_AUDIO_HOST_USE_STDIO", "ORVO_AUDIO_HOST_AUTH_TOKEN",
                             "ORVO_AUDIO_HOST_DEBUG_LATCH", "ORVO_AUDIO_HOST_OUTPUT_MUTED",
                             "ORVO_AUDIO_HOST_DEBUG_RENDER_STALL_MS", "ORVO_AUDIO_HOST_AUDIO_BACKEND"})
        o.env[name] = std::nullopt;
    o.skip_lines_starting_with = test_support::DIAGNOSTICS_EVENT_PREFIX;
    return o;
}

// A PulseAudio daemon that one test owns, reached through PULSE_SERVER, with
// the modules it is given loaded at every start (none: no sink, no source).
class PrivateServer {
public:
    explicit PrivateServer(std::vector<std::string> modules) : modules_(std::move(modules)) { start(); }
    ~PrivateServer() { stop(); }

    const std::string& address() const { return address_; }
    bool running() const { return daemon_ != nullptr; }

    void start() {
        test_support::SpawnOptions o;
        o.env["XDG_RUNTIME_DIR"] = dir_.path();
        o.env["HOME"] = dir_.path();
        o.args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=newfile:" + dir_.file("daemon.log"),
                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_};
        for (const auto& m : modules_) o.args.push_back("--load=" + m);
        daemon_ = std::make_unique<test_support::ChildProcess>(tool("ORVO_PULSEAUDIO", "/usr/bin/pulseaudio"), o);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pactl({"info"}).status != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the private daemon did not answer";
            std::this_thread::sleep_for(50ms);
        }
    }
    // Ends the daemon by its pid with `signal_number` (SIGTERM: as a restart
    // of the server does; SIGKILL: as a crash does). A stopped daemon is
    // continued first, so that it can end.
    void stop(int signal_number = SIGTERM) {
        if (!daemon_) return;
        daemon_->kill(signal_number);
        daemon_->kill(SIGCONT);
        EXPECT_TRUE(daemon_->wait(10s).has_value());
        daemon_.reset();
    }
    // SIGSTOP (a server stuck, or held in a debugger) and SIGCONT.
    void signal(int signal_number) {
        if (daemon_) daemon_->kill(signal_number);
    }

    test_support::RunResult pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), "--server=" + address_);
        return private_server::pactl(std::move(args));
    }
    // Loads a module now (not again at the next start); returns its index.
    std::string load(const std::vector<std::string>& module) const {
        std::vector<std::string> args{"load-module"};
        args.insert(args.end(), module.begin(), module.end());
        const auto loaded = pactl(args);
        EXPECT_EQ(loaded.status, 0) << loaded.err;
        return loaded.out.substr(0, loaded.out.find('\n'));
    }

private:
    test_support::TempDir dir_;
    std::string socket_ = dir_.file("native");
    std::string address_ = "unix:" + socket_;
    std::vector<std::string> modules_;
    std::unique_ptr<test_support::ChildProcess> daemon_;
};

inline const std::string PRIVATE_SINK =
    "module-null-sink sink_name=orvo_private sink_properties=device.description=OrvoPrivate";

// Clock ticks of CPU time a process has used so far.
inline long cpu_ticks(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends at the last ')': state is the
    // 3rd field, utime the 14th, stime the 15th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
    if (fields.size() < 13) return -1;
    return std::stol(fields[11]) + std::stol(fields[12]);
}

inline long resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The sidecar on a private server. Its standard error is drained as it
// comes, so a flood of log lines neither blocks it nor goes unseen.
class PrivateHost {
public:
    explicit PrivateHost(const PrivateServer& server) {
        test_support::SpawnOptions o = stdio_host_options();
        o.env["PULSE_SERVER"] = server.address();
        host_ = std::make_unique<test_support::ChildProcess>(ORVO_AUDIO_HOST_BIN, o);
        // A case's bounds are its requests': its start-up (seconds under ASan
        // on a busy machine) is paid here. "version" asks nothing of the server.
        const bool answers = host_->write_line(R"({"id":"up","type":"version"})") && host_->read_line(60s);
        EXPECT_TRUE(answers) << "the sidecar did not start: " << log();
    }
    ~PrivateHost() {
        if (!host_) return;
        host_->write_line(R"({"id":"end","type":"shutdown"})");
        const auto status = host_->wait(20s);
        EXPECT_EQ(status, 0) << log();
    }

    int pid() const { return host_->pid(); }
    const std::string& log() {
        if (host_) log_ += host_->read_stderr();
        return log_;
    }
    json ask(const std::string& line) {
        EXPECT_TRUE(host_->write_line(line)) << "the sidecar is gone: " << log();
        const auto reply = host_->read_line(20s);
        log();
        EXPECT_TRUE(reply.has_value()) << line << " went unanswered: " << log();
        return reply ? json::parse(*reply) : json();
    }
    json diagnostics() { return ask(R"({"id":"d","type":"diagnostics"})")["payload"]; }
    bool write(const std::string& bytes) { return host_->write(bytes); }
    json read_reply() {
        const auto reply = host_->read_line(20s);
        log();
        EXPECT_TRUE(reply.has_value()) << "no reply: " << log();
        return reply ? json::parse(*reply) : json();
    }
    // The next reply within `bound`, none when it does not come (no
    // expectation of its own: the caller says what went unanswered).
    std::optional<json> reply_within(std::chrono::milliseconds bound) {
        const auto reply = host_->read_line(bound);
        log();
        if (!reply) return std::nullopt;
        return json::parse(*reply);
    }
    // "shutdown", and the exit status when the session ends within `bound`;
    // a sidecar still running then is killed (none returned).
    std::optional<int> shut_down_within(std::chrono::milliseconds bound) {
        host_->write_line(R"({"id":"end","type":"shutdown"})");
        auto status = host_->wait(bound);
        log();
        if (!status) {
            host_->kill(SIGKILL);
            host_->wait(10s);
        }
        host_.reset();
        return status;
    }

    // Waits until the diagnostics show the stream lost.
    bool lost() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const json d = diagnostics();
            if (d["deviceOpen"] == false && d["lastError"].is_object() && d["lastError"]["code"] == "device_lost")
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Cores the sidecar used over `span`, its standard error drained meanwhile.
    double cores_over(std::chrono::milliseconds span) {
        const long before = cpu_ticks(pid());
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            log();
            std::this_thread::sleep_for(20ms);
        }
        const long used = cpu_ticks(pid()) - before;
        return static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
               std::chrono::duration<double>(span).count();
    }

private:
    std::unique_ptr<test_support::ChildProcess> host_;
    std::string log_;
};

}  // namespace private_server

// The first channel of a WAV file, and what the file says of itself in
// `info`; no samples when it cannot be read.
inline std::vector<float> left_channel(const std::string& path, SF_INFO& info) {
    info = SF_INFO{};
    SNDFILE* snd = sf_open(path.c_str(), SFM_READ, &info);
    if (snd == nullptr) return {};
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(snd, interleaved.data(), info.frames);
    sf_close(snd);
    std::vector<float> left;
    for (std::size_t i = 0; i < interleaved.size(); i += static_cast<std::size_t>(info.channels))
        left.push_back(interleaved[i]);
    return left;
}
