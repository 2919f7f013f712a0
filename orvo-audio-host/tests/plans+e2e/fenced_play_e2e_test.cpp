// A play fenced to a playback plan, through the real sidecar on the null
// device: it waits while the plan worker holds its plan, starts once the
// render thread has applied the plan, and is dropped (counted, reported as
// the last error "play_intent_dropped") when its plan can never come. The
// debug latch holds the worker, so every ordering is fixed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../plans/plan_fixtures.h"
#include "engine_setup.h"
#include "sidecar_driver.h"
#include "stdio_sidecar.h"

namespace fenced_play_e2e_test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const test_support::EngineSetup ENGINE{
    .block_size = 256, .max_tracks = 16, .max_buses = 4, .max_effects_per_track = 8, .max_voices = 128};

const std::string DROPPED_MESSAGE =
    "Play was dropped because its playback plan failed to prepare or was never accepted, so the transport stayed stopped";

// One synth track ("lead", engine track 2) of the full plan with a plain
// oscillator, holding one long note from beat 0 when `sounding`, else no events.
json synth_plan(const std::string& revision, bool sounding) {
    json plan = plan_fixtures::full_plan();
    json track = plan["tracks"][1];
    track["effects"] = json::array();
    track["instrument"]["patch"] = plan_fixtures::parse(R"({"oscA":{"enabled":true,"level":1},"patchVersion":2})");
    track["eventLanes"] = json::array();
    if (sounding)
        track["eventLanes"].push_back(plan_fixtures::parse(
            R"({"clipId":"c","contentOffsetBeats":0.0,"startBeat":0.0,"lengthBeats":256.0,"events":[)"
            R"({"kind":"synth","eventId":"long","key":"long","pitch":69,"startBeats":0.0,"durationBeats":256.0,)"
            R"("velocity":127,"voiceId":1,"frequencyHz":440.0}]})"));
    plan["tracks"] = json::array({track});
    plan["automationLanes"] = json::array();
    plan["revisionId"] = revision;
    return plan;
}

json plan_request(const std::string& id, const std::string& epoch, std::uint64_t generation, const json& plan) {
    return {{"id", id},
            {"type", "install_playback_plan"},
            {"rendererEpoch", epoch},
            {"sessionId", "s-" + epoch},
            {"audioGeneration", generation},
            {"plan", plan}};
}

struct Fence {
    std::string epoch;
    std::uint64_t generation;
};

// The sidecar on the null device with the debug latch. Every stdout line is
// read by the driver: replies are kept by id, events in arrival order.
class FencedHost : public test_support::SidecarDriver {
public:
    FencedHost() : SidecarDriver(ORVO_AUDIO_HOST_BIN, options()) {}

    void send(const json& request) { ASSERT_TRUE(SidecarDriver::send(request)); }

    // The reply of `id`, or null when it does not come.
    json reply(const std::string& id, std::chrono::milliseconds patience = 20s) {
        const auto line = SidecarDriver::reply(id, patience);
        if (!line) {
            ADD_FAILURE() << "no reply to " << id;
            return json();
        }
        return json::parse(*line);
    }
    json request(const json& r) {
        send(r);
        return reply(r.at("id"));
    }
    json diagnostics() { return request({{"id", next_id("diag")}, {"type", "request_diagnostics"}}).at("payload"); }

