// Diagnostics reports end to end inside the process: the shared audio state's
// snapshot, the request payload with the engine control figures, and the
// emitter's pass (housekeeping, patches no one holds freed, dropped plays, applied-plan announcements,
// the "diagnostics" event) and thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "command_batch.h"
#include "control/json_text.h"
#include "control/outbound_writer.h"
#include "control/protocol.h"
#include "engine_runtime/synth_patch_table.h"

namespace diagnostics_report_test {

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
using nlohmann::json;
using namespace std::chrono_literals;

// Keeps every written line.
class LineSink final : public host::ByteSink {
public:
    // Collects bytes until a newline shows up, so a write may carry part of a line or several
    // lines. Writing "a\nb" stores the line "a" and keeps "b" in pending_ until its own newline
    // arrives. The stored lines have no newline.
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        pending_.append(bytes);
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
            lines_.push_back(pending_.substr(0, nl));
            // Erasing the newline along with the line lets the next search start at the front of
            // the following line.
            pending_.erase(0, nl + 1);
        }
        return {};
    }
    std::expected<void, std::string> flush() override { return {}; }
    // Hands the lines over and leaves the list empty, so two calls do not return the same line. An
    // unfinished tail stays in pending_.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    // Looks without taking, which lets the thread test poll while the emitter is still writing.
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    // Guards both members below, because the emitter may write from another thread while the test
    // reads.
    std::mutex mutex_;
    std::string pending_;
    std::vector<std::string> lines_;
};

struct Emitted {
    std::string event;
    json payload;
};

// Turns sink lines into events in the order they were written. The type check is an EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value. Text that is not JSON
// makes json::parse throw, which fails the test.
std::vector<Emitted> events(const std::vector<std::string>& lines) {
    std::vector<Emitted> out;
    for (const auto& line : lines) {
        const json parsed = json::parse(line);
        EXPECT_EQ(parsed["type"], "event");
        out.push_back({parsed["event"].get<std::string>(), parsed["payload"]});
    }
    return out;
}

// The order of the members matters. make_emitter() reads shared and engine, so both must be
// declared before emitter. It also assigns sink, whose own nullptr initializer must have run by
// then, or it would wipe the pointer out again.
class Reports : public ::testing::Test {
protected:
    std::shared_ptr<audio::SharedAudioState> shared = std::make_shared<audio::SharedAudioState>();
    std::shared_ptr<hub::EngineRuntime> engine = hub::EngineRuntime::create();
    // Not owned here: the sink belongs to the emitter's writer. A test that replaces
    // emitter.writer must not use this pointer afterwards.
    LineSink* sink = nullptr;
    audio::DiagnosticsEmitter emitter = make_emitter();

    audio::DiagnosticsEmitter make_emitter() {
        auto owned = std::make_unique<LineSink>();
        // The raw pointer has to be taken before the move on the next line, which leaves owned
        // empty.
        sink = owned.get();
        return {std::make_shared<std::atomic<bool>>(false), host::OutboundWriter(std::move(owned)), shared, engine};
    }
    // Runs one pass on the calling thread and returns what that pass wrote. The tests count on the
    // lines having reached the sink by the time run_pass() returns.
    std::vector<Emitted> pass() {
        emitter.run_pass();
        return events(sink->take());
    }
    // Writes the record straight to where the emitter looks for it. Two writes before one pass
    // lead to one announcement, that of the later record.
    void apply_plan(hub::AppliedPlanRecord record) { engine->applied_plan.write(record); }
};

// ---- the shared audio state's snapshot ----

TEST_F(Reports, BeforeAnyDeviceTheSnapshotHasNoIdentityAndNoRequestedRate) {
    // engineReady is true from construction, without a device. The values that need a device or a
    // client's choice are empty optionals instead of zeros or empty strings, so a reader can tell
    // "not known" from "zero".
    const diagnostics::DiagnosticsSnapshot s = shared->snapshot();
    EXPECT_TRUE(s.engineReady);
    EXPECT_FALSE(s.configured);
    EXPECT_FALSE(s.deviceOpen);
    EXPECT_FALSE(s.deviceName.has_value());
    EXPECT_FALSE(s.deviceId.has_value());
    EXPECT_FALSE(s.requestedSampleRate.has_value());
    EXPECT_FALSE(s.engineSampleRate.has_value());
    EXPECT_FALSE(s.lastError.has_value());
    EXPECT_EQ(s.previewState, diagnostics::PREVIEW_IDLE);
    EXPECT_FALSE(s.diagnosticsFocusTrackId.has_value());
    EXPECT_TRUE(s.tracks.empty());
}

