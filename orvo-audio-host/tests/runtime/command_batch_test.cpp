// "command_batch": the accepted, dropped and executed counts, rising sequences,
// a refused unit, readiness, and every envelope and shape message.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "alloc_guard.h"
#include "command_batch.h"
#include "runtime_fixture.h"

namespace command_batch_test {

namespace {

using namespace runtime_test;
using command_batch::AudioSide;
using command_batch::BatchCounts;

// Wraps commands in the object form of the request. The version is fixed at 4 because the engine
// answers to ABI 4 and refuses another number, so tests that need a bad envelope build their own
// Json instead.
Json batch_request(std::uint64_t sequence, Json commands) {
    return Json{{"batch", {{"version", 4}, {"sequence", sequence}, {"commands", std::move(commands)}}}};
}

// The render thread's role: installs the workspace and takes every item off
// the queue until told to stop, under the allocation guard.
class RenderThread {
public:
    // The thread is started in the constructor body, after the members it uses (stop_, role_, the
    // counters) are initialized. The runtime is held by reference and must outlive this object.
    explicit RenderThread(hub::EngineRuntime& runtime) : runtime_(runtime) {
        thread_ = std::thread([this] {
            // Lives as long as the loop does, so its counts cover every install and every retired
            // item, not just one pass.
            test_support::AllocGuard guard;
            // The flag is looked at between items and the queue is not drained on the way out:
            // whatever is still queued when stop() is called stays there. Tests rely on this to
            // keep a queue full or a workspace uninstalled.
            while (!stop_.load()) {
                if (auto item = runtime_.command_queue.try_pop()) {
                    // A workspace install is the one kind of item that is really applied. It is
                    // not added to engine_commands_, so the count holds playback commands alone.
                    if (auto* install = std::get_if<RC::InstallWorkspace>(&item->value)) {
                        wc::install_workspace(runtime_, role_.live, role_.parked, *install);
                    } else {
                        // A batch travels as one queue item but counts as the number of commands
                        // in it, while any other item counts as one. This has to happen before the
                        // item is moved away below.
                        if (const auto* batch = item->get_if<RC::Batch>()) engine_commands_ += batch->commands.size();
                        else ++engine_commands_;
                        // The command is never executed here. These tests check what reaches the
                        // queue and how it is counted, not what the engine does with it.
                        wc::retire_unapplied(runtime_, std::move(*item));
                    }
                    // Raised once per popped item, whatever its size, and only after the item has
                    // been counted and dealt with. That order lets wait_idle() promise that
                    // engine_commands() is up to date when it returns.
                    runtime_.commands_consumed.fetch_add(1);
                } else {
                    std::this_thread::yield();
                }
            }
            // Written as the thread's last act. Frees count as well as allocations, so a result of
            // zero means the render side did neither.
            allocations_ = guard.allocations() + guard.frees();
        });
    }
    // Joins before the members go away; destroying a std::thread that is still joinable would
    // terminate the process.
    ~RenderThread() { stop(); }
    // May be called more than once: a test stops the thread early, then the destructor finds it no
    // longer joinable and does nothing. Joining also makes the plain allocations_ field readable
    // from the test thread.
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // Spins until as many items were consumed as were enqueued. Call it before stop(), since with
    // the thread gone and an item still queued it would spin forever.
    void wait_idle() {
        while (runtime_.commands_consumed.load() < runtime_.commands_enqueued.load()) std::this_thread::yield();
    }
    std::size_t engine_commands() const { return engine_commands_.load(); }
    // Meaningful only after stop(), because the value is stored when the loop ends and the field
    // is not atomic. Before that it reads as 0 whatever has happened.
    std::size_t allocations() const { return allocations_; }

private:
    hub::EngineRuntime& runtime_;
    // Holds the live and parked workspaces that an install works on. Only the render thread
    // touches it while the loop runs.
    RenderRole role_;
    std::atomic<bool> stop_{false};
    // Atomic because the test thread reads it while the render thread may still be adding to it.
    std::atomic<std::size_t> engine_commands_{0};
    std::size_t allocations_ = 0;
    std::thread thread_;
};

// What the recording callbacks saw, kept in call order where a list is used, so a test can check
// both the values passed on and the number of calls.
struct AudioRecord {
    std::vector<command_batch::CalibrationAction> calibrations;
    int audio_resets = 0;
    int cleared = 0;
    std::vector<float> preview_gains;
    std::vector<std::string> previews;
};

// Builds an audio side whose callbacks write into the record. They capture it by reference, so the
// record must outlive the returned object. With previews_succeed false every preview command
// reports failure, which the batch counts as dropped.
AudioSide recording_audio(AudioRecord& record, bool previews_succeed) {
    AudioSide audio;
    audio.clear_last_error = [&record] { ++record.cleared; };
    audio.calibrate = [&record](const command_batch::CalibrationAction& a) { record.calibrations.push_back(a); };
    audio.reset_audio_diagnostics = [&record] { ++record.audio_resets; };
    audio.preview_command = [&record, previews_succeed](const Json& c) {
        // Recorded before the result is returned, so a refused preview still shows up in the list.
        record.previews.push_back(c["type"].get<std::string>());
        return previews_succeed;
    };
    audio.set_preview_gain = [&record](float g) { record.preview_gains.push_back(g); };
    return audio;
}

// Gives each test a configured runtime, its control state and a running render thread, with the
// workspace already installed.
class AcceptedBatch : public ::testing::Test {
protected:
    // The configuration goes to both the runtime and the control state, then the render thread
    // starts and installs the workspace. The final wait matters: a batch sent before the workspace
    // is live is refused as not ready.
    void SetUp() override {
        engine_state::install_configuration(*runtime, small_config());
        state.store_config(small_config());
        render.emplace(*runtime);
        while (!runtime->workspace_live.load()) std::this_thread::yield();
    }
    // Sends one batch in the object envelope. Without an audio argument the callbacks are all
    // unset, and calibration and preview commands then count as dropped.
    std::expected<BatchCounts, command_batch::BatchValidationError> run(std::uint64_t sequence, Json commands,
                                                                        const AudioSide& audio = {}) {
        return command_batch::run_command_batch(*runtime, state, audio, batch_request(sequence, std::move(commands)));
    }

