// "reset" through the real sidecar on the null device: a return bus that
// rang before the reset stays silent when a new track sends to it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "engine_setup.h"
#include "null_device_sidecar.h"

namespace reset_e2e_test {

namespace {

using namespace std::chrono_literals;

TEST(LiveReset, AfterAResetAReturnBusGivesBackNothingOfWhatItHeld) {
    null_device_sidecar::NullDeviceSidecar live;
    ASSERT_EQ(live.ask(test_support::configure_line("c", {.block_size = 256}))["ok"], true);
    ASSERT_EQ(live.ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
    const std::string delay_send =
        R"("effect":{"kind":"delay","enabled":true,"route":"send","sendLevel":1,"busId":2,"timeSeconds":0.25,"feedback":0.9}})";
    live.batch(R"({"type":"upsert_track","track":{"id":1}},)"
               R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.5,"frequencyHz":440},)"
               R"({"type":"set_effect","trackId":1,"slot":0,)" +
               delay_send);
    const auto rising = live.peaks_until(60s, [](float p) { return p > 0.3f; });
    ASSERT_TRUE(!rising.empty() && rising.back() > 0.3f) << "the source and its delay bus never sounded";
    (void)live.peaks_over_audio(0.6);  // the bus fills

    live.batch(R"({"type":"reset"})");
    const auto falling = live.peaks_until(60s, [](float p) { return p == 0.0f; });
    ASSERT_TRUE(!falling.empty() && falling.back() == 0.0f) << "the reset never silenced the output";

    // A new track with no source sends to the same delay bus.
    live.batch(R"({"type":"upsert_track","track":{"id":2}},{"type":"set_effect","trackId":2,"slot":0,)" + delay_send);
    // Of the audio rendered: a loaded machine renders less than it waits.
    const auto after = live.peaks_over_audio(1.2);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(std::max_element(after.begin(), after.end(), [](const auto& a, const auto& b) { return a.peak < b.peak; })
                  ->peak,
              0.0f);

    EXPECT_EQ(live.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(live.host.wait(10s), 0);
}

}  // namespace

}  // namespace reset_e2e_test
