// The runtime hub and command units: what a configure drops, units sent alone
// or as one batch, their limits, and a refused unit undoing every change.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine_runtime/runtime_command_parse.h"
#include "alloc_guard.h"
#include "runtime_fixture.h"
#include "sampler/sample_levels.h"

namespace hub_units_test {

namespace {

using namespace runtime_test;
using engine_runtime::command_unit::CommandUnit;

// The audio is static and shared by all calls, and serves as both channels, so a test can push
// thousands of these commands without allocating samples for each.
RC buffer_command(std::uint32_t id) {
    static const auto samples = std::make_shared<const std::vector<float>>(4, 0.5f);
    return RC::RegisterSampleBuffer{samples, samples, {}, id};
}

// Fills each place where work can wait, namely queue, backlog, plan mailbox, fence and
// reservations, then checks what a single begin_configure leaves in each.
TEST(EngineRuntimeHub, ConfigureDropsQueuedAndBacklogCommandsAndCountsThem) {
    auto runtime = hub::EngineRuntime::create();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(runtime->command_queue.try_push(RC(RC::AllNotesOff{})));
    runtime->backlog.push_back(RC(RC::AllNotesOff{}));
    runtime->backlog.push_back(RC(RC::AllNotesOff{}));
    auto entry = std::make_unique<engine_runtime::plan_mailbox::MailboxPlan>();
    entry->configure_generation = 77;
    runtime->plan_mailbox.swap(std::move(entry));
    runtime->plan_fence.admit({"a", "s", 1}, "r1");  // (1, serial 1)
    runtime->plan_fence.admit({"b", "s", 5}, "r2");  // (5, serial 2)
    // Marks the plan (1, serial 1) as applied. The fence entry (5, serial 2) is beyond it and must
    // go, and the watermark falls back to (1, 1).
    runtime->applied_plan.write({1, 1, 0, 0, 0, 0, 0});
    runtime->reserved_scheduled_commands.store(3);
    const auto epoch = runtime->schedule_epoch.load();

    std::unique_ptr<engine_runtime::plan_mailbox::MailboxPlan> untaken;
    {
        // begin_configure works on the backlog passed to it, so the caller holds backlog_lock for
        // the whole call.
        std::lock_guard lock(runtime->backlog_lock);
        untaken = runtime->begin_configure(runtime->backlog);
    }
    // Dropped commands count as consumed: 5 from the queue plus 2 from the backlog. Otherwise
    // enqueued and consumed would stay 7 apart.
    EXPECT_EQ(runtime->commands_consumed.load(), 7u);
    EXPECT_TRUE(runtime->command_queue.empty());
    EXPECT_TRUE(runtime->backlog.empty());
    // The plan still waiting in the mailbox is handed back to the caller, which now owns it and
    // decides when it is freed.
    ASSERT_TRUE(untaken);
    EXPECT_EQ(untaken->configure_generation, 77u);
    EXPECT_FALSE(runtime->plan_mailbox.occupied());
    ASSERT_EQ(runtime->plan_fence.ledger().size(), 1u) << "only entries up to the applied plan stay";
    EXPECT_EQ(runtime->plan_fence.ledger().front().pair, (hub::PlanPair{1, 1}));
    EXPECT_EQ(runtime->plan_fence.watermark(), (hub::PlanPair{1, 1}));
    EXPECT_EQ(runtime->reserved_scheduled_commands.load(), 0u);
    // Moving the epoch on makes timed commands stamped with the earlier one stale.
    EXPECT_EQ(runtime->schedule_epoch.load(), epoch + 1);
    EXPECT_EQ(runtime->committed_generation.load(), runtime->configure_generation.load());
    // begin_configure is only the first half: the runtime stays closed to ordinary commands and is
    // not yet live.
    EXPECT_TRUE(runtime->reconfiguring.load());
    EXPECT_FALSE(runtime->workspace_live.load());
}

// Covers a configure that zeroes the counters while a timed command counted by them is still held
// elsewhere.
TEST(EngineRuntimeHub, RenderSideReleasesNeverWrapAfterConfigureZeroedTheCounters) {
    Configured engine;
    {
        auto unit = engine.runtime->begin_unit();
        ASSERT_TRUE(unit.collect(js(R"({"type":"note_off","trackId":1,"voiceId":2,"timeSeconds":4.0})")));
        ASSERT_TRUE(std::move(unit).submit());
    }
    // The test takes the command out itself, playing the part of a render thread that is
    // interrupted while holding it.
    auto item = engine.runtime->command_queue.try_pop();
    ASSERT_TRUE(item && item->is<RC::Scheduled>());
    // A configure runs while the render thread still holds the old command.
    engine_state::install_configuration(*engine.runtime, small_config());
    EXPECT_EQ(engine.runtime->queued_scheduled_commands.load(), 0u);
    // Releasing the command would normally lower the counters, but they are already 0, and an
    // unsigned 0 less 1 becomes the largest value. The release has to stop at 0.
    wc::retire_unapplied(*engine.runtime, std::move(*item));
    EXPECT_EQ(engine.runtime->queued_scheduled_commands.load(), 0u);
    EXPECT_EQ(engine.runtime->reserved_scheduled_commands.load(), 0u);
    engine.render.drain(*engine.runtime);
    auto unit = engine.runtime->begin_unit();
    EXPECT_TRUE(unit.collect(js(R"({"type":"note_off","trackId":1,"voiceId":2,"timeSeconds":5.0})")))
        << "a wrapped counter would refuse every timed command";
}

// Checks the retire path at its limit: with no room left it must still neither allocate nor free,
// because it runs on the render thread.
TEST(EngineRuntimeHub, RetireIntoAFullQueueAbandonsWithoutFreeing) {
    auto runtime = hub::EngineRuntime::create();
    const auto samples = std::make_shared<const std::vector<float>>(8, 1.0f);
    for (std::size_t i = 0; i < hub::RETIRED_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(runtime->retired_queue.try_push(hub::Retired{hub::Retired::SampleBuffer{samples, samples, {}}}));
    // Built before the guard starts, so that its own allocation is not counted.
    auto segment = rc::Owned<rw::ArenaSegment>::adopt(rw::ArenaSegment::zeroed(16, 16));
    {
        test_support::AllocGuard guard;
        runtime->retire(hub::Retired{hub::Retired::ArenaSegment{std::move(segment)}});
        EXPECT_EQ(guard.frees(), 0u);
        EXPECT_EQ(guard.allocations(), 0u);
    }
    // The size is unchanged, so the segment was not queued and did not push out an earlier entry.
    EXPECT_EQ(runtime->retired_queue.size(), hub::RETIRED_QUEUE_CAPACITY);
    runtime->drain_retired();
    // Each entry held two references to the samples. Only the test's own is left, so the drain
    // released every entry.
    EXPECT_EQ(samples.use_count(), 1) << "drained entries are released on the control thread";
}

// The render thread counts the retired queue's room as the capacity less the
// cells not yet released, which holds only while releases come in the order
// the cells were claimed: drains go one at a time.
TEST(EngineRuntimeHub, ASecondDrainWaitsForTheOneInProgress) {
    auto runtime = hub::EngineRuntime::create();
    std::promise<void> freeing;
    std::promise<void> go_on;
    // A shared_future can be copied into the deleter, which std::shared_ptr requires to be
    // copyable; a plain future cannot.
    std::shared_future<void> may_go_on = go_on.get_future().share();
    {
        // The first drain frees this audio, and stops inside the free.
        const rc::SharedSamples held(new std::vector<float>(4, 0.5f),
                                     [&freeing, may_go_on](const std::vector<float>* v) {
                                         // Signals that the free has begun and then blocks, which
                                         // holds the first drain at a known point. The block's own
                                         // reference is gone by then, so the queue entry's release
                                         // is what runs this.
                                         freeing.set_value();
                                         may_go_on.wait();
                                         delete v;
                                     });
        ASSERT_TRUE(runtime->retired_queue.try_push(hub::Retired{hub::Retired::SampleBuffer{held, held, {}}}));
    }
    std::thread first([&] { runtime->drain_retired(); });
    // Without this wait the second thread could drain first, and the test would not show two
    // drains overlapping.
    freeing.get_future().wait();
    // Pushed while the first drain is stuck, so there is something the second could wrongly take.
    ASSERT_TRUE(runtime->retired_queue.try_push(hub::Retired{hub::Retired::Commands{}}));
    std::atomic<bool> second_returned{false};
    std::thread second([&] {
        runtime->drain_retired();
        second_returned.store(true);
    });
    // Gives the second drain time to misbehave. A drain that waits properly passes however long or
    // short the delay is.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_returned.load()) << "the second drain waits";
    EXPECT_EQ(runtime->retired_queue.size(), 1u) << "and took nothing meanwhile";
    go_on.set_value();
    first.join();
    second.join();
    EXPECT_TRUE(second_returned.load());
    // Either drain may take the second entry once the first goes on; what matters is that it is
    // gone when both have returned.
    EXPECT_EQ(runtime->retired_queue.size(), 0u);
}

// An open unit must not be overtaken by the backlog pump. The test also checks that a submitted
// buffer can be looked up by id.
TEST(EngineRuntimeHub, PumpSkipsWhileAUnitIsOpenAndOwnedBufferLookup) {
    Configured engine;
    auto& runtime = *engine.runtime;
    runtime.backlog.push_back(RC(RC::AllNotesOff{}));
    {
        auto unit = runtime.begin_unit();
        // The join returns while the unit is still open, so the pump skips its turn and does not
        // wait for the unit. The backlog still holds its one command.
        std::thread pump([&] { runtime.pump_command_backlog(); });
        pump.join();
        EXPECT_EQ(runtime.backlog.size(), 1u);
        ASSERT_TRUE(unit.push(buffer_command(9)));
        ASSERT_TRUE(std::move(unit).submit());
    }
    // The first buffer installed in this runtime gets sequence 1. An id that is not held gives no
    // value.
    EXPECT_EQ(runtime.owned_buffer_install(9), std::optional<std::uint64_t>(1));
    EXPECT_EQ(runtime.owned_buffer_install(10), std::nullopt);
    // With the unit closed, the same call now moves the waiting command out.
    runtime.pump_command_backlog();
    EXPECT_TRUE(runtime.backlog.empty());
}

// Compares the three sizes of unit: none sends nothing, one goes into the queue as itself, and
// several are wrapped in a batch so that they arrive together.
TEST(CommandUnits, OneCommandQueuesItselfSeveralMakeOneBatch) {
    Configured engine;
    auto& runtime = *engine.runtime;
    const auto enqueued = runtime.commands_enqueued.load();
    ASSERT_TRUE(runtime.begin_unit().submit());
    EXPECT_TRUE(runtime.command_queue.empty()) << "an empty unit sends nothing";
    {
        auto unit = runtime.begin_unit();
        ASSERT_TRUE(unit.collect(js(R"({"type":"all_notes_off"})")));
        ASSERT_TRUE(std::move(unit).submit());
    }
    auto one = runtime.command_queue.try_pop();
    ASSERT_TRUE(one && one->is<RC::AllNotesOff>());
    {
        auto unit = runtime.begin_unit();
        ASSERT_TRUE(unit.collect(js(R"({"type":"all_notes_off"})")));
        ASSERT_TRUE(unit.push(buffer_command(3)));
        ASSERT_TRUE(unit.collect(js(R"({"type":"reset"})")));
        ASSERT_TRUE(std::move(unit).submit());
    }
    auto batch = runtime.command_queue.try_pop();
    ASSERT_TRUE(batch && batch->is<RC::Batch>());
    EXPECT_EQ(batch->get_if<RC::Batch>()->commands.size(), 3u);
    EXPECT_EQ(batch->get_if<RC::Batch>()->retire_count, 3u) << "1 for the array + buffer + reset payload";
    // Counts queue entries, not commands: the single command and the batch of three add 2, and the
    // empty unit adds none.
    EXPECT_EQ(runtime.commands_enqueued.load(), enqueued + 2);
    EXPECT_EQ(runtime.committed_generation.load(), runtime.configure_generation.load());
}

// The limit applies to distinct ids, so a new id is refused while one already held can still be
// replaced.
TEST(CommandUnits, SampleBufferCapacityAndReRegistration) {
    Configured engine;
    auto& runtime = *engine.runtime;
    {
        std::lock_guard control(runtime.control_lock);
        // Fills the table directly with ids 1 to 4096, each with its own id as the stored
        // sequence.
        for (std::uint32_t id = 1; id <= hub::SAMPLE_BUFFER_LIMIT; ++id) runtime.control.buffers[id] = id;
    }
    auto unit = runtime.begin_unit();
    const auto refused = unit.push(buffer_command(5000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, rc::RuntimeCommandErrorKind::Capacity);
    EXPECT_EQ(refused.error().message(), "the audio engine already holds 4096 sample buffers");
    // The refused push does not spoil the unit, which still accepts id 7 and can be submitted.
    ASSERT_TRUE(unit.push(buffer_command(7)));
    ASSERT_TRUE(std::move(unit).submit());
    // The stored sequence was 7 from the loop above; 1 shows that the submit replaced it.
    EXPECT_EQ(runtime.owned_buffer_install(7), std::optional<std::uint64_t>(1)) << "a held id takes a new sequence";
}

// The batch's own array counts as one payload, so 8191 buffers make exactly 8192 and pass, while
// 8192 buffers make 8193 and fail.
TEST(CommandUnits, RetireBudgetLimit) {
    Configured engine;
    for (const auto& [payloads, ok] : {std::pair{8191, true}, std::pair{8192, false}}) {
        auto unit = engine.runtime->begin_unit();
        // Reusing one id keeps the buffer table far below its own limit, so only the retire budget
        // can refuse. Each push succeeds; the total is judged at submit.
        for (int i = 0; i < payloads; ++i) ASSERT_TRUE(unit.push(buffer_command(1)));
        const auto result = std::move(unit).submit();
        EXPECT_EQ(result.has_value(), ok) << payloads;
        if (!ok) {
            EXPECT_EQ(result.error().message(), "command batch would retire 8193 payloads; the limit is 8192");
        }
        // Empties both directions between rounds: the render side takes the batch, then the
        // control side frees what was retired.
        engine.render.drain(*engine.runtime);
        engine.runtime->drain_retired();
    }
}

// Collecting changes control state before anything is sent. With nowhere to put the batch, submit
// must put all of it back.
TEST(CommandUnits, RefusedUnitUndoesEveryChange) {
    Configured engine(small_config(32));
    auto& runtime = *engine.runtime;
    fill_queue_and_backlog(runtime);
    const auto generation = runtime.configure_generation.load();
    // A full copy, taken before the unit opens, to compare the tables with after the refusal.
    const hub::ControlState before = runtime.control;
    auto unit = runtime.begin_unit();
    for (std::uint32_t t = 1; t <= 9; ++t)
        ASSERT_TRUE(unit.collect(Json{{"type", "upsert_track"}, {"track", {{"id", t}}}}));
    // Buffer 44 is new to the table, so a leftover entry would show in the comparison below.
    ASSERT_TRUE(unit.push(buffer_command(44)));
    ASSERT_TRUE(unit.collect(js(R"({"type":"reset"})")));
    ASSERT_TRUE(unit.collect(
        js(R"({"type":"note_on","timeSeconds":3,"scheduleId":"k","layer":{"trackId":1,"voiceId":1,"bufferId":1}})")));
    // A timed command is counted when it is collected, not when it is submitted, so there is
    // something to undo.
    EXPECT_EQ(runtime.queued_scheduled_commands.load(), 1u);
    const auto result = std::move(unit).submit();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "engine command backlog is full (16384 units)");
    // The refusal counts once for the whole unit, however many commands it held.
    EXPECT_EQ(runtime.backlog_overflows.load(), 1u);
    EXPECT_EQ(runtime.control.track_ids, before.track_ids);
    EXPECT_EQ(runtime.control.buffers, before.buffers);
    EXPECT_EQ(runtime.control.arena_segments_provisioned, before.arena_segments_provisioned);
    EXPECT_EQ(runtime.configure_generation.load(), generation);
    EXPECT_EQ(runtime.queued_scheduled_commands.load(), 0u);
    EXPECT_EQ(runtime.reserved_scheduled_commands.load(), 0u);
    // The key itself stays known after the undo. Only its use count, read here as the low 32 bits
    // of the slot word, returns to 0.
    const auto handle = runtime.schedule_keys.lookup("k");
    ASSERT_TRUE(handle);
    EXPECT_EQ(static_cast<std::uint32_t>(runtime.schedule_slot_words[schedule_keys::handle_slot(*handle)].load()), 0u);
}

// With this configuration the ninth track no longer fits in the first arena segment, so the unit
// adds a second one by itself.
TEST(CommandUnits, NinthTrackBringsASpareArenaSegment) {
    Configured engine(small_config(32));
    auto unit = engine.runtime->begin_unit();
    for (std::uint32_t t = 1; t <= 9; ++t)
        ASSERT_TRUE(unit.collect(Json{{"type", "upsert_track"}, {"track", {{"id", t}}}}));
    ASSERT_TRUE(std::move(unit).submit());
    std::vector<RC> taken;
    engine.render.drain(*engine.runtime, &taken);
    ASSERT_EQ(taken.size(), 1u);
    const auto& commands = taken[0].get_if<RC::Batch>()->commands;
    // Nine tracks plus the added segment. The segment is at index 8, between the eighth and the
    // ninth track, so its memory is there when the ninth needs it.
    ASSERT_EQ(commands.size(), 10u);
    EXPECT_TRUE(commands[8].is<RC::SpareArenaSegment>()) << "the segment arrives before the ninth track";
    EXPECT_TRUE(commands[9].is<RC::UpsertTrack>());
    EXPECT_EQ(engine.runtime->control.arena_segments_provisioned, 2u);
}

// A set_transport that moves the position also clears scheduled commands, unless the request says
// otherwise.
TEST(CommandUnits, TransportRelocationClearsScheduledCommands) {
    Configured engine;
    auto& runtime = *engine.runtime;
    runtime.transport_seconds.store(1.0);
    struct Case {
        const char* command;
        bool clears;
    };
    // The transport is at 1.0. A target one ten-billionth of a second away counts as the same
    // place, while 1.5 is a move. The last case makes the same move but opts out of the clearing.
    for (const Case& c :
         {Case{R"({"type":"set_transport","playing":true,"positionSeconds":1.0000000001})", false},
          Case{R"({"type":"set_transport","playing":true,"positionSeconds":1.5})", true},
          Case{R"({"type":"set_transport","playing":true,"positionSeconds":1.5,"clearScheduledCommands":false})",
               false}}) {
        const auto epoch = runtime.schedule_epoch.load();
        auto unit = runtime.begin_unit();
        ASSERT_TRUE(unit.collect(js(c.command)));
        EXPECT_EQ(runtime.schedule_epoch.load(), epoch) << "the epoch waits for the commit";
        ASSERT_TRUE(std::move(unit).submit());
        EXPECT_EQ(runtime.schedule_epoch.load(), epoch + (c.clears ? 1 : 0)) << c.command;
        std::vector<RC> taken;
        engine.render.drain(runtime, &taken);
        ASSERT_EQ(taken.size(), 1u);
        if (c.clears) {
            // The clear comes before the transport change and names no group, so it is not limited
            // to one group's commands.
            const auto& commands = taken[0].get_if<RC::Batch>()->commands;
            EXPECT_TRUE(commands.at(0).is<RC::ClearScheduledCommands>());
            EXPECT_FALSE(commands.at(0).get_if<RC::ClearScheduledCommands>()->group_handle);
            EXPECT_TRUE(commands.at(1).is<RC::SetTransport>());
        } else {
            // With nothing to clear, the unit holds a single command, which is sent without a
            // batch.
            EXPECT_TRUE(taken[0].is<RC::SetTransport>()) << c.command;
        }
    }
}

// A timed note stays valid only while its epoch is current, so a relocation that is refused must
// leave the epoch alone.
TEST(CommandUnits, RefusedRelocationLeavesQueuedScheduledNotesCurrent) {
    Configured engine;
    auto& runtime = *engine.runtime;
    {
        auto unit = runtime.begin_unit();
        ASSERT_TRUE(
            unit.collect(js(R"({"type":"note_on","timeSeconds":2,"layer":{"trackId":1,"voiceId":1,"bufferId":1}})")));
        ASSERT_TRUE(std::move(unit).submit());
    }
    std::vector<RC> taken;
    engine.render.drain(runtime, &taken);
    ASSERT_EQ(taken.size(), 1u);
    // The epoch stamped on the earlier note, used as the reference for the rest of the test.
    const auto carried = taken[0].get_if<RC::Scheduled>()->schedule_epoch;
    EXPECT_EQ(carried, runtime.schedule_epoch.load());

    // Leaves no room, so the next unit collects normally and is refused only at submit.
    fill_queue_and_backlog(runtime);
    {
        auto unit = runtime.begin_unit();
        ASSERT_TRUE(unit.collect(js(R"({"type":"set_transport","playing":true,"positionSeconds":30})")));
        ASSERT_TRUE(
            unit.collect(js(R"({"type":"note_on","timeSeconds":31,"layer":{"trackId":1,"voiceId":2,"bufferId":1}})")));
        ASSERT_FALSE(std::move(unit).submit());
    }
    EXPECT_EQ(runtime.schedule_epoch.load(), carried)
        << "a refused unit must not make the earlier scheduled note stale";
    // Makes room again, so that the same two commands can now be committed.
    empty_queue_and_backlog(runtime);

    // A committed relocation does, and its own later notes carry the new epoch.
    auto unit = runtime.begin_unit();
    ASSERT_TRUE(unit.collect(js(R"({"type":"set_transport","playing":true,"positionSeconds":30})")));
    ASSERT_TRUE(
        unit.collect(js(R"({"type":"note_on","timeSeconds":31,"layer":{"trackId":1,"voiceId":2,"bufferId":1}})")));
    ASSERT_TRUE(std::move(unit).submit());
    EXPECT_EQ(runtime.schedule_epoch.load(), carried + 1);
    taken.clear();
    engine.render.drain(runtime, &taken);
    const auto& commands = taken.at(0).get_if<RC::Batch>()->commands;
    // Index 0 is the clear, 1 the transport and 2 the note. The note was collected before the
    // epoch moved, yet it carries the value that the commit then sets; with the old one it would
    // be stale on arrival.
    EXPECT_EQ(commands.at(2).get_if<RC::Scheduled>()->schedule_epoch, carried + 1);
}

// Leaving the scope without submit must give back what collecting took: the queued count and the
// use of both keys.
TEST(CommandUnits, ScheduledKeysAreReturnedWhenAUnitIsDropped) {
    Configured engine;
    auto& runtime = *engine.runtime;
    {
        auto unit = runtime.begin_unit();
        ASSERT_TRUE(unit.collect(js(
            R"({"type":"synth_note_off","trackId":1,"voiceId":1,"timeSeconds":1,"scheduleId":"a","scheduleGroupId":"g"})")));
        EXPECT_EQ(runtime.queued_scheduled_commands.load(), 1u);
    }
    EXPECT_EQ(runtime.queued_scheduled_commands.load(), 0u);
    // The id and the group are separate keys with separate counts, so both are checked.
    for (const char* key : {"a", "g"}) {
        const auto handle = runtime.schedule_keys.lookup(key);
        ASSERT_TRUE(handle);
        EXPECT_EQ(static_cast<std::uint32_t>(runtime.schedule_slot_words[schedule_keys::handle_slot(*handle)].load()),
                  0u);
    }
    // Clearing by an id that was used resolves to its handle; an unknown one to 0.
    auto unit = runtime.begin_unit();
    auto clear = engine_runtime::runtime_command_parse::parse_command_at(
        runtime, js(R"({"type":"clear_scheduled_commands","scheduleGroupId":"g","scheduleId":"zz"})"), 0.0);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->get_if<RC::ClearScheduledCommands>()->group_handle, runtime.schedule_keys.lookup("g"));
    // An id that was never used gives 0, not an empty optional. The clear therefore still names an
    // id, one that matches nothing, and does not widen to cover the whole group.
    EXPECT_EQ(clear->get_if<RC::ClearScheduledCommands>()->id_handle, std::optional<std::uint64_t>(0));
}

// With the reservations already at the limit, the next timed command is refused when collected,
// and the refusal leaves the queued count at 0.
TEST(CommandUnits, ScheduledCommandLimit) {
    Configured engine;
    engine.runtime->reserved_scheduled_commands.store(hub::SCHEDULED_COMMAND_LIMIT);
    auto unit = engine.runtime->begin_unit();
    const auto refused = unit.collect(js(R"({"type":"note_off","trackId":1,"voiceId":1,"timeSeconds":1})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "scheduled command queue overflow");
    EXPECT_EQ(engine.runtime->queued_scheduled_commands.load(), 0u);
}

// A play tied to an epoch that is too old is left out of the unit, while one tied to the newest
// epoch goes through with its requirement attached.
TEST(CommandUnits, PlayWithAStalePlanFenceIsDroppedAndCounted) {
    Configured engine;
    auto& runtime = *engine.runtime;
    // Six epochs admitted, "r2" the newest (serial 6); "r1" is an older one.
    for (const char* epoch : {"r1", "e2", "e3", "e4", "e5", "r2"})
        runtime.plan_fence.admit({epoch, "s", 1}, std::nullopt);
    auto unit = runtime.begin_unit();
    // Not sent: the batch counts it as dropped.
    ASSERT_FALSE(unit.collect(js(
        R"({"type":"set_transport","playing":true,"positionSeconds":0,"planFence":{"rendererEpoch":"r1","audioGeneration":3}})")));
    ASSERT_TRUE(unit.collect(js(
        R"({"type":"set_transport","playing":true,"positionSeconds":0,"planFence":{"rendererEpoch":"r2","audioGeneration":3}})")));
    // The drop is not counted until the unit commits.
    EXPECT_EQ(runtime.play_intents_dropped.load(), 0u);
    ASSERT_TRUE(std::move(unit).submit());
    EXPECT_EQ(runtime.play_intents_dropped.load(), 1u);
    std::vector<RC> taken;
    engine.render.drain(runtime, &taken);
    ASSERT_EQ(taken.size(), 1u);
    const auto* transport = taken[0].get_if<RC::SetTransport>();
    ASSERT_NE(transport, nullptr);
    // The requirement pairs the requested audio generation 3 with serial 6, the place of "r2" in
    // the order of admission.
    EXPECT_EQ(transport->required_plan, (RC::PlanRequirement{3, 6}));
}

// The focus is written straight to its atomic during collect, so it takes effect without a submit
// and is not held back by the configure state.
TEST(CommandUnits, DiagnosticsFocusIsSetEvenWhileReconfiguring) {
    auto runtime = hub::EngineRuntime::create();
    runtime->reconfiguring.store(true);
    auto unit = runtime->begin_unit();
    EXPECT_TRUE(unit.collect(js(R"({"type":"set_diagnostics_focus","trackId":7})")));
    EXPECT_EQ(runtime->diagnostics_focus_track.load(), 7u);
    // A negative track id means no focus and is stored as 0.
    EXPECT_TRUE(unit.collect(js(R"({"type":"set_diagnostics_focus","trackId":-1})")));
    EXPECT_EQ(runtime->diagnostics_focus_track.load(), 0u);
    const auto refused = unit.collect(js(R"({"type":"all_notes_off"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "engine runtime is reconfiguring");
    runtime->reconfiguring.store(false);
    // Clearing the flag brings out the next check: this runtime was created but never configured,
    // so the command is still refused, with a different message.
    EXPECT_EQ(unit.collect(js(R"({"type":"all_notes_off"})")).error().message(), "engine runtime is not configured");
}

// Only buffers marked as instruments get the level summary; the same audio marked as a clip has
// none.
TEST(CommandUnits, InstrumentBuffersCarryTheirLevelSummary) {
    for (const auto& [usage, with_levels] : {std::pair{"instrument", true}, std::pair{"clip", false}}) {
        Json command = {{"type", "register_sample_buffer"},
                        {"buffer", {{"id", 4}, {"usage", usage}, {"channels", {{0.5, -0.25, 1.0}, {0.0, 0.0, 0.0}}}}}};
        auto parsed = rcp::parse_runtime_command_at(command, 0.0);
        ASSERT_TRUE(parsed);
        const auto* reg = parsed->get_if<RC::RegisterSampleBuffer>();
        ASSERT_NE(reg, nullptr);
        EXPECT_EQ(reg->levels != nullptr, with_levels) << usage;
        if (reg->levels) {
            // Frames are counted per channel: three samples in each of two channels make 3, not 6.
            EXPECT_EQ(reg->levels->frames, 3u);
            EXPECT_TRUE(reg->levels->right.has_value()) << "channels differ";
        }
    }
}

}  // namespace

}  // namespace hub_units_test