// Sets all the values first and reads one snapshot afterwards, so a value stored under the wrong
// key shows up as a mismatch in one of the rows.
TEST_F(Reports, EverySharedValueLandsUnderItsKey) {
    struct Shared {
        const char* key;
        std::function<void(audio::SharedAudioState&)> set;
        // The expected JSON text, not a number, so that the kind of number is checked too: 44100.0
        // must keep its fraction while 96000 must have none.
        const char* written;
    };
    // Two rows have an empty setter because earlier rows supply their value. deviceId comes from
    // the set_device_identity call in the deviceName row, and the latency is derived from the
    // buffer and the rate: 441 frames / 44100 Hz = 0.01 s = 10.0 ms. Changing either of those rows
    // changes the expected latency.
    const Shared values[] = {
        {"deviceOpen", [](auto& a) { a.device_open = true; }, "true"},
        {"calibrationActive", [](auto& a) { a.calibration_active = true; }, "true"},
        {"playing", [](auto& a) { a.playing = true; }, "true"},
        {"deviceName", [](auto& a) { a.set_device_identity("Null Output", "null:1"); }, "\"Null Output\""},
        {"deviceId", [](auto&) {}, "\"null:1\""},
        {"sampleRate", [](auto& a) { a.sample_rate = 44100.0f; }, "44100.0"},
        {"requestedSampleRate", [](auto& a) { a.requested_sample_rate = 96000; }, "96000"},
        {"bufferFrames", [](auto& a) { a.buffer_frames = 441; }, "441"},
        {"estimatedOutputLatencyMs", [](auto&) {}, "10.0"},
        {"channels", [](auto& a) { a.channels = 2; }, "2"},
        {"processCount", [](auto& a) { a.process_count = 3; }, "3"},
        {"peakOutput", [](auto& a) { a.peak_output = 0.5f; }, "0.5"},
        {"rmsOutput", [](auto& a) { a.rms_output = 0.25f; }, "0.25"},
        {"activeSamplerVoices", [](auto& a) { a.active_sampler_voices = 4; }, "4"},
        {"activeSynthVoices", [](auto& a) { a.active_synth_voices = 5; }, "5"},
        {"activePlaybackSamplerVoiceCount", [](auto& a) { a.active_playback_sampler_voice_count = 6; }, "6"},
        {"activePlaybackSynthVoiceCount", [](auto& a) { a.active_playback_synth_voice_count = 7; }, "7"},
        {"sampleBufferCount", [](auto& a) { a.sample_buffer_count = 8; }, "8"},
        {"effectiveEffectCount", [](auto& a) { a.effective_effect_count = 9; }, "9"},
        {"routedEffectCount", [](auto& a) { a.routed_effect_count = 10; }, "10"},
        {"tailActiveCount", [](auto& a) { a.tail_active_count = 11; }, "11"},
        {"transportSeconds", [](auto& a) { a.transport_seconds = 1.5; }, "1.5"},
        {"transportBeats", [](auto& a) { a.transport_beats = 3.0; }, "3.0"},
        {"underrunCount", [](auto& a) { a.underrun_count = 12; }, "12"},
        {"callbackLockMissCount", [](auto& a) { a.callback_lock_miss_count = 13; }, "13"},
        {"inputDroppedFrames", [](auto& a) { *a.input_dropped_frames = 14; }, "14"},
        {"overloadCount", [](auto& a) { a.overload_count = 15; }, "15"},
        {"nonFiniteOutputCount", [](auto& a) { a.non_finite_output_count = 16; }, "16"},
        {"emergencyClampCount", [](auto& a) { a.emergency_clamp_count = 17; }, "17"},
        {"currentProcessMs", [](auto& a) { a.current_process_ms = 0.125f; }, "0.125"},
        {"peakProcessMs", [](auto& a) { a.peak_process_ms = 2.5f; }, "2.5"},
        {"p95ProcessMs", [](auto& a) { a.p95_process_ms = 1.5f; }, "1.5"},
        {"p99ProcessMs", [](auto& a) { a.p99_process_ms = 1.75f; }, "1.75"},
        {"renderBudgetMs", [](auto& a) { a.render_budget_ms = 10.0f; }, "10.0"},
        {"processUtilization", [](auto& a) { a.process_utilization = 0.0625f; }, "0.0625"},
    };
    // This has to finish before the snapshot is taken, since the derived latency needs the values
    // of two different rows.
    for (const auto& v : values) v.set(*shared);
    const json payload = shared->snapshot().to_json();
    for (const auto& v : values) EXPECT_EQ(json_text::to_compact(payload[v.key]), v.written) << v.key;
}

