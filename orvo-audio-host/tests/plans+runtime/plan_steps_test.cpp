// The render loop's plan step: a published plan waits for the commands
// enqueued before it, a newer one replaces a waiting one on the workspace,
// a plan of an older configuration is discarded, and the step is skipped
// while the retired queue has too little room.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "plan_engine.h"

namespace plan_steps_test {

namespace {

using namespace plan_play;
using hub::PlanPair;

const rw::TrackState* track_state(PlanEngine& e, std::uint32_t id) { return e.ws().track_map.find(id); }

void enqueue_fillers(PlanEngine& e, int count) {
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(e.runtime->command_queue.try_push(RC(RC::SetMaster{{}, 1.0f})));
        e.runtime->commands_enqueued.fetch_add(1);
    }
}

PlaybackPlan plan_on(std::uint32_t track_id) { return plan({track(track_id, sampler_program(), {})}); }

bool installed(PlanEngine& e, std::uint32_t track_id) {
    return e.scheduler() != nullptr && track_state(e, track_id) != nullptr;
}

PlanPair applied_pair(PlanEngine& e) {
    const auto a = e.applied();
    return {a.audio_generation, a.epoch_serial};
}

// One render call without the control side's retired drain after it.
void render_only(PlanEngine& e) {
    std::vector<float> out(64);
    test_support::AllocGuard guard;
    e.ws().render_into_with_command_applier(out, 2, *e.runtime, false, e.rate(), 440.0f, 0.15f);
    e.render_allocations += guard.allocations() + guard.frees();
}

// The drain takes at most 64 items a block: a plan published behind 100
// commands waits one block in the workspace, then installs.
TEST(PlanSteps, APlanWaitsForTheCommandsEnqueuedBeforeIt) {
    PlanEngine e;
    enqueue_fillers(e, 100);
    const auto p = plan_on(1);
    const PlanPair fence = e.install(p);
    e.render_frames(16);
    EXPECT_FALSE(installed(e, 1)) << "36 commands of before the plan still queued";
    EXPECT_NE(e.ws().pending_plan, nullptr);
    EXPECT_FALSE(e.runtime->plan_mailbox.occupied()) << "taken from the mailbox, waiting in the workspace";
    EXPECT_LT(applied_pair(e), fence);
    e.render_frames(16);
    EXPECT_TRUE(installed(e, 1));
    EXPECT_EQ(e.ws().pending_plan, nullptr);
    EXPECT_EQ(applied_pair(e), fence);
    EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
    EXPECT_EQ(e.render_allocations, 0u);
}

// An open and its fallback while nothing renders send two relayouts behind a
// backlog (the second takes the first's place), and neither may let a plan
// published before them jump the commands sent before it: a reset must not
// discard it, and it must not install before the buffers registered ahead
// of it exist.
TEST(PlanSteps, APlanComesAfterEveryCommandSentBeforeItWhateverRelayoutsFollow) {
    struct Case {
        const char* name;
        std::vector<Json> before;  // the commands last sent before the plan, one unit each
    };
    const auto registration = [](std::uint32_t id) {
        return Json{{"type", "register_sample_buffer"},
                    {"buffer", {{"id", id}, {"usage", "instrument"}, {"channels", Json::array({{0.5, 0.5, 0.5}})}}}};
    };
    const std::vector<Case> cases = {
        {"a reset", {Json{{"type", "reset"}}}},
        {"two registrations", {registration(1), registration(2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanEngine e(config_at(48000.0, 256, 4, 2));
        e.send(Json{{"type", "upsert_track"}, {"track", {{"id", 1}}}});
        e.render_frames(256);
        // The ring, then 64 units in the backlog.
        for (std::size_t i = 0; i < hub::COMMAND_QUEUE_CAPACITY + 64; ++i)
            ASSERT_TRUE(e.runtime->push_runtime_command(RC::SetMaster{{}, 1.0f}));
        for (const Json& command : c.before) e.send(command);
        const auto p = plan_on(1);
        const PlanPair fence = e.install(p);
        ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 96000));
        ASSERT_TRUE(engine_state::follow_render_rate(*e.runtime, 48000));

        const std::uint64_t sent_before_plan = e.runtime->commands_enqueued.load() - 1;  // all but the relayout
        for (int call = 0; call < 200 && applied_pair(e) < fence; ++call) {
            e.render_frames(256);
            if (applied_pair(e) == fence) {
                EXPECT_GE(e.runtime->commands_consumed.load(), sent_before_plan) << "installed in call " << call;
                for (std::uint32_t id = 1; id <= c.before.size() && c.before.size() > 1; ++id)
                    EXPECT_NE(e.ws().owned_buffers.find(id), nullptr) << "buffer " << id;
            }
        }
        EXPECT_EQ(applied_pair(e), fence);
        EXPECT_LT(e.runtime->audio_discarded_plan.load(), fence) << "the plan was not discarded";
        EXPECT_TRUE(installed(e, 1));
        EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
        EXPECT_EQ(e.ws().sample_rate, 48000.0f);
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

// A plan published while an older one waits on the workspace replaces it
// (counted); only the newer is ever installed, once its own commands ran.
TEST(PlanSteps, ANewerPlanSupersedesAWaitingOne) {
    struct Case {
        int fillers_between;    // commands enqueued between the two publications
        int blocks_to_install;  // after the second publication
    };
    for (const Case c : {Case{0, 1}, Case{40, 2}}) {
        SCOPED_TRACE(c.fillers_between);
        PlanEngine e;
        enqueue_fillers(e, 100);
        const auto first = plan_on(1);
        e.install(first);
        e.render_frames(16);
        ASSERT_NE(e.ws().pending_plan, nullptr);
        enqueue_fillers(e, c.fillers_between);
        const auto second = plan_on(2);
        const auto supersedes = e.runtime->mailbox_supersedes.load();
        const PlanPair fence = e.replace(second);
        for (int b = 0; b < c.blocks_to_install; ++b) {
            EXPECT_FALSE(installed(e, 2)) << "block " << b;
            e.render_frames(16);
        }
        EXPECT_TRUE(installed(e, 2));
        EXPECT_EQ(track_state(e, 1), nullptr) << "the superseded plan never reached the workspace";
        EXPECT_EQ(e.runtime->mailbox_supersedes.load(), supersedes + 1);
        EXPECT_EQ(applied_pair(e), fence);
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

// A configure that commits while a plan waits on the old workspace (the
// render thread runs a block before the new workspace is queued) makes the
// plan stale: it is discarded, its fence recorded, and nothing installs.
TEST(PlanSteps, APlanOfAnOlderConfigurationIsDiscarded) {
    PlanEngine e;
    enqueue_fillers(e, 100);
    const auto p = plan_on(1);
    const PlanPair fence = e.install(p);
    e.render_frames(16);
    ASSERT_NE(e.ws().pending_plan, nullptr);
    {
        std::lock_guard backlog(e.runtime->backlog_lock);
        const auto untaken = e.runtime->begin_configure(e.runtime->backlog);
        EXPECT_EQ(untaken, nullptr);
    }
    EXPECT_LT(e.runtime->audio_discarded_plan.load(), fence);
    render_only(e);
    EXPECT_EQ(e.ws().pending_plan, nullptr);
    EXPECT_EQ(e.scheduler(), nullptr);
    EXPECT_EQ(track_state(e, 1), nullptr);
    EXPECT_EQ(e.runtime->audio_discarded_plan.load(), fence);
    EXPECT_LT(applied_pair(e), fence);
    EXPECT_EQ(e.render_allocations, 0u);
}

// The plan step needs two free retired entries (the plan it retires and
// one it may displace); with fewer it is skipped whole and counted.
TEST(PlanSteps, FewerThanTwoFreeRetiredEntriesSkipTheStep) {
    struct Case {
        std::size_t free;
        bool installs;
    };
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}}) {
        SCOPED_TRACE(c.free);
        PlanEngine e;
        const auto p = plan_on(1);
        const PlanPair fence = e.install(p);  // (publishing frees the retired queue first)
        const auto filler = std::make_shared<const std::vector<float>>(1, 0.0f);
        while (e.runtime->retired_queue.free_space() > c.free)
            ASSERT_TRUE(
                e.runtime->retired_queue.try_push(hub::Retired{hub::Retired::SampleBuffer{filler, filler, {}}}));
        const auto deferrals = e.runtime->retire_deferrals.load();
        render_only(e);
        EXPECT_EQ(installed(e, 1), c.installs);
        EXPECT_EQ(e.runtime->plan_mailbox.occupied(), !c.installs) << "the mailbox is not touched";
        EXPECT_EQ(e.runtime->retire_deferrals.load(), deferrals + (c.installs ? 0 : 1));
        e.runtime->drain_retired();
        e.render_frames(16);
        EXPECT_TRUE(installed(e, 1)) << "installs once there is room";
        EXPECT_EQ(applied_pair(e), fence);
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

}  // namespace

}  // namespace plan_steps_test
