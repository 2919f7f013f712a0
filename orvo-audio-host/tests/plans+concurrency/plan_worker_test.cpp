// The plan-prepare worker on its own thread: job order, waits on earlier
// registrations, superseded jobs, errors and faults answered, and stopping.
#include <gtest/gtest.h>

#include <stdexcept>

#include "../runtime/runtime_fixture.h"
#include "engine_runtime/engine_playback_plan.h"
#include "plan_worker_support.h"
#include "plans/plan_reply.h"

namespace plan_worker_test {

namespace {

using namespace plan_worker_test;
using debug_latch::LatchPoint;
using plan_fence::PlanPair;
using request_failure::LastError;

// Runs a real worker thread against a configured engine. The tests steer it by arming latch
// points, waiting until a job is held there, then releasing it by request id, so the order of
// events does not depend on timing. The engine, latch and watermark are shared with the worker
// thread, and the reply callbacks keep a pointer to `replies`, which is why the thread must have
// ended before the members are destroyed.
class PlanWorker : public ::testing::Test {
protected:
    void SetUp() override { worker.emplace(ppw::PlanPrepareWorker::spawn(engine.runtime, latch, watermark)); }

    void TearDown() override {
        // A test that stops early on a failed ASSERT can leave a job held at a latch, and the wait
        // below would then run out its ten seconds. Disarming before releasing keeps the worker
        // from being caught again at the same point by its next job.
        for (const auto point : {LatchPoint::PlanPrepare, LatchPoint::PlanPublish}) {
            latch->disarm(point);
            latch->release(point, std::nullopt);
        }
        stop_and_wait(worker);
        // The check is set through a free function, not on the fixture, so a throwing one left
        // behind would reach later tests.
        hub::set_control_thread_check(nullptr);
    }

    // Offers a job that is expected to take the (empty) slot.
    void offer(ppw::PlanPrepareJob j, ppw::ReplyCallback reply = {}) {
        // An empty `reply` falls back to the collector, so `replies.wait_for` works for jobs
        // offered without a callback of their own.
        auto offered = worker->offer({std::move(j), reply ? std::move(reply) : replies.callback()});
        // One job can wait while another runs. Tests therefore wait for a job to be held or
        // answered before offering the next, or this check would fail.
        EXPECT_FALSE(offered.displaced);
        EXPECT_FALSE(offered.refused);
    }

    hub::EngineRuntime& runtime() { return *engine.runtime; }

    std::shared_ptr<debug_latch::DebugLatch> latch = std::make_shared<debug_latch::DebugLatch>(true);
    std::shared_ptr<ppw::RegistrationWatermark> watermark = std::make_shared<ppw::RegistrationWatermark>();
    runtime_test::Configured engine{runtime_test::small_config(64)};
    Replies replies;
    // Optional so that SetUp can spawn it once the other members exist, and so that
    // `stop_and_wait` can reset it.
    std::optional<ppw::PlanPrepareWorker> worker;
};

// The install is held in preparation, so it has already left the slot and the replace can wait
// there without displacing it. The latch stays armed, which is why the replace is held in its turn
// and needs its own release.
TEST_F(PlanWorker, AReplaceWaitsWhileAnInstallIsPrepared) {
    latch->arm(LatchPoint::PlanPrepare);
    offer(job(runtime(), "install", "A", 1));
    ASSERT_TRUE(held(*latch, LatchPoint::PlanPrepare, "install"));
    auto replace = job(runtime(), "replace", "A", 2, {{"plan", small_plan("rev-2")}});
    replace.reply_type = "replace_playback_plan";
    replace.mode = hub::PlanKind::Replace;
    offer(std::move(replace));
    latch->release(LatchPoint::PlanPrepare, "install");
    const auto first = replies.wait_for("install");
    ASSERT_TRUE(first);
    EXPECT_EQ(outcome_of(*first), "prepared");
    ASSERT_TRUE(held(*latch, LatchPoint::PlanPrepare, "replace")) << "the replace is taken next";
    latch->release(LatchPoint::PlanPrepare, "replace");
    const auto second = replies.wait_for("replace");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->reply_type, "replace_playback_plan");
    EXPECT_EQ(*second->outcome,
              plan_reply::plan_reply_json({"A", "session", 2}, plan_reply::PlanOutcome::Prepared, 0, "rev-2"));
    EXPECT_EQ(replies.ids(), (std::vector<std::string>{"install", "replace"}));
    // Nothing takes from the mailbox between the two publications, yet the first take gives
    // generation 2: the newer plan is the one handed on.
    auto entry = runtime().plan_mailbox.take();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->kind, 1u);
    EXPECT_EQ(entry->plan->audio_generation, 2u);
}

