#pragma once
// The plan-prepare worker: one long-lived thread, "orvo-plan-prepare", that
// takes one pending plan job at a time from a single-slot hand-off, checks
// once more that the job is still current, resolves and prepares its plan,
// waits for the sample registrations issued before the request, publishes
// the plan to the engine runtime and hands the outcome to the job's reply
// callback, which writes the reply itself.
//
// Threads: the slot (Shared) is filled on the host loop and emptied by the
// worker. Lock order: the handler holds the Shared mutex while it asks the
// engine runtime for look-ahead verdicts (backlog, then fence); the worker
// takes the Shared mutex and the watermark mutex each alone, and the engine
// runtime's locks (backlog, then control or fence) without either.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "control/request_failure.h"
#include "support/debug_latch.h"
#include "engine_runtime/runtime_hub.h"
#include "plans/plan_fence.h"
#include "samples/sample_registration_jobs.h"

namespace plan_prepare_worker {

using Json = nlohmann::json;
using engine_runtime::runtime_hub::EngineRuntime;
using sample_registration_jobs::RegistrationWatermark;

inline constexpr const char* THREAD_NAME = "orvo-plan-prepare";

struct PlanPrepareJob {
    std::string request_id;
    std::string reply_type;  // "install_playback_plan" or "replace_playback_plan"
    engine_runtime::runtime_hub::PlanKind mode = engine_runtime::runtime_hub::PlanKind::Install;
    plan_fence::PlanEnvelope envelope;
    Json params = Json::object();                          // "plan" or "planFilePath" among them
    engine_runtime::runtime_hub::PlanAdmission admission;  // carries the configure generation at acceptance
    std::uint64_t registration_ticket = 0;                 // the last one issued before the request
};

// A reply payload (plan_reply_json) or the failure to answer with.
using PlanPrepareOutcome = request_failure::Reply;

struct PlanPrepareFinished {
    std::string request_id;
    std::string reply_type;
    PlanPrepareOutcome outcome;
};

// Called exactly once per job, on whichever thread answers it.
using ReplyCallback = std::move_only_function<void(PlanPrepareFinished)>;

struct Pending {
    PlanPrepareJob job;
    ReplyCallback reply;
};

struct Shared {
    std::mutex lock;
    std::condition_variable wake;
    std::optional<Pending> slot;  // guarded by lock
    bool stop = false;            // guarded by lock
    bool finished = false;        // guarded by lock: the thread has ended
};

// The superseded answer of a job that will not run.
PlanPrepareFinished superseded(const PlanPrepareJob& job, std::uint64_t accepted_audio_generation);
// The answer of a job offered to a worker that has stopped.
PlanPrepareFinished worker_stopped(const PlanPrepareJob& job);

// What offering a job leaves the caller to answer once the slot is unlocked.
struct Offered {
    std::optional<Pending> displaced;  // answered superseded with accepted_audio_generation
    std::uint64_t accepted_audio_generation = 0;
    std::optional<Pending> refused;  // the worker has stopped
};

class PlanPrepareWorker {
public:
    // Starts the thread (name cut to 15 bytes for the OS). The process stops
    // when the thread cannot be started.
    static PlanPrepareWorker spawn(std::shared_ptr<EngineRuntime> runtime,
                                   std::shared_ptr<debug_latch::DebugLatch> latch,
                                   std::shared_ptr<RegistrationWatermark> watermark);
    PlanPrepareWorker(PlanPrepareWorker&&) noexcept = default;
    PlanPrepareWorker& operator=(PlanPrepareWorker&&) = delete;
    // Sets the stop flag and lets the thread run down without joining it;
    // a job already in the slot is still answered.
    ~PlanPrepareWorker();

    // Host loop. Puts the job in the slot: a pending job that the fence would
    // still admit after this one stays and this one is displaced; otherwise
    // this one displaces it. Wakes the worker.
    Offered offer(Pending pending);

    const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }
    RegistrationWatermark& watermark() const noexcept { return *watermark_; }

private:
    PlanPrepareWorker(std::shared_ptr<EngineRuntime> runtime, std::shared_ptr<Shared> shared,
                      std::shared_ptr<RegistrationWatermark> watermark, std::thread thread);

    std::shared_ptr<EngineRuntime> runtime_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<RegistrationWatermark> watermark_;
    std::thread thread_;
};

// The work on one job after it left the slot, up to (not including) its
// reply: re-check, prepare, wait for registrations, publish.
PlanPrepareOutcome prepare_and_publish(EngineRuntime& runtime, debug_latch::DebugLatch& latch,
                                       const RegistrationWatermark& watermark, const PlanPrepareJob& job);

}  // namespace plan_prepare_worker
