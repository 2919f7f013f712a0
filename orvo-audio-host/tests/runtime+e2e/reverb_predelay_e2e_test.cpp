// A reverb bus whose predelay is set to 0 while its sender plays, through
// the real sidecar on the null device: the line it no longer uses keeps
// nothing, so the bus stops once its tail has rung out, and a predelay set
// again after a silence plays none of the sound from before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_setup.h"
#include "null_device_sidecar.h"

namespace reverb_predelay_e2e_test {

namespace {

using namespace std::chrono_literals;

using LiveHost = null_device_sidecar::NullDeviceSidecar;

// Track 1 sends all of a 220 Hz saw to a 0.5 s reverb bus.
std::string send_with_predelay(int ms) {
    return R"({"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"reverb","enabled":true,"route":"send","busId":0,"decaySeconds":0.5,"sendLevel":1,"preDelayMs":)" +
           std::to_string(ms) + "}}";
}

// The bus playing the source with a 50 ms predelay, then with none while
// the source goes on.
void play_then_drop_the_predelay(LiveHost& live) {
    ASSERT_EQ(live.ask(test_support::configure_line("c", {.block_size = 256}))["ok"], true);
    ASSERT_EQ(live.ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
    live.batch(
        R"({"type":"upsert_track","track":{"id":1}},)"
        R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.5,"frequencyHz":220,"waveform":"saw"},)" +
        send_with_predelay(50));
    (void)live.peaks_over_audio(0.3);  // the line fills
    live.batch(send_with_predelay(0));
    (void)live.peaks_over_audio(0.1);
}

TEST(LiveReverbPredelay, ABusWhosePredelayWentToZeroWhileFedStopsOnceItHasRungOut) {
    LiveHost live;
    play_then_drop_the_predelay(live);
    if (HasFatalFailure()) return;
    live.batch(R"({"type":"set_track_params","trackId":1,"mute":true})");

    const auto watch = live.watch_tails_stop(8.0);
    EXPECT_TRUE(watch.rang) << "the bus rings out as a tail first";
    EXPECT_TRUE(watch.stopped) << "the bus still counts as a tail 8 s of audio on";

    EXPECT_EQ(live.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(live.host.wait(10s), 0);
}

// The send stays up with the source at gain 0, so the bus runs on silence
// all along: 1.5 s of audio take the 0.5 s tail 180 dB down, and whatever
// comes out after the predelay is set again is what its line kept. Spans are
// of the audio the stream rendered: a loaded machine renders less than it
// waits.
TEST(LiveReverbPredelay, APredelaySetAgainAfterASilencePlaysNothingFromBeforeIt) {
    LiveHost live;
    play_then_drop_the_predelay(live);
    if (HasFatalFailure()) return;
    live.batch(
        R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0,"frequencyHz":220,"waveform":"saw"})");
    const auto silent = live.peaks_over_audio(1.5);
    ASSERT_FALSE(silent.empty());
    ASSERT_LT(silent.back().peak, 1e-6f) << "the tail has died away";

    live.batch(send_with_predelay(50));
    const auto after = live.peaks_over_audio(0.3);
    ASSERT_GE(after.size(), 10u);
    EXPECT_LT(std::max_element(after.begin(), after.end(), [](const auto& a, const auto& b) { return a.peak < b.peak; })
                  ->peak,
              1e-6f);

    EXPECT_EQ(live.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(live.host.wait(10s), 0);
}

}  // namespace

}  // namespace reverb_predelay_e2e_test