// A job overtaken by a configure is answered without its plan being read:
// an unreadable plan still gives "superseded", not an error.
TEST_F(PlanWorker, AConfigureBeforePreparationSupersedesWithoutParsing) {
    // `job` records the runtime's admission when it is built, so the job has to be made before the
    // new configuration is installed. Built afterwards, it would carry the current admission and
    // not be stale.
    auto stale = job(runtime(), "stale", "A", 1, {{"plan", "not a plan"}});
    engine_state::install_configuration(runtime(), runtime_test::small_config(64));
    offer(std::move(stale));
    const auto reply = replies.wait_for("stale");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply->outcome,
              plan_reply::plan_reply_json({"A", "session", 1}, plan_reply::PlanOutcome::Superseded, 0, std::nullopt));
    EXPECT_TRUE(latch->held_keys(LatchPoint::PlanPrepare).empty());
}

TEST_F(PlanWorker, PublishesOnlyAfterEarlierRegistrationsSettle) {
    const std::uint64_t earlier = watermark->issue_ticket();
    auto j = job(runtime(), "p", "A", 1);
    // The job waits for tickets up to this one. `earlier` is covered; `later`, issued on the next
    // line, is not.
    j.registration_ticket = watermark->last_issued();
    const std::uint64_t later = watermark->issue_ticket();
    latch->arm(LatchPoint::PlanPublish);
    offer(std::move(j));
    // Not a timing claim: if the worker did not wait it would be held at
    // plan_publish (or answered) by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(latch->held_keys(LatchPoint::PlanPublish).empty());
    EXPECT_TRUE(replies.ids().empty());
    watermark->settle(earlier);
    ASSERT_TRUE(held(*latch, LatchPoint::PlanPublish, "p")) << "the later registration does not hold it";
    latch->release(LatchPoint::PlanPublish, "p");
    const auto reply = replies.wait_for("p");
    ASSERT_TRUE(reply);
    EXPECT_EQ(outcome_of(*reply), "prepared");
    watermark->settle(later);
}

