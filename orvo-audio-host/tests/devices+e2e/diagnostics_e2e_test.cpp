// Diagnostics through the real sidecar on the null device: the periodic
// event, the two diagnostics requests with the engine control figures, every
// line within the limit with many tracks, and the emitter ending with a
// "shutdown".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "control/protocol.h"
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

    // The reply to `line`, passing over events, waited for up to a minute.
    json ask(const std::string& line) {
        EXPECT_TRUE(host.write_line(line));
        for (;;) {
            auto next = host.read_line(60s);
            if (!next) {
                ADD_FAILURE() << "no reply to " << line;
                return json();
            }
            if (!is_diagnostics_event(*next)) return json::parse(*next);
        }
    }
    // The payload of the next "diagnostics" event whose payload satisfies
    // `wanted`, waited for up to a minute: a busy machine may start the
    // sidecar, or render what the event shows, many seconds late.
    template <class Pred>
    std::optional<json> next_event(Pred wanted, std::chrono::milliseconds timeout = 60s) {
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
    // Events a stalled reader left in the pipe were sent before the second
    // counted: read them first, up to the first pause with nothing waiting.
    while (host.read_line(2ms)) {}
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
    // The track's meter too: the render thread skips publishing the tracks
    // for a block while the emitter copies them, so an event can show the
    // output's meters before the track's.
    const auto sounding = next_event([](const json& p) {
        bool track_metered = false;
        for (const json& track : p["tracks"])
            if (track["trackId"] == 1) track_metered = track["peak"].get<double>() > 0.0;
        return p["activeSynthVoices"].get<int>() > 0 && p["peakOutput"].get<double>() > 0.0 && track_metered;
    });
    ASSERT_TRUE(sounding.has_value()) << "the note never showed on the output and on its track";
    EXPECT_GT((*sounding)["rmsOutput"].get<double>(), 0.0);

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
        // The render thread applies the command when it next runs.
        const auto deadline = Clock::now() + 60s;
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

// 256 sounding tracks, each with a compressor; in the focus case track 200
// also carries eight effects, one of each kind but the spectrum, and is the
// focus. Every line stays within 65,536 bytes: a periodic event, a reply
// under the longest id, and the event a "request_diagnostics" sends after it.
struct ManyTracks {
    const char* name;
    std::size_t focus_effects;
};

void PrintTo(const ManyTracks& c, std::ostream* os) { *os << c.name; }

class ManyTracksLines : public DiagnosticsHost, public ::testing::WithParamInterface<ManyTracks> {
protected:
    static constexpr std::size_t LINE = 65536;
    static constexpr std::size_t TRACKS = 256;
    static constexpr std::uint32_t FOCUS = 200;

    std::uint64_t sequence = 0;

    void batch(const json& commands) {
        ++sequence;
        const std::string line = json{{"id", "b"},
                                      {"type", "command_batch"},
                                      {"batch", {{"version", 4}, {"sequence", sequence}, {"commands", commands}}}}
                                     .dump();
        json reply;
        for (int attempt = 0; attempt < 200; ++attempt) {
            reply = ask(line);
            if (reply["ok"] == true) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << reply.dump();
    }

    bool focused() const { return GetParam().focus_effects > 0; }

    // A line within the limit whose payload lists and counts every track, the
    // focus among those listed. Returns its payload.
    json expect_fits(const std::string& line, const std::string& what) const {
        EXPECT_LE(line.size(), LINE) << what;
        const json payload = json::parse(line)["payload"];
        const json& listed = payload["tracks"];
        EXPECT_EQ(listed.size() + payload.value("omittedTrackCount", 0u), TRACKS) << what;
        if (focused()) {
            EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const json& t) { return t["trackId"] == FOCUS; }))
                << what << ": the focus track is listed";
        }
        return payload;
    }

    // Every track counted, each one listed sounding through its compressor,
    // and the focus track's spectra showing.
    bool all_sound(const json& payload) const {
        const json& listed = payload["tracks"];
        if (listed.size() + payload.value("omittedTrackCount", 0u) != TRACKS) return false;
        for (const json& t : listed) {
            if (!t.contains("compressorInputDb")) return false;
            if (focused() && t["trackId"] == FOCUS && !t.contains("effectSpectrumDb")) return false;
        }
        return true;
    }

    // The next line that is not a periodic event, each event passed over checked.
    std::string next_reply(const std::string& what) {
        for (;;) {
            auto line = host.read_line(10s);
            if (!line) {
                ADD_FAILURE() << "no reply: " << what;
                return "null";
            }
            if (!is_diagnostics_event(*line)) return *line;
            expect_fits(*line, "an event before the reply to " + what);
        }
    }
};

