// What command units send to the render road and how it lands: reset
// payloads, track provisioning, relocations, and the engine step of the
// graceful shutdown.
#include <string>

#include "engine_runtime/command_unit.h"
#include "engine_runtime/plan_steps.h"
#include "render_fixture.h"

namespace render_units_test {

namespace {

using namespace render_test;

std::size_t resets_with_payload(const RC& item) {
    std::size_t n = 0;
    const auto count = [&](const RC& c) {
        if (const auto* reset = c.get_if<RC::Reset>(); reset != nullptr && reset->takes_payload) ++n;
    };
    if (const auto* batch = item.get_if<RC::Batch>()) {
        for (const RC& c : batch->commands) count(c);
    } else {
        count(item);
    }
    return n;
}

TEST(UnitResets, ABatchOfResetsCarriesOneSetOfFreshContainers) {
    Configured engine;
    auto unit = engine.runtime->begin_unit();
    for (int i = 0; i < 2048; ++i) ASSERT_TRUE(unit.collect(js(R"({"type":"reset"})")));
    ASSERT_TRUE(std::move(unit).submit());
    auto item = engine.runtime->command_queue.try_pop();
    ASSERT_TRUE(item && item->is<RC::Batch>());
    EXPECT_EQ(resets_with_payload(*item), 1u);
    EXPECT_EQ(item->retire_payload_count(), 2u) << "the payload and the batch array";
    wc::retire_unapplied(*engine.runtime, std::move(*item));
}

// A reset releases every buffer: the audio of registrations of its own unit
// sent before it is freed when the unit is sent, not carried to the render
// thread and handed back. The render thread registers neither.
TEST(UnitResets, AudioRegisteredBeforeAResetOfItsUnitIsFreedWhenTheUnitIsSent) {
    Engine e;
    auto unit = e.runtime->begin_unit();
    const auto s = std::make_shared<const std::vector<float>>(8, 0.5f);
    ASSERT_TRUE(unit.push(RC::RegisterSampleBuffer{s, s, {}, 1}));
    ASSERT_TRUE(unit.collect(js(R"({"type":"reset"})")));
    ASSERT_TRUE(unit.push(RC::RegisterSampleBuffer{s, s, {}, 2}));
    ASSERT_TRUE(unit.collect(js(R"({"type":"reset"})")));
    ASSERT_TRUE(unit.push(RC::RegisterSampleBuffer{s, s, {}, 3}));
    EXPECT_EQ(s.use_count(), 1 + 2 * 3);
    ASSERT_TRUE(std::move(unit).submit());
    EXPECT_EQ(s.use_count(), 1 + 2) << "only buffer 3, registered after the last reset, waits";
    std::vector<float> out(64);
    {
        test_support::AllocGuard guard;
        e.ws().render_into_with_command_applier(out, 2, *e.runtime, false, e.rate(), 440.0f, 0.15f);
        EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
    }
    EXPECT_EQ(e.ws().owned_buffers.size(), 1u);
    EXPECT_NE(e.ws().owned_buffers.find(3), nullptr);
    EXPECT_EQ(e.runtime->retired_queue.size(), 1u) << "the batch array";
    EXPECT_TRUE(e.runtime->reset_payloads.occupied()) << "nothing to hand back: the payload waits for the next reset";
    e.runtime->drain_retired();
    EXPECT_EQ(s.use_count(), 1 + 2);
}

// Renders until every command sent has been applied.
void play_out(Engine& e) {
    for (int i = 0; i < 100000 && e.runtime->commands_consumed.load() < e.runtime->commands_enqueued.load(); ++i)
        (void)e.render_frames(e.config.block_size);
    EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
}

std::string master_line(double gain) { return R"({"type":"set_master","gain":)" + num(static_cast<float>(gain)) + "}"; }

// A client that outpaces the render thread with resets, each in a unit with
// other commands, leaves one reset payload waiting, not one each (0.9 MB):
// every reset is applied in its place once the render thread runs. A reset
// with something to hand back (here the buffer the unit before registered)
// that finds the payload taken waits until a control thread puts the next.
TEST(UnitResets, AStormOfResetsWaitsWithOnePayload) {
    Engine e;
    const auto before = test_support::live_heap_bytes();
    constexpr int UNITS = 2700;
    for (int n = 1; n <= UNITS; ++n) {
        auto unit = e.runtime->begin_unit();
        for (int i = 0; i < 24; ++i) ASSERT_TRUE(unit.collect(js(master_line(0.25))));
        ASSERT_TRUE(unit.collect(js(R"({"type":"reset"})")));
        ASSERT_TRUE(unit.collect(
            js(R"({"type":"register_sample_buffer","buffer":{"id":1,"usage":"clip","channels":[[0.5,0.5]]}})")));
        ASSERT_TRUE(unit.collect(js(master_line(1e-4 * n))));
        ASSERT_TRUE(std::move(unit).submit()) << "unit " << n;
    }
    if (before) {
        EXPECT_LT(*test_support::live_heap_bytes() - *before, hub::QUEUED_BYTES_LIMIT)
            << "what waits stays under the bound";
    }
    EXPECT_TRUE(e.runtime->reset_payloads.occupied());
    const auto generation = e.runtime->configure_generation.load();
    play_out(e);
    EXPECT_EQ(e.ws().reported_master_gain, static_cast<float>(1e-4 * UNITS)) << "the last unit's, applied last";
    EXPECT_EQ(e.ws().generation, generation) << "the last reset's";
    EXPECT_EQ(e.ws().owned_buffers.size(), 1u) << "the last unit's buffer";
    EXPECT_EQ(e.render_allocations, 0u);
}

// What waits for the render thread is bounded in bytes as well as units: a
// client sending large batches while nothing renders is refused with the
// backlog's error before the command storage waiting passes the bound, and
// what was accepted plays, all of it and in order, once the render thread runs.
TEST(UnitBytes, LargeBatchesAreRefusedBeforeWhatWaitsPassesTheBound) {
    Engine e;
    const auto before = test_support::live_heap_bytes();
    std::size_t accepted = 0;
    for (;;) {
        auto unit = e.runtime->begin_unit();
        for (int i = 0; i < 500; ++i) ASSERT_TRUE(unit.collect(js(master_line(1e-4 * static_cast<double>(accepted)))));
        auto sent = std::move(unit).submit();
        if (!sent) {
            EXPECT_EQ(sent.error().message(), "engine command backlog is full (32 MiB waiting)");
            break;
        }
        ++accepted;
        ASSERT_LT(accepted, hub::COMMAND_QUEUE_CAPACITY) << "the bound in bytes comes first";
    }
    EXPECT_GT(accepted, 200u) << "batches of 500 commands hold about 135 KB each";
    {
        std::lock_guard backlog(e.runtime->backlog_lock);
        EXPECT_LE(e.runtime->queue_ledger.bytes(), hub::QUEUED_BYTES_LIMIT);
        EXPECT_GT(e.runtime->queue_ledger.bytes(), hub::QUEUED_BYTES_LIMIT - (std::size_t{1} << 20));
    }
    if (before) {
        EXPECT_LT(*test_support::live_heap_bytes() - *before, hub::QUEUED_BYTES_LIMIT + (std::size_t{4} << 20));
    }
    play_out(e);
    EXPECT_EQ(e.ws().reported_master_gain, static_cast<float>(1e-4 * static_cast<double>(accepted - 1)));
    EXPECT_EQ(e.render_allocations, 0u);
    e.send(js(master_line(0.5)));
    (void)e.render_frames(e.config.block_size);
    EXPECT_EQ(e.ws().reported_master_gain, 0.5f) << "accepted again once the render thread took what waited";
}

// Audio sent inline waits in its registration's box, and only the queue keeps
// it alive: it counts in what waits. An asset's audio, which the registry
// holds anyway, does not.
TEST(UnitBytes, InlineAudioCountsInWhatWaits) {
    Engine e;
    constexpr std::size_t FRAMES = 1 << 18;  // 1 MiB a channel
    const auto asset = std::make_shared<const std::vector<float>>(FRAMES, 0.5f);
    for (std::uint32_t id = 1; id <= 64; ++id) {
        auto unit = e.runtime->begin_unit();
        ASSERT_TRUE(unit.push(RC::RegisterSampleBuffer{asset, asset, {}, id}));
        ASSERT_TRUE(std::move(unit).submit()) << "an asset's audio adds nothing that waits: " << id;
    }
    const auto before = test_support::live_heap_bytes();
    std::size_t accepted = 0;
    for (std::uint32_t id = 100;; ++id) {
        auto unit = e.runtime->begin_unit();
        auto mono = std::make_shared<const std::vector<float>>(FRAMES, 0.25f);
        RC::RegisterSampleBuffer inline_audio{mono, mono, {}, id};
        mono.reset();  // as parsed from a request: the registration alone holds it
        ASSERT_TRUE(unit.push(std::move(inline_audio)));
        auto sent = std::move(unit).submit();
        if (!sent) {
            EXPECT_EQ(sent.error().message(), "engine command backlog is full (32 MiB waiting)");
            break;
        }
        ++accepted;
        ASSERT_LT(accepted, 64u) << "inline audio passes the bound unrefused";
    }
    EXPECT_GE(accepted, 31u);
    {
        // A unit's own audio counts when it is judged, not only once it waits.
        std::lock_guard backlog(e.runtime->backlog_lock);
        EXPECT_LE(e.runtime->queue_ledger.bytes(), hub::QUEUED_BYTES_LIMIT);
    }
    if (before) {
        EXPECT_LT(*test_support::live_heap_bytes() - *before, hub::QUEUED_BYTES_LIMIT + (std::size_t{2} << 20));
    }
}

// A registration waiting in the workspace when the workspace is parked goes
// with it unapplied: its box settles, so the ledger frees it and every box
// recorded after it.
TEST(UnitBytes, ARegistrationParkedWithItsWorkspaceLeavesNoBox) {
    Engine e;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        auto unit = e.runtime->begin_unit();
        const auto s = std::make_shared<const std::vector<float>>(64, 0.5f);
        ASSERT_TRUE(unit.push(RC::RegisterSampleBuffer{s, s, {}, id}));
        ASSERT_TRUE(std::move(unit).submit());
    }
    (void)e.render_frames(e.config.block_size);
    ASSERT_TRUE(e.ws().pending_command.has_value()) << "one registration a drain: the second waits";
    ASSERT_TRUE(wc::park_workspace(*e.runtime, e.render.live, e.render.parked));
    e.runtime->drain_retired();
    std::lock_guard backlog(e.runtime->backlog_lock);
    (void)e.runtime->queue_ledger.withdraw(std::nullopt);  // as a configure does
    e.runtime->queue_ledger.prune(e.runtime->commands_consumed.load());
    EXPECT_EQ(e.runtime->queue_ledger.boxes(), 1u) << "only the third, still queued, is held";
}

// Inline audio a reset frees at once no longer counts in what waits, though
// the render thread has taken nothing.
TEST(UnitBytes, InlineAudioAResetFreedNoLongerCountsInWhatWaits) {
    Engine e;
    constexpr std::size_t FRAMES = 1 << 18;  // 1 MiB
    for (std::uint32_t id = 1; id <= 100; ++id) {
        auto unit = e.runtime->begin_unit();
        auto mono = std::make_shared<const std::vector<float>>(FRAMES, 0.25f);
        RC::RegisterSampleBuffer inline_audio{mono, mono, {}, id};
        mono.reset();
        ASSERT_TRUE(unit.push(std::move(inline_audio)));
        ASSERT_TRUE(std::move(unit).submit()) << "cycle " << id;
        auto reset = e.runtime->begin_unit();
        ASSERT_TRUE(reset.collect(js(R"({"type":"reset"})")));
        ASSERT_TRUE(std::move(reset).submit()) << "cycle " << id;
    }
    std::lock_guard backlog(e.runtime->backlog_lock);
    EXPECT_LT(e.runtime->queue_ledger.bytes(), std::size_t{1} << 20) << "only the commands' own storage";
}

// What waits as the ledger counts it now (the count brought up to date).
std::size_t waiting_bytes(Engine& e) {
    std::lock_guard backlog(e.runtime->backlog_lock);
    e.runtime->queue_ledger.prune(e.runtime->commands_consumed.load());
    return e.runtime->queue_ledger.bytes();
}

// A newer registration of a buffer withdraws the audio of the earlier one
// still waiting, as a release does, whether the two go in one unit or in
// two: however often a client sends a buffer again while nothing renders,
// one registration's audio waits, and the render thread, once it runs,
// holds the newest.
TEST(UnitBytes, ANewerRegistrationOfABufferWithdrawsTheEarlierOnesWaitingAudio) {
    struct Case {
        const char* name;
        int per_unit;
    };
    for (const Case& c : {Case{"a unit each", 1}, Case{"one unit", 100}}) {
        SCOPED_TRACE(c.name);
        Engine e;
        constexpr std::size_t FRAMES = 1 << 18;  // 1 MiB a channel
        const auto before = test_support::live_heap_bytes();
        for (int n = 1; n <= 100;) {
            auto unit = e.runtime->begin_unit();
            for (int i = 0; i < c.per_unit; ++i, ++n) {
                auto mono = std::make_shared<const std::vector<float>>(FRAMES, 0.01f * static_cast<float>(n));
                RC::RegisterSampleBuffer inline_audio{mono, mono, {}, 7};
                mono.reset();  // as parsed from a request: the registration alone holds it
                ASSERT_TRUE(unit.push(std::move(inline_audio)));
            }
            ASSERT_TRUE(std::move(unit).submit()) << "registration " << n - 1;
        }
        EXPECT_LT(waiting_bytes(e), std::size_t{2} << 20) << "one registration's audio";
        if (before) {
            EXPECT_LT(*test_support::live_heap_bytes() - *before, std::size_t{4} << 20)
                << "100 registrations of 1 MiB each";
        }
        play_out(e);
        const auto* held = e.ws().owned_buffers.find(7);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->left->front(), 1.0f) << "the newest";
        EXPECT_EQ(e.render_allocations, 0u);
        EXPECT_LT(waiting_bytes(e), std::size_t{1} << 20);
    }
}

