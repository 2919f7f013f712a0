// The room maxTracks leaves, through the real sidecar on the null device: a
// track that never reached the engine (its scheduled source taken back
// before it applied) takes no room from a track sent later, and a track
// command that finds no room is counted as dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_setup.h"
#include "null_device_sidecar.h"

namespace track_room_e2e_test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Case {
    const char* name;
    const char* take_back;  // empties the schedule
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// maxTracks 2, a stream on the null device, track 1, and a source for track 2
// scheduled at `seconds` on the engine clock.
void track_1_and_a_source_for_2(null_device_sidecar::NullDeviceSidecar& sidecar, int seconds) {
    ASSERT_EQ(sidecar.ask(test_support::configure_line("c", {.max_tracks = 2}))["ok"], true);
    ASSERT_EQ(sidecar.ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
    sidecar.batch(R"({"type":"upsert_track","track":{"id":1}})");
    sidecar.batch(R"({"type":"set_synthetic_source","trackId":2,"enabled":true,"gain":0.1,"frequencyHz":440,)"
                  R"("timeSeconds":)" +
                  std::to_string(seconds) + "}");
}

class ScheduledSourceTakenBack : public ::testing::TestWithParam<Case> {};

TEST_P(ScheduledSourceTakenBack, LeavesItsRoomToALaterTrack) {
    null_device_sidecar::NullDeviceSidecar sidecar;
    track_1_and_a_source_for_2(sidecar, 1000);
    sidecar.batch(GetParam().take_back);
    ++sidecar.sequence;
    const json reply =
        sidecar.ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" +
                    std::to_string(sidecar.sequence) + R"(,"commands":[{"type":"upsert_track","track":{"id":3}}]}})");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["payload"]["droppedCommands"], 0) << "only track 1 is in the engine; maxTracks is 2";

    std::vector<std::uint32_t> ids;
    json last;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        ids.clear();
        last = sidecar.ask(R"({"id":"d","type":"diagnostics"})");
        for (const json& t : last["payload"]["tracks"]) ids.push_back(t["trackId"].get<std::uint32_t>());
        if (ids.size() == 2) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3})) << last["payload"]["tracks"].dump();
    EXPECT_EQ(sidecar.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(sidecar.host.wait(10s), 0);
}

// A command for a third track: its room is the engine's to judge.
struct ThirdTrack {
    const char* name;
    const char* command;
};

void PrintTo(const ThirdTrack& c, std::ostream* os) { *os << c.name; }

class ScheduledSourcePlayed : public ::testing::TestWithParam<ThirdTrack> {};

