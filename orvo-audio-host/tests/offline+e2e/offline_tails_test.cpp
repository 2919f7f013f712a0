// What is heard of the return buses through the sidecar binary: an enabled
// send keeps its bus when another track carries a disabled send to it, and a
// bus whose only sender's send level drops to 0 rings out instead of
// stopping dead, and does not replay a frozen tail when the send comes back.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "offline_host.h"
#include "process_harness.h"

namespace offline_tails_test {

namespace {

using Json = nlohmann::json;
using test_support::ChildProcess;

using offline_host::RATE;

// RMS of both channels over [from, to) seconds.
double rms(const std::vector<float>& stereo, double from, double to) {
    const auto a = static_cast<std::size_t>(from * RATE) * 2;
    const auto b = std::min(stereo.size(), static_cast<std::size_t>(to * RATE) * 2);
    double sum = 0.0;
    for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(stereo[i]) * stereo[i];
    return b > a ? std::sqrt(sum / static_cast<double>(b - a)) : 0.0;
}

Json reverb_send(bool enabled) {
    return Json{{"kind", "reverb"}, {"enabled", enabled}, {"route", "send"}, {"sendLevel", 1.0}, {"busId", 0}};
}

// Track 1 sends a 440 Hz source, heard for the first 0.5 s, to the reverb
// bus; track 2 carries another reverb send (enabled, disabled) or none.
TEST(OfflineTails, ADisabledSendOnAnotherTrackLeavesTheReverbTailInPlace) {
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, offline_host::stdio_host());
    const auto tail_of = [&](const std::string& name, std::optional<bool> second_send) {
        Json commands = Json::array({
            Json{{"type", "upsert_track"}, {"track", {{"id", 1}}}},
            Json{{"type", "upsert_track"}, {"track", {{"id", 2}}}},
            Json{{"type", "set_synthetic_source"},
                 {"trackId", 1},
                 {"enabled", true},
                 {"gain", 0.5},
                 {"frequencyHz", 440.0}},
            Json{{"type", "set_synthetic_source"}, {"trackId", 1}, {"enabled", false}, {"timeSeconds", 0.5}},
            Json{{"type", "set_effect"}, {"trackId", 1}, {"slot", 0}, {"effect", reverb_send(true)}},
        });
        if (second_send)
            commands.push_back(
                Json{{"type", "set_effect"}, {"trackId", 2}, {"slot", 0}, {"effect", reverb_send(*second_send)}});
        const auto sound = offline_host::render_wav(host, tmp.file(name + ".wav"), 1.0, commands);
        return rms(sound, 0.6, 1.0);
    };
    const double alone = tail_of("alone", std::nullopt);
    EXPECT_GT(alone, 0.02) << "the reverb tail rings after the source stops";
    EXPECT_NEAR(tail_of("second_enabled", true), alone, 1e-6 * alone);
    EXPECT_NEAR(tail_of("second_disabled", false), alone, 1e-6 * alone);
}

// A plan plays a half-second note on track 1, which sends to the reverb bus;
// an automation lane may drop the send level to 0 at 0.5 s and raise it to 1
// again at 1.5 s, while nothing plays.
TEST(OfflineTails, AReverbBusRingsOutWhenItsSendLevelDropsAndDoesNotReplayWhenItReturns) {
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, offline_host::stdio_host());
    const Json note{{"kind", "synth"}, {"eventId", "n1"},   {"key", "n1"},
                    {"pitch", 69},     {"startBeats", 0.0}, {"durationBeats", 1.0},
                    {"velocity", 100}, {"voiceId", 1},      {"frequencyHz", 440.0}};
    const auto track = offline_host::synth_track;
    Json send = reverb_send(true);
    send["decaySeconds"] = 2.0;
    const auto sound_of = [&](const std::string& name, bool automated) {
        Json lanes = Json::array();
        if (automated) {
            Json points = Json::array();
            for (const auto& [beat, value] : {std::pair{0.0, 1.0}, {1.0, 1.0}, {1.001, 0.0}, {3.0, 0.0}, {3.001, 1.0}})
                points.push_back(Json{{"timeBeats", beat}, {"value", value}});
            lanes.push_back(
                Json{{"laneId", "send"},
                     {"trackId", "t1"},
                     {"target", {{"kind", "effect"}, {"trackId", "t1"}, {"slot", 0}, {"param", "sendLevel"}}},
                     {"points", points}});
        }
        const Json plan = offline_host::plan_of(Json::array({track("t1", 1, Json::array({note}), Json::array({send})),
                                                             track("t2", 2, Json::array(), Json::array())}),
                                                lanes);
        const Json play = Json::array({Json{{"type", "set_transport"}, {"playing", true}, {"positionSeconds", 0.0}}});
        return offline_host::render_wav(host, tmp.file(name + ".wav"), 2.0, play, plan);
    };
    const auto steady = sound_of("send_held", false);
    const auto dropped = sound_of("send_dropped", true);
    const double steady_tail = rms(steady, 0.7, 1.0);
    ASSERT_GT(steady_tail, 0.01);
    // The voice's own release no longer reaches the bus after 0.5 s, so the
    // tail is a little weaker, but it rings on.
    EXPECT_GT(rms(dropped, 0.7, 1.0), 0.7 * steady_tail);
    // Back at full send with nothing playing: the tail goes on decaying, no
    // louder than with the send held throughout.
    const double steady_late = rms(steady, 1.5, 2.0);
    ASSERT_GT(steady_late, 0.0);
    EXPECT_LT(rms(dropped, 1.5, 2.0), 1.2 * steady_late);
}

}  // namespace

}  // namespace offline_tails_test
