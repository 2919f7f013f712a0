// "reset" through the real sidecar on the null device: a return bus that
// rang before the reset stays silent when a new track sends to it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_setup.h"
#include "stdio_sidecar.h"

namespace reset_e2e_test {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class NullDeviceHost : public ::testing::Test {
protected:
    test_support::ChildProcess host{ORVO_AUDIO_HOST_BIN, options()};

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
    void batch(std::uint64_t sequence, const std::string& commands) {
        json reply;
        for (int attempt = 0; attempt < 200; ++attempt) {
            reply = ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" +
                        std::to_string(sequence) + R"(,"commands":[)" + commands + "]}}");
            if (reply["ok"] == true) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << reply.dump();
    }
    // The output peaks of the diagnostics events within `span`; stops early
    // at the first peak for which `enough` holds.
    template <class Enough>
    float peaks_for(std::chrono::milliseconds span, Enough enough, bool* reached = nullptr) {
        float highest = 0.0f;
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            auto line = host.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
            if (!line || !is_event(*line)) continue;
            const auto p = json::parse(*line)["payload"]["peakOutput"].get<float>();
            highest = std::max(highest, p);
            if (enough(p)) {
                if (reached != nullptr) *reached = true;
                break;
            }
        }
        return highest;
    }
};

TEST_F(NullDeviceHost, AfterAResetAReturnBusGivesBackNothingOfWhatItHeld) {
    ASSERT_EQ(ask(test_support::configure_line("c", {.block_size = 256}))["ok"], true);
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
    const std::string delay_send =
        R"("effect":{"kind":"delay","enabled":true,"route":"send","sendLevel":1,"busId":2,"timeSeconds":0.25,"feedback":0.9}})";
    batch(1, R"({"type":"upsert_track","track":{"id":1}},)"
             R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.5,"frequencyHz":440},)"
             R"({"type":"set_effect","trackId":1,"slot":0,)" + delay_send);
    bool sounding = false;
    (void)peaks_for(5s, [](float p) { return p > 0.3f; }, &sounding);
    ASSERT_TRUE(sounding) << "the source and its delay bus never sounded";
    (void)peaks_for(600ms, [](float) { return false; });  // the bus fills

    batch(2, R"({"type":"reset"})");
    bool silent = false;
    (void)peaks_for(5s, [](float p) { return p == 0.0f; }, &silent);
    ASSERT_TRUE(silent) << "the reset never silenced the output";

    // A new track with no source sends to the same delay bus.
    batch(3, R"({"type":"upsert_track","track":{"id":2}},{"type":"set_effect","trackId":2,"slot":0,)" + delay_send);
    EXPECT_EQ(peaks_for(1200ms, [](float) { return false; }), 0.0f);

    EXPECT_EQ(ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(host.wait(10s), 0);
}

}  // namespace

}  // namespace reset_e2e_test