// A newer registration replaces an earlier one of its buffer only while
// nothing sent since may play it: after a note of the buffer, direct or
// scheduled, or of a synth, whose patch may name any buffer, sent between
// them (in units of their own or in one), the earlier one keeps its audio
// and the note finds it. Other commands between, a note of another buffer
// among them, change nothing.
TEST(UnitBytes, ARegistrationACommandSentSinceMayPlayIsNotReplaced) {
    // "A" and "B" stand for two registrations of buffer 9, A first.
    const std::string note = R"({"type":"note_on","layer":{"trackId":1,"voiceId":1,"bufferId":9}})";
    const std::string scheduled =
        R"({"type":"note_on","timeSeconds":0.5,"layer":{"trackId":1,"voiceId":2,"bufferId":9}})";
    const std::string elsewhere = R"({"type":"note_on","layer":{"trackId":1,"voiceId":3,"bufferId":8}})";
    // A synth voice plays what its patch's oscillators name, which the note
    // does not say: it may play any buffer.
    const std::string synth = R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":4,"frequencyHz":440}})";
    const std::string scheduled_synth =
        R"({"type":"synth_note_on","timeSeconds":0.5,"layer":{"trackId":1,"voiceId":5,"frequencyHz":440}})";
    const std::string patch = R"({"type":"set_synth_patch","trackId":1,"patch":{}})";
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> units;
        bool kept;                 // A still holds its audio once B is sent
        std::uint32_t failed = 0;  // notes that found no buffer
    };
    const std::vector<Case> cases = {
        {"a note in a unit between", {{"A"}, {note}, {"B"}}, true},
        {"a scheduled note in a unit between", {{"A"}, {scheduled}, {"B"}}, true},
        {"a note between them in one unit", {{"A", note, "B"}}, true},
        {"nothing between", {{"A"}, {"B"}}, false},
        {"a gain between", {{"A"}, {master_line(0.5)}, {"B"}}, false},
        {"a note of another buffer between", {{"A"}, {elsewhere}, {"B"}}, false, 1},
        {"a note before both", {{note}, {"A"}, {"B"}}, false, 1},
        {"a synth note in a unit between", {{"A"}, {synth}, {"B"}}, true},
        {"a scheduled synth note in a unit between", {{"A"}, {scheduled_synth}, {"B"}}, true},
        {"a synth note between them in one unit", {{"A", synth, "B"}}, true},
        {"a synth patch in a unit between", {{"A"}, {patch}, {"B"}}, true},
        {"a synth note before both", {{synth}, {"A"}, {"B"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        std::weak_ptr<const std::vector<float>> first;
        for (const auto& commands : c.units) {
            auto unit = e.runtime->begin_unit();
            for (const std::string& command : commands) {
                if (command == "A" || command == "B") {
                    auto mono = std::make_shared<const std::vector<float>>(1024, command == "A" ? 0.5f : 0.25f);
                    if (command == "A") first = mono;
                    RC::RegisterSampleBuffer inline_audio{mono, mono, {}, 9};
                    mono.reset();
                    ASSERT_TRUE(unit.push(std::move(inline_audio)));
                } else {
                    ASSERT_TRUE(unit.collect(js(command))) << command;
                }
            }
            ASSERT_TRUE(std::move(unit).submit());
        }
        EXPECT_EQ(!first.expired(), c.kept);
        play_out(e);
        EXPECT_EQ(e.ws().failed_note_on_count, c.failed);
        const auto* held = e.ws().owned_buffers.find(9);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->left->front(), 0.25f) << "B, applied last";
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

// Audio that another owner held when it was sent (an asset's, which the
// registry keeps) counts in what waits from the time that owner lets go of
// it: the client then finds the backlog full, as with audio sent inline.
// A release or a reset, which leave less waiting than they find, still go
// and free what they name.
TEST(UnitBytes, AudioItsOtherOwnerLetGoOfCountsInWhatWaits) {
    Engine e;
    constexpr std::size_t FRAMES = 1 << 18;  // 1 MiB a channel
    std::vector<rc::SharedSamples> registry;
    std::size_t held = 0;
    for (std::uint32_t id = 1; id <= 30; ++id) {
        // Mono clips (both channels one vector) and stereo ones.
        const auto left = std::make_shared<const std::vector<float>>(FRAMES, 0.5f);
        const auto right = id % 2 == 0 ? std::make_shared<const std::vector<float>>(FRAMES, 0.25f) : left;
        registry.push_back(left);
        registry.push_back(right);
        held += (left == right ? 1 : 2) * FRAMES * sizeof(float);
        auto unit = e.runtime->begin_unit();
        ASSERT_TRUE(unit.push(RC::RegisterSampleBuffer{left, right, {}, id}));
        ASSERT_TRUE(std::move(unit).submit()) << "the registry holds it anyway: " << id;
    }
    ASSERT_GT(held, hub::QUEUED_BYTES_LIMIT);
    EXPECT_LT(waiting_bytes(e), std::size_t{1} << 20);
    registry.clear();  // registered again, or at another rate: the registry's own copies go
    EXPECT_GE(waiting_bytes(e), held);
    {
        auto unit = e.runtime->begin_unit();
        ASSERT_TRUE(unit.collect(js(master_line(0.5))));
        const auto sent = std::move(unit).submit();
        ASSERT_FALSE(sent) << "the backlog is full";
        EXPECT_EQ(sent.error().message(), "engine command backlog is full (32 MiB waiting)");
    }
    {
        auto unit = e.runtime->begin_unit();
        ASSERT_TRUE(unit.push(RC::ReleaseSampleBuffer{2}));
        ASSERT_TRUE(std::move(unit).submit()) << "a release leaves less waiting";
    }
    EXPECT_LT(waiting_bytes(e), held - 2 * FRAMES * sizeof(float) + (std::size_t{1} << 20));
    e.send({R"({"type":"reset"})"});
    EXPECT_LT(waiting_bytes(e), std::size_t{1} << 20);
    e.send(js(master_line(0.5)));
    play_out(e);
    EXPECT_EQ(e.ws().owned_buffers.size(), 0u) << "the reset came after every registration";
    EXPECT_EQ(e.ws().reported_master_gain, 0.5f);
    EXPECT_EQ(e.render_allocations, 0u);
}

// A batch's storage comes back with the retired batch and serves the next
// unit, so a stream of large batches takes no fresh memory each time.
TEST(UnitStorage, ARetiredBatchsStorageServesTheNextUnit) {
    Engine e;
    auto unit = e.runtime->begin_unit();
    for (int i = 0; i < 2048; ++i) ASSERT_TRUE(unit.collect(js(R"({"type":"set_transport","playing":false})")));
    ASSERT_TRUE(std::move(unit).submit());
    EXPECT_EQ(e.runtime->take_spare_commands().capacity(), 0u) << "the batch holds its storage while queued";
    std::vector<float> out(64);
    e.ws().render_into_with_command_applier(out, 2, *e.runtime, false, e.rate(), 440.0f, 0.15f);
    e.runtime->drain_retired();
    std::vector<RC> spare = e.runtime->take_spare_commands();
    EXPECT_TRUE(spare.empty());
    EXPECT_GE(spare.capacity(), 2048u);
    e.runtime->keep_spare_commands(std::move(spare));
    {
        auto next = e.runtime->begin_unit();
        EXPECT_EQ(e.runtime->take_spare_commands().capacity(), 0u) << "the open unit took it";
        ASSERT_TRUE(next.collect(js(R"({"type":"set_transport","playing":true})")));
        ASSERT_TRUE(std::move(next).submit());
    }
    EXPECT_GE(e.runtime->take_spare_commands().capacity(), 2048u) << "a unit of one command hands it back";
}

// An engine driven unit by unit, rendering between units as a stream would.
struct Driven : Engine {
    explicit Driven(engine_config::EngineConfig c) : Engine(c) {}
    // One unit; how many of its commands it dropped at once.
    int send_unit(const std::vector<std::string>& commands) {
        auto unit = runtime->begin_unit();
        int dropped = 0;
        for (const auto& c : commands)
            if (!unit.collect(js(c))) ++dropped;
        EXPECT_TRUE(std::move(unit).submit());
        return dropped;
    }
    void play_for(double seconds) { (void)render_frames(static_cast<std::size_t>(seconds * config.sample_rate)); }
    double clock() { return ws().engine_clock_seconds; }
    bool has(std::uint32_t id) { return ws().track_map.find(id) != nullptr; }
};

std::string upsert(int id) { return R"({"type":"upsert_track","track":{"id":)" + std::to_string(id) + "}}"; }
std::string source_at(int id, double t, const char* extra = "") {
    return R"({"type":"set_synthetic_source","trackId":)" + std::to_string(id) +
           R"(,"enabled":true,"gain":0.1,"frequencyHz":440,"timeSeconds":)" + num(t) + extra + "}";
}

// Once a scheduled source was sent, whether it took a track's room is the
// render thread's to know: the control side drops no track command for room
// (whatever became of the source), and the render thread counts one it finds
// no room for. maxTracks 2, track 1 held.
TEST(UnitTracks, AfterAScheduledSourceTheEngineJudgesTheRoomAndCountsWhatFindsNone) {
    struct Case {
        const char* name;
        std::vector<std::string> at_once;  // units sent before the first source is due
        std::vector<std::string> later;    // units sent once it is past
        bool track_2;                      // what the engine then holds
    };
    const std::string stop = R"({"type":"set_transport","playing":false})";
    const Case cases[] = {
        {"a due source a kill emptied before it played", {R"({"type":"kill_sampler_voices"})"}, {}, false},
        {"a source a scoped clear took out",
         {R"({"type":"clear_scheduled_commands","scheduleGroupId":"g"})"},
         {stop},
         false},
        {"a source that played, its track removed", {}, {R"({"type":"remove_track","trackId":2})"}, false},
        {"a source that played, a later one for its track taken back", {}, {stop}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Driven e(small_config(2));
        e.play_for(0.05);
        EXPECT_EQ(e.send_unit({upsert(1), source_at(2, e.clock() + 0.01, R"(,"scheduleGroupId":"g")"),
                               source_at(2, e.clock() + 1000.0, R"(,"scheduleGroupId":"h")")}),
                  0);
        for (const auto& unit : c.at_once) EXPECT_EQ(e.send_unit({unit}), 0);
        e.play_for(0.1);
        for (const auto& unit : c.later) EXPECT_EQ(e.send_unit({unit}), 0);
        e.play_for(0.05);
        EXPECT_EQ(e.has(2), c.track_2);
        EXPECT_EQ(e.send_unit({upsert(3)}), 0) << "the control side cannot know the room";
        e.play_for(0.05);
        EXPECT_EQ(e.has(3), !c.track_2);
        EXPECT_EQ(e.runtime->commands_without_room.load(), c.track_2 ? 1u : 0u) << "counted where it found none";
    }
}

// A plan may be superseded or discarded before it is installed: its tracks
// leave the room to the render thread to judge, and they are laid out,
// however many plans name fresh tracks, for no more than maxTracks.
TEST(UnitTracks, APlansTracksLeaveTheRoomToTheEngineAndAreLaidOutWithinTheBound) {
    Engine e(small_config(2));
    {
        auto unit = e.runtime->begin_unit();
        for (std::uint32_t id = 1; id <= 1000; ++id) unit.provision_track(id, true);
        ASSERT_TRUE(std::move(unit).submit());
    }
    {
        std::lock_guard control(e.runtime->control_lock);
        EXPECT_TRUE(e.runtime->control.track_ids.empty());
        EXPECT_EQ(e.runtime->control.laid_out.size(), 2u);
    }
    auto unit = e.runtime->begin_unit();
    for (const char* c : {R"({"type":"remove_track","trackId":1})", R"({"type":"remove_track","trackId":2})",
                          R"({"type":"upsert_track","track":{"id":4}})", R"({"type":"upsert_track","track":{"id":5}})"})
        EXPECT_TRUE(unit.collect(js(c))) << c << ": the plans may never have been installed";
    ASSERT_TRUE(std::move(unit).submit());
    (void)e.render_frames(e.config.block_size);
    EXPECT_NE(e.ws().track_map.find(5), nullptr);
}

// A removed track keeps its effect memory: a scheduled source sent before
// the remove brings the track back, mixed, after another track took the
// removed one's place in the track set.
TEST(UnitTracks, ATrackAScheduledSourceBringsBackIsMixed) {
    Driven e(config_at(48000.0, 128, 16));
    std::vector<std::string> first;
    for (int id = 1; id <= 8; ++id) first.push_back(upsert(id));
    first.push_back(source_at(8, 0.1));
    EXPECT_EQ(e.send_unit(first), 0);
    EXPECT_EQ(e.send_unit({R"({"type":"remove_track","trackId":8})", upsert(20)}), 0);
    e.play_for(0.05);
    ASSERT_EQ(e.ws().track_map.find(8), nullptr);
    e.play_for(0.1);
    ASSERT_TRUE(e.has(8));
    const auto out = e.render_frames(4800);
    float peak = 0.0f;
    for (const float v : out) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01f) << "the source on track 8 sounds";
}

TEST(UnitTracks, ASynthPatchCountsItsTrackForTheArena) {
    Engine e(config_at(48000.0, 128, 16));
    for (std::uint32_t id = 1; id <= 8; ++id)
        e.send(js(R"({"type":"upsert_track","track":{"id":)" + std::to_string(id) + "}}"));
    e.send(
        {R"({"type":"set_synth_patch","trackId":0,"patch":{"patchVersion":2,"oscA":{"enabled":true,"level":1}}})",
         R"({"type":"synth_note_on","layer":{"trackId":0,"voiceId":1,"patchVersion":2,"oscA":{"enabled":true,"level":1}}})"});
    const auto out = channel(e.render_frames(1024), 2, 0);
    EXPECT_EQ(e.ws().arena_segments.size(), 2u);
    EXPECT_EQ(e.ws().track_order.size(), 9u) << "the ninth track is mixed";
    EXPECT_GT(peak(out), 0.01f);
}

TEST(UnitRelocation, ASeekKeepsTheScheduledCommandsSentWithIt) {
    Engine e;
    e.send({R"({"type":"upsert_track","track":{"id":1}})",
            R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":1}})"});
    e.render_frames(64);
    const auto epoch = e.runtime->schedule_epoch.load();
    e.send({R"({"type":"set_transport","playing":true,"positionSeconds":2})",
            R"({"type":"synth_note_off","trackId":1,"voiceId":1,"timeSeconds":0.01})"});
    e.render_frames(64);
    EXPECT_EQ(e.runtime->schedule_epoch.load(), epoch + 1) << "advanced once, by the unit";
    EXPECT_EQ(e.runtime->pending_scheduled_commands.load(), 1u) << "the note-off is kept";
    e.render_frames(1024);
    EXPECT_EQ(e.runtime->pending_scheduled_commands.load(), 0u);
    EXPECT_TRUE(e.ws().voices.get()->synth.voices[0].amp_env.released());
}

// The unit relocates beyond 1e-9 s, the apply step jumps beyond 1e-6 s: a
// move between the two is cleared by the unit, not seen as a jump.
TEST(UnitRelocation, AMoveBetweenTheTwoTolerances) {
    Engine e;
    e.send({R"({"type":"note_off","trackId":1,"voiceId":1,"timeSeconds":30})"});
    e.render_frames(64);
    ASSERT_EQ(e.ws().scheduled_index.size(), 1u);
    const auto epoch = e.runtime->schedule_epoch.load();
    e.send({R"({"type":"set_transport","playing":true,"positionSeconds":0.0000005})",
            R"({"type":"note_off","trackId":1,"voiceId":2,"timeSeconds":31})"});
    e.render_frames(64);
    EXPECT_EQ(e.runtime->schedule_epoch.load(), epoch + 1);
    ASSERT_EQ(e.ws().scheduled_index.size(), 1u) << "the earlier one cleared, the new one kept";
    EXPECT_EQ(e.ws().scheduled_index[0].due_seconds, 31.0);
    EXPECT_DOUBLE_EQ(e.ws().transport_position, 0.0000005 + 64.0 / 48000.0);
}

// A play naming no position stays where the transport stands: at its beat
// when it also sets a tempo, and where the transport has got to when a plan
// releases it later.
TEST(UnitRelocation, APlayNamingNoPositionStaysWhereTheTransportStands) {
    {
        SCOPED_TRACE("with a tempo and no plan");
        Driven e(small_config(2));
        EXPECT_EQ(e.send_unit({R"({"type":"set_transport","playing":false,"positionSeconds":2})",
                               R"({"type":"note_off","trackId":1,"voiceId":1,"timeSeconds":900})"}),
                  0);
        e.play_for(0.05);
        ASSERT_EQ(e.ws().scheduled_index.size(), 1u);
        EXPECT_EQ(e.send_unit({R"({"type":"set_transport","playing":true,"tempoBpm":60})"}), 0);
        (void)e.render_frames(e.config.block_size);
        EXPECT_EQ(e.ws().scheduled_index.size(), 1u) << "not a move";
        EXPECT_NEAR(e.ws().beats_at(rc::TimePosition::seconds(e.ws().transport_position)), 4.0, 0.05)
            << "beat 4 at 120 bpm";
    }
    {
        SCOPED_TRACE("fenced, released later");
        Driven e(small_config(2));
        e.runtime->applied_plan.write({4, 2, 0, 0, 0, 0, 0});
        RC::SetTransport play{};
        play.playing = true;
        wc::apply_runtime_command(e.ws(), RC(play), *e.runtime, e.rate());
        e.play_for(0.5);
        RC::SetTransport fenced = play;
        fenced.position_given = false;
        fenced.required_plan = RC::PlanRequirement{5, 2};
        wc::apply_runtime_command(e.ws(), RC(fenced), *e.runtime, e.rate());
        ASSERT_TRUE(e.ws().deferred_transport.has_value());
        e.play_for(0.5);
        const double now = e.ws().transport_position;
        ASSERT_GT(now, 0.9);
        e.runtime->applied_plan.write({5, 2, 0, 0, 0, 0, 0});
        engine_runtime::plan_steps::release_deferred_play(e.ws(), *e.runtime, e.rate());
        EXPECT_NEAR(e.ws().transport_position, now, 1e-9) << "not back to where it stood when the play came";
    }
}

TEST(GracefulShutdown, TheEngineStepDropsTheQueueAndParksTheWorkspace) {
    Engine e;
    e.send({R"({"type":"upsert_track","track":{"id":1}})"});
    e.render_frames(64);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(e.runtime->command_queue.try_push(RC(RC::AllNotesOff{})));
    e.runtime->commands_enqueued.fetch_add(10);
    {
        std::lock_guard lock(e.runtime->backlog_lock);
        e.runtime->backlog.push_back(RC(RC::AllNotesOff{}));
        e.runtime->commands_enqueued.fetch_add(1);
    }
    engine_state::park_engine(*e.runtime);
    EXPECT_TRUE(e.runtime->backlog.empty());
    EXPECT_EQ(e.runtime->command_queue.size(), 1u) << "only the park command";
    {
        std::lock_guard lock(e.runtime->control_lock);
        EXPECT_FALSE(e.runtime->control.config.has_value());
        EXPECT_EQ(e.runtime->control.arena_segments_provisioned, 0u);
    }
    EXPECT_TRUE(e.runtime->reconfiguring.load());
    auto unit = e.runtime->begin_unit();
    EXPECT_FALSE(unit.collect(js(R"({"type":"upsert_track","track":{"id":2}})"))) << "no batch is taken any more";
    std::move(unit).submit();

    const auto* engines = e.ws().voices.get();
    e.render_frames(64);
    EXPECT_FALSE(e.runtime->workspace_live.load());
    EXPECT_FALSE(e.runtime->reconfiguring.load());
    EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
    {
        test_support::AllocGuard guard;
        EXPECT_TRUE(wc::park_workspace(*e.runtime, e.render.live, e.render.parked));
        EXPECT_EQ(guard.allocations() + guard.frees(), 0u) << "no block was parked before";
    }
    EXPECT_FALSE(e.render.live);
    EXPECT_EQ(e.render.parked.get(), engines);
    EXPECT_EQ(e.runtime->retired_queue.size(), 1u);
}

}  // namespace

}  // namespace render_units_test
