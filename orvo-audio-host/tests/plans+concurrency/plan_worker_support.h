#pragma once
// Helpers for driving the plan-prepare worker from a test: jobs built from
// an envelope and a plan, a collector of the replies, and waits on the debug
// latch. Waits give up after ten seconds so a fault fails instead of hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../plans/plan_fixtures.h"
#include "support/debug_latch.h"
#include "playback/plan_prepare_worker.h"

namespace plan_worker_test {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
namespace ppw = plan_prepare_worker;
using namespace std::chrono_literals;

constexpr auto PATIENCE = 10s;

// A small valid plan: the fixture's first track only.
inline nlohmann::json small_plan(const std::string& revision = "rev-1") {
    nlohmann::json plan = plan_fixtures::full_plan();
    plan["tracks"] = nlohmann::json::array({plan["tracks"][0]});
    plan["automationLanes"] = nlohmann::json::array();
    plan["revisionId"] = revision;
    return plan;
}

class Replies {
public:
    ppw::ReplyCallback callback() {
        return [this](ppw::PlanPrepareFinished finished) {
            std::lock_guard lock(lock_);
            finished_.push_back(std::move(finished));
            arrived_.notify_all();
        };
    }
    // The reply for `id`; fails the test (and returns none) when it does not come.
    std::optional<ppw::PlanPrepareFinished> wait_for(const std::string& id) {
        std::unique_lock lock(lock_);
        std::optional<ppw::PlanPrepareFinished> found;
        arrived_.wait_for(lock, PATIENCE, [&] {
            for (const auto& f : finished_)
                if (f.request_id == id) found = f;
            return found.has_value();
        });
        return found;
    }
    std::vector<std::string> ids() {
        std::lock_guard lock(lock_);
        std::vector<std::string> out;
        for (const auto& f : finished_) out.push_back(f.request_id);
        return out;
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<ppw::PlanPrepareFinished> finished_;
};

inline ppw::PlanPrepareJob job(hub::EngineRuntime& runtime, const std::string& id, const std::string& epoch,
                               std::uint64_t generation, nlohmann::json params = {{"plan", small_plan()}}) {
    ppw::PlanPrepareJob j;
    j.request_id = id;
    j.reply_type = "install_playback_plan";
    j.envelope = {epoch, "session", generation};
    j.params = std::move(params);
    j.admission = runtime.plan_admission();
    return j;
}

// Waits until a worker is held at the point under the key.
inline bool held(debug_latch::DebugLatch& latch, debug_latch::LatchPoint point, const std::string& key) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& k : latch.held_keys(point))
            if (k == key) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Stops the worker and waits until its thread has ended, so nothing it
// holds outlives the test.
inline void stop_and_wait(std::optional<ppw::PlanPrepareWorker>& worker) {
    if (!worker) return;
    auto shared = worker->shared();
    worker.reset();
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    for (;;) {
        {
            std::lock_guard lock(shared->lock);
            if (shared->finished) return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the worker did not stop";
            return;
        }
        std::this_thread::sleep_for(1ms);
    }
}

inline void expect_error(const std::optional<ppw::PlanPrepareFinished>& reply,
                         const request_failure::Failure& expected) {
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->outcome) << reply->outcome->dump();
    const auto& error = reply->outcome.error();
    EXPECT_EQ(error.code, expected.code);
    EXPECT_EQ(error.message, expected.message);
    EXPECT_EQ(error.recoverable, expected.recoverable);
    EXPECT_EQ(error.last_error, expected.last_error);
}

inline std::string outcome_of(const ppw::PlanPrepareFinished& finished) {
    if (!finished.outcome) return "error:" + finished.outcome.error().code;
    return finished.outcome->at("outcome").get<std::string>();
}

}  // namespace plan_worker_test

#include <memory>

#include "control/outbound_writer.h"

namespace plan_worker_test {

// Lines written through a host writer, for a test to wait on.
class LineStore {
public:
    void add(std::string line) {
        std::lock_guard lock(lock_);
        lines_.push_back(std::move(line));
        arrived_.notify_all();
    }
    // Waits until at least n lines have arrived; all lines so far.
    std::vector<std::string> wait_for_count(std::size_t n, std::chrono::milliseconds patience = PATIENCE) {
        std::unique_lock lock(lock_);
        arrived_.wait_for(lock, patience, [&] { return lines_.size() >= n; });
        return lines_;
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
};

class CaptureSink final : public host::ByteSink {
public:
    explicit CaptureSink(std::shared_ptr<LineStore> store) : store_(std::move(store)) {}
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        // One call per whole line (with its line feed).
        store_->add(std::string(bytes.substr(0, bytes.size() - 1)));
        return {};
    }
    std::expected<void, std::string> flush() override { return {}; }

private:
    std::shared_ptr<LineStore> store_;
};

}  // namespace plan_worker_test
