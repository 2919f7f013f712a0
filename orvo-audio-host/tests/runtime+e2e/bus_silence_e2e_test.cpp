// A ringing reverb bus through the real sidecar on the null device, when
// its only sender stops being heard (muted, another track soloed, its send
// level set to 0) and comes back: the tail goes on decaying from where it
// was, it neither stops dead nor comes back at the level it had; left alone,
// it stops once it has rung out, and the diagnostics count no tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_setup.h"
#include "null_device_sidecar.h"

namespace bus_silence_e2e_test {

namespace {

using namespace std::chrono_literals;

using LiveHost = null_device_sidecar::NullDeviceSidecar;
using Peak = LiveHost::Peak;

constexpr double DECAY_SECONDS = 4.0;  // the ringing bus's reverb, -60 dB over it

// The amplitude a freely decaying tail keeps from one peak to a later one.
double free_decay(const Peak& from, const Peak& to) {
    return std::pow(10.0, -3.0 * (to.seconds - from.seconds) / DECAY_SECONDS);
}
bool by_peak(const Peak& a, const Peak& b) { return a.peak < b.peak; }

TEST(LiveBusSilence, ARingingBusDecaysOnWhileItsSenderIsNotHeardAndDoesNotComeBackLouder) {
    struct Case {
        const char* name;
        const char* away;
        const char* back;
    };
    const char* send =
        R"({"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"reverb","enabled":true,"route":"send","busId":0,"decaySeconds":4,"sendLevel":)";
    const std::string send_full = std::string(send) + "1}}";
    const std::string send_off = std::string(send) + "0}}";
    const Case cases[] = {
        {"muted", R"({"type":"set_track_params","trackId":1,"mute":true})",
         R"({"type":"set_track_params","trackId":1,"mute":false})"},
        {"other soloed", R"({"type":"set_track_params","trackId":2,"solo":true})",
         R"({"type":"set_track_params","trackId":2,"solo":false})"},
        {"send at 0", send_off.c_str(), send_full.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveHost live;
        ASSERT_EQ(live.ask(test_support::configure_line("c", {.block_size = 256}))["ok"], true);
        ASSERT_EQ(live.ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
        live.batch(
            R"({"type":"upsert_track","track":{"id":1}},{"type":"upsert_track","track":{"id":2}},)"
            R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.5,"frequencyHz":220,"waveform":"saw"},)" +
            send_full);
        (void)live.peaks_over_audio(0.8);  // the bus fills
        live.batch(R"({"type":"set_synthetic_source","trackId":1,"enabled":false})");
        const auto ringing = live.peaks_over_audio(0.3);
        ASSERT_FALSE(ringing.empty());
        const Peak before = ringing.back();
        ASSERT_GT(before.peak, 0.01f) << "the bus rings once the source stops";

        // Windows are of the audio rendered, not of the wall clock: a loaded
        // machine renders less than it waits, and the tail decays only as
        // the stream plays on.
        live.batch(c.away);
        const auto away = live.peaks_over_audio(1.5);
        ASSERT_GE(away.size(), 12u);
        // No step to silence: the first peaks after the change are the
        // tail's, less only what a free decay took while the change went
        // through.
        const double first_away = std::min(away[0].peak, away[1].peak);
        EXPECT_GT(first_away, 0.3 * before.peak * free_decay(before, away[1]))
            << "before " << before.peak << ", " << away[1].seconds - before.seconds << " s of audio earlier";
        // The loudest of the last peaks while away: of the last 200 ms of
        // audio, and of at least the last 12 (the peaks of a reverb tail beat).
        auto last = away.end() - 12;
        while (last != away.begin() && (last - 1)->seconds >= away.back().seconds - 0.2) --last;
        const float last_away = std::max_element(last, away.end(), by_peak)->peak;
        EXPECT_GT(last_away, 0.0f) << "still ringing";
        EXPECT_LT(last_away, 0.3f * before.peak) << "and decaying";

        live.batch(c.back);
        const auto back = live.peaks_over_audio(0.5);
        ASSERT_FALSE(back.empty());
        // Back: the free decay goes on; a tail frozen at the change would
        // come back at `before`.
        const float loudest_back = std::max_element(back.begin(), back.end(), by_peak)->peak;
        EXPECT_LT(loudest_back, 1.3f * last_away) << "before " << before.peak << ", last while away " << last_away;

        EXPECT_EQ(live.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
        EXPECT_EQ(live.host.wait(10s), 0);
    }
}

// A 0.5 s reverb's tail falls far under a 24-bit step within about 2 s, but
// its output never comes down to zeros (its stores carry an offset against
// denormals): the bus must stop all the same, and "tailActiveCount" go from
// 1 while it rings to 0.
TEST(LiveBusSilence, AReverbBusWhoseSenderFellSilentStopsCountingAsATailOnceItHasRungOut) {
    struct Case {
        const char* name;
        const char* away;
    };
    const char* send =
        R"({"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"reverb","enabled":true,"route":"send","busId":0,"decaySeconds":0.5,"sendLevel":)";
    const std::string send_full = std::string(send) + "1}}";
    const std::string send_off = std::string(send) + "0}}";
    const Case cases[] = {
        {"muted", R"({"type":"set_track_params","trackId":1,"mute":true})"},
        {"send at 0", send_off.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveHost live;
        ASSERT_EQ(live.ask(test_support::configure_line("c", {.block_size = 256}))["ok"], true);
        ASSERT_EQ(live.ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
        // The source plays on: muted, or heard dry with the send at 0, it
        // no longer reaches the bus.
        live.batch(
            R"({"type":"upsert_track","track":{"id":1}},)"
            R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.5,"frequencyHz":220,"waveform":"saw"},)" +
            send_full);
        (void)live.peaks_over_audio(0.5);  // the bus fills
        live.batch(c.away);

        const auto watch = live.watch_tails_stop(8.0);
        EXPECT_TRUE(watch.rang) << "the bus rings out as a tail first";
        ASSERT_TRUE(watch.stopped) << "the bus still counts as a tail 8 s of audio on";
        (void)live.peaks_over_audio(0.3);
        EXPECT_EQ(live.tails(), 0) << "and stays stopped";

        EXPECT_EQ(live.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
        EXPECT_EQ(live.host.wait(10s), 0);
    }
}

}  // namespace

}  // namespace bus_silence_e2e_test