    // Declared before render so that it is destroyed after it; the thread uses the runtime until
    // it is joined.
    std::shared_ptr<hub::EngineRuntime> runtime = hub::EngineRuntime::create();
    engine_state::EngineControlState state;
    // Optional so that the thread can be started in SetUp, after the configuration is in place.
    std::optional<RenderThread> render;
};

// One batch that mixes all routes a command can take: to the engine queue, to the host's own
// state, to the audio callbacks, or nowhere. Executed and dropped add up to 10 for 9 accepted
// commands, because a reset with resetDiagnostics is executed twice, so one count can't be derived
// from the other two.
TEST_F(AcceptedBatch, CountsEngineHostAndPreviewCommands) {
    AudioRecord record;
    const AudioSide audio = recording_audio(record, false);
    const Json commands = Json::parse(R"([
        {"type":"upsert_track","track":{"id":1}},
        {"type":"upsert_track","track":{}},
        {"type":"reset","resetDiagnostics":true},
        {"type":"set_calibration","enabled":true,"frequencyHz":5,"gain":4},
        {"type":"negotiate_version","version":4},
        {"type":"preview_start","tempo":120,"timeSignature":{},"loop":false,"previewId":"p"},
        {"type":"set_preview_gain","gain":3},
        {"type":"configure","config":{}},
        {"type":"set_diagnostics_focus","trackId":3}
    ])");
    // Seeded with a nonzero value so that the zero checked further down shows the diagnostics
    // reset cleared it.
    runtime->retire_deferrals.store(5);
    const auto counts = run(1, commands, audio);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(counts->accepted, 9u);
    // Parser refusal (no track id), configure, and the refused preview start.
    EXPECT_EQ(counts->dropped, 3u);
    // reset twice (diagnostics + engine), upsert, focus, calibration, version, preview gain.
    EXPECT_EQ(counts->executed, 7u);
    EXPECT_EQ(counts->payload().dump(),
              R"({"acceptedCommands":9,"droppedCommands":3,"executedCommands":7,"sequence":1})");
    ASSERT_EQ(record.calibrations.size(), 1u);
    // Out-of-range values are brought to the nearest limit before the callback sees them: 5 Hz
    // arrives as 20 and a gain of 4 as 1.
    EXPECT_EQ(record.calibrations[0].frequency_hz, std::optional<float>(20.0f));
    EXPECT_EQ(record.calibrations[0].gain, std::optional<float>(1.0f));
    EXPECT_EQ(record.audio_resets, 1);
    EXPECT_EQ(record.cleared, 1);
    EXPECT_EQ(runtime->retire_deferrals.load(), 0u);
    // The same kind of limit applies here, with 2 as the top: the 3 in the command arrives as 2.
    // The gain has its own callback, so it doesn't appear among the previews below.
    EXPECT_EQ(record.preview_gains, std::vector<float>{2.0f});
    EXPECT_EQ(record.previews, std::vector<std::string>{"preview_start"});
    // Read before waiting for the render thread, which wouldn't apply it anyway: the focus is
    // stored by the time the batch call returns.
    EXPECT_EQ(runtime->diagnostics_focus_track.load(), 3u);
    // The render thread counts on its own schedule, so its total can be compared only once the
    // queue has been consumed.
    render->wait_idle();
    EXPECT_EQ(render->engine_commands(), 2u) << "upsert and reset arrive as one batch";
    const auto totals = state.batch_totals();
    EXPECT_EQ(totals.last_sequence, 1u);
    EXPECT_EQ(totals.accepted_total, 9u);
    EXPECT_EQ(totals.dropped_total, 3u);
}

// The last accepted sequence belongs to the control state and outlives a reconfiguration. Gaps are
// fine, as the step from 1 to 5 shows, but a repeat is not.
TEST_F(AcceptedBatch, SequencesRiseAcrossBatchesAndReconfiguration) {
    // An empty batch is accepted and uses up its sequence number, which is why the next call with
    // 1 fails.
    ASSERT_TRUE(run(1, Json::array()));
    const auto same = run(1, Json::array());
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message(), "batch.sequence 1 must be greater than last accepted 1");
    const auto empty = run(5, Json::array());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->accepted + empty->executed + empty->dropped, 0u);

    // A new configuration with another size makes the render thread install a second workspace, so
    // the allocation check at the end covers a replacement as well as the first install.
    engine_state::install_configuration(*runtime, small_config(6));
    state.store_config(small_config(6));
    render->wait_idle();
    while (!runtime->workspace_live.load()) std::this_thread::yield();
    // Sequence 5 is still refused after the reconfiguration; had the state started over, it would
    // have been accepted.
    EXPECT_EQ(run(5, Json::array()).error().message(), "batch.sequence 5 must be greater than last accepted 5");
    EXPECT_TRUE(run(6, Json::parse(R"([{"type":"all_notes_off"}])")));
    // The order counts: wait until the last command is consumed, then join, then read the
    // allocation total that the thread stores on exit.
    render->wait_idle();
    render->stop();
    EXPECT_EQ(render->allocations(), 0u) << "the render side allocated or freed";
}