TEST_F(Reports, ThePreviewStatusTheBusPublishesReachesTheSnapshotAndTheEvent) {
    struct Case {
        std::uint32_t code;
        std::uint32_t start_id;
        const char* written;
    };
    // Codes 1 and 2 have names of their own. Code 0 and the unlisted code 5 both read as idle, and
    // the start id is passed on even then, as the 9 in the third row shows.
    const Case cases[] = {
        {1, 3, R"({"startId":3,"state":"waiting"})"},
        {2, 7, R"({"startId":7,"state":"playing"})"},
        {5, 9, R"({"startId":9,"state":"idle"})"},
        {0, 0, R"({"startId":0,"state":"idle"})"},
    };
    // Each status is looked up in three places: the snapshot, the reply to a request and the
    // emitted event. All three must give the same text, so a client may take the status from
    // whichever arrives first.
    for (const auto& c : cases) {
        shared->preview->preview_state.store(c.code);
        shared->preview->preview_start_id.store(c.start_id);
        EXPECT_EQ(json_text::to_compact(shared->snapshot().to_json()["preview"]), c.written) << c.code;
        // Default control figures are enough here, because the preview status comes from the
        // shared state.
        const json reply = audio::request_diagnostics_payload(*shared, *engine, audio::EngineControlFigures{});
        EXPECT_EQ(json_text::to_compact(reply["preview"]), c.written) << c.code;
        const std::vector<Emitted> sent = pass();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(json_text::to_compact(sent[0].payload["preview"]), c.written) << c.code;
    }
}

TEST_F(Reports, TheLastErrorIsCopiedWholeAndGoneOnceCleared) {
    shared->set_last_error({"device_open_failed", "failed to open output stream: busy", true});
    // Compares the code, the message and the recoverable flag together, so a lost field would be
    // noticed.
    EXPECT_EQ(shared->snapshot().lastError,
              (diagnostics::HostError{"device_open_failed", "failed to open output stream: busy", true}));
    shared->clear_last_error();
    EXPECT_EQ(shared->snapshot().to_json()["lastError"], nullptr);
}

// ---- the request payload ----

TEST_F(Reports, RequestsReportTheControlFiguresAndTheConfiguredRule) {
    struct Case {
        const char* name;
        bool configured;
        bool device_open;
        bool workspace_live;
        bool reconfiguring;
        bool reported;
    };
    // The rows fit this rule: configured is reported when the control side is configured and
    // either no device is open, or the workspace is live and no configure is under way. In the
    // fourth row the device is open but the workspace is not live, so the client is told false
    // although control.configured is true.
    const Case cases[] = {
        {"never configured", false, false, true, false, false},
        {"configured, no device", true, false, false, false, true},
        {"configured, device open, workspace live", true, true, true, false, true},
        {"configured, device open, workspace not installed yet", true, true, false, false, false},
        {"configured, device open, a configure under way", true, true, true, true, false},
    };
    for (const auto& c : cases) {
        shared->device_open = c.device_open;
        engine->workspace_live = c.workspace_live;
        engine->reconfiguring = c.reconfiguring;
        // These figures are handed in by the caller and go into the payload as they are. The
        // emitter has none to give, which is why its events show defaults for the same keys.
        audio::EngineControlFigures control;
        control.configured = c.configured;
        control.engine_sample_rate = 44100;
        control.last_sequence = 7;
        control.accepted_total = 30;
        control.dropped_total = 2;
        const json payload = audio::request_diagnostics_payload(*shared, *engine, control);
        EXPECT_EQ(payload["configured"], c.reported) << c.name;
        EXPECT_EQ(payload["engineSampleRate"], 44100) << c.name;
        EXPECT_EQ(payload["lastCommandBatchSequence"], 7) << c.name;
        EXPECT_EQ(payload["acceptedCommandTotal"], 30) << c.name;
        EXPECT_EQ(payload["droppedCommandTotal"], 2) << c.name;
        // The one total of 2 is reported under two keys, and both have to stay in step.
        EXPECT_EQ(payload["droppedCommandCount"], 2) << c.name;
    }
}

TEST_F(Reports, FocusComesFromTheEngineAndZeroMeansNone) {
    EXPECT_FALSE(audio::engine_report(*shared, *engine).diagnosticsFocusTrackId.has_value());
    // A track id of 0 stands for no focus, so a focused track needs an id of 1 or more.
    engine->diagnostics_focus_track = 7;
    EXPECT_EQ(audio::engine_report(*shared, *engine).diagnosticsFocusTrackId, 7u);
    // back() is the diagnostics event, because a pass sends that one last.
    EXPECT_EQ(pass().back().payload["diagnosticsFocusTrackId"], 7);
}

