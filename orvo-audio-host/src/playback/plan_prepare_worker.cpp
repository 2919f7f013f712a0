/*
 * Prepares playback plans on a separate thread that is fed through a slot for one waiting job.
 * offer fills the slot or, when it is taken, lets the runtime's fence decide which of the two jobs
 * stays and hands the other back to the caller. run takes the jobs one by one, has
 * prepare_and_publish turn each into an outcome and passes that to the job's reply. The slot and
 * the stop and finished flags are guarded by the lock in Shared, which the thread co-owns and
 * which therefore outlives the worker object if need be.
 */
#include "playback/plan_prepare_worker.h"

#include <pthread.h>

#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "plans/plan_reply.h"
#include "support/logging.h"
#include "plans/playback_plan_input.h"

namespace plan_prepare_worker {

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
using plan_reply::PlanOutcome;
using request_failure::Failure;
using request_failure::LastError;

// Linux allows 16 bytes for a thread name including the terminator; pthread_setname_np rejects a
// longer name instead of cutting it.
constexpr std::size_t OS_THREAD_NAME_BYTES = 15;

Failure prepare_failed() {
    return {"prepare_failed", "preparing the playback plan failed; the previous plan is kept", true, LastError::Keep};
}

// A superseded reply is a value as well, so the outcome member has to be read to tell the two
// apart.
bool is_prepared(const PlanPrepareOutcome& outcome) {
    if (!outcome) return false;
    const auto it = outcome->find("outcome");
    return it != outcome->end() && *it == "prepared";
}

// Takes the next job, or none once the stop flag is set and the slot is empty.
std::optional<Pending> next_job(Shared& shared) {
    std::unique_lock lock(shared.lock);
    // A waiting job is taken even when stop is set, so a job accepted before the stop is still run
    // and answered.
    shared.wake.wait(lock, [&] { return shared.slot.has_value() || shared.stop; });
    if (!shared.slot) return std::nullopt;
    // The exchange empties the slot; a plain move would leave the optional engaged, and the same
    // job would seem to wait again.
    return std::exchange(shared.slot, std::nullopt);
}

bool newer_job_waits(Shared& shared) {
    std::lock_guard lock(shared.lock);
    return shared.slot.has_value();
}

void run(const std::shared_ptr<EngineRuntime>& runtime, const std::shared_ptr<Shared>& shared,
         const std::shared_ptr<debug_latch::DebugLatch>& latch,
         const std::shared_ptr<RegistrationWatermark>& watermark) {
    // Runs however run is left, so that offer refuses later jobs instead of filling a slot that no
    // thread empties.
    struct MarkFinished {
        Shared& shared;
        ~MarkFinished() {
            std::lock_guard lock(shared.lock);
            shared.finished = true;
        }
    } mark_finished{*shared};

    while (auto pending = next_job(*shared)) {
        // Starts as the failure, so a job that throws leaves a valid outcome to reply with.
        PlanPrepareOutcome outcome = std::unexpected(prepare_failed());
        try {
            outcome = prepare_and_publish(*runtime, *latch, *watermark, pending->job);
        } catch (const std::exception& e) {
            // Any fault of the job still gets its one answer.
            host::log_error(std::string("plan preparation failed: ") + e.what());
        } catch (...) {
            host::log_error("plan preparation failed");
        }
        // Superseded jobs count as given up here too. While another job waits nothing is noted,
        // since that job will reach its own result.
        if (!is_prepared(outcome) && !newer_job_waits(*shared)) runtime->note_plan_given_up(pending->job.envelope);
        try {
            // A throwing reply is only logged, because an exception leaving the thread function
            // would end the process.
            pending->reply(PlanPrepareFinished{pending->job.request_id, pending->job.reply_type, std::move(outcome)});
        } catch (const std::exception& e) {
            host::log_error(std::string("plan reply failed: ") + e.what());
        } catch (...) {
            host::log_error("plan reply failed");
        }
    }
}

}  // namespace

PlanPrepareFinished superseded(const PlanPrepareJob& job, std::uint64_t accepted_audio_generation) {
    return {
        job.request_id, job.reply_type,
        plan_reply::plan_reply_json(job.envelope, PlanOutcome::Superseded, accepted_audio_generation, std::nullopt)};
}

PlanPrepareFinished worker_stopped(const PlanPrepareJob& job) {
    return {job.request_id, job.reply_type,
            std::unexpected(Failure{"runtime_error", "the playback plan worker has stopped", false, LastError::Keep})};
}