// Each case starts from the state the one before left, so their order matters. The mark is a
// generation and an epoch serial: failed generations 2, 3 and 4 of epoch A move it to {2,1}, {3,1}
// and {4,1}, while the failure in epoch B leaves it at {4,1}.
TEST_F(PlanWorker, ValidationErrorsAreRecordedAndAdvanceTheUnpublishedMark) {
    offer(job(runtime(), "a1", "A", 1));
    ASSERT_TRUE(replies.wait_for("a1"));
    struct Case {
        const char* id;
        const char* epoch;
        std::uint64_t generation;
        const char* pointer;
        const char* value;
        request_failure::Failure error;
        PlanPair mark_after;
    };
    const std::vector<Case> cases = {
        {"schema",
         "A",
         2,
         "/schemaVersion",
         "2",
         {"unsupported_version", "schemaVersion 2 does not match playback plan schema 3", false, LastError::Store},
         {2, 1}},
        {"abi",
         "A",
         3,
         "/engineAbiVersion",
         "5",
         {"unsupported_version", "engineAbiVersion 5 does not match engine ABI 4", false, LastError::Store},
         {3, 1}},
        {"malformed",
         "A",
         4,
         "/tracks",
         "7",
         {"invalid_request", "playback plan object is malformed", true, LastError::Store},
         {4, 1}},
        {"other-epoch",
         "B",
         1,
         "/tracks",
         "7",
         {"invalid_request", "playback plan object is malformed", true, LastError::Store},
         {4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        offer(job(runtime(), c.id, c.epoch, c.generation, {{"plan", plan_fixtures::with(c.pointer, c.value)}}));
        expect_error(replies.wait_for(c.id), c.error);
        // Read as soon as the reply arrives, so this also requires the worker to store the mark
        // before it answers.
        EXPECT_EQ(runtime().worker_discarded_plan.load(), c.mark_after);
    }
}

TEST_F(PlanWorker, TheMarkWaitsWhileANewerJobIsPending) {
    offer(job(runtime(), "a1", "A", 1));
    ASSERT_TRUE(replies.wait_for("a1"));
    latch->arm(LatchPoint::PlanPrepare);
    offer(job(runtime(), "bad", "A", 2, {{"plan", 7}}));
    ASSERT_TRUE(held(*latch, LatchPoint::PlanPrepare, "bad"));
    offer(job(runtime(), "good", "A", 3));
    latch->release(LatchPoint::PlanPrepare, "bad");
    ASSERT_TRUE(held(*latch, LatchPoint::PlanPrepare, "good"));
    // The worker being held on "good" shows that it has finished with "bad", so the mark can be
    // read here without a race.
    EXPECT_EQ(runtime().worker_discarded_plan.load(), (PlanPair{})) << "a newer job was waiting";
    latch->release(LatchPoint::PlanPrepare, "good");
    const auto good = replies.wait_for("good");
    ASSERT_TRUE(good);
    EXPECT_EQ(outcome_of(*good), "prepared");
    EXPECT_EQ(runtime().worker_discarded_plan.load(), (PlanPair{})) << "prepared plans never move it";
}

TEST_F(PlanWorker, FaultsAndRefusalsAreAnsweredAndTheWorkerGoesOn) {
    // A reply callback that throws still counts as the job's answer.
    offer(job(runtime(), "thrower", "A", 1), [record = replies.callback()](ppw::PlanPrepareFinished finished) mutable {
        // Recorded before the throw, so the wait below sees the reply. The exception then leaves
        // the callback on the worker thread, and the following jobs show that the thread survived
        // it.
        record(std::move(finished));
        throw std::runtime_error("sink gone");
    });
    ASSERT_TRUE(replies.wait_for("thrower"));

    // A fault inside preparation.
    hub::set_control_thread_check([](std::string_view) { throw std::runtime_error("preparation fault"); });
    offer(job(runtime(), "fault", "A", 2));
    expect_error(
        replies.wait_for("fault"),
        {"prepare_failed", "preparing the playback plan failed; the previous plan is kept", true, LastError::Keep});
    // Cleared only after the reply, so the faulting job is sure to have met the check and the next
    // one is not.
    hub::set_control_thread_check(nullptr);

    // Publication refused by a full backlog: nine tracks need a spare segment.
    runtime_test::fill_queue_and_backlog(runtime());
    nlohmann::json nine = small_plan();
    // The small plan has one track; eight copies with ids 2 to 9 make nine.
    for (int i = 2; i <= 9; ++i) {
        nlohmann::json track = nine["tracks"][0];
        track["trackId"] = "t" + std::to_string(i);
        track["engineTrackId"] = i;
        nine["tracks"].push_back(track);
    }
    offer(job(runtime(), "busy", "A", 3, {{"plan", nine}}));
    expect_error(replies.wait_for("busy"),
                 {"engine_busy", "engine command backlog is full (16384 units)", true, LastError::Keep});
    // The faulted generation 2 and the refused generation 3 did not advance the accepted
    // generation.
    EXPECT_EQ(runtime().plan_fence.accepted_audio_generation(), 1u) << "the thrower's plan was published";
}

TEST_F(PlanWorker, StopLetsAWaitingJobFinishThenEnds) {
    latch->arm(LatchPoint::PlanPrepare);
    offer(job(runtime(), "running", "A", 1));
    ASSERT_TRUE(held(*latch, LatchPoint::PlanPrepare, "running"));
    offer(job(runtime(), "waiting", "A", 2));
    auto shared = worker->shared();
    {
        std::lock_guard lock(shared->lock);
        // The flag is set directly because resetting the worker would leave nothing to offer the
        // late job to.
        shared->stop = true;
    }
    shared->wake.notify_all();
    auto refused = worker->offer({job(runtime(), "late", "A", 3), replies.callback()});
    ASSERT_TRUE(refused.refused);
    // A refused offer hands the job back, so the caller can still answer it, here with the error
    // built by `worker_stopped`.
    EXPECT_EQ(refused.refused->job.request_id, "late");
    const auto stopped = ppw::worker_stopped(refused.refused->job);
    EXPECT_EQ(stopped.outcome.error().code, "runtime_error");
    EXPECT_EQ(stopped.outcome.error().message, "the playback plan worker has stopped");
    EXPECT_FALSE(stopped.outcome.error().recoverable);

    // Disarmed first: with the latch still armed, the release would free "running" only for
    // "waiting" to be held at the same point.
    latch->disarm(LatchPoint::PlanPrepare);
    latch->release(LatchPoint::PlanPrepare, std::nullopt);
    ASSERT_TRUE(replies.wait_for("running"));
    const auto waiting = replies.wait_for("waiting");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(outcome_of(*waiting), "prepared");
    // TearDown checks that the thread then ends.
}

}  // namespace

namespace {

TEST(PlanWorkerDeathTest, WorkOnTheHostControlThreadStopsTheProcess) {
    // This style runs the test afresh in a new process instead of continuing from a fork, which
    // matters in a binary whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    runtime_test::Configured engine;
    debug_latch::DebugLatch latch(false);
    ppw::RegistrationWatermark watermark;
    const auto j = job(*engine.runtime, "marked", "A", 1);
    // The thread is marked inside the statement, so the mark is set in the child process and the
    // parent's later tests do not see it. Calling `prepare_and_publish` directly puts the work on
    // that marked thread, with no worker involved.
    EXPECT_DEATH(
        {
            debug_latch::CHECKED_CONTROL_THREAD = true;
            ppw::prepare_and_publish(*engine.runtime, latch, watermark, j);
        },
        "plan_prepare ran on the host control thread");
}

}  // namespace

}  // namespace plan_worker_test