// The shared state and the engine both hold these figures, and the engine's win: 3 replaces 40.
// The false for playing replaces a true, so a false or zero from the engine counts as a value and
// not as "nothing to report".
TEST_F(Reports, EngineFiguresOverrideTheDeviceSideCounts) {
    shared->active_sampler_voices = 40;
    shared->playing = true;
    engine->active_sampler_voices = 3;
    engine->playing = false;
    const auto report = audio::engine_report(*shared, *engine);
    EXPECT_EQ(report.activeSamplerVoices, 3u);
    EXPECT_FALSE(report.playing);
}

// ---- the emitter pass ----

TEST_F(Reports, WithoutAPlanEachPassSendsOnlyTheDiagnosticsEvent) {
    engine->plan_pending_events = 5;  // plan counters are reported even without a plan
    // Three passes show that the absence of a plan is not announced later either, and that the
    // pending count is repeated in each event without being used up.
    for (int i = 0; i < 3; ++i) {
        const auto sent = pass();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].event, "diagnostics");
        // The emitter has no engine control state: those keys keep their defaults.
        EXPECT_EQ(sent[0].payload["configured"], false);
        EXPECT_EQ(sent[0].payload["engineSampleRate"], nullptr);
        // With no plan the revision is an empty string and the generation is 0, whereas the
        // unknown engine sample rate above is null.
        EXPECT_EQ(sent[0].payload["playbackPlanRevisionId"], "");
        EXPECT_EQ(sent[0].payload["playbackPlanAppliedGeneration"], 0);
        EXPECT_EQ(sent[0].payload["playbackPlanPendingEventCount"], 5);
    }
}

TEST_F(Reports, TwoPlansAppliedInOnePeriodGiveOneAnnouncementForTheLater) {
    apply_plan({5, 1, 0, 0, 0, 0, 0});
    // The third number says whether continuity figures are present, and the last four are
    // continued, retriggered, released and started. Here that gives 1, 2, 3 and 4, while the
    // record before it, with a 0 in third place, would have no continuity.
    apply_plan({6, 2, 1, 1, 2, 3, 4});
    auto sent = pass();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, "playback_plan_applied");
    // The keys come out in alphabetical order, so released stands before retriggered although the
    // record holds them the other way round. The three identity keys are null because nothing was
    // admitted to the plan fence in this test.
    EXPECT_EQ(json_text::to_compact(sent[0].payload),
              R"({"audioGeneration":6,"continuity":{"continued":1,"released":3,"retriggered":2,"started":4},)"
              R"("rendererEpoch":null,"revisionId":null,"sessionId":null})");
    EXPECT_EQ(sent[1].event, "diagnostics");

    // A record is announced once. The pass has to remember which record it read last, or this
    // second pass would announce generation 6 again.
    sent = pass();
    ASSERT_EQ(sent.size(), 1u) << "nothing new was applied";
    apply_plan({7, 2, 0, 0, 0, 0, 0});
    sent = pass();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload["audioGeneration"], 7);
    // The third number is 0 in this record, so continuity is null and not an object full of zeros.
    EXPECT_EQ(sent[0].payload["continuity"], nullptr);
}

TEST_F(Reports, DroppedPlaysSetTheLastErrorOncePerRise) {
    const diagnostics::HostError dropped{
        "play_intent_dropped",
        "Play was dropped because its playback plan failed to prepare or was never accepted, so the transport stayed "
        "stopped",
        true};
    // The counter goes from 0 to 3 between two passes, yet the pass sets one error, because it
    // looks at whether the count rose and not at how far.
    engine->play_intents_dropped = 3;
    // The event of the same pass already carries the error, so the pass must check the counter
    // before it builds the report.
    EXPECT_EQ(pass().back().payload["lastError"]["code"], "play_intent_dropped");
    EXPECT_EQ(shared->last_error(), dropped);

    // A different error put in its place reveals whether the next pass writes the old one again.
    shared->set_last_error({"other", "later error", false});
    pass();
    EXPECT_EQ(shared->last_error()->code, "other") << "no rise, no new error";

    // A fall in the count is not a drop, so the other error stays. The pass must still take the 0
    // as its new starting point, or the later rise to 1 would look smaller than the 3 it saw
    // before.
    engine->play_intents_dropped = 0;  // a diagnostics reset
    pass();
    EXPECT_EQ(shared->last_error()->code, "other");
    engine->play_intents_dropped = 1;
    pass();
    EXPECT_EQ(shared->last_error(), dropped) << "a rise from the reset value counts";

    // A reset and a drop between two passes leave the counter where the
    // last pass saw it: the drop still sets the last error.
    shared->reset_diagnostics();
    // The last pass saw 1, and after this reset and a new drop the counter is 1 again. Comparing
    // counter values alone would show no change, so the pass has to learn of the reset in some
    // other way.
    command_batch::reset_runtime_diagnostics(*engine);
    engine->play_intents_dropped = 1;
    // The resets must have removed the earlier error, otherwise the check after the pass could
    // succeed on what was left over.
    ASSERT_FALSE(shared->last_error().has_value());
    pass();
    EXPECT_EQ(shared->last_error(), dropped) << "the drop after the reset";
    shared->set_last_error({"other", "later error", false});
    pass();
    EXPECT_EQ(shared->last_error()->code, "other") << "counted once";
}