PlanPrepareOutcome prepare_and_publish(EngineRuntime& runtime, debug_latch::DebugLatch& latch,
                                       const RegistrationWatermark& watermark, const PlanPrepareJob& job) {
    const auto& envelope = job.envelope;
    // An early check that spares reading and preparing a plan already overtaken. A plan can still
    // be overtaken during the work below, so publishing can report superseded too.
    if (const auto accepted = runtime.plan_superseded_with(envelope, job.admission.configure_generation))
        return plan_reply::plan_reply_json(envelope, PlanOutcome::Superseded, *accepted, std::nullopt);

    debug_latch::assert_off_control_thread("plan_prepare");
    latch.pass(debug_latch::LatchPoint::PlanPrepare, job.request_id);

    std::optional<hub::PreparedFencedPlan> prepared;
    std::string revision;
    {
        auto plan = playback_plan_input::resolve_playback_plan_from_request(job.params);
        if (!plan) {
            const auto& error = plan.error();
            return std::unexpected(
                Failure{std::string(error.reply_code()), error.message(), error.recoverable(), LastError::Store});
        }
        // Copied out because the plan is destroyed at the end of this block, while the reply that
        // names the revision is built after publishing.
        revision = plan->revision_id;
        try {
            prepared = hub::PreparedFencedPlan::prepare(hub::FencedPlan{job.mode, &*plan}, job.admission);
        } catch (const std::exception& e) {
            host::log_error(std::string("plan preparation failed: ") + e.what());
            return std::unexpected(prepare_failed());
        }
    }  // the parsed document is not needed while waiting

    // Waiting after preparing lets registrations settle while the plan is being prepared. Without
    // the wait the plan could be published ahead of registrations up to the job's ticket.
    watermark.wait_until_settled_through(job.registration_ticket);
    latch.pass(debug_latch::LatchPoint::PlanPublish, job.request_id);

    auto published = runtime.publish_prepared_plan(envelope, std::move(*prepared), job.admission.configure_generation);
    if (!published) return std::unexpected(Failure{"engine_busy", published.error().message(), true, LastError::Keep});
    if (published->kind == hub::PublishOutcome::Kind::Published)
        return plan_reply::plan_reply_json(envelope, PlanOutcome::Prepared, 0, revision);
    return plan_reply::plan_reply_json(envelope, PlanOutcome::Superseded, published->audio_generation, std::nullopt);
}

PlanPrepareWorker::PlanPrepareWorker(std::shared_ptr<EngineRuntime> runtime, std::shared_ptr<Shared> shared,
                                     std::shared_ptr<RegistrationWatermark> watermark, std::thread thread)
    : runtime_(std::move(runtime)),
      shared_(std::move(shared)),
      watermark_(std::move(watermark)),
      thread_(std::move(thread)) {}

PlanPrepareWorker PlanPrepareWorker::spawn(std::shared_ptr<EngineRuntime> runtime,
                                           std::shared_ptr<debug_latch::DebugLatch> latch,
                                           std::shared_ptr<RegistrationWatermark> watermark) {
    auto shared = std::make_shared<Shared>();
    std::thread thread;
    try {
        // The pointers are captured by copy: the thread may already be running when the originals
        // are moved into the worker below.
        thread = std::thread([runtime, shared, latch, watermark] {
            const std::string name = std::string(THREAD_NAME).substr(0, OS_THREAD_NAME_BYTES);
            ::pthread_setname_np(::pthread_self(), name.c_str());
            run(runtime, shared, latch, watermark);
        });
    } catch (const std::system_error& e) {
        host::fatal(std::string("spawn the plan prepare worker: ") + e.what());
    }
    return PlanPrepareWorker(std::move(runtime), std::move(shared), std::move(watermark), std::move(thread));
}

PlanPrepareWorker::~PlanPrepareWorker() {
    // A worker that was moved from has no shared state and must not stop the thread, which now
    // belongs to another object.
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->lock);
        // Set under the lock, so the change cannot fall between the thread's test of the condition
        // and its going to sleep, where the notification would be lost.
        shared_->stop = true;
    }
    shared_->wake.notify_all();
    // Detaching keeps destruction from waiting for a job in progress, which may itself be waiting
    // on the watermark. Destroying a thread that is still joinable would terminate the process.
    if (thread_.joinable()) thread_.detach();
}

Offered PlanPrepareWorker::offer(Pending pending) {
    Offered out;
    {
        std::lock_guard lock(shared_->lock);
        if (shared_->stop || shared_->finished) {
            // A refused job comes back whole with its reply not called, so answering it is left to
            // the caller. The same holds for a displaced one.
            out.refused = std::move(pending);
            return out;
        }
        if (!shared_->slot) {
            shared_->slot = std::move(pending);
        } else {
            const auto& waiting = shared_->slot->job.envelope;
            // Asks whether the new job would be admitted once the waiting one had been accepted.
            // If not, the new job is the one displaced and the slot stays as it was.
            const auto newer = runtime_->plan_fence_verdict_after(waiting, pending.job.envelope);
            if (!newer.admitted) {
                out.accepted_audio_generation = newer.audio_generation;
                out.displaced = std::move(pending);
            } else {
                // The question is now put the other way round, to find the generation to report
                // for the older job. If the fence would admit that one as well, it is still
                // displaced, with generation 0.
                const auto older = runtime_->plan_fence_verdict_after(pending.job.envelope, waiting);
                out.accepted_audio_generation = older.admitted ? 0 : older.audio_generation;
                out.displaced = std::exchange(shared_->slot, std::move(pending));
            }
        }
    }
    shared_->wake.notify_one();
    return out;
}

}  // namespace plan_prepare_worker
