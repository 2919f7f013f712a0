// Plan requests through the real sidecar: refusals and their texts, the pending
// slot, superseded plans, plan files, and waits on earlier registrations.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../plans/plan_fixtures.h"
#include "../samples/fixtures.h"
#include "engine_setup.h"
#include "sidecar_driver.h"
#include "stdio_sidecar.h"

namespace plan_requests_e2e_test {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json small_plan(const std::string& revision = "rev-1") {
    json plan = plan_fixtures::full_plan();
    plan["tracks"] = json::array({plan["tracks"][0]});
    plan["automationLanes"] = json::array();
    plan["revisionId"] = revision;
    return plan;
}

const json CONFIG =
    test_support::EngineSetup{
        .block_size = 256, .max_tracks = 16, .max_buses = 4, .max_effects_per_track = 8, .max_voices = 128}
        .json();

// The sidecar over stdio with the debug latch enabled; replies are read as
// whole lines, "(none)" standing for one that does not come.
class Sidecar : public test_support::SidecarDriver {
public:
    explicit Sidecar(std::map<std::string, std::optional<std::string>> env = {})
        : SidecarDriver(ORVO_AUDIO_HOST_BIN, options(std::move(env))) {}

    void send(const json& request) { ASSERT_TRUE(SidecarDriver::send(request)); }

    // The reply line of `id` (the whole line), or "(none)" when it does not come.
    std::string reply(const std::string& id, std::chrono::milliseconds patience = 10s) {
        return SidecarDriver::reply(id, patience).value_or("(none)");
    }
    std::string request(const json& r) {
        send(r);
        return reply(r.at("id"));
    }

    void configure() {
        const std::string line = request({{"id", next_id("cfg")}, {"type", "configure"}, {"config", CONFIG}});
        ASSERT_NE(line.find(R"("ok":true)"), std::string::npos) << line;
    }

    void arm() { latch("plan_prepare", {{"arm", true}}); }
    void release_all() {
        for (const char* point : {"plan_prepare", "plan_publish"}) latch(point, {{"arm", false}, {"release", "all"}});
    }
    // Waits until a job is held at `point` under `key`.
    bool held(const std::string& key, const std::string& point = "plan_prepare") {
        return SidecarDriver::held(key, point, 1000);
    }

private:
    static test_support::SpawnOptions options(std::map<std::string, std::optional<std::string>> env) {
        test_support::SpawnOptions o = test_support::stdio_sidecar(
            {"ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS", "ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS"});
        o.env["ORVO_AUDIO_HOST_DEBUG_LATCH"] = "1";
        for (auto& [k, v] : env) o.env[k] = v;
        return o;
    }
};

json plan_request(const std::string& id, const std::string& epoch, std::uint64_t generation,
                  const std::string& type = "install_playback_plan", std::optional<json> plan = small_plan()) {
    json r = {{"id", id},
              {"type", type},
              {"rendererEpoch", epoch},
              {"sessionId", "s-" + epoch},
              {"audioGeneration", generation}};
    if (plan) r["plan"] = *plan;
    return r;
}

std::string prepared(const std::string& id, const std::string& type, const std::string& epoch, std::uint64_t generation,
                     const std::string& revision = R"("rev-1")") {
    return R"({"id":")" + id + R"(","ok":true,"type":")" + type + R"(","payload":{"audioGeneration":)" +
           std::to_string(generation) + R"(,"outcome":"prepared","rendererEpoch":")" + epoch + R"(","revisionId":)" +
           revision + "}}";
}

std::string superseded(const std::string& id, const std::string& type, const std::string& epoch,
                       std::uint64_t generation, std::uint64_t accepted) {
    return R"({"id":")" + id + R"(","ok":true,"type":")" + type + R"(","payload":{"acceptedAudioGeneration":)" +
           std::to_string(accepted) + R"(,"audioGeneration":)" + std::to_string(generation) +
           R"(,"outcome":"superseded","rendererEpoch":")" + epoch + R"(","revisionId":null}})";
}

std::string error(const std::string& id, const std::string& code, const std::string& message, bool recoverable) {
    return R"({"id":")" + id + R"(","ok":false,"type":"error","error":{"code":")" + code + R"(","message":")" +
           message + R"(","recoverable":)" + (recoverable ? "true" : "false") + "}}";
}

const std::string INSTALL = "install_playback_plan";