// An arena relayout the render thread refused leaves effects with memory laid
// out for another rate until the next open lays it out again: the client
// learns it once per refusal, and no longer once it has been laid out.
TEST_F(Reports, ARefusedArenaRelayoutIsTheLastErrorUntilTheArenaIsLaidOutAgain) {
    // The message names the refused rate as a whole number, though the engine holds it as the
    // float 96000.0f.
    const diagnostics::HostError refused{
        "device_open_failed",
        "the render thread refused an effect arena laid out for 96000 Hz; effects keep the memory they had", true};
    // A pass before any refusal sets the starting point: no refusals counted, no error.
    pass();
    EXPECT_EQ(shared->last_error(), std::nullopt);
    // Set before the count goes up, since the pass that notices the rise puts this rate into the
    // message.
    engine->refused_relayout_rate = 96000.0f;
    engine->refused_relayouts = 1;
    EXPECT_EQ(pass().back().payload["lastError"]["message"], refused.message);
    EXPECT_EQ(shared->last_error(), refused);

    shared->set_last_error({"other", "later error", false});
    pass();
    EXPECT_EQ(shared->last_error()->code, "other") << "no rise, no new error";

    // Laid out again: once a relayout sent after the refused one is applied,
    // the refusal's error goes, and only that error.
    engine->refused_relayout_serial = 3;
    engine->refused_relayouts = 2;
    pass();
    EXPECT_EQ(shared->last_error(), refused);
    engine->applied_relayout_serial = 2;
    pass();
    EXPECT_EQ(shared->last_error(), refused) << "an earlier relayout applied late";
    engine->applied_relayout_serial = 4;
    // The event of this very pass already shows null, so the error is cleared before the report is
    // built.
    EXPECT_EQ(pass().back().payload["lastError"], nullptr);
    EXPECT_EQ(shared->last_error(), std::nullopt);

    engine->refused_relayout_serial = 5;
    engine->refused_relayouts = 3;
    pass();
    shared->set_last_error({"other", "later error", false});
    // 6 is past the refused 5, so the refusal is over. The stored error is no longer the refusal's
    // own, however, and clearing without comparing would lose the other error.
    engine->applied_relayout_serial = 6;
    pass();
    EXPECT_EQ(shared->last_error()->code, "other") << "another error stays";
}