// Engine commands of a batch are sent together as one unit, so they are accepted or refused
// together. Host and audio commands in the same batch are carried out regardless.
TEST_F(AcceptedBatch, RefusedUnitDropsOnlyEngineCommands) {
    AudioRecord record;
    const AudioSide audio = recording_audio(record, true);
    render->stop();  // nothing drains while the queue is full
    // Leaves no room for another unit, neither in the queue nor in the backlog behind it, so the
    // send must be refused.
    fill_queue_and_backlog(*runtime);
    const auto counts = run(1, Json::parse(R"([
        {"type":"all_notes_off"},
        {"type":"note_off","trackId":1,"voiceId":1},
        {"type":"reset_diagnostics"},
        {"type":"preview_stop"}
    ])"),
                            audio);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->accepted, 4u);
    EXPECT_EQ(counts->dropped, 2u) << "both engine commands went with the refused unit";
    // The diagnostics reset and the preview stop, neither of which needs the queue.
    EXPECT_EQ(counts->executed, 2u);
    // One refused unit raises this by one although two commands were in it; the dropped count
    // above is per command.
    EXPECT_EQ(runtime->backlog_overflows.load(), 1u)
        << "the refusal, when the unit is sent at the batch's end, comes after the batch's diagnostics reset";
    EXPECT_EQ(state.batch_totals().dropped_total, 2u);
}