TEST(PlanRequestsE2e, RefusedRequestsAndTheirTexts) {
    Sidecar host;
    const auto worker_named = [&] {
        for (int i = 0; i < 500; ++i) {
            const auto names = host.thread_names();
            if (std::find(names.begin(), names.end(), "orvo-plan-prepa") != names.end()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    EXPECT_TRUE(worker_named()) << "the worker runs from start-up, its name cut to 15 bytes";
    EXPECT_EQ(
        host.request(plan_request("early", "A", 1)),
        error("early", "invalid_request", "install_playback_plan requires configure before playback commands", true));
    EXPECT_EQ(host.request(plan_request("early-clear", "A", 1, "clear_playback_plan", std::nullopt)),
              error("early-clear", "invalid_request", "clear_playback_plan requires configure before playback commands",
                    true));
    host.configure();

    const std::string epoch128(128, 'e');
    const std::string epoch129(129, 'e');
    const std::string generation_text = "playback plan requests require a positive integer audioGeneration";
    struct Case {
        const char* key;
        json value;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"rendererEpoch", epoch128, ""},
        {"rendererEpoch", epoch129, "playback plan requests require a non-empty rendererEpoch of at most 128 bytes"},
        {"rendererEpoch", "", "playback plan requests require a non-empty rendererEpoch of at most 128 bytes"},
        {"sessionId", std::string(129, 's'),
         "playback plan requests require a non-empty sessionId of at most 128 bytes"},
        {"sessionId", nullptr, "playback plan requests require a non-empty sessionId of at most 128 bytes"},
        {"audioGeneration", 0, generation_text},
        {"audioGeneration", -1, generation_text},
        {"audioGeneration", 1.5, generation_text},
        {"audioGeneration", "7", generation_text},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "env" + std::to_string(++n);
        json r = plan_request(id, "E" + std::to_string(n), 1);
        r[c.key] = c.value;
        const std::string line = host.request(r);
        if (c.message.empty()) EXPECT_EQ(line, prepared(id, INSTALL, epoch128, 1)) << c.key;
        else EXPECT_EQ(line, error(id, "invalid_request", c.message, true)) << c.key << " " << c.value.dump();
    }

    const std::string version_text = "schemaVersion 2 does not match playback plan schema 3";
    EXPECT_EQ(host.request(plan_request("v2", "V", 1, INSTALL, plan_fixtures::with("/schemaVersion", "2"))),
              error("v2", "unsupported_version", version_text, false));
    const json diagnostics = json::parse(host.request({{"id", "diag"}, {"type", "request_diagnostics"}}));
    EXPECT_EQ(diagnostics.at("payload").at("lastError"),
              (json{{"code", "unsupported_version"}, {"message", version_text}, {"recoverable", false}}))
        << "the refused plan is also the last error";
}

// A job from epoch Z is held at plan_prepare so the next requests meet a
// pending job in the slot.
struct SlotCase {
    const char* name;
    std::pair<const char*, std::uint64_t> pending;
    std::pair<const char*, std::uint64_t> newcomer;
    bool newcomer_displaced;  // else the pending job is
    std::uint64_t accepted;   // in the displaced job's reply
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class PlanSlotE2e : public ::testing::TestWithParam<SlotCase> {};

TEST_P(PlanSlotE2e, ANewerRequestDisplacesOrIsSuperseded) {
    const SlotCase& c = GetParam();
    Sidecar host;
    host.configure();
    host.arm();
    host.send(plan_request("busy", "Z", 1));
    ASSERT_TRUE(host.held("busy"));
    host.send(plan_request("pending", c.pending.first, c.pending.second));
    host.send(plan_request("newcomer", c.newcomer.first, c.newcomer.second));
    const std::string displaced = c.newcomer_displaced ? "newcomer" : "pending";
    const std::string kept = c.newcomer_displaced ? "pending" : "newcomer";
    const auto& displaced_env = c.newcomer_displaced ? c.newcomer : c.pending;
    const auto& kept_env = c.newcomer_displaced ? c.pending : c.newcomer;
    EXPECT_EQ(host.reply(displaced),
              superseded(displaced, INSTALL, displaced_env.first, displaced_env.second, c.accepted));
    EXPECT_TRUE(host.no_reply_yet(kept));
    host.release_all();
    EXPECT_EQ(host.reply("busy"), prepared("busy", INSTALL, "Z", 1));
    EXPECT_EQ(host.reply(kept), prepared(kept, INSTALL, kept_env.first, kept_env.second));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanSlotE2e,
                         ::testing::Values(SlotCase{"A1ThenA2", {"A", 1}, {"A", 2}, false, 2},
                                           SlotCase{"BThenC", {"B", 1}, {"C", 1}, false, 0},
                                           SlotCase{"A2Twice", {"A", 2}, {"A", 2}, true, 2}),
                         [](const ::testing::TestParamInfo<SlotCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(PlanRequestsE2e, AnOlderGenerationIsSupersededAtTheHandler) {
    Sidecar host;
    host.configure();
    EXPECT_EQ(host.request(plan_request("a5", "A", 5)), prepared("a5", INSTALL, "A", 5));
    host.arm();
    EXPECT_EQ(host.request(plan_request("a4", "A", 4, "replace_playback_plan")),
              superseded("a4", "replace_playback_plan", "A", 4, 5));
    EXPECT_TRUE(host.latch("plan_prepare").at("held").empty()) << "the worker never saw it";
}

TEST(PlanRequestsE2e, AConfigureBetweenRequestAndPreparation) {
    Sidecar host;
    host.configure();
    EXPECT_EQ(host.request(plan_request("a1", "A", 1)), prepared("a1", INSTALL, "A", 1));
    // Round 1: the job's epoch is the fence's newest; round 2: a new epoch C is not.
    struct Round {
        std::pair<const char*, std::uint64_t> busy;
        std::pair<const char*, std::uint64_t> pending;
        std::uint64_t busy_accepted;
        std::uint64_t pending_accepted;
    };
    int n = 0;
    for (const Round& r : {Round{{"A", 2}, {"A", 3}, 1, 1}, Round{{"A", 4}, {"C", 1}, 1, 0}}) {
        const std::string busy = "busy" + std::to_string(++n);
        const std::string pending = "pending" + std::to_string(n);
        host.arm();
        host.send(plan_request(busy, r.busy.first, r.busy.second));
        ASSERT_TRUE(host.held(busy));
        host.send(plan_request(pending, r.pending.first, r.pending.second));
        host.configure();
        host.release_all();
        EXPECT_EQ(host.reply(busy), superseded(busy, INSTALL, r.busy.first, r.busy.second, r.busy_accepted))
            << "prepared before the configure, published after: stale";
        EXPECT_EQ(host.reply(pending),
                  superseded(pending, INSTALL, r.pending.first, r.pending.second, r.pending_accepted));
    }
}

TEST(PlanRequestsE2e, AClearWhileAnInstallIsPending) {
    Sidecar host;
    host.configure();
    host.arm();
    host.send(plan_request("a1", "A", 1));
    ASSERT_TRUE(host.held("a1"));
    host.send(plan_request("a3", "A", 3));
    EXPECT_EQ(host.request(plan_request("clear", "A", 2, "clear_playback_plan", std::nullopt)),
              prepared("clear", "clear_playback_plan", "A", 2, "null"))
        << "answered first";
    host.release_all();
    EXPECT_EQ(host.reply("a1"), superseded("a1", INSTALL, "A", 1, 2)) << "the fence rejects it at publication";
    EXPECT_EQ(host.reply("a3"), prepared("a3", INSTALL, "A", 3)) << "the pending install is still prepared";
}

TEST(PlanRequestsE2e, PlanFilesUnderTheAllowedRoots) {
    test_support::TempDir inside;
    test_support::TempDir outside;
    for (const auto* dir : {&inside, &outside}) std::ofstream(dir->file("p.json")) << small_plan("from-file").dump();
    Sidecar host({{"ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS", inside.path()}});
    host.configure();
    json request = plan_request("file", "A", 1, INSTALL, std::nullopt);
    request["planFilePath"] = inside.file("p.json");
    EXPECT_EQ(host.request(request), prepared("file", INSTALL, "A", 1, R"("from-file")"));
    request = plan_request("outside", "A", 2, INSTALL, std::nullopt);
    request["planFilePath"] = outside.file("p.json");
    EXPECT_EQ(host.request(request), error("outside", "invalid_request", "playback plan object is malformed", true));
}

// A plan waits for the sample registrations issued before it, and only for
// those: the decode latch holds an earlier and a later registration, and the
// plan reaches publication as soon as the earlier one has settled.
TEST(PlanRequestsE2e, PreparedOnlyAfterEarlierRegistrationsSettle) {
    test_support::TempDir dir;
    const std::string wav = dir.file("tone.wav");
    fixtures::write_sndfile_floats(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
                                   fixtures::sine(4800, 1, 440, 48000, 0.5));
    const auto registration = [&](const std::string& id) {
        return json{
            {"id", id},        {"type", "register_sample_asset"},   {"assetId", "asset-" + id}, {"absolutePath", wav},
            {"format", "wav"}, {"bufferId", id == "early" ? 1 : 2}, {"usage", "clip"}};
    };
    Sidecar host;
    host.configure();
    for (const char* point : {"sample_decode", "plan_prepare", "plan_publish"}) host.latch(point, {{"arm", true}});
    host.send(registration("early"));
    ASSERT_TRUE(host.held("early", "sample_decode"));
    host.send(plan_request("plan", "A", 1));
    ASSERT_TRUE(host.held("plan"));
    host.send(registration("late"));
    ASSERT_TRUE(host.held("late", "sample_decode"));
    host.latch("plan_prepare", {{"arm", false}, {"release", "all"}});
    // Free to prepare: a plan that did not wait would reach publication
    // within milliseconds. It must not while the earlier registration is held.
    for (int poll = 0; poll < 50; ++poll) {
        ASSERT_TRUE(host.latch("plan_publish").at("held").empty()) << "published while an earlier registration decodes";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(host.no_reply_yet("plan"));

    host.latch("sample_decode", {{"release", "early"}});
    const std::string early = host.reply("early");
    EXPECT_NE(early.find(R"("ok":true)"), std::string::npos) << early;
    ASSERT_TRUE(host.held("plan", "plan_publish")) << "the earlier registration has settled";
    EXPECT_EQ(host.latch("sample_decode").at("held"), json::array({"late"})) << "the later one still decodes";

    host.release_all();
    EXPECT_EQ(host.reply("plan"), prepared("plan", INSTALL, "A", 1));
    host.latch("sample_decode", {{"arm", false}, {"release", "all"}});
    const std::string late = host.reply("late");
    EXPECT_NE(late.find(R"("ok":true)"), std::string::npos) << late;
}

}  // namespace

}  // namespace plan_requests_e2e_test
