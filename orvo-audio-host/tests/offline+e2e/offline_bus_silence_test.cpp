// A ringing return bus whose only sender's send level glides to 0 rings on
// as a free decay, heard through the sidecar binary: window by window it
// sounds as if the send had stayed, with no step when the send goes and no
// old tail coming back when it returns; once rung out, the render's reply
// counts it as no tail at the cutoff.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "offline_host.h"
#include "process_harness.h"

namespace offline_bus_silence_test {

namespace {

using Json = nlohmann::json;
using test_support::ChildProcess;

using offline_host::RATE;
constexpr double WINDOW = 0.02;  // seconds per RMS window

// RMS of both channels per WINDOW from `from` seconds to the end.
std::vector<double> windows(const std::vector<float>& stereo, double from) {
    const auto width = static_cast<std::size_t>(WINDOW * RATE) * 2;
    std::vector<double> out;
    for (std::size_t a = static_cast<std::size_t>(from * RATE) * 2; a + width <= stereo.size(); a += width) {
        double sum = 0.0;
        for (std::size_t i = a; i < a + width; ++i) sum += static_cast<double>(stereo[i]) * stereo[i];
        out.push_back(std::sqrt(sum / static_cast<double>(width)));
    }
    return out;
}

Json reverb_send() {
    return Json{{"kind", "reverb"}, {"enabled", true}, {"route", "send"},    {"sendLevel", 1.0},
                {"busId", 0},       {"rampMs", 30.0},  {"decaySeconds", 2.5}};
}

using SendPoints = std::vector<std::pair<double, double>>;  // (beats at 120 bpm, level)

// A plan of a half-second note on track 1 into the reverb bus through
// `send`, its send level automated along `send_points` (none: no lane); a
// second track stays silent.
Json note_into_reverb(const Json& send, const SendPoints& send_points) {
    Json lanes = Json::array();
    if (!send_points.empty()) {
        Json points = Json::array();
        for (const auto& [beat, level] : send_points) points.push_back(Json{{"timeBeats", beat}, {"value", level}});
        lanes.push_back(Json{{"laneId", "send"},
                             {"trackId", "t1"},
                             {"target", {{"kind", "effect"}, {"trackId", "t1"}, {"slot", 0}, {"param", "sendLevel"}}},
                             {"points", points}});
    }
    const Json note{{"kind", "synth"}, {"eventId", "n1"},   {"key", "n1"},
                    {"pitch", 57},     {"startBeats", 0.0}, {"durationBeats", 1.0},
                    {"velocity", 100}, {"voiceId", 1},      {"frequencyHz", 220.0}};
    const auto track = offline_host::synth_track;
    return offline_host::plan_of(Json::array({track("t1", 1, Json::array({note}), Json::array({send})),
                                              track("t2", 2, Json::array(), Json::array())}),
                                 lanes);
}

Json play_from_the_start() {
    return Json::array({Json{{"type", "set_transport"}, {"playing", true}, {"positionSeconds", 0.0}}});
}

// A plan plays a half-second note on track 1 into the reverb bus. The send
// level may be automated to 0 at 1 s and back to 1 at 1.6 s (changes later
// than the setup reach an offline render only through a plan). Once the
// note's release is over the sender sends silence, so the bus must sound
// exactly as when the send is held: no step to 0 while the send is down, no
// tail frozen at 1 s and replayed when it returns.
TEST(OfflineBusSilence, ABusWhoseSendGlidesToZeroDecaysFreelyAndDoesNotReplay) {
    struct Case {
        const char* name;
        SendPoints send_points;
    };
    const Case cases[] = {
        {"held", {}},
        {"down at 1 s, up at 1.6 s", {{0.0, 1.0}, {2.0, 1.0}, {2.001, 0.0}, {3.2, 0.0}, {3.201, 1.0}}},
        {"down at 1 s for good", {{0.0, 1.0}, {2.0, 1.0}, {2.001, 0.0}}},
    };
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, offline_host::stdio_host());
    std::vector<double> held;
    int renders = 0;
    for (const Case& c : cases) {
        const Json plan = note_into_reverb(reverb_send(), c.send_points);
        const auto rms = windows(offline_host::render_wav(host, tmp.file("r" + std::to_string(renders++) + ".wav"), 2.2,
                                                          play_from_the_start(), plan),
                                 0.5);
        ASSERT_FALSE(rms.empty()) << c.name;
        if (held.empty()) {
            held = rms;
            // The free decay: heard in every window to the end, and falling
            // from one 300 ms stretch to the next (shorter stretches beat
            // with the reverb's modes).
            for (std::size_t w = 0; w < held.size(); ++w) ASSERT_GT(held[w], 0.001) << "window " << w;
            const auto energy = [&](std::size_t from) {
                double e = 0.0;
                for (std::size_t k = from; k < from + 15; ++k) e += held[k] * held[k];
                return e;
            };
            for (std::size_t w = 20; w + 15 <= held.size(); w += 15)
                EXPECT_LT(energy(w), energy(w - 15)) << "at " << 0.5 + WINDOW * static_cast<double>(w) << " s";
            continue;
        }
        ASSERT_EQ(rms.size(), held.size()) << c.name;
        for (std::size_t w = 0; w < rms.size(); ++w) {
            const double t = 0.5 + WINDOW * static_cast<double>(w);
            EXPECT_NEAR(rms[w], held[w], 0.01 * held[w] + 1e-6) << c.name << " at " << t << " s";
        }
    }
}

// The reply tells whether a tail still rang at the cutoff. A 0.5 s reverb
// bus has rung out 3 s after its send drops to 0 and is no tail then, as
// when its send is held (its output never comes down to zeros: the reverb's
// stores carry an offset against denormals); cut while it rings, it is.
TEST(OfflineBusSilence, ABusThatHasRungOutIsNoTailAtTheCutoff) {
    struct Case {
        const char* name;
        SendPoints send_points;
        double seconds;
        bool tail_at_cutoff;
    };
    const SendPoints down_at_1_s = {{0.0, 1.0}, {2.0, 1.0}, {2.001, 0.0}};
    const Case cases[] = {
        {"held, cut at 4 s", {}, 4.0, false},
        {"down at 1 s, cut at 4 s", down_at_1_s, 4.0, false},
        {"down at 1 s, cut at 1.5 s", down_at_1_s, 1.5, true},
    };
    // The send glides to 0 in about 0.14 s (10 ms ramps).
    Json send = reverb_send();
    send.erase("rampMs");
    send["decaySeconds"] = 0.5;
    test_support::TempDir tmp;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, offline_host::stdio_host());
    int renders = 0;
    for (const Case& c : cases) {
        const Json reply =
            offline_host::render_to_wav(host, tmp.file("t" + std::to_string(renders++) + ".wav"), c.seconds,
                                        play_from_the_start(), note_into_reverb(send, c.send_points));
        ASSERT_FALSE(reply.is_null()) << c.name;
        EXPECT_EQ(reply["payload"]["tailActiveAtCutoff"], c.tail_at_cutoff) << c.name;
    }
}

}  // namespace

}  // namespace offline_bus_silence_test