// Commands that would do nothing where they stand are not sent: the batch
// counts them as dropped at once.
TEST_F(AcceptedBatch, CountedWhereNothingHappens) {
    // One row is a batch sent to a fresh configuration with two tracks. The name is used only for
    // the failure trace.
    struct Case {
        const char* name;
        const char* commands;
        // Executed is expected to be the batch size less this number, so a row can't hold a
        // command that counts twice, such as a reset with resetDiagnostics.
        std::uint64_t dropped;
    };
    // The batch keeps track of the room while it reads the commands. With tracks 1 and 2 present,
    // an upsert of 3 is dropped, and so are the source and effect aimed at it, giving 3, while the
    // source for track 2 goes through. A source scheduled for later makes the room unknown, so the
    // upsert of 4 after it is sent; after the reset the room is known again and only the last
    // upsert, the third track, is dropped.
    const Case cases[] = {
        {"effect slots 0 and 1 of 2, then 2",
         R"([{"type":"set_effect","trackId":1,"slot":1,"effect":{"kind":"delay","enabled":true}},
             {"type":"set_effect","trackId":1,"slot":2,"effect":{"kind":"delay","enabled":true}}])",
         1},
        {"the output's slot 0, then 1",
         R"([{"type":"set_output_effect","slot":0,"effect":{"kind":"limiter","enabled":true}},
             {"type":"set_output_effect","slot":1,"effect":{"kind":"limiter","enabled":true}}])",
         1},
        {"a third track with maxTracks 2",
         R"([{"type":"upsert_track","track":{"id":1}},{"type":"upsert_track","track":{"id":2}},
             {"type":"upsert_track","track":{"id":3}},
             {"type":"set_synthetic_source","trackId":3,"enabled":true},
             {"type":"set_effect","trackId":3,"slot":0,"effect":{"kind":"delay","enabled":true}},
             {"type":"set_synthetic_source","trackId":2,"enabled":true}])",
         3},
        {"a synth patch and an instrument parameter act without a track",
         R"([{"type":"upsert_track","track":{"id":1}},{"type":"upsert_track","track":{"id":2}},
             {"type":"set_synth_patch","trackId":3,"patch":{"oscA":{"enabled":true}}},
             {"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"oscA.level"},"value":0.5},
             {"type":"upsert_track","track":{"id":4}}])",
         1},
        {"the sampler's instrument parameters live on the track and need its room",
         R"([{"type":"upsert_track","track":{"id":1}},{"type":"upsert_track","track":{"id":2}},
             {"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"levelDb"},"value":-24},
             {"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"tone"},"value":0.5},
             {"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"attack"},"value":0.5},
             {"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"release"},"value":0.5},
             {"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"filter.cutoffHz"},"value":900},
             {"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"unknown"},"value":1},
             {"type":"set_param","target":{"kind":"instrument","trackId":2,"param":"levelDb"},"value":-24}])",
         4},
        {"a removed track or a reset gives its room back",
         R"([{"type":"upsert_track","track":{"id":1}},{"type":"upsert_track","track":{"id":2}},
             {"type":"remove_track","trackId":1},{"type":"upsert_track","track":{"id":3}},
             {"type":"reset"},{"type":"upsert_track","track":{"id":4}},{"type":"upsert_track","track":{"id":5}}])",
         0},
        {"a scheduled source leaves the room to the engine to judge, until a reset",
         R"([{"type":"upsert_track","track":{"id":1}},{"type":"upsert_track","track":{"id":2}},
             {"type":"set_synthetic_source","trackId":3,"enabled":true,"timeSeconds":1000},
             {"type":"upsert_track","track":{"id":4}},{"type":"remove_track","trackId":1},
             {"type":"reset"},{"type":"upsert_track","track":{"id":1}},{"type":"upsert_track","track":{"id":2}},
             {"type":"upsert_track","track":{"id":3}}])",
         1},
        {"a play fenced to an epoch no plan was published for",
         R"([{"type":"set_transport","playing":true,"planFence":{"rendererEpoch":"r9","audioGeneration":1}}])", 1},
    };
    // Kept outside the loop because the control state remembers the last sequence across
    // configurations, so each row needs a higher one.
    std::uint64_t sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the tracks left by the previous row. The waits that follow let its queued
        // commands be consumed and the new workspace go live, otherwise the batch would be refused
        // as not ready.
        engine_state::install_configuration(*runtime, small_config(2));
        state.store_config(small_config(2));
        render->wait_idle();
        while (!runtime->workspace_live.load()) std::this_thread::yield();
        const Json commands = Json::parse(c.commands);
        const auto counts = run(++sequence, commands);
        ASSERT_TRUE(counts) << counts.error().message();
        EXPECT_EQ(counts->dropped, c.dropped);
        EXPECT_EQ(counts->executed, commands.size() - c.dropped);
    }
    // Only the last row asks for a play, so one is the total over the whole table: the drop shows
    // in the batch's count and in this runtime counter.
    EXPECT_EQ(runtime->play_intents_dropped.load(), 1u) << "the fenced play also counts as a dropped play";
}

