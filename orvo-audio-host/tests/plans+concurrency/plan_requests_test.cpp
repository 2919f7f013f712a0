// The plan requests of an in-process host with its worker: which errors become
// the last error, a stopped worker, and a stress of requests each answered once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "engine_setup.h"
#include "engine_runtime/engine_playback_plan.h"
#include "host.h"
#include "plan_worker_support.h"
#include "playback/plan_requests.h"

namespace plan_requests_test {

namespace {

using namespace plan_worker_test;
using nlohmann::json;
using plan_requests::PlanRequestMode;

// A configured in-process host whose replies are captured.
class HostPlanRequests : public ::testing::Test {
protected:
    void SetUp() override {
        host.writer = host::OutboundWriter(std::make_unique<CaptureSink>(lines));
        host.audio_side.set_last_error = [this](const std::string& code, const std::string& message, bool recoverable) {
            std::lock_guard lock(last_error_lock);
            last_error = code + "|" + message + "|" + (recoverable ? "true" : "false");
        };
        auto configure =
            protocol::parse_request(test_support::configure_line("cfg", {.max_tracks = 64, .max_voices = 32}));
        ASSERT_TRUE(configure);
        host.handle_configure(*configure);
        ASSERT_EQ(lines->wait_for_count(1).size(), 1u);
        sent = 1;
    }

    void TearDown() override { stop_and_wait(host.plan_worker); }

    // Sends one plan request; returns its reply line.
    std::string request(const std::string& id, PlanRequestMode mode, json params) {
        static const char* types[] = {"install_playback_plan", "replace_playback_plan", "clear_playback_plan"};
        protocol::Request r{id, types[static_cast<int>(mode)], std::move(params)};
        plan_requests::handle_playback_plan_lifecycle(host.plan_host(), std::move(r), mode);
        const auto all = lines->wait_for_count(++sent);
        return all.size() >= sent ? all[sent - 1] : std::string("(no reply)");
    }

    static json params(const std::string& epoch, std::uint64_t generation, json plan) {
        json p = {{"rendererEpoch", epoch}, {"sessionId", "s"}, {"audioGeneration", generation}};
        if (!plan.is_null()) p["plan"] = std::move(plan);
        return p;
    }