// The emitter writes its line as text straight from the report; it must be
// the line the event message makes of the report's tree. The second pass
// reports fewer, shorter tracks into the same kept buffer.
TEST_F(Reports, TheEventLineIsTheWritersTextOfTheReport) {
    // Fills the engine's track table with count used entries and one silent entry at the end. The
    // figures scale with the track: for track 3 at level 0.2 the peak is about 0.6 and the rms
    // about 0.3.
    const auto publish = [&](std::size_t count, float level) {
        std::lock_guard lock(engine->track_diagnostics_lock);
        // assign replaces the whole table, so the 3-track round keeps nothing from the 70 tracks
        // before it.
        engine->track_diagnostics.assign(count + 1, diagnostics::TrackDiagnosticsSnapshot::silent());
        for (std::size_t i = 0; i < count; ++i) {  // the last entry stays unused
            auto& t = engine->track_diagnostics[i];
            t.trackId = static_cast<std::uint32_t>(i + 1);
            t.peak = level * static_cast<float>(i + 1);
            t.rms = t.peak * 0.5f;
            t.renderMs = 0.0125f * static_cast<float>(i + 1);
            // The kinds run from 1 to 10 and start over: the entry at index 9 gets 10, the one at
            // index 10 gets 1.
            t.effectSlotKinds[1] = static_cast<std::int32_t>(i % 10 + 1);
            t.effectSlotRenderMs[1] = 0.003f * static_cast<float>(i + 1);
            // One spectrum row per track is filled, chosen by its index. The levels start at -3.05
            // and fall by 0.41 per band, values with no exact binary form, so the two ways of
            // writing numbers must also agree on rounding and digits.
            for (std::size_t band = 0; band < diagnostics::SPECTRUM_BANDS; ++band)
                t.effectSpectrumDb[i % diagnostics::SPECTRUM_KINDS][band] = -3.05f - 0.41f * static_cast<float>(band);
        }
    };
    engine->diagnostics_focus_track = 2;
    engine->plan_pending_events = 3;
    {
        std::lock_guard telemetry(engine->synth_mod_telemetry_lock);
        engine->synth_mod_telemetry.emplace();
    }
    // The tab has to be escaped in JSON, which makes the comparison cover string escaping as well.
    shared->set_last_error({"e", "tab\there", false});
    // The larger report goes first. If the kept buffer were not cut back to the new length, the
    // end of the 70-track line would trail behind the 3-track one.
    for (const auto& [count, level] : {std::pair{70u, 0.01f}, std::pair{3u, 0.2f}}) {
        publish(count, level);
        emitter.run_pass();
        const auto lines = sink->take();
        ASSERT_EQ(lines.size(), 1u);
        protocol::EventMessage expected;
        expected.event = "diagnostics";
        // Built after the pass from the same state. The two lines can be equal because nothing
        // changes the engine or the shared state in between.
        expected.payload =
            audio::engine_report(*shared, *engine).to_json_with_playback_plan(engine->playback_plan_diagnostics());
        EXPECT_EQ(lines[0], expected.to_json()) << count << " tracks";
        // The table has count + 1 entries, so this also shows that the silent one is left out of
        // the report.
        EXPECT_EQ(json::parse(lines[0])["payload"]["tracks"].size(), count);
    }
}

TEST_F(Reports, APassPumpsTheBacklogAndFreesRetiredObjects) {
    {
        std::lock_guard lock(engine->backlog_lock);
        engine->backlog.push_back(rc::RuntimeCommand(rc::RuntimeCommand::ReleaseAll{}));
    }
    auto samples = std::make_shared<const std::vector<float>>(4, 0.5f);
    // The retired object holds the buffer twice, which together with the local pointer makes the
    // use count 3. It must be back at 1 after the pass.
    engine->retire(hub::Retired{hub::Retired::SampleBuffer{samples, samples, nullptr}});
    ASSERT_EQ(samples.use_count(), 3);
    pass();
    EXPECT_TRUE(engine->backlog.empty());
    // The command left the backlog for the command queue, so it was passed on and not thrown away.
    EXPECT_TRUE(engine->command_queue.try_pop().has_value());
    EXPECT_EQ(samples.use_count(), 1) << "the retired buffer was released";
}

