// SIGTERM, SIGINT and SIGHUP end a session as the end of input does: the
// work in flight ends (a raw render's temporary file with it), what waits is
// written while the client reads, and the exit status is the usual one; the
// same signal again ends the process at once, with 128 + its number.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "engine_setup.h"

namespace stop_signals_e2e_test {

namespace {

using namespace std::chrono_literals;
using e2e::contains;
using e2e::host_options;
using Json = nlohmann::json;
using test_support::ChildProcess;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct StopSignal {
    int signo;
    const char* name;
};

const StopSignal SIGNALS[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

std::string signal_name(const testing::TestParamInfo<StopSignal>& info) { return info.param.name; }

class StopSignals : public testing::TestWithParam<StopSignal> {};

// The hidden temporary files of raw renders in `folder`.
std::vector<fs::path> temporary_files(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".orvo-audio-host-") && name.ends_with(".tmp")) found.push_back(entry.path());
    }
    return found;
}

// Waits until a raw render has written into its temporary file.
bool render_under_way(const fs::path& folder, std::chrono::seconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        for (const auto& file : temporary_files(folder)) {
            std::error_code error;
            if (fs::file_size(file, error) > 0 && !error) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool wait_for_log(ChildProcess& host, std::string& log, const std::string& needle,
                  std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        log += host.read_stderr();
        if (contains(log, needle)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_P(StopSignals, ARawRenderInFlightEndsAndLeavesNoTemporaryFile) {
    test_support::TempDir tmp;
    const fs::path folder = tmp.file("renders");
    fs::create_directories(folder);
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--stdio"}));
    // The longest raw render there is (600 s at 192 kHz, 0.92 GB): the
    // signal comes long before it could end.
    const Json render{{"id", "r"},
                      {"type", "render_offline"},
                      {"config", test_support::EngineSetup{.block_size = 256}.json()},
                      {"durationSeconds", 600},
                      {"sampleRate", 192000},
                      {"tailPolicy", {{"mode", "hard_cut"}}},
                      {"outputFormat", "pcm_f32le"},
                      {"outputFilePath", (folder / "long.raw").string()}};
    ASSERT_TRUE(host.write_line(R"({"id":"v","type":"version"})"));
    ASSERT_TRUE(host.write_line(render.dump()));
    ASSERT_TRUE(render_under_way(folder)) << "no render under way";

    host.kill(GetParam().signo);
    const auto status = host.wait(5s);
    ASSERT_TRUE(status.has_value()) << "still running 5 s after " << GetParam().name;
    EXPECT_EQ(*status, 0) << "ended by the signal rather than the graceful path";
    EXPECT_TRUE(temporary_files(folder).empty()) << "the render's temporary file was left";
    EXPECT_FALSE(fs::exists(folder / "long.raw"));
    // The requests sent before the signal are answered: the render as one
    // cut short by the shutdown.
    const auto version = host.read_line(1s);
    ASSERT_TRUE(version.has_value());
    EXPECT_TRUE(version->starts_with(R"({"id":"v","ok":true,"type":"version",)")) << *version;
    EXPECT_EQ(
        host.read_line(1s),
        R"({"id":"r","ok":false,"type":"error","error":{"code":"shutdown_in_progress","message":"host is shutting down","recoverable":false}})");
    EXPECT_TRUE(
        contains(host.read_stderr(true), "received " + std::string(GetParam().name) + "; beginning graceful shutdown"));
}

// A short render of a tone to a WAV file: the file appears once the render,
// and every request before it, has been handled.
Json tone_render(const std::string& id, const fs::path& path) {
    const Json commands = Json::parse(R"([
        {"type":"set_transport","playing":true},
        {"type":"upsert_track","track":{"id":1}},
        {"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.5,"frequencyHz":440}])");
    return Json{{"id", id},
                {"type", "render_offline"},
                {"config", test_support::EngineSetup{.block_size = 256}.json()},
                {"durationSeconds", 0.1},
                {"tailPolicy", {{"mode", "hard_cut"}}},
                {"setupBatch", {{"version", 4}, {"sequence", 1}, {"commands", commands}}},
                {"outputFormat", "wav_f32"},
                {"outputFilePath", path.string()}};
}

bool file_appears(const fs::path& path, std::chrono::seconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A sidecar whose standard output is a pipe the test reads only when it
// chooses, holding more replies than the pipe takes.
struct UnreadClient {
    int read_end = -1;
    std::optional<ChildProcess> host;
    std::set<std::string> sent;

    UnreadClient() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read_end = out[0];
        test_support::SpawnOptions options = host_options({"--stdio"}, {{"ORVO_AUDIO_HOST_LOG", "info"}});
        options.stdout_fd = out[1];
        host.emplace(ORVO_AUDIO_HOST_BIN, options);
        ::close(out[1]);
    }
    ~UnreadClient() {
        host.reset();
        ::close(read_end);
    }
    // 400 "version" requests (over 160 KB of replies for a 64 KiB pipe) and a
    // short render to `marker`, which appears once all of them are handled.
    void fill(const fs::path& marker) {
        for (int i = 0; i < 400; ++i) {
            const std::string id = "v" + std::to_string(i);
            ASSERT_TRUE(host->write_line(R"({"id":")" + id + R"(","type":"version"})"));
            sent.insert(id);
        }
        ASSERT_TRUE(host->write_line(tone_render("last", marker).dump()));
        sent.insert("last");
        ASSERT_TRUE(file_appears(marker));
    }
    // Reads the pipe until it closes; the ids of the replies in it.
    std::set<std::string> read_replies(std::chrono::seconds limit) {
        std::string bytes;
        const auto deadline = Clock::now() + limit;
        char chunk[65536];
        while (Clock::now() < deadline) {
            pollfd ready{read_end, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t n = ::read(read_end, chunk, sizeof chunk);
            if (n <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        std::set<std::string> ids;
        std::size_t start = 0;
        for (std::size_t lf; (lf = bytes.find('\n', start)) != std::string::npos; start = lf + 1) {
            const std::string line = bytes.substr(start, lf - start);
            if (line.starts_with(R"({"id":")")) ids.insert(Json::parse(line)["id"].get<std::string>());
        }
        return ids;
    }
};

TEST_P(StopSignals, WhatWaitsIsWrittenWhileTheClientReads) {
    test_support::TempDir tmp;
    UnreadClient client;
    client.fill(tmp.file("tone.wav"));
    std::string log;
    client.host->kill(GetParam().signo);
    ASSERT_TRUE(wait_for_log(*client.host, log, "beginning graceful shutdown")) << log;
    EXPECT_FALSE(client.host->wait(300ms).has_value()) << "ended before its replies were read";
    EXPECT_EQ(client.read_replies(30s), client.sent);
    EXPECT_EQ(client.host->wait(5s), 0);
    log += client.host->read_stderr(true);
    EXPECT_FALSE(contains(log, "host loop failed")) << log;
}

TEST_P(StopSignals, TheSameSignalAgainEndsTheProcessAtOnce) {
    test_support::TempDir tmp;
    UnreadClient client;
    client.fill(tmp.file("tone.wav"));
    std::string log;
    client.host->kill(GetParam().signo);
    ASSERT_TRUE(wait_for_log(*client.host, log, "received " + std::string(GetParam().name))) << log;
    // The graceful path waits for a client that does not read.
    EXPECT_FALSE(client.host->wait(300ms).has_value());
    client.host->kill(GetParam().signo);
    EXPECT_EQ(client.host->wait(5s), 128 + GetParam().signo);
}

// A sidecar in socket mode that logs at info, and its log so far.
struct WaitingSocketHost {
    test_support::TempDir dir;
    std::string path = dir.file("s.sock");
    ChildProcess host{ORVO_AUDIO_HOST_BIN,
                      host_options({"--socket", path, "--auth-token", "t"}, {{"ORVO_AUDIO_HOST_LOG", "info"}})};
    std::string log;
    std::string waiting = "[orvo-audio-host][info] waiting for control connection on " + path + "\n";
    // Whether it came to wait for its first client.
    bool waits() { return wait_for_log(host, log, waiting); }
};

// Before a socket client came there is no session to end: the wait ends,
// with the same status. The signal's line and the wait's end are written by
// two threads: the end waits a bounded time for the signal's line, so the
// line is never lost, but a thread held past that bound may reverse them.
TEST_P(StopSignals, BeforeASocketClientConnectsTheWaitEnds) {
    WaitingSocketHost sidecar;
    ASSERT_TRUE(sidecar.waits()) << sidecar.log;
    ChildProcess& host = sidecar.host;
    std::string& log = sidecar.log;
    host.kill(GetParam().signo);
    EXPECT_EQ(host.wait(5s), 0);
    log += host.read_stderr(true);
    std::multiset<std::string> after;
    std::string rest = log.substr(log.find(sidecar.waiting) + sidecar.waiting.size());
    for (std::size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1))
        after.insert(rest.substr(0, end));
    EXPECT_EQ(after, (std::multiset<std::string>{"[orvo-audio-host][info] received " + std::string(GetParam().name) +
                                                     "; beginning graceful shutdown",
                                                 "[orvo-audio-host][info] shutdown before socket accept"}))
        << log;
}

// Whether `signo` waits, not yet taken, for the whole process `pid`.
bool pending(int pid, int signo) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1u;
    return false;
}

// A standard error nobody reads holds the first signal's line (and every
// line after it); the same signal again still ends the process at once.
TEST_P(StopSignals, TheSameSignalAgainEndsTheProcessWhileStandardErrorIsFull) {
    WaitingSocketHost sidecar;
    ASSERT_TRUE(sidecar.waits()) << sidecar.log;
    ChildProcess& host = sidecar.host;
    // Filled through an open of its own, so that the sidecar's stays blocking.
    const int fill = ::open(("/proc/" + std::to_string(host.pid()) + "/fd/2").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fill, 0);
    const std::string bytes(4096, 'x');
    while (::write(fill, bytes.data(), bytes.size()) > 0) {}
    while (::write(fill, bytes.data(), 1) > 0) {}
    ::close(fill);

    host.kill(GetParam().signo);
    // Taken before the second is sent: two pending at once are one.
    const auto deadline = Clock::now() + 20s;
    while (pending(host.pid(), GetParam().signo) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(pending(host.pid(), GetParam().signo));
    EXPECT_FALSE(host.wait(300ms).has_value()) << "ended with its line unwritten";
    host.kill(GetParam().signo);
    EXPECT_EQ(host.wait(5s), 128 + GetParam().signo);
}

INSTANTIATE_TEST_SUITE_P(Each, StopSignals, testing::ValuesIn(SIGNALS), signal_name);

}  // namespace

}  // namespace stop_signals_e2e_test
