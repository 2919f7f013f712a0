// A ringing reverb bus through the real sidecar on the null device, when
// its only sender stops being heard (muted, another track soloed, its send
// level set to 0) and comes back: the tail goes on decaying from where it
// was, it neither stops dead nor comes back at the level it had.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "stdio_sidecar.h"

namespace bus_silence_e2e_test {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct LiveHost {
    test_support::ChildProcess host{ORVO_AUDIO_HOST_BIN, options()};
    std::uint64_t sequence = 0;

    static test_support::SpawnOptions options() {
        test_support::SpawnOptions o = test_support::null_device_sidecar({"ORVO_AUDIO_HOST_DEBUG_LATCH"});
        o.skip_lines_starting_with.clear();  // the diagnostics events carry the output peak
        return o;
    }
    static bool is_event(const std::string& line) { return line.starts_with(test_support::DIAGNOSTICS_EVENT_PREFIX); }

    json ask(const std::string& line) {
        EXPECT_TRUE(host.write_line(line));
        for (;;) {
            auto next = host.read_line(10s);
            if (!next) {
                ADD_FAILURE() << "no reply to " << line;
                return json();
            }
            if (!is_event(*next)) return json::parse(*next);
        }
    }
    void batch(const std::string& commands) {
        ++sequence;
        json reply;
        for (int attempt = 0; attempt < 200; ++attempt) {
            reply = ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" + std::to_string(sequence) +
                        R"(,"commands":[)" + commands + "]}}");
            if (reply["ok"] == true) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << reply.dump();
    }
    // The output peaks of the diagnostics events that arrive within `span`.
    std::vector<float> peaks_for(std::chrono::milliseconds span) {
        std::vector<float> peaks;
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            auto line = host.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (line && is_event(*line)) peaks.push_back(json::parse(*line)["payload"]["peakOutput"].get<float>());
        }
        return peaks;
    }
};

TEST(LiveBusSilence, ARingingBusDecaysOnWhileItsSenderIsNotHeardAndDoesNotComeBackLouder) {
    struct Case {
        const char* name;
        const char* away;
        const char* back;
    };
    const char* send = R"({"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"reverb","enabled":true,"route":"send","busId":0,"decaySeconds":4,"sendLevel":)";
    const std::string send_full = std::string(send) + "1}}";
    const std::string send_off = std::string(send) + "0}}";
    const Case cases[] = {
        {"muted", R"({"type":"set_track_params","trackId":1,"mute":true})", R"({"type":"set_track_params","trackId":1,"mute":false})"},
        {"other soloed", R"({"type":"set_track_params","trackId":2,"solo":true})", R"({"type":"set_track_params","trackId":2,"solo":false})"},
        {"send at 0", send_off.c_str(), send_full.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveHost live;
        ASSERT_EQ(live.ask(R"({"id":"c","type":"configure","config":[4,48000,256,4,2,2,16]})")["ok"], true);
        ASSERT_EQ(live.ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
        live.batch(R"({"type":"upsert_track","track":{"id":1}},{"type":"upsert_track","track":{"id":2}},)"
                   R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.5,"frequencyHz":220,"waveform":"saw"},)" +
                   send_full);
        (void)live.peaks_for(800ms);  // the bus fills
        live.batch(R"({"type":"set_synthetic_source","trackId":1,"enabled":false})");
        const auto ringing = live.peaks_for(300ms);
        ASSERT_FALSE(ringing.empty());
        const float before = ringing.back();
        ASSERT_GT(before, 0.01f) << "the bus rings once the source stops";

        live.batch(c.away);
        const auto away = live.peaks_for(1500ms);
        ASSERT_GE(away.size(), 12u);
        // No step to silence: the first peaks after the change are the tail's.
        EXPECT_GT(*std::min_element(away.begin(), away.begin() + 2), 0.3f * before);
        // The loudest of the last peaks while away (about 200 ms: the peaks
        // of a reverb tail beat).
        const float last_away = *std::max_element(away.end() - std::min<std::ptrdiff_t>(12, std::ssize(away)), away.end());
        EXPECT_GT(last_away, 0.0f) << "still ringing";
        EXPECT_LT(last_away, 0.3f * before) << "and decaying";

        live.batch(c.back);
        const auto back = live.peaks_for(500ms);
        ASSERT_FALSE(back.empty());
        // Back: the free decay goes on; a tail frozen at the change would
        // come back at `before`.
        const float loudest_back = *std::max_element(back.begin(), back.end());
        EXPECT_LT(loudest_back, 1.3f * last_away) << "before " << before << ", last while away " << last_away;

        EXPECT_EQ(live.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
        EXPECT_EQ(live.host.wait(10s), 0);
    }
}

}  // namespace

}  // namespace bus_silence_e2e_test