// A client that does not read holds no pass back: the housekeeping goes on,
// a plan's announcement waits for the client, and of the diagnostics events
// only the newest does.
TEST_F(Reports, PassesGoOnBesideAClientThatDoesNotRead) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // From here on the events go into a pipe that nobody reads. The test closes both ends itself
    // once the flush is done.
    emitter.writer = host::OutboundWriter(std::make_unique<host::FdSink>(fds[1], false));
    constexpr int PASSES = 300;  // some 750 KB of events, far more than the pipe holds
    auto samples = std::make_shared<const std::vector<float>>(4, 0.5f);
    std::atomic<bool> passed{false};
    // The passes run on their own thread, so that a pass that blocks on the full pipe makes the
    // deadline below expire while the test can still go on and drain the pipe.
    std::thread passes([&] {
        for (int i = 1; i <= PASSES; ++i) {
            // Numbers the diagnostics events through the pending count, so the last line received
            // tells which pass it came from.
            engine->plan_pending_events = static_cast<std::uint32_t>(i);
            // Work is added at pass 150, when the pipe has long been full. Adding it at the start
            // would prove nothing about a client that has stopped reading.
            if (i == PASSES / 2) {
                {
                    std::lock_guard lock(engine->backlog_lock);
                    engine->backlog.push_back(rc::RuntimeCommand(rc::RuntimeCommand::ReleaseAll{}));
                }
                engine->retire(hub::Retired{hub::Retired::SampleBuffer{samples, samples, nullptr}});
                apply_plan({9, 1, 0, 0, 0, 0, 0});
            }
            emitter.run_pass();
        }
        passed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!passed.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(passed.load()) << "a pass waited for the client";
    // The engine is looked at here without the backlog lock, so this must wait until the passing
    // thread has finished.
    if (passed.load()) {
        EXPECT_TRUE(engine->backlog.empty());
        EXPECT_EQ(samples.use_count(), 1) << "the retired buffer was released";
    }

    // The client reads again.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::atomic<bool> flushed{false};
    // The flush needs its own thread because it cannot finish until this one empties the pipe. It
    // joins the passes first, so that it covers what the last pass queued.
    std::thread flush([&] {
        passes.join();
        EXPECT_TRUE(emitter.writer.flush().has_value());
        flushed = true;
    });
    std::string text;
    char chunk[65536];
    // The flag is read after a drain, so bytes written between that drain and the flag could still
    // be in the pipe. One more round after seeing the flag picks them up; leaving at once could
    // lose the final event.
    for (bool last_round = false;;) {
        // The read end no longer blocks, so an empty pipe gives -1 and ends the inner loop.
        for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        if (last_round) break;
        last_round = flushed.load();
        std::this_thread::sleep_for(1ms);
    }
    flush.join();
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<std::string> lines;
    for (std::size_t start = 0, lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        lines.push_back(text.substr(start, lf - start));
    const auto sent = events(lines);
    const auto announcements =
        std::count_if(sent.begin(), sent.end(), [](const Emitted& e) { return e.event == "playback_plan_applied"; });
    // The announcement was made while the client was not reading, and it must arrive exactly once:
    // neither replaced by later events nor repeated.
    EXPECT_EQ(announcements, 1);
    ASSERT_FALSE(sent.empty());
    // 300 passes must leave fewer than 100 events. Those already in the pipe cannot be taken back,
    // but the waiting ones are replaced by newer ones.
    EXPECT_LT(sent.size(), std::size_t{PASSES / 3}) << "diagnostics events piled up";
    EXPECT_EQ(sent.back().event, "diagnostics");
    // The last event carries 300, so it was the older events that gave way.
    EXPECT_EQ(sent.back().payload["playbackPlanPendingEventCount"], PASSES);
}

// No new patch is made after this one is dropped, yet the passes free it:
// only the patch table held it.
TEST_F(Reports, PassesFreeAPatchNoOneHoldsAnyMore) {
    synth::patch::SynthPatchSnapshot value;
    value.gain = 0.4142f;
    value.osc_b.enabled = 1;
    // The shared pointer returned by intern() is gone at the end of this statement. The weak
    // pointer keeps nothing alive, so from here on the table's reference is the one that counts.
    const std::weak_ptr<const synth::patch::SynthPatchSnapshot> watch = synth_patch_table::intern(value);
    ASSERT_FALSE(watch.expired()) << "the table holds it";
    // The sidecar's emitter passes every 16 ms; a sweep is due within seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
        // Using pass() and not run_pass() also empties the sink, so the lines of several hundred
        // passes do not pile up.
        pass();
        std::this_thread::sleep_for(audio::DIAGNOSTICS_PERIOD);
    }
    EXPECT_TRUE(watch.expired());
}

// ---- the applied plan's identity in the plan fence ----

struct Admitted {
    const char* epoch;
    const char* session;
    std::uint64_t generation;
};

// Builds a fence by admitting the plans in the given order, with revisions named after the
// generation, such as "r20" for 20. A refused plan is reported here, since it would make the
// expectations of the row meaningless.
plan_fence::PlanFence fence_with(std::initializer_list<Admitted> plans) {
    plan_fence::PlanFence fence;
    for (const auto& p : plans) {
        const auto verdict = fence.admit({p.epoch, p.session, p.generation}, "r" + std::to_string(p.generation));
        EXPECT_TRUE(verdict.admitted) << p.epoch << " " << p.generation;
    }
    return fence;
}

// The session and revision come from the ledger entry whose generation equals the applied one, and
// the epoch is looked up separately. Either can therefore be missing while the other is found.
TEST(AppliedPlanIdentity, EpochFromTheHistoryAndTheEntryFromTheLedger) {
    struct Case {
        const char* name;
        // Held by value and changed by the lookup, which is why the table of cases is not const.
        plan_fence::PlanFence fence;
        hub::PlanPair applied;
        std::optional<std::string> epoch;
        std::optional<std::string> session;
        std::size_t ledger_left;
    };
    // The first number of the applied pair is the generation. The second picks the epoch, with 1
    // for the first one admitted. In the third row generations 1, 2 and 3 are in the ledger and 2
    // is applied: 1 is removed, 2 is found and stays, 3 still waits, so two are left. In the fifth
    // row 3 is applied, so 1 and 2 go and nothing matches.
    Case cases[] = {
        {"found in both", fence_with({{"e1", "s20", 20}}), {20, 1}, "e1", "s20", 1},
        {"history pushed out by eight newer epochs",
         fence_with({{"e1", "s20", 20},
                     {"e2", "s21", 21},
                     {"e3", "s22", 22},
                     {"e4", "s23", 23},
                     {"e5", "s24", 24},
                     {"e6", "s25", 25},
                     {"e7", "s26", 26},
                     {"e8", "s27", 27},
                     {"e9", "s28", 28}}),
         {20, 1},
         std::nullopt,
         "s20",
         9},
        {"older entries leave, the applied one stays",
         fence_with({{"e1", "s1", 1}, {"e1", "s2", 2}, {"e1", "s3", 3}}),
         {2, 1},
         "e1",
         "s2",
         2},
        {"only a newer entry: none", fence_with({{"e1", "s5", 5}}), {4, 1}, "e1", std::nullopt, 1},
        {"only older entries: emptied, none",
         fence_with({{"e1", "s1", 1}, {"e1", "s2", 2}}),
         {3, 1},
         "e1",
         std::nullopt,
         0},
        {"nothing admitted", fence_with({}), {0, 0}, std::nullopt, std::nullopt, 0},
    };
    for (auto& c : cases) {
        const audio::AppliedPlanIdentity identity = audio::applied_plan_identity(c.fence, c.applied);
        EXPECT_EQ(identity.renderer_epoch, c.epoch) << c.name;
        EXPECT_EQ(identity.session_id, c.session) << c.name;
        const auto revision = "r" + std::to_string(c.applied.audio_generation);
        // The revision and the session sit in the same ledger entry, so they are expected together
        // or not at all.
        EXPECT_EQ(identity.revision_id, c.session ? std::optional<std::string>(revision) : std::nullopt) << c.name;
        // The lookup also prunes: entries older than the applied generation are gone afterwards,
        // so calling it is not a plain read.
        EXPECT_EQ(c.fence.ledger().size(), c.ledger_left) << c.name;
    }
}

TEST_F(Reports, TheAnnouncementNamesTheAppliedPlanFromTheFence) {
    {
        std::lock_guard lock(engine->plan_fence_lock);
        engine->plan_fence.admit({"epoch-a", "session-1", 10}, "rev-1");
        // Admitted without a revision, so revisionId is null below although the entry itself is
        // found, as the session id proves.
        engine->plan_fence.admit({"epoch-b", "session-2", 11}, std::nullopt);
    }
    apply_plan({10, 1, 0, 0, 0, 0, 0});
    // Generation 10 is overtaken before a pass has seen it, so it gets no announcement of its own.
    apply_plan({11, 2, 0, 0, 0, 0, 0});
    const auto sent = pass();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json_text::to_compact(sent[0].payload),
              R"({"audioGeneration":11,"continuity":null,"rendererEpoch":"epoch-b",)"
              R"("revisionId":null,"sessionId":"session-2"})");
    std::lock_guard lock(engine->plan_fence_lock);
    // The entry of generation 10 was removed along the way although it was not announced, so
    // skipped plans do not gather in the ledger.
    ASSERT_EQ(engine->plan_fence.ledger().size(), 1u) << "the earlier plan's entry is gone";
    EXPECT_EQ(engine->plan_fence.ledger().front().session_id, "session-2");
}