    std::shared_ptr<LineStore> lines = std::make_shared<LineStore>();
    host::Host host{std::make_shared<debug_latch::DebugLatch>(false)};
    std::mutex last_error_lock;
    std::string last_error;
    std::size_t sent = 0;
};

TEST_F(HostPlanRequests, OnlyPlanValidationErrorsBecomeTheLastError) {
    plan_requests::start_plan_worker(host.plan_host(), std::make_shared<ppw::RegistrationWatermark>());
    EXPECT_EQ(
        request("v", PlanRequestMode::Install, params("A", 1, plan_fixtures::with("/schemaVersion", "2"))),
        R"({"id":"v","ok":false,"type":"error","error":{"code":"unsupported_version","message":"schemaVersion 2 does not match playback plan schema 3","recoverable":false}})");
    {
        std::lock_guard lock(last_error_lock);
        EXPECT_EQ(last_error, "unsupported_version|schemaVersion 2 does not match playback plan schema 3|false");
        last_error.clear();
    }
    EXPECT_EQ(
        request("g", PlanRequestMode::Replace, params("A", 0, small_plan())),
        R"({"id":"g","ok":false,"type":"error","error":{"code":"invalid_request","message":"playback plan requests require a positive integer audioGeneration","recoverable":true}})");
    EXPECT_EQ(
        request("ok", PlanRequestMode::Replace, params("A", 2, small_plan())),
        R"({"id":"ok","ok":true,"type":"replace_playback_plan","payload":{"audioGeneration":2,"outcome":"prepared","rendererEpoch":"A","revisionId":"rev-1"}})");
    std::lock_guard lock(last_error_lock);
    EXPECT_EQ(last_error, "") << "handler errors and successes leave the last error alone";
}

TEST_F(HostPlanRequests, AStoppedWorkerRefusesInstallsButNotClears) {
    struct Case {
        const char* name;
        bool start;  // start a worker, then set its stop flag
    };
    for (const Case c : {Case{"NeverStarted", false}, Case{"Stopped", true}}) {
        SCOPED_TRACE(c.name);
        if (c.start) {
            plan_requests::start_plan_worker(host.plan_host(), std::make_shared<ppw::RegistrationWatermark>());
            auto shared = host.plan_worker->shared();
            std::lock_guard lock(shared->lock);
            shared->stop = true;
        }
        EXPECT_EQ(
            request("i", PlanRequestMode::Install, params(c.name, 1, small_plan())),
            R"({"id":"i","ok":false,"type":"error","error":{"code":"runtime_error","message":"the playback plan worker has stopped","recoverable":false}})");
        EXPECT_NE(request("c", PlanRequestMode::Clear, params(c.name, 2, nullptr)).find(R"("outcome":"prepared")"),
                  std::string::npos);
    }
}

// 1000 random requests from three renderer epochs (installs, replaces and
// clears, some with broken plans) against a stand-in render thread that
// takes each published plan and applies it. Every request is answered
// exactly once, and the plan applied last is the fence's newest.
TEST_F(HostPlanRequests, StressEveryRequestAnsweredOnceAndTheNewestPlanApplied) {
    plan_requests::start_plan_worker(host.plan_host(), std::make_shared<ppw::RegistrationWatermark>());
    auto& runtime = *host.engine_runtime;
    std::atomic<bool> stop_render{false};
    std::thread render([&] {
        while (!stop_render.load()) {
            if (auto entry = runtime.plan_mailbox.take())
                runtime.applied_plan.write({entry->plan->audio_generation, entry->plan->epoch_serial, 0, 0, 0, 0, 0});
            else std::this_thread::yield();
        }
    });

    std::mt19937 rng(20240611);
    const char* epochs[] = {"A", "B", "C"};
    const json good = small_plan();
    const json broken = plan_fixtures::with("/tracks", "7");
    constexpr int REQUESTS = 1000;
    std::map<std::string, std::string> types;
    for (int i = 0; i < REQUESTS; ++i) {
        const std::string id = "r" + std::to_string(i);
        const auto roll = rng() % 100;
        const auto mode = roll < 45   ? PlanRequestMode::Install
                          : roll < 90 ? PlanRequestMode::Replace
                                      : PlanRequestMode::Clear;
        const json plan = mode == PlanRequestMode::Clear ? json(nullptr) : (rng() % 10 == 0 ? broken : good);
        static const char* names[] = {"install_playback_plan", "replace_playback_plan", "clear_playback_plan"};
        types[id] = names[static_cast<int>(mode)];
        // The renderer epoch moves A -> B -> C over the run, with late strays
        // from older epochs; generations grow with jitter, so some repeat or
        // go back.
        const int phase = i * 3 / REQUESTS;
        const int epoch = phase > 0 && rng() % 10 == 0 ? static_cast<int>(rng() % phase) : phase;
        const std::uint64_t generation = 1 + static_cast<std::uint64_t>(i) + rng() % 8;
        protocol::Request r{id, names[static_cast<int>(mode)], params(epochs[epoch], generation, plan)};
        plan_requests::handle_playback_plan_lifecycle(host.plan_host(), std::move(r), mode);
    }
    const auto all = lines->wait_for_count(1 + REQUESTS, std::chrono::seconds(60));
    ASSERT_EQ(all.size(), 1u + REQUESTS);

    std::map<std::string, int> answered;
    std::map<std::string, int> outcomes;
    for (std::size_t i = 1; i < all.size(); ++i) {
        const json reply = json::parse(all[i]);
        const std::string id = reply.at("id");
        ++answered[id];
        if (reply.at("ok")) {
            EXPECT_EQ(reply.at("type"), types[id]) << all[i];
            const std::string outcome = reply.at("payload").at("outcome");
            EXPECT_TRUE(outcome == "prepared" || outcome == "superseded") << all[i];
            ++outcomes[outcome];
        } else {
            ++outcomes["error"];
            EXPECT_EQ(reply.at("error").at("code"), "invalid_request") << all[i];
            EXPECT_EQ(reply.at("error").at("message"), "playback plan object is malformed") << all[i];
        }
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(REQUESTS));
    for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << id;
    // The mix really exercised both outcomes. A broken plan is refused only
    // if the worker reaches it before a newer request supersedes it, which
    // depends on scheduling, so its count is not required here.
    for (const char* kind : {"prepared", "superseded"}) EXPECT_GT(outcomes[kind], 0) << kind;

    // Every publication came before its reply; let the render thread take the last.
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (runtime.plan_mailbox.occupied() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    stop_render.store(true);
    render.join();
    const auto applied = runtime.applied_plan.load();
    std::lock_guard lock(runtime.plan_fence_lock);
    const auto& fence = runtime.plan_fence;
    ASSERT_NE(fence.newest(), nullptr);
    EXPECT_EQ(fence.watermark(), (plan_fence::PlanPair{applied.audio_generation, applied.epoch_serial}));
    EXPECT_EQ(applied.audio_generation, fence.accepted_audio_generation());
    EXPECT_EQ(applied.epoch_serial, fence.newest()->sequence);
}

}  // namespace

}  // namespace plan_requests_test
