// Output streams starting and stopping on a private PulseAudio daemon: opens
// in quick succession leave the sink as they found it; a take of the monitor
// places a click where it played; and the previous stream comes back once a
// server stopped during an open answers again.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "process_harness.h"
#include "private_server.h"

namespace stream_start_test {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace private_server;
using Clock = std::chrono::steady_clock;

// 48 kHz at the default 512 frames: a buffer every 10.7 ms.
constexpr double BUFFERS_PER_SECOND = 48000.0 / 512.0;

std::string open_private(int rate) {
    return R"({"id":"o","type":"open_device","deviceId":"OrvoPrivate","sampleRate":)" + std::to_string(rate) + "}";
}

std::uint64_t process_count(PrivateHost& host) { return host.diagnostics()["processCount"].get<std::uint64_t>(); }

// The sink's state as the server lists it ("IDLE", "RUNNING", "SUSPENDED").
std::string sink_state(const PrivateServer& server) {
    const auto listed = server.pactl({"list", "short", "sinks"});
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("orvo_private") == std::string::npos) continue;
        const auto last = line.find_last_of(" \t");
        return line.substr(last + 1);
    }
    return "";
}

// Opens sent together, and a shutdown sent with the last: a stream dropped
// at once leaves the sink as it found it, never suspended: it runs while a
// stream plays and is idle once the sidecar is gone.
TEST(FirstMoments, OpensInQuickSuccessionLeaveTheSinkPlaying) {
    PrivateServer server({PRIVATE_SINK});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        {
            PrivateHost host(server);
            ASSERT_TRUE(host.write(open_private(48000) + "\n" + open_private(44100) + "\n"));
            EXPECT_EQ(host.read_reply()["ok"], true);
            EXPECT_EQ(host.read_reply()["ok"], true);
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(sink_state(server), "RUNNING");
            ASSERT_TRUE(host.write(open_private(48000) + "\n"));
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(sink_state(server), "IDLE");
    }
}

// Where a take places a click the engine played at a known transport time,
// recorded from the monitor of the sink it played on: the loopback whose
// delay the take's correction must undo. Takes placed the click 30 to 60 ms
// early: the output stream's buffer was counted twice (the stream clock dates
// its buffers after it).
struct Moment {
    const char* name;
    std::chrono::milliseconds after_open;
};
void PrintTo(const Moment& moment, std::ostream* out) { *out << moment.name; }

class LoopbackTake : public ::testing::TestWithParam<Moment> {};