// A source that played took the room: the engine finds none for a third track,
// which the reply could not know, and the diagnostics count it as dropped.
TEST_P(ScheduledSourcePlayed, ATrackTheEngineFindsNoRoomForCountsAsDropped) {
    null_device_sidecar::NullDeviceSidecar sidecar;
    track_1_and_a_source_for_2(sidecar, 0);
    const auto tracks = [&] {
        std::vector<std::uint32_t> ids;
        const json diagnostics = sidecar.ask(R"({"id":"d","type":"diagnostics"})");
        for (const json& t : diagnostics["payload"]["tracks"]) ids.push_back(t["trackId"].get<std::uint32_t>());
        return ids;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (tracks().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(tracks(), (std::vector<std::uint32_t>{1, 2}));
    const auto dropped = [&] {
        return sidecar.ask(R"({"id":"d","type":"diagnostics"})")["payload"]["droppedCommandTotal"].get<std::uint64_t>();
    };
    const std::uint64_t before = dropped();
    ++sidecar.sequence;
    const json reply = sidecar.ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" +
                                   std::to_string(sidecar.sequence) + R"(,"commands":[)" + GetParam().command + "]}}");
    EXPECT_EQ(reply["payload"]["droppedCommands"], 0) << reply.dump();
    while (dropped() == before && std::chrono::steady_clock::now() < deadline + 10s) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(dropped(), before + 1);
    EXPECT_EQ(tracks(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(sidecar.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(sidecar.host.wait(10s), 0);
}

// One period of a 100 Hz sine at 48 kHz, looped, so that a note on it sounds
// until it is killed.
std::string looped_sine_buffer() {
    std::string samples;
    for (int i = 0; i < 480; ++i) {
        if (i > 0) samples += ",";
        samples += std::to_string(0.5 * std::sin(2.0 * std::numbers::pi * i / 480.0));
    }
    return R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"instrument","channels":[[)" + samples + "]]}}";
}

std::string looped_note(int track) {
    return R"({"type":"note_on","layer":{"trackId":)" + std::to_string(track) +
           R"(,"voiceId":1,"bufferId":1,"loopStartFrame":0,"loopEndFrame":480}})";
}

// The output peak once a note has sounded for five diagnostics events.
float sounding_peak(null_device_sidecar::NullDeviceSidecar& sidecar) {
    int sounding = 0;
    const auto peaks = sidecar.peaks_until(60s, [&](float peak) { return peak > 0.0f && ++sounding >= 5; });
    return peaks.empty() ? 0.0f : peaks.back();
}

// The sampler's level lives on its track: sent for a track beyond maxTracks
// it is dropped and counted, and the track that finds room later plays at its
// own level, as a fresh track does.
TEST(SamplerParamWithoutRoom, IsCountedAsDroppedAndSetsNothing) {
    null_device_sidecar::NullDeviceSidecar sidecar;
    ASSERT_EQ(sidecar.ask(test_support::configure_line("c", {.max_tracks = 1}))["ok"], true);
    ASSERT_EQ(sidecar.ask(R"({"id":"o","type":"open_device","bufferFrames":256})")["ok"], true);
    sidecar.batch(R"({"type":"upsert_track","track":{"id":1}},)" + looped_sine_buffer());
    sidecar.batch(looped_note(1));
    const float fresh = sounding_peak(sidecar);
    ASSERT_GT(fresh, 0.1f);
    sidecar.batch(R"({"type":"kill_sampler_voices"})");
    ASSERT_FALSE(sidecar.peaks_until(60s, [](float peak) { return peak == 0.0f; }).empty());

    ++sidecar.sequence;
    const json reply = sidecar.ask(
        R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" + std::to_string(sidecar.sequence) +
        R"(,"commands":[{"type":"set_param","target":{"kind":"instrument","trackId":2,"param":"levelDb"},"value":-24}]}})");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["payload"]["droppedCommands"], 1) << "track 1 holds the one room";
    EXPECT_EQ(reply["payload"]["executedCommands"], 0);

    sidecar.batch(R"({"type":"remove_track","trackId":1},{"type":"upsert_track","track":{"id":2}},)" + looped_note(2));
    EXPECT_NEAR(sounding_peak(sidecar), fresh, 0.05f * fresh) << "the level dropped was never set";
    EXPECT_EQ(sidecar.ask(R"({"id":"d","type":"diagnostics"})")["payload"]["droppedCommandTotal"], 1);
    EXPECT_EQ(sidecar.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(sidecar.host.wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduledSourcePlayed,
    ::testing::Values(
        ThirdTrack{"AnUpsert", R"({"type":"upsert_track","track":{"id":3}})"},
        ThirdTrack{"ASamplerLevel",
                   R"({"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"levelDb"},"value":-24})"}),
    [](const ::testing::TestParamInfo<ThirdTrack>& param_info) { return std::string(param_info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, ScheduledSourceTakenBack,
                         ::testing::Values(Case{"AStop", R"({"type":"set_transport","playing":false})"},
                                           Case{"AClear", R"({"type":"clear_scheduled_commands"})"},
                                           Case{"AKill", R"({"type":"kill_sampler_voices"})"}),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

}  // namespace track_room_e2e_test