// A diagnostics reset zeroes what came before it in the batch and none of
// the counts raised after it.
TEST_F(AcceptedBatch, ADiagnosticsResetZeroesOnlyWhatCameBeforeIt) {
    AudioRecord record;
    const AudioSide audio = recording_audio(record, true);
    // A play that waits for a plan nobody published. It is dropped on the spot and raises
    // play_intents_dropped by one, which makes it a handy marker to place before or after a reset.
    const std::string drop =
        R"({"type":"set_transport","playing":true,"planFence":{"rendererEpoch":"r9","audioGeneration":1}})";
    // The text is an owned string, since each batch is put together at run time from the shared
    // play command.
    struct Case {
        std::string commands;
        std::uint64_t dropped_plays;
    };
    std::uint64_t sequence = 0;
    for (const Case& c : {Case{"[" + drop + R"(,{"type":"reset_diagnostics"}])", 0},
                          Case{R"([{"type":"reset_diagnostics"},)" + drop + "]", 1},
                          Case{"[" + drop + R"(,{"type":"reset","resetDiagnostics":true},)" + drop + "]", 1}}) {
        SCOPED_TRACE(c.commands);
        // Starting from 5, a play then a reset goes 5, 6, 0; a reset then a play goes 5, 0, 1; a
        // play, a reset and another play goes 5, 6, 0, 1. A reset done only at the start or the
        // end of the batch would fail one of these.
        runtime->play_intents_dropped.store(5);
        // This counter keeps rising over the loop, so the check compares with its value just
        // before the batch.
        const auto resets = runtime->diagnostics_resets.load();
        const auto counts = run(++sequence, Json::parse(c.commands), audio);
        ASSERT_TRUE(counts);
        EXPECT_EQ(runtime->play_intents_dropped.load(), c.dropped_plays);
        EXPECT_EQ(runtime->diagnostics_resets.load(), resets + 1) << "the emitter learns of the reset";
    }
    // One call for each of the three batches, whether the reset was asked for by reset_diagnostics
    // or by reset with resetDiagnostics.
    EXPECT_EQ(record.audio_resets, 3);
    EXPECT_EQ(record.cleared, 3);
}

// A batch in which nothing could be done is still accepted and returns counts, not an error; the
// caller learns of it from executed being 0.
TEST_F(AcceptedBatch, AllDroppedBatchSaysSoInItsCounts) {
    const auto counts = run(1, Json::parse(R"([
        {"type":"upsert_track","track":{}},
        {"type":"set_calibration","enabled":true},
        {"type":"preview_stop"}
    ])"));
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->executed, 0u);
    EXPECT_EQ(counts->dropped, 3u) << "no audio side: calibration and preview were not done";
}