TEST_P(LoopbackTake, PlacesAClickWhereItWasPlayed) {
    constexpr double CLICK_AT = 0.6;  // transport seconds
    PrivateServer server({PRIVATE_SINK});
    PrivateHost host(server);
    test_support::TempDir dir;
    ASSERT_EQ(host.ask(R"({"id":"c","type":"configure","config":{"version":4,"sampleRate":48000,"blockSize":128,)"
                       R"("maxTracks":4,"maxBuses":2,"maxEffectsPerTrack":2,"maxVoices":16}})")["ok"],
              true);
    ASSERT_EQ(host.ask(open_private(48000))["ok"], true);
    const auto opened_at = Clock::now();
    // Refused until the stream's first buffer has installed the engine.
    json ready;
    for (int attempt = 0; attempt < 300 && ready["ok"] != true; ++attempt) {
        ready = host.ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":1,"commands":[)"
                         R"({"type":"upsert_track","track":{"id":1}}]}})");
        if (ready["ok"] != true) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ready["ok"], true) << ready.dump();
    std::this_thread::sleep_until(opened_at + GetParam().after_open);
    // The transport starts from 0 a little later on the engine clock, and a
    // square wave without attack sounds CLICK_AT into it.
    const double start = host.diagnostics()["scheduleClockSeconds"].get<double>() + 0.3;
    const std::string at = std::to_string(start);
    const std::string click = std::to_string(start + CLICK_AT);
    const std::string off = std::to_string(start + CLICK_AT + 0.05);
    const json played =
        host.ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":2,"commands":[)"
                 R"({"type":"set_transport","playing":true,"positionSeconds":0,"timeSeconds":)" +
                 at + "}," + R"({"type":"synth_note_on","timeSeconds":)" + click +
                 R"(,"layer":{"trackId":1,"voiceId":1,"frequencyHz":1000,"waveform":"square","gain":0.5,)"
                 R"("ampEnvelope":{"attackMs":0,"releaseMs":1}}},)"
                 R"({"type":"synth_note_off","timeSeconds":)" +
                 off + R"(,"trackId":1,"voiceId":1}]}})");
    ASSERT_EQ(played["ok"], true) << played.dump();
    const json started = host.ask(R"({"id":"i","type":"start_input_capture","deviceId":"Monitor of OrvoPrivate",)"
                                  R"("transportStartSeconds":0})");
    ASSERT_EQ(started["ok"], true) << started.dump();
    std::this_thread::sleep_for(1600ms);
    const std::string path = dir.file("take.wav");
    const json stopped = host.ask(R"({"id":"s","type":"stop_input_capture","outputFilePath":")" + path + R"("})");
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    ASSERT_EQ(stopped["payload"]["timingAvailable"], true) << stopped.dump();
    SF_INFO info;
    const auto left = left_channel(path, info);
    const auto first = std::find_if(left.begin(), left.end(), [](float v) { return std::abs(v) > 0.05f; });
    ASSERT_NE(first, left.end()) << "the take holds no click";
    const double placed = stopped["payload"]["placementOffsetSeconds"].get<double>() +
                          static_cast<double>(first - left.begin()) / stopped["payload"]["sampleRate"].get<double>();
    // The null sink's own latency swings by about a block between buffers.
    // A take is dated by the instant its first buffer's callback runs, which
    // a busy machine can only make later: a take placed late by up to
    // LATE_ON_A_BUSY_MACHINE is that, one placed early is corrected wrongly.
    constexpr double SWING = 0.025;
    constexpr double LATE_ON_A_BUSY_MACHINE = 0.15;
    EXPECT_GE(placed, CLICK_AT - SWING) << stopped.dump();
    EXPECT_LE(placed, CLICK_AT + SWING + LATE_ON_A_BUSY_MACHINE) << stopped.dump();
}

INSTANTIATE_TEST_SUITE_P(Moments, LoopbackTake, ::testing::Values(Moment{"SecondsLater", 3s}),
                         [](const ::testing::TestParamInfo<Moment>& moment) { return moment.param.name; });

// The server stopped for longer than an open waits while an open at another
// rate runs: the open fails and so does the reopen of the previous stream.
// Once the server goes on, the previous stream plays again with no request
// from the client (nothing played until the client opened again).
TEST(StoppedDuringAnOpen, ThePreviousStreamPlaysAgainOnceTheServerAnswers) {
    PrivateServer server({PRIVATE_SINK});
    PrivateHost host(server);
    ASSERT_EQ(host.ask(open_private(48000))["ok"], true);
    std::this_thread::sleep_for(500ms);

    server.signal(SIGSTOP);
    const auto stopped_at = Clock::now();
    const json failed = host.ask(open_private(44100));
    EXPECT_EQ(failed["ok"], false) << failed.dump();
    // Stopped for more than the open's waits together.
    std::this_thread::sleep_until(stopped_at + 4s);
    server.signal(SIGCONT);

    const auto until = Clock::now() + 5s;
    json d = host.diagnostics();
    while (d["deviceOpen"] != true && Clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        d = host.diagnostics();
    }
    ASSERT_EQ(d["deviceOpen"], true) << d.dump();
    EXPECT_EQ(d["sampleRate"], 48000.0);
    EXPECT_EQ(d["deviceName"], "OrvoPrivate");
    // It plays: a quarter of a second's buffers. A sink the stream that went
    // away had kept busy may hold the first ones back, as on any busy sink.
    const std::uint64_t first = d["processCount"].get<std::uint64_t>();
    const auto played_by = Clock::now() + 5s;
    std::uint64_t played = 0;
    while ((played = process_count(host) - first) < 0.25 * BUFFERS_PER_SECOND && Clock::now() < played_by)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(played, static_cast<std::uint64_t>(0.25 * BUFFERS_PER_SECOND));
    EXPECT_EQ(host.diagnostics()["lastError"]["code"], "device_open_failed") << "the failed open's error was lost";
}

}  // namespace stream_start_test
