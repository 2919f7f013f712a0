// Scheduled commands sent after a stop, a move or a kill of every sampler
// voice, through the real sidecar on the null device: each batch is written
// before the one before it is answered, so it reaches the engine before the
// render thread has applied the first, and the wire counts say what waits
// ("pendingScheduledCommandCount" once "queuedScheduledCommandCount" is 0)
// and what was dropped ("droppedCommandTotal" against the replies).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_setup.h"
#include "null_device_sidecar.h"

namespace schedule_epoch_e2e_test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Live {
    null_device_sidecar::NullDeviceSidecar sidecar;
    std::uint64_t dropped = 0;  // the replies' droppedCommands since the engine took its first batch

    json diagnostics() { return sidecar.ask(R"({"id":"d","type":"diagnostics"})")["payload"]; }
    std::string batch_line(const std::string& commands) {
        ++sidecar.sequence;
        return R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" +
               std::to_string(sidecar.sequence) + R"(,"commands":[)" + commands + "]}}";
    }
    json batch(const std::string& commands) { return sidecar.ask(batch_line(commands)); }
    // Batches the engine takes, each written before the replies to the ones
    // before it are read, as long as what is unanswered fits the pipe (the
    // sidecar's writes block while no one reads); their dropped commands are
    // added up.
    void sent(const std::vector<std::string>& batches) {
        constexpr std::size_t IN_FLIGHT_BYTES = 60000;
        std::deque<std::size_t> unanswered;  // line sizes
        std::size_t in_flight = 0;
        const auto answer = [&] {
            std::optional<std::string> line;
            do line = sidecar.host.read_line(10s);
            while (line && sidecar.is_event(*line));
            ASSERT_TRUE(line) << "no reply to a batch";
            const json reply = json::parse(*line);
            ASSERT_EQ(reply["ok"], true) << reply.dump();
            dropped += reply["payload"]["droppedCommands"].get<std::uint64_t>();
            in_flight -= unanswered.front();
            unanswered.pop_front();
        };
        for (const std::string& commands : batches) {
            const std::string line = batch_line(commands);
            while (!unanswered.empty() && in_flight + line.size() > IN_FLIGHT_BYTES) answer();
            ASSERT_TRUE(sidecar.host.write_line(line));
            unanswered.push_back(line.size() + 1);
            in_flight += line.size() + 1;
        }
        while (!unanswered.empty()) answer();
    }
    void start() {
        ASSERT_EQ(sidecar.ask(test_support::configure_line("c"))["ok"], true);
        ASSERT_EQ(sidecar.ask(R"({"id":"o","type":"open_device","bufferFrames":512})")["ok"], true);
        // Refused until the stream's first buffers installed the engine.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (batch(R"({"type":"set_master","gain":1})")["ok"] == true) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the engine never took a batch";
    }
    // The diagnostics once every scheduled command sent has reached the
    // render thread.
    json settled() {
        const auto deadline = Clock::now() + 20s;
        json payload = diagnostics();
        while (payload["queuedScheduledCommandCount"] != 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            payload = diagnostics();
        }
        EXPECT_EQ(payload["queuedScheduledCommandCount"], 0) << "the render thread never took them";
        return payload;
    }
};

// `count` note-offs, 100 s ahead on the engine clock.
std::string later(int count, int first = 1) {
    std::string out;
    for (int v = first; v < first + count; ++v) {
        if (!out.empty()) out += ",";
        out += R"({"type":"note_off","trackId":1,"voiceId":)" + std::to_string(v) + R"(,"timeSeconds":100})";
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<std::string> batches;  // written in turn without waiting for replies
    std::uint64_t waits;
    std::uint64_t dropped;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
    const std::string stop = R"({"type":"set_transport","playing":false})";
    std::vector<Case> all = {
        {"AStopThenFiftyInOneBatch", {later(3, 1000), stop + "," + later(50)}, 50, 0},
        {"AStopThenFiftyInTheNextBatch", {later(3, 1000), stop, later(50)}, 50, 0},
        {"AKillOfEverySamplerVoiceThenFifty", {later(3, 1000), R"({"type":"kill_sampler_voices"})", later(50)}, 50, 0},
        {"TwoMovesBackToWhereTheTransportIs",
         {later(3, 1000), R"({"type":"set_transport","playing":true,"positionSeconds":5},)"
                          R"({"type":"set_transport","playing":true,"positionSeconds":0},)" +
                              later(1)},
         1,
         0},
        // A play naming no position starts where the commands before it leave
        // the transport: it neither moves back nor empties what was sent
        // between the move and it.
        {"AMoveThenAPlayThatNamesNoPosition",
         {later(3, 1000), R"({"type":"set_transport","playing":false,"positionSeconds":5},)" + later(4) +
                              R"(,{"type":"set_transport","playing":true})"},
         4,
         0},
        {"AMoveThenAPlayThatNamesNoPositionInTheNextBatch",
         {later(3, 1000) + R"(,{"type":"set_transport","playing":false,"positionSeconds":5},)" + later(4),
          R"({"type":"set_transport","playing":true})"},
         4,
         0},
    };
    // A stop that keeps its flag at false still empties what came before it;
    // the 21 batches of 800 after it fill the schedule to its limit and the
    // rest is refused at once, in the replies.
    Case full{"AStopThatKeepsItsScheduleThen21Times800",
              {R"({"type":"set_transport","playing":false,"clearScheduledCommands":false})"},
              16384,
              21 * 800 - 16384};
    for (int b = 0; b < 21; ++b) full.batches.push_back(later(800, 1 + 800 * b));
    all.push_back(full);
    return all;
}

class SentAfter : public ::testing::TestWithParam<Case> {};

TEST_P(SentAfter, WhatWaitsIsWhatWasSentAfterAndEveryDropIsCounted) {
    const Case& c = GetParam();
    Live live;
    live.start();
    const std::uint64_t total_before = live.diagnostics()["droppedCommandTotal"].get<std::uint64_t>();
    live.sent(c.batches);
    const json settled = live.settled();
    EXPECT_EQ(settled["pendingScheduledCommandCount"].get<std::uint64_t>(), c.waits);
    EXPECT_EQ(live.dropped, c.dropped) << "the replies";
    EXPECT_EQ(settled["droppedCommandTotal"].get<std::uint64_t>() - total_before, c.dropped);

    EXPECT_EQ(live.sidecar.ask(R"({"id":"end","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(live.sidecar.host.wait(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SentAfter, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

}  // namespace schedule_epoch_e2e_test