TEST_P(ManyTracksLines, EveryLineFitsAndCountsTheTracksItLeavesOut) {
    ASSERT_EQ(ask(test_support::configure_line("c", {.max_tracks = TRACKS, .max_effects_per_track = 8}))["ok"], true);
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
    for (std::uint32_t first = 1; first <= TRACKS; first += 64) {
        json commands = json::array();
        for (std::uint32_t id = first; id < first + 64; ++id) {
            commands.push_back({{"type", "set_synthetic_source"},
                                {"trackId", id},
                                {"enabled", true},
                                {"gain", 0.9},
                                {"frequencyHz", 110 + id}});
            commands.push_back({{"type", "set_effect"},
                                {"trackId", id},
                                {"slot", 0},
                                {"effect", {{"kind", "compressor"}, {"enabled", true}}}});
        }
        batch(commands);
    }
    if (focused()) {
        const char* kinds[] = {"filter", "eq", "compressor", "limiter", "delay", "chorus", "reverb", "distortion"};
        json commands = json::array();
        for (std::size_t slot = 0; slot < GetParam().focus_effects; ++slot)
            commands.push_back({{"type", "set_effect"},
                                {"trackId", FOCUS},
                                {"slot", slot},
                                {"effect", {{"kind", kinds[slot]}, {"enabled", true}}}});
        commands.push_back({{"type", "set_diagnostics_focus"}, {"trackId", FOCUS}});
        batch(commands);
    }
    ASSERT_TRUE(next_event([&](const json& p) { return all_sound(p); }, 30s).has_value())
        << "the tracks never all sounded";

    for (int i = 0; i < 30; ++i) {
        const auto line = host.read_line(10s);
        ASSERT_TRUE(line && is_diagnostics_event(*line));
        expect_fits(*line, "event " + std::to_string(i));
    }

    const std::string longest_id(protocol::MAX_ID_BYTES, 'i');
    for (const char* type : {"diagnostics", "request_diagnostics"}) {
        ASSERT_TRUE(host.write_line(json{{"id", longest_id}, {"type", type}}.dump()));
        const std::string reply = next_reply(type);
        const json payload = expect_fits(reply, std::string("the reply to ") + type);
        EXPECT_EQ(json::parse(reply)["id"], longest_id);
        EXPECT_GT(payload.value("omittedTrackCount", 0u), 0u) << "beside so long an id, tracks are left out";
        if (std::string_view(type) == "diagnostics") continue;
        // The request's own event is the one with the request loop's figures.
        for (;;) {
            const auto line = host.read_line(10s);
            ASSERT_TRUE(line && is_diagnostics_event(*line)) << "no event after the reply";
            const json event = expect_fits(*line, "an event after the reply");
            if (event["engineSampleRate"].is_null()) continue;
            EXPECT_EQ(event, payload) << "the event carries the reply's payload";
            break;
        }
    }
    shut_down();
}

INSTANTIATE_TEST_SUITE_P(Cases, ManyTracksLines,
                         ::testing::Values(ManyTracks{"EachWithACompressor", 0},
                                           ManyTracks{"AndAFocusWithEightEffects", 8}),
                         [](const ::testing::TestParamInfo<ManyTracks>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

}  // namespace diagnostics_e2e_test