    // The request payload once `wanted` holds of it (asked again meanwhile).
    std::optional<json> diagnostics_when(const std::function<bool(const json&)>& wanted) {
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            json payload = diagnostics();
            if (wanted(payload)) return payload;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // Events in arrival order up to and including the first one that
    // `wanted` accepts; none when it does not come.
    std::optional<std::vector<json>> events_until(const std::function<bool(const json&)>& wanted,
                                                  std::chrono::milliseconds patience = 20s) {
        return SidecarDriver::events_until(wanted, patience);
    }
    // The payload of the next "diagnostics" event that `wanted` accepts.
    std::optional<json> diagnostics_event(const std::function<bool(const json&)>& wanted) {
        const auto passed =
            events_until([&](const json& e) { return e["event"] == "diagnostics" && wanted(e["payload"]); });
        if (!passed) return std::nullopt;
        return passed->back()["payload"];
    }

    // A configuration, an open null stream, and a render thread that takes
    // command batches (refused until its first buffers installed the workspace).
    void start_engine() {
        configure();
        ASSERT_EQ(request({{"id", "open"}, {"type", "open_device"}, {"bufferFrames", 256}})["ok"], true);
        wait_for_batches();
    }
    void configure() {
        const json r = request({{"id", next_id("cfg")}, {"type", "configure"}, {"config", ENGINE.json()}});
        ASSERT_EQ(r["ok"], true) << r.dump();
    }
    void wait_for_batches() {
        json r;
        for (int attempt = 0; attempt < 1000; ++attempt) {
            r = batch(json::array({{{"type", "set_master"}, {"gain", 1.0}}}));
            if (r["ok"] == true) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "the engine never took a batch: " << r.dump();
    }
    json batch(const json& commands) {
        return request({{"id", next_id("batch")},
                        {"type", "command_batch"},
                        {"batch", {{"version", 4}, {"sequence", ++sequence_}, {"commands", commands}}}});
    }
    // Play from 0 s, fenced to `fence`: the command.
    static json fenced(const Fence& fence) {
        return {{"type", "set_transport"},
                {"playing", true},
                {"positionSeconds", 0.0},
                {"planFence", {{"rendererEpoch", fence.epoch}, {"audioGeneration", fence.generation}}}};
    }
    // Sent alone; the batch reply's payload.
    json fenced_play(const Fence& fence) {
        const json r = batch(json::array({fenced(fence)}));
        EXPECT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["payload"]["acceptedCommands"], 1) << r.dump();
        return r["payload"];
    }

    // A plan installed and applied by the render thread.
    void install_applied(const std::string& id, const std::string& epoch, std::uint64_t generation, const json& plan) {
        const json r = request(plan_request(id, epoch, generation, plan));
        ASSERT_EQ(r["payload"]["outcome"], "prepared") << r.dump();
        ASSERT_TRUE(events_until([&](const json& e) { return applied_event(e, epoch, generation); }))
            << id << " was never applied";
    }
    static bool applied_event(const json& e, const std::string& epoch, std::uint64_t generation) {
        return e["event"] == "playback_plan_applied" && e["payload"]["rendererEpoch"] == epoch &&
               e["payload"]["audioGeneration"] == generation;
    }

    // Holds the next plan job where the worker is about to prepare it.
    void hold_worker() { latch("plan_prepare", {{"arm", true}}); }
    void release_worker() { latch("plan_prepare", {{"arm", false}, {"release", "all"}}); }
    bool held(const std::string& key) { return SidecarDriver::held(key, "plan_prepare", 2000); }

private:
    static test_support::SpawnOptions options() {
        test_support::SpawnOptions o = test_support::null_device_sidecar(
            {"ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS", "ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS"});
        o.env["ORVO_AUDIO_HOST_DEBUG_LATCH"] = "1";
        o.skip_lines_starting_with.clear();  // the events are read here
        return o;
    }

    int sequence_ = 0;
};

std::uint64_t count(const json& payload, const char* key) { return payload.at(key).get<std::uint64_t>(); }

// ---- a play fenced to a plan the worker holds ----

// The play is fenced to A/2. Either the worker holds A/2 itself, or it holds
// a silent A/2 while A/3, the play's plan, waits in its slot and is displaced
// by A/4: a newer plan of the epoch also meets the fence.
struct StartCase {
    const char* name;
    bool displaced;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class FencedPlayStartE2e : public ::testing::TestWithParam<StartCase> {};

TEST_P(FencedPlayStartE2e, StartsOnlyOnceItsPlanIsAppliedAndThenPlaysThePlan) {
    const StartCase& c = GetParam();
    const std::uint64_t fenced = c.displaced ? 3 : 2;
    const std::uint64_t played = c.displaced ? 4 : 2;
    FencedHost host;
    host.start_engine();
    host.install_applied("a1", "A", 1, synth_plan("silent", false));
    const json error_before = host.diagnostics()["lastError"];  // batches refused while the stream started

    host.hold_worker();
    host.send(plan_request("a2", "A", 2, synth_plan(c.displaced ? "silent" : "note", !c.displaced)));
    ASSERT_TRUE(host.held("a2"));
    if (c.displaced) host.send(plan_request("a3", "A", 3, synth_plan("note", true)));
    EXPECT_EQ(host.fenced_play({"A", fenced})["droppedCommands"], 0) << "it waits";
    if (c.displaced) {
        host.send(plan_request("a4", "A", 4, synth_plan("note", true)));
        const json answer = host.reply("a3");
        EXPECT_EQ(answer["payload"]["outcome"], "superseded") << answer.dump();
        EXPECT_EQ(answer["payload"]["acceptedAudioGeneration"], 4) << answer.dump();
    }

    // The render thread has taken the play and set it aside.
    const auto waiting = host.diagnostics_when([](const json& p) { return count(p, "fencedPlayDeferrals") >= 1; });
    ASSERT_TRUE(waiting) << "the play was never deferred";
    EXPECT_EQ(count(*waiting, "fencedPlayDeferrals"), 1u);
    EXPECT_EQ((*waiting)["playing"], false);
    EXPECT_EQ((*waiting)["transportSeconds"], 0.0) << "never played since the configure";
    EXPECT_EQ(count(*waiting, "playbackPlanAppliedGeneration"), 1u);
    EXPECT_EQ(count(*waiting, "playbackPlanActiveVoiceCount"), 0u);
    EXPECT_EQ(count(*waiting, "activePlaybackSynthVoiceCount"), 0u);
    EXPECT_EQ(count(*waiting, "playIntentsDropped"), 0u);

    host.release_worker();
    EXPECT_EQ(host.reply("a2")["payload"]["outcome"], "prepared");
    if (c.displaced) {
        EXPECT_EQ(host.reply("a4")["payload"]["outcome"], "prepared");
    }
    const auto until_applied =
        host.events_until([&](const json& e) { return FencedHost::applied_event(e, "A", played); });
    ASSERT_TRUE(until_applied) << "the plan was never applied";
    EXPECT_EQ(until_applied->back()["payload"]["revisionId"], "note");
    for (const json& e : *until_applied) {
        if (e["event"] != "diagnostics") continue;
        ASSERT_EQ(e["payload"]["playing"], false) << "playing before its plan: " << e.dump();
    }

    // Then the transport runs and the plan's note sounds on its track (the
    // tracks' meters can come an event after the output's).
    const auto sounding = host.diagnostics_event([](const json& p) {
        bool track_metered = false;
        for (const json& track : p["tracks"])
            if (track["trackId"] == 2) track_metered = track["peak"].get<double>() > 0.0;
        return p["playing"] == true && p["transportSeconds"].get<double>() > 0.0 &&
               count(p, "playbackPlanActiveVoiceCount") > 0 && p["peakOutput"].get<double>() > 0.0 && track_metered;
    });
    ASSERT_TRUE(sounding) << "the plan never sounded on its engine track 2";
    EXPECT_EQ(count(*sounding, "playbackPlanAppliedGeneration"), played);
    EXPECT_GT(count(*sounding, "activePlaybackSynthVoiceCount"), 0u);
    const double position = (*sounding)["transportSeconds"].get<double>();
    EXPECT_TRUE(host.diagnostics_event([&](const json& p) { return p["transportSeconds"].get<double>() > position; }))
        << "the transport does not advance";

    const json after = host.diagnostics();
    EXPECT_EQ(count(after, "fencedPlayDeferrals"), 1u);
    EXPECT_EQ(count(after, "playIntentsDropped"), 0u);
    EXPECT_EQ(after["lastError"], error_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, FencedPlayStartE2e,
                         ::testing::Values(StartCase{"ItsOwnPlan", false}, StartCase{"ANewerPlanOfItsEpoch", true}),
                         [](const ::testing::TestParamInfo<StartCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// ---- a play whose plan can never come ----

enum class Doom {
    ConfigureWhileHeld,  // the worker answers "superseded": a configuration ran since the request
    RefusedWhileHeld,    // the worker refuses the plan (schemaVersion 2)
    EpochLeft,           // a newer epoch's plan has been applied before the play
    EpochNeverAccepted,  // the play's epoch only ever sent a refused plan
};

struct DropCase {
    const char* name;
    Doom doom;
    Fence fence;
    bool deferred;  // the render thread waits for the plan first; else the play is refused on arrival
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class FencedPlayDropE2e : public ::testing::TestWithParam<DropCase> {};

json refused_plan() {
    json plan = synth_plan("refused", true);
    plan["schemaVersion"] = 2;
    return plan;
}

TEST_P(FencedPlayDropE2e, DropsThePlayCountsItAndKeepsTheTransportStopped) {
    const DropCase& c = GetParam();
    FencedHost host;
    host.start_engine();
    host.install_applied("a1", "A", 1, synth_plan("silent", false));

    switch (c.doom) {
        case Doom::ConfigureWhileHeld:
        case Doom::RefusedWhileHeld: {
            host.hold_worker();
            host.send(plan_request("a2", "A", 2,
                                   c.doom == Doom::RefusedWhileHeld ? refused_plan() : synth_plan("note", true)));
            ASSERT_TRUE(host.held("a2"));
            if (c.doom == Doom::ConfigureWhileHeld) {
                host.configure();
                host.wait_for_batches();
            }
            EXPECT_EQ(host.fenced_play(c.fence)["droppedCommands"], 0) << "it waits";
            const auto waiting =
                host.diagnostics_when([](const json& p) { return count(p, "fencedPlayDeferrals") >= 1; });
            ASSERT_TRUE(waiting) << "the play was never deferred";
            EXPECT_EQ((*waiting)["playing"], false);
            EXPECT_EQ(count(*waiting, "playIntentsDropped"), 0u) << "still waiting while the worker holds its plan";
            host.release_worker();
            const json answer = host.reply("a2");
            if (c.doom == Doom::ConfigureWhileHeld)
                EXPECT_EQ(answer["payload"]["outcome"], "superseded") << answer.dump();
            else EXPECT_EQ(answer["error"]["code"], "unsupported_version") << answer.dump();
            break;
        }
        case Doom::EpochLeft:
            host.install_applied("b1", "B", 1, synth_plan("other", true));
            EXPECT_EQ(host.fenced_play(c.fence)["droppedCommands"], 1) << "dropped at once";
            break;
        case Doom::EpochNeverAccepted: {
            const json answer = host.request(plan_request("b1", "B", 1, refused_plan()));
            EXPECT_EQ(answer["error"]["code"], "unsupported_version") << answer.dump();
            EXPECT_EQ(host.fenced_play(c.fence)["droppedCommands"], 1) << "dropped at once";
            break;
        }
    }

    const json expected_error = {{"code", "play_intent_dropped"}, {"message", DROPPED_MESSAGE}, {"recoverable", true}};
    const auto dropped = host.diagnostics_when([](const json& p) { return count(p, "playIntentsDropped") >= 1; });
    ASSERT_TRUE(dropped) << "the play was never dropped";
    EXPECT_EQ(count(*dropped, "playIntentsDropped"), 1u);
    EXPECT_EQ(count(*dropped, "fencedPlayDeferrals"), c.deferred ? 1u : 0u);
    EXPECT_EQ((*dropped)["playing"], false);
    // The emitter stores the last error on its next pass and its events carry it.
    const auto reported = host.diagnostics_event([&](const json& p) { return p["lastError"] == expected_error; });
    ASSERT_TRUE(reported) << "the drop never became the last error";
    EXPECT_EQ(count(*reported, "playIntentsDropped"), 1u);
    EXPECT_EQ(host.diagnostics()["lastError"], expected_error);

    // The transport stays where it stopped over the next passes.
    const double position = (*reported)["transportSeconds"].get<double>();
    for (int pass = 0; pass < 5; ++pass) {
        const auto later = host.diagnostics_event([](const json&) { return true; });
        ASSERT_TRUE(later);
        EXPECT_EQ((*later)["playing"], false);
        EXPECT_EQ((*later)["transportSeconds"].get<double>(), position);
        EXPECT_EQ(count(*later, "playbackPlanActiveVoiceCount"), 0u);
    }
}

// A diagnostics reset before a drop in the same batch zeroes what came
// before it only: the drop after it is counted, in the reply and in
// "playIntentsDropped", and becomes the last error again though the count
// is back where the emitter last saw it.
TEST(FencedPlayDropAfterAReset, IsCountedAndIsTheLastErrorAgain) {
    FencedHost host;
    host.start_engine();
    host.install_applied("a1", "A", 1, synth_plan("silent", false));
    const json expected_error = {{"code", "play_intent_dropped"}, {"message", DROPPED_MESSAGE}, {"recoverable", true}};
    const json first = host.batch(json::array({FencedHost::fenced({"B", 1}), FencedHost::fenced({"B", 2})}));
    EXPECT_EQ(first["payload"]["droppedCommands"], 2) << first.dump();
    ASSERT_TRUE(host.diagnostics_event([&](const json& p) {
        return p["lastError"] == expected_error && count(p, "playIntentsDropped") == 2;
    })) << "the first drops never became the last error";

    const json r = host.batch(json::array({{{"type", "reset_diagnostics"}}, FencedHost::fenced({"B", 1})}));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["payload"]["droppedCommands"], 1) << r.dump();
    EXPECT_EQ(r["payload"]["executedCommands"], 1) << r.dump();
    EXPECT_EQ(count(host.diagnostics(), "playIntentsDropped"), 1u) << "the reset came before the drop";
    const auto reported = host.diagnostics_event(
        [&](const json& p) { return p["lastError"] == expected_error && count(p, "playIntentsDropped") == 1; });
    ASSERT_TRUE(reported) << "the drop after the reset never became the last error";
}

INSTANTIATE_TEST_SUITE_P(Cases, FencedPlayDropE2e,
                         ::testing::Values(DropCase{"SupersededByAConfigure", Doom::ConfigureWhileHeld, {"A", 2}, true},
                                           DropCase{"RefusedByTheWorker", Doom::RefusedWhileHeld, {"A", 2}, true},
                                           DropCase{"EpochLeftForANewerOne", Doom::EpochLeft, {"A", 2}, false},
                                           DropCase{"EpochNeverAccepted", Doom::EpochNeverAccepted, {"B", 1}, false}),
                         [](const ::testing::TestParamInfo<DropCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

}  // namespace fenced_play_e2e_test