// Readiness depends on the render side having installed the workspace, not on the configuration
// having been given.
TEST_F(AcceptedBatch, NotReadyUntilTheRenderThreadInstallsTheWorkspace) {
    // With the thread stopped, the workspace of the next configuration stays in the queue and the
    // runtime stays unready.
    render->stop();
    engine_state::install_configuration(*runtime, small_config());
    // Even an empty batch is refused in this state.
    const auto refused = run(1, Json::array());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "command_batch requires configure before playback commands");
    // The refusal didn't use up sequence 1, so the same number is accepted below once the
    // workspace is in.
    EXPECT_EQ(state.batch_totals().last_sequence, 0u);
    // A second role, run by hand on the test thread, takes the place of the stopped one. It may
    // drain the queue only because the render thread has been joined and no longer pops from it.
    RenderRole role;
    role.drain(*runtime);
    EXPECT_TRUE(run(1, Json::array()));
}

// A refused batch leaves no trace: nothing is queued, the totals don't move and its sequence
// number stays free. Every row is therefore sent to the same state, in which 10 is the last
// accepted sequence.
TEST_F(AcceptedBatch, EveryEnvelopeAndShapeMessageAndNothingChanges) {
    ASSERT_TRUE(run(10, Json::array()));
    render->stop();  // anything queued by a refused batch would stay visible
    // Taken after the first batch and the join, as the value that must still stand after all
    // refusals.
    const auto enqueued = runtime->commands_enqueued.load();
    struct Case {
        Json params;
        const char* code;
        std::string message;
    };
    const auto batch = [](const char* commands, std::uint64_t sequence = 11) {
        return batch_request(sequence, Json::parse(commands));
    };
    // Puts the command under test at index 1, between a valid command and an unknown type. The
    // expected message names commands[1], so the first bad command is the one reported, and the
    // valid one before it shows that the whole batch is checked before anything is sent.
    const auto cmd = [&](const char* one) {
        return batch((std::string(R"([{"type":"all_notes_off"},)") + one + R"(,{"type":"bogus"}])").c_str());
    };
    // The rows also fix the order of checks and how strict they are. Version 3 with the stale
    // sequence 1 gets the version message, so the version is looked at first. A list of 2049 is
    // one over the limit. A planFence of null counts as given and malformed, not as absent, and a
    // number sent as the string "1" is not converted. Type names are case-sensitive, so "Reset" is
    // unknown.
    std::vector<Case> cases = {
        {Json::object(), "invalid_request", "command_batch request requires a batch object"},
        {Json{{"batch", nullptr}}, "invalid_request", "batch object is malformed"},
        {Json{{"batch", {{"version", 4}, {"sequence", 11}}}}, "invalid_request", "batch object is malformed"},
        {Json{{"batch", {{"version", 4}, {"sequence", -1}, {"commands", Json::array()}}}}, "invalid_request",
         "batch object is malformed"},
        {Json{{"batch", {{"version", 4}, {"sequence", 11.5}, {"commands", Json::array()}}}}, "invalid_request",
         "batch object is malformed"},
        {Json{{"batch", {{"version", 4}, {"sequence", 11}, {"commands", Json::object()}}}}, "invalid_request",
         "batch object is malformed"},
        {Json{{"batch", {{"version", 3}, {"sequence", 1}, {"commands", Json::array()}}}}, "unsupported_version",
         "batch.version 3 does not match engine ABI 4"},
        {Json{{"batch", {{"version", 4}, {"sequence", 10}, {"commands", Json::array()}}}}, "invalid_request",
         "batch.sequence 10 must be greater than last accepted 10"},
        {batch_request(11, Json(std::vector<Json>(2049, Json{{"type", "reset"}}))), "invalid_request",
         "batch.commands length 2049 exceeds maximum 2048"},
        {cmd("5"), "invalid_request", "batch.commands[1] is invalid: missing type"},
        {cmd(R"({"type":7})"), "invalid_request", "batch.commands[1] is invalid: missing type"},
        {cmd(R"({"type":"note_off","trackId":1})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid voiceId"},
        {cmd(R"({"type":"note_off","trackId":1,"voiceId":2,"voiceScope":"global"})"), "invalid_request",
         "batch.commands[1] is invalid: invalid voiceScope: global"},
        {cmd(R"({"type":"kill_sampler_voices","voiceScope":1})"), "invalid_request",
         "batch.commands[1] is invalid: voiceScope must be a string"},
        {cmd(R"({"type":"note_on","layer":[]})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid layer"},
        {cmd(R"({"type":"synth_note_on","layer":{"voiceScope":"x"}})"), "invalid_request",
         "batch.commands[1] is invalid: invalid voiceScope: x"},
        {cmd(R"({"type":"set_param","target":{}})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid value"},
        {cmd(R"({"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"flanger"}})"), "invalid_request",
         "batch.commands[1] is invalid: unsupported effect kind: flanger"},
        {cmd(R"({"type":"set_output_effect","slot":0,"effect":3})"), "invalid_request",
         "batch.commands[1] is invalid: missing effect.kind"},
        {cmd(R"({"type":"set_master"})"), "invalid_request", "batch.commands[1] is invalid: missing or invalid gain"},
        {cmd(R"({"type":"upsert_track","track":1})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid track"},
        {cmd(R"({"type":"set_track_params"})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid trackId"},
        {cmd(R"({"type":"set_transport","playing":1})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid playing"},
        {cmd(R"({"type":"set_transport","playing":true,"positionBeats":"1"})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid positionBeats"},
        {cmd(R"({"type":"set_transport","playing":true,"planFence":null})"), "invalid_request",
         "batch.commands[1] is invalid: planFence needs a rendererEpoch and a positive audioGeneration"},
        {cmd(R"({"type":"set_transport","playing":true,"planFence":{"rendererEpoch":"r","audioGeneration":0}})"),
         "invalid_request",
         "batch.commands[1] is invalid: planFence needs a rendererEpoch and a positive audioGeneration"},
        {cmd(R"({"type":"preview_start","tempo":120,"timeSignature":{},"loop":false,"previewId":"a","notes":[]})"),
         "invalid_request", "batch.commands[1] is invalid: preview_start needs exactly one of previewId or notes"},
        {cmd(R"({"type":"preview_start","tempo":120,"timeSignature":{}})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid loop"},
        {cmd(R"({"type":"set_loop_region","enabled":true,"startBeats":1})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid endBeats"},
        {cmd(R"({"type":"set_loop_region","enabled":true,"startSeconds":1})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid endSeconds"},
        {cmd(R"({"type":"set_calibration"})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid enabled"},
        {cmd(R"({"type":"set_synth_patch","trackId":1})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid patch"},
        {cmd(R"({"type":"negotiate_version","version":1.5})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid version"},
        {cmd(R"({"type":"negotiate_version","version":3})"), "invalid_request",
         "batch.commands[1] is invalid: negotiate_version 3 does not match engine ABI 4"},
        {cmd(R"({"type":"set_synth_pitch_bend","trackId":1})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid value"},
        {cmd(R"({"type":"set_synthetic_source","trackId":1})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid enabled"},
        {cmd(R"({"type":"register_sample_buffer"})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid buffer"},
        {cmd(R"({"type":"configure","config":[]})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid config"},
        {cmd(R"({"type":"set_preview_gain","gain":null})"), "invalid_request",
         "batch.commands[1] is invalid: missing or invalid gain"},
        {cmd(R"({"type":"Reset"})"), "invalid_request", "batch.commands[1] is invalid: unknown command type: Reset"},
    };
    for (const Case& c : cases) {
        const auto refused = command_batch::run_command_batch(*runtime, state, {}, c.params);
        ASSERT_FALSE(refused) << c.message;
        EXPECT_EQ(refused.error().message(), c.message);
        EXPECT_STREQ(refused.error().code(), c.code);
        // A version mismatch in the envelope is the one error here that the caller can't recover
        // from. The mismatch in a negotiate_version command is reported as invalid_request and
        // stays recoverable.
        EXPECT_EQ(refused.error().recoverable(), std::string(c.code) != "unsupported_version");
    }
    EXPECT_EQ(runtime->commands_enqueued.load(), enqueued) << "earlier valid commands were not sent";
    const auto totals = state.batch_totals();
    // Still the number from the first batch, which is why the last call below can use 11.
    EXPECT_EQ(totals.last_sequence, 10u);
    // Zero because the one accepted batch so far was empty.
    EXPECT_EQ(totals.accepted_total, 0u);
    // The positional envelope reads the same way.
    EXPECT_TRUE(
        command_batch::run_command_batch(*runtime, state, {}, Json{{"batch", Json::array({4, 11, Json::array()})}}));
}

}  // namespace

}  // namespace command_batch_test
