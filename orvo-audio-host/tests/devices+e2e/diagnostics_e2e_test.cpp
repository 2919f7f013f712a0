// Diagnostics through the real sidecar on the null device: the periodic
// event, the two diagnostics requests with the engine control figures, and
// the emitter ending with a "shutdown".
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_setup.h"
#include "stdio_sidecar.h"

namespace diagnostics_e2e_test {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

test_support::SpawnOptions null_device_host() {
    test_support::SpawnOptions options = test_support::null_device_sidecar({"ORVO_AUDIO_HOST_DEBUG_LATCH"});
    options.skip_lines_starting_with.clear();  // the events are what these tests read
    return options;
}

bool is_diagnostics_event(const std::string& line) { return line.starts_with(test_support::DIAGNOSTICS_EVENT_PREFIX); }

// Every line is read here: events as they come, replies by id.
class DiagnosticsHost : public ::testing::Test {
protected:
    test_support::ChildProcess host{ORVO_AUDIO_HOST_BIN, null_device_host()};

    // The reply to `line`, passing over events.
    json ask(const std::string& line) {
        EXPECT_TRUE(host.write_line(line));
        for (;;) {
            auto next = host.read_line(10s);
            if (!next) {
                ADD_FAILURE() << "no reply to " << line;
                return json();
            }
            if (!is_diagnostics_event(*next)) return json::parse(*next);
        }
    }
    // The payload of the next "diagnostics" event whose payload satisfies `wanted`.
    template <class Pred>
    std::optional<json> next_event(Pred wanted, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto next = host.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!next) break;
            if (!is_diagnostics_event(*next)) {
                ADD_FAILURE() << "unexpected line " << *next;
                continue;
            }
            json payload = json::parse(*next)["payload"];
            if (wanted(payload)) return payload;
        }
        return std::nullopt;
    }
    void shut_down() {
        EXPECT_EQ(ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
        EXPECT_EQ(host.wait(10s), 0);
    }
};

TEST_F(DiagnosticsHost, AnIdleSidecarSendsAboutSixtyEventsASecond) {
    ASSERT_TRUE(next_event([](const json&) { return true; }).has_value()) << "the emitter runs from start-up";
    int events = 0;
    const auto end = Clock::now() + 1s;
    while (Clock::now() < end) {
        auto line = host.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
        if (line && is_diagnostics_event(*line)) ++events;
    }
    // A pass every 16 ms plus its own time: at most 63, and well above a
    // handful even on a loaded machine.
    EXPECT_GE(events, 15);
    EXPECT_LE(events, 63);
    shut_down();
}

TEST_F(DiagnosticsHost, RequestsCarryTheEngineControlFiguresAndEventsDoNot) {
    json before = ask(R"({"id":"d0","type":"diagnostics"})");
    EXPECT_EQ(before["type"], "diagnostics");
    EXPECT_EQ(before["payload"]["configured"], false);
    EXPECT_EQ(before["payload"]["engineSampleRate"], nullptr);
    EXPECT_EQ(before["payload"]["lastCommandBatchSequence"], 0);
    EXPECT_EQ(before["payload"]["acceptedCommandTotal"], 0);

    ASSERT_EQ(ask(test_support::configure_line("c", {.sample_rate = 44100.5}))["ok"], true);
    const json reply = ask(R"({"id":"d1","type":"request_diagnostics"})");
    EXPECT_EQ(reply["type"], "request_diagnostics");
    EXPECT_EQ(reply["payload"]["configured"], true);
    EXPECT_EQ(reply["payload"]["engineSampleRate"], 44101);
    // The emitter's own events leave the control figures at their defaults,
    // so the one event with them is the request's.
    const auto event = next_event([](const json& p) { return !p["engineSampleRate"].is_null(); });
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, reply["payload"]);

    ASSERT_EQ(ask(R"({"id":"d2","type":"diagnostics"})")["type"], "diagnostics");
    EXPECT_FALSE(next_event([](const json& p) { return !p["engineSampleRate"].is_null(); }, 300ms).has_value())
        << "\"diagnostics\" answers with the reply only";
    shut_down();
}

TEST_F(DiagnosticsHost, AfterABatchOnTheNullDeviceTheDeviceAndBatchFiguresShow) {
    ASSERT_EQ(ask(test_support::configure_line("c"))["ok"], true);
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
    json batch;
    for (int attempt = 0; attempt < 200; ++attempt) {
        batch = ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":3,"commands":[)"
                    R"({"type":"set_master","gain":0.5},{"type":"set_diagnostics_focus","trackId":2}]}})");
        if (batch["ok"] == true) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(batch["ok"], true) << batch.dump();

    const json payload = ask(R"({"id":"d","type":"diagnostics"})")["payload"];
    EXPECT_EQ(payload["configured"], true);
    EXPECT_EQ(payload["deviceOpen"], true);
    EXPECT_EQ(payload["deviceName"], "Null Output");
    EXPECT_EQ(payload["sampleRate"], 48000.0);
    EXPECT_EQ(payload["bufferFrames"], 256);
    EXPECT_EQ(payload["estimatedOutputLatencyMs"], 256.0 / 48000.0 * 1000.0);
    EXPECT_EQ(payload["lastCommandBatchSequence"], 3);
    EXPECT_EQ(payload["acceptedCommandTotal"], 2);
    EXPECT_EQ(payload["diagnosticsFocusTrackId"], 2);
    EXPECT_GT(payload["processCount"].get<std::uint64_t>(), 0u);

    // An event gathered before the batch may still be written after the
    // reply, so the focus shows in one of the next events, not the very next.
    const auto event =
        next_event([](const json& p) { return p["deviceOpen"] == true && p["diagnosticsFocusTrackId"] == 2; });
    ASSERT_TRUE(event.has_value()) << "the focus reaches the emitter's events too";
    EXPECT_EQ((*event)["configured"], false);
    shut_down();
}