// ---- the emitter thread ----

TEST_F(Reports, TheThreadStopsAtTheFlagAndNotBefore) {
    // spawn_diagnostics_emitter runs its loop on the calling thread and comes back when the flag
    // is set. With the flag still false this test would hang on the next line.
    emitter.stop->store(true);
    audio::spawn_diagnostics_emitter(emitter);  // returns at once: the flag is seen before any pass
    EXPECT_EQ(sink->count(), 0u);

    emitter.stop->store(false);
    // The thread works on a copy of the emitter. The copy shares the stop flag through its
    // shared_ptr, and its lines must reach the same sink for the polling below to see them.
    std::thread thread([e = emitter]() mutable { audio::spawn_diagnostics_emitter(std::move(e)); });
    // Waits for three events, for at most 500 x 10 ms = 5 s, so that a thread that writes nothing
    // fails the test instead of hanging it.
    for (int i = 0; i < 500 && sink->count() < 3; ++i) std::this_thread::sleep_for(10ms);
    // The flag must be set before the join, which would otherwise wait forever. Taking the lines
    // after the join means no write can still be on its way.
    emitter.stop->store(true);
    thread.join();
    const auto sent = events(sink->take());
    ASSERT_GE(sent.size(), 3u);
    for (const auto& e : sent) EXPECT_EQ(e.event, "diagnostics");
}

}  // namespace

}  // namespace diagnostics_report_test