TEST_F(DiagnosticsHost, ANoteMovesTheVoiceCountsAndMetersAndAReleaseBringsThemBack) {
    ASSERT_EQ(ask(test_support::configure_line("c"))["ok"], true);
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
    const auto send = [&](std::uint64_t sequence, const std::string& commands) {
        json reply;
        for (int attempt = 0; attempt < 200; ++attempt) {
            reply = ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" +
                        std::to_string(sequence) + R"(,"commands":[)" + commands + "]}}");
            if (reply["ok"] == true) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(reply["ok"], true) << reply.dump();
    };
    const auto silent = next_event([](const json& p) { return p["deviceOpen"] == true; });
    ASSERT_TRUE(silent.has_value());
    EXPECT_EQ((*silent)["activeSynthVoices"], 0);
    EXPECT_EQ((*silent)["peakOutput"], 0.0);

    send(1, R"({"type":"upsert_track","track":{"id":1}},)"
            R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":1,"patchVersion":2,)"
            R"("oscA":{"enabled":true,"level":1}}})");
    const auto sounding = next_event(
        [](const json& p) { return p["activeSynthVoices"].get<int>() > 0 && p["peakOutput"].get<double>() > 0.0; });
    ASSERT_TRUE(sounding.has_value()) << "the note never showed";
    EXPECT_GT((*sounding)["rmsOutput"].get<double>(), 0.0);
    bool track_metered = false;
    for (const json& track : (*sounding)["tracks"])
        if (track["trackId"] == 1) track_metered = track["peak"].get<double>() > 0.0;
    EXPECT_TRUE(track_metered) << sounding->dump();

    send(2, R"({"type":"synth_all_notes_off"})");
    EXPECT_TRUE(next_event([](const json& p) { return p["activeSynthVoices"] == 0; }).has_value())
        << "the voice count never fell back";
    shut_down();
}

// A position beyond the beats a plan may name (0 to 1,048,576) is held to
// them, whichever unit names it: the diagnostics show the transport in
// seconds and in beats, never null.
TEST_F(DiagnosticsHost, ATransportPositionIsHeldToTheBeatsAPlanMayName) {
    constexpr double LAST_BEAT = 1'048'576.0;
    ASSERT_EQ(ask(test_support::configure_line("c"))["ok"], true);
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
    struct Case {
        const char* keys;
        double bpm;
        double beats;
    };
    // Each case stands elsewhere than the one before, so its own command shows.
    const Case cases[] = {
        {R"("positionBeats":1e308)", 120.0, LAST_BEAT},
        {R"("positionBeats":-1e308)", 120.0, 0.0},
        {R"("positionSeconds":1e308)", 120.0, LAST_BEAT},
        {R"("positionBeats":1000)", 120.0, 1000.0},
        {R"("positionBeats":1048577)", 120.0, LAST_BEAT},
        {R"("positionSeconds":-1e308)", 120.0, 0.0},
        {R"("positionSeconds":1e7)", 120.0, LAST_BEAT},
        {R"("positionSeconds":1e308,"positionBeats":10)", 120.0, 10.0},
        {R"("positionBeats":1e308)", 30.0, LAST_BEAT},
    };
    std::uint64_t sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        json reply;
        ++sequence;
        for (int attempt = 0; attempt < 200; ++attempt) {
            reply = ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" +
                        std::to_string(sequence) + R"(,"commands":[{"type":"set_transport","playing":false,)" +
                        R"("tempoBpm":)" + std::to_string(c.bpm) + "," + c.keys + "}]}}");
            if (reply["ok"] == true) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        const double seconds = c.beats * 60.0 / c.bpm;
        json payload;
        const auto deadline = Clock::now() + 5s;
        while (Clock::now() < deadline) {
            payload = ask(R"({"id":"d","type":"diagnostics"})")["payload"];
            if (payload["transportSeconds"] == seconds && payload["transportBeats"] == c.beats) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(payload["transportSeconds"], seconds);
        EXPECT_EQ(payload["transportBeats"], c.beats);
    }
    shut_down();
}

TEST_F(DiagnosticsHost, ShutdownEndsTheEmitter) {
    ASSERT_TRUE(next_event([](const json&) { return true; }).has_value());
    ASSERT_TRUE(host.write_line(R"({"id":"s","type":"shutdown"})"));
    // Exit needs the emitter joined; a pass plus 16 ms is all it may take,
    // so a stuck emitter shows as no exit at all.
    EXPECT_EQ(host.wait(10s), 0);
    const std::string rest = host.read_all_stdout(1s);
    EXPECT_NE(rest.find(R"({"id":"s","ok":true,"type":"shutdown","payload":{}})"), std::string::npos);
}

}  // namespace

}  // namespace diagnostics_e2e_test
