// The per-block render loop: the command drain and its limits, scheduled
// commands placed at their frames, the interleaved buffer, and what a block
// publishes on the hub.
#include <cmath>
#include <numbers>
#include <string>

#include "engine_runtime/engine_diagnostics.h"
#include "render_fixture.h"

namespace render_loop_test {

namespace {

using namespace render_test;

void enqueue(hub::EngineRuntime& runtime, RC command) {
    ASSERT_TRUE(runtime.command_queue.try_push(std::move(command)));
    runtime.commands_enqueued.fetch_add(1);
}

RC master(float gain) { return RC::SetMaster{{}, gain}; }

std::shared_ptr<const std::vector<float>> samples(std::size_t n) {
    return std::make_shared<const std::vector<float>>(n, 0.25f);
}

// A track whose synthetic source starts at full level on its first frame
// (sine at a quarter turn), so the frame a change lands on shows.
std::string source(std::uint32_t track, bool on, double at = -1.0, float hz = 100.0f) {
    std::string s = R"({"type":"set_synthetic_source","trackId":)" + std::to_string(track) + R"(,"enabled":)" +
                    (on ? "true" : "false") + R"(,"gain":1,"phaseOffset":1.5707964,"frequencyHz":)" +
                    std::to_string(hz);
    if (at >= 0.0) s += R"(,"timeSeconds":)" + num(at);
    return s + "}";
}

TEST(RenderDrain, AtMost64ItemsABlock) {
    Engine e;
    const auto consumed = e.runtime->commands_consumed.load();
    for (int i = 0; i < 100; ++i) enqueue(*e.runtime, master(0.5f));
    e.render_frames(16);
    EXPECT_EQ(e.runtime->commands_consumed.load(), consumed + 64);
    EXPECT_EQ(e.runtime->command_queue.size(), 36u);
    e.render_frames(16);
    EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
    EXPECT_EQ(e.render_allocations, 0u);
}

TEST(RenderDrain, ABatchFirstInABlockIsTakenWholeElseItWaits) {
    struct Case {
        int singles_before;
        bool batch_in_first_block;
    };
    for (const Case c : {Case{0, true}, Case{10, false}}) {
        Engine e;
        for (int i = 0; i < c.singles_before; ++i) enqueue(*e.runtime, master(0.5f));
        std::vector<RC> inner;
        for (int i = 0; i < 80; ++i) inner.push_back(RC::UpsertTrack{1, 0.5f, 0.0f, false, false});
        enqueue(*e.runtime, RC::Batch{std::move(inner), 1});
        e.render_frames(16);
        EXPECT_EQ(e.ws().track_map.find(1) != nullptr, c.batch_in_first_block) << c.singles_before;
        EXPECT_EQ(e.ws().pending_command.has_value(), !c.batch_in_first_block) << "the batch waits in its slot";
        e.render_frames(16);
        EXPECT_NE(e.ws().track_map.find(1), nullptr);
        EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
    }
}

TEST(RenderDrain, OneSampleBufferRegistrationPerBlock) {
    Engine e;
    const auto s = samples(16);
    enqueue(*e.runtime, RC::RegisterSampleBuffer{s, s, {}, 1});
    enqueue(*e.runtime, RC::RegisterSampleBuffer{s, s, {}, 2});
    e.render_frames(16);
    EXPECT_EQ(e.ws().owned_buffers.size(), 1u);
    e.render_frames(16);
    EXPECT_EQ(e.ws().owned_buffers.size(), 2u);
}

TEST(RenderDrain, APayloadCommandWaitsForRetiredRoomAndKeepsItsPlace) {
    Engine e;
    const auto filler = samples(1);
    while (e.runtime->retired_queue.try_push(hub::Retired{hub::Retired::SampleBuffer{filler, filler, {}}})) {}
    enqueue(*e.runtime, RC::UpsertTrack{3, 1.0f, 0.0f, false, false});
    e.runtime->reset_payloads.ensure();
    enqueue(*e.runtime, RC::Reset{true, 0});
    enqueue(*e.runtime, RC::UpsertTrack{4, 1.0f, 0.0f, false, false});
    std::vector<float> out(32);
    {
        test_support::AllocGuard guard;
        e.ws().render_into_with_command_applier(out, 2, *e.runtime, false, e.rate(), 440.0f, 0.15f);
        EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
    }
    EXPECT_EQ(e.runtime->retire_deferrals.load(), 1u);
    EXPECT_NE(e.ws().track_map.find(3), nullptr);
    EXPECT_TRUE(e.ws().pending_command && e.ws().pending_command->is<RC::Reset>());
    EXPECT_EQ(e.ws().track_map.find(4), nullptr) << "nothing behind the waiting command runs first";
    e.render_frames(16);  // drains the retired queue after the block: the reset still waits
    e.render_frames(16);
    EXPECT_EQ(e.ws().track_map.find(3), nullptr) << "the reset ran";
    EXPECT_NE(e.ws().track_map.find(4), nullptr) << "and then the command queued after it";
    EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
}

// The workspace holds buffer 1 (audio `s`), and a reset payload waits.
void hold_buffer_one_with_a_payload_ready(Engine& e, const std::shared_ptr<const std::vector<float>>& s) {
    enqueue(*e.runtime, RC::RegisterSampleBuffer{s, s, {}, 1});
    e.render_frames(16);
    e.runtime->reset_payloads.ensure();
}

// A reset that hands back what was registered since the reset before it,
// and finds that the earlier reset took the one payload (the render thread
// reached it before its unit put the next in), waits for the next: handed
// back one by one, the buffers would need more retired room than the reset
// was sent with, and audio that finds none is never freed.
TEST(RenderDrain, AResetThatFindsThePayloadTakenWaitsForTheNext) {
    Engine e;
    const auto s = samples(16);
    hold_buffer_one_with_a_payload_ready(e, s);
    enqueue(*e.runtime, RC::Reset{true, 0});
    for (std::uint32_t id = 2; id <= 4; ++id) enqueue(*e.runtime, RC::RegisterSampleBuffer{s, s, {}, id});
    enqueue(*e.runtime, RC::Reset{true, 0});
    std::vector<float> out(32);
    const auto render_only = [&] {
        test_support::AllocGuard guard;
        e.ws().render_into_with_command_applier(out, 2, *e.runtime, false, e.rate(), 440.0f, 0.15f);
        e.render_allocations += guard.allocations() + guard.frees();
    };
    render_only();  // the first reset takes the payload; one registration a call
    render_only();
    ASSERT_EQ(e.ws().owned_buffers.size(), 2u);
    ASSERT_FALSE(e.runtime->reset_payloads.occupied());
    const auto filler = samples(1);
    while (e.runtime->retired_queue.free_space() > 1)
        ASSERT_TRUE(e.runtime->retired_queue.try_push(hub::Retired{hub::Retired::SampleBuffer{filler, filler, {}}}));
    render_only();  // the last registration, then the second reset
    EXPECT_TRUE(e.ws().pending_command && e.ws().pending_command->is<RC::Reset>()) << "the reset waits";
    e.render_frames(16);
    e.render_frames(16);
    EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
    EXPECT_EQ(e.ws().owned_buffers.size(), 0u);
    e.runtime->drain_retired();
    EXPECT_EQ(s.use_count(), 1) << "audio handed back without room was never freed";
    EXPECT_EQ(e.render_allocations, 0u);
}

// One that has nothing to hand back needs no payload: it does not wait for
// a control thread to refill the slot, nor hold back what was sent after it.
TEST(RenderDrain, AResetWithNothingToHandBackGoesOnWithoutAPayload) {
    Engine e;
    const auto s = samples(16);
    hold_buffer_one_with_a_payload_ready(e, s);
    enqueue(*e.runtime, RC::Reset{true, 0});  // hands back buffer 1: takes the payload
    enqueue(*e.runtime, RC::Reset{true, 0});  // nothing left to hand back
    enqueue(*e.runtime, RC::UpsertTrack{5, 1.0f, 0.0f, false, false});
    std::vector<float> out(32);
    {
        test_support::AllocGuard guard;
        e.ws().render_into_with_command_applier(out, 2, *e.runtime, false, e.rate(), 440.0f, 0.15f);
        EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
    }
    EXPECT_FALSE(e.runtime->reset_payloads.occupied()) << "the first reset took the payload";
    EXPECT_FALSE(e.ws().pending_command.has_value()) << "the second reset did not wait for another";
    EXPECT_NE(e.ws().track_map.find(5), nullptr) << "nor held back the command after it";
    EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
    e.runtime->drain_retired();
    EXPECT_EQ(s.use_count(), 1) << "buffer 1 was handed back and freed";
}

TEST(RenderDrain, ADeferredInstallIsCountedOnce) {
    Engine e;
    const auto filler = samples(1);
    while (e.runtime->retired_queue.try_push(hub::Retired{hub::Retired::SampleBuffer{filler, filler, {}}})) {}
    engine_state::install_configuration(*e.runtime, small_config());
    std::vector<float> out(32);
    e.ws().render_into_with_command_applier(out, 2, *e.runtime, false, e.rate(), 440.0f, 0.15f);
    ASSERT_TRUE(e.ws().pending_command && e.ws().pending_command->is<RC::InstallWorkspace>());
    EXPECT_FALSE(e.runtime->workspace_live.load());
    e.runtime->drain_retired();
    e.render_frames(16);
    EXPECT_TRUE(e.runtime->workspace_live.load());
    EXPECT_FALSE(e.ws().pending_command.has_value());
    EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
}

TEST(RenderSchedule, ACommandOnTheChunkEndIsDueInTheNextChunk) {
    Engine e(config_at(48000.0, 128));
    e.send({R"({"type":"upsert_track","track":{"id":1}})"});
    e.send(js(source(1, true, 128.0 / 48000.0)));
    const auto first = channel(e.render_frames(128), 2, 0);
    EXPECT_EQ(peak(first), 0.0f);
    const auto second = channel(e.render_frames(128), 2, 0);
    EXPECT_GT(std::fabs(second[0]), 0.5f) << "applied at the first frame of the next chunk";
    EXPECT_EQ(e.ws().late_scheduled_count, 0u);
}

TEST(RenderSchedule, ALateCommandIsAppliedAtFrameZeroAndCounted) {
    struct Case {
        double late_frames;
        std::uint32_t counted;
    };
    for (const Case c : {Case{1.5, 1}, Case{0.4, 0}}) {
        Engine e(config_at(48000.0, 128));
        e.send({R"({"type":"upsert_track","track":{"id":1}})"});
        e.render_frames(128);
        e.send(js(source(1, true, (128.0 - c.late_frames) / 48000.0)));
        const auto out = channel(e.render_frames(128), 2, 0);
        EXPECT_GT(std::fabs(out[0]), 0.5f) << c.late_frames;
        EXPECT_EQ(e.runtime->late_scheduled_commands.load(), c.counted) << c.late_frames;
    }
}

TEST(RenderSchedule, CommandsOnOneFrameApplyTogetherBetweenTwoSegments) {
    Engine e(config_at(48000.0, 256));
    e.send({R"({"type":"upsert_track","track":{"id":1}})"});
    const double at = 100.2 / 48000.0;  // both round to frame 100
    e.send({source(1, true, at, 100.0).c_str(), source(1, true, 100.4 / 48000.0, 5000.0).c_str()});
    const auto out = channel(e.render_frames(256), 2, 0);
    EXPECT_EQ(e.runtime->mix_segment_count.load(), 2u) << "no audio between the two";
    EXPECT_EQ(first_above(out, 0.0f), 100u);
    // The second command's frequency rules from the first frame on.
    const float step = 2.0f * std::numbers::pi_v<float> * 5000.0f / 48000.0f;
    EXPECT_NEAR(out[101], std::sin(1.5707964f + step) * std::cos(std::numbers::pi_v<float> / 4), 1e-4f);
}

TEST(RenderSchedule, AStopInsideAChunkDropsTheActionsDueAfterIt) {
    Engine e(config_at(48000.0, 256));
    const auto s = samples(48000);
    enqueue(*e.runtime, RC::RegisterSampleBuffer{s, s, {}, 1});
    e.send({R"({"type":"upsert_track","track":{"id":1}})",
            R"({"type":"set_transport","playing":true,"positionSeconds":0})"});
    e.render_frames(256);
    const double c0 = e.ws().engine_clock_seconds;
    // A stop at frame 10, a note at frame 20 whose note-off the stop clears.
    e.send(
        {(R"({"type":"set_transport","playing":false,"resetTails":false,"timeSeconds":)" + num(c0 + 10.0 / 48000.0) +
          "}")
             .c_str(),
         (R"({"type":"note_on","layer":{"trackId":1,"voiceId":1,"bufferId":1},"timeSeconds":)" +
          num(c0 + 20.0 / 48000.0) + "}")
             .c_str(),
         (R"({"type":"note_off","trackId":1,"voiceId":1,"timeSeconds":)" + num(c0 + 1000.0 / 48000.0) + "}").c_str()});
    e.render_frames(256);
    EXPECT_FALSE(e.ws().playing);
    EXPECT_EQ(e.ws().voices.get()->sampler_counters.active_voices, 0u) << "no note left hanging";
    EXPECT_TRUE(e.ws().scheduled_index.empty());
    EXPECT_EQ(e.runtime->reserved_scheduled_commands.load(), 0u);
    EXPECT_EQ(e.runtime->pending_scheduled_commands.load(), 0u);
}

TEST(RenderSchedule, ANoteStartsAtItsFrameForEveryBlockSize) {
    for (std::uint32_t block : {1u, 31u, 64u, 256u, 1023u}) {
        Engine e(config_at(44100.0, block));
        e.send({R"({"type":"upsert_track","track":{"id":1}})"});
        const double t = 0.0123;  // 542.43 frames
        e.send(js(source(1, true, t)));
        const auto out = channel(e.render_frames(2048), 2, 0);
        EXPECT_EQ(first_above(out, 0.0f), static_cast<std::size_t>(std::lround(t * 44100.0))) << "block " << block;
    }
}

// A client times its commands from the clock it read: a "reset" the render
// thread applies a moment later must not set that clock back, or a command
// sent with it, in the reset's batch or the next, sounds that much late.
TEST(RenderSchedule, AResetKeepsTheClockRunningUnderCommandsTimedBeforeIt) {
    struct Case {
        const char* name;
        bool same_batch;
    };
    for (const Case c : {Case{"in the reset's batch", true}, Case{"in the next batch", false}}) {
        SCOPED_TRACE(c.name);
        Engine e(config_at(48000.0, 256));
        e.send({R"({"type":"upsert_track","track":{"id":1}})"});
        e.render_frames(48000);
        const double read = e.runtime->schedule_clock_seconds.load();
        ASSERT_GT(read, 0.9);
        const std::string note = source(1, true, read + 0.2);
        if (c.same_batch) {
            e.send({R"({"type":"reset"})", note.c_str()});
        } else {
            e.send({R"({"type":"reset"})"});
            e.send(js(note));
        }
        const auto out = channel(e.render_frames(24000), 2, 0);
        const std::size_t onset = first_above(out, 0.0f);
        // Frames since the client read the clock; two blocks of slack.
        EXPECT_NEAR(static_cast<double>(onset), 0.2 * 48000.0, 2 * 256.0);
        EXPECT_GE(e.runtime->schedule_clock_seconds.load(), read + 0.5) << "the clock went back";
        EXPECT_EQ(e.runtime->late_scheduled_commands.load(), 0u);
    }
}

// The control side accepts exactly as many scheduled commands as the
// workspace's store files: none accepted is dropped on the render side, and
// the one past the ceiling is refused before it is sent.
TEST(RenderSchedule, TheStoreFilesEveryScheduledCommandTheControlSideAccepts) {
    Engine e(config_at(48000.0, 256, 2));
    constexpr std::uint32_t PER_UNIT = 4096;
    for (std::uint32_t sent = 0; sent < rc::SCHEDULED_COMMAND_LIMIT; sent += PER_UNIT) {
        auto unit = e.runtime->begin_unit();
        for (std::uint32_t i = 0; i < PER_UNIT; ++i)
            ASSERT_TRUE(unit.collect(js(R"({"type":"note_off","trackId":1,"voiceId":)" + std::to_string(sent + i) +
                                        R"(,"timeSeconds":1000})")));
        ASSERT_TRUE(std::move(unit).submit());
    }
    auto unit = e.runtime->begin_unit();
    const auto refused = unit.collect(js(R"({"type":"note_off","trackId":1,"voiceId":1,"timeSeconds":1000})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "scheduled command queue overflow");
    std::move(unit).submit();

    (void)e.render_frames(256 * 8);
    EXPECT_EQ(e.ws().scheduled_index.size(), rc::SCHEDULED_COMMAND_LIMIT);
    EXPECT_EQ(e.runtime->pending_scheduled_commands.load(), rc::SCHEDULED_COMMAND_LIMIT);
    EXPECT_EQ(e.runtime->queued_scheduled_commands.load(), 0u);
    EXPECT_EQ(e.ws().scheduled_index.capacity(), rc::SCHEDULED_COMMAND_LIMIT);
    EXPECT_EQ(e.runtime->voice_diagnostics().max_scheduled_commands, rc::SCHEDULED_COMMAND_LIMIT);
}

TEST(RenderBuffer, ChannelLayoutsAndIncompleteFrames) {
    struct Case {
        std::size_t channels;
        std::size_t samples;
    };
    for (const Case c : {Case{1, 64}, Case{2, 1023}, Case{4, 256}}) {
        Engine e(config_at(48000.0, 64));
        e.send({R"({"type":"upsert_track","track":{"id":1,"pan":-1}})", source(1, true).c_str()});
        std::vector<float> out(c.samples, 7.0f);
        e.render_into(out, c.channels);
        const std::size_t frames = c.samples / c.channels;
        const float expected = 1.0f;  // full left at pan -1, the source's first sample
        EXPECT_NEAR(out[0], expected, 1e-6f) << c.channels;
        if (c.channels >= 2) {
            EXPECT_NEAR(out[1], 0.0f, 1e-6f) << c.channels;
        }
        for (std::size_t f = 0; f < frames && c.channels == 4; ++f) {
            ASSERT_EQ(out[f * 4 + 2], 7.0f) << "channel 3 untouched";
            ASSERT_EQ(out[f * 4 + 3], 7.0f) << "channel 4 untouched";
        }
        for (std::size_t i = frames * c.channels; i < c.samples; ++i) EXPECT_EQ(out[i], 7.0f) << "trailing sample";
        EXPECT_EQ(e.ws().engine_clock_seconds, static_cast<double>(frames) / 48000.0) << c.channels;
    }
    Engine e;
    std::vector<float> none(1, 7.0f);
    e.render_into(none, 2);
    EXPECT_EQ(none[0], 7.0f);
    EXPECT_EQ(e.ws().engine_clock_seconds, 0.0);
}

TEST(RenderPublish, ABlockPublishesVoicesTransportAndTrackDiagnostics) {
    Engine e(config_at(48000.0, 128, 4));
    e.runtime->diagnostics_focus_track.store(2);
    e.send({R"({"type":"upsert_track","track":{"id":2}})", R"({"type":"upsert_track","track":{"id":9}})",
            source(2, true).c_str(),
            R"({"type":"set_effect","trackId":2,"slot":1,"effect":{"kind":"eq","enabled":true}})",
            R"({"type":"synth_note_on","layer":{"trackId":9,"voiceId":1}})",
            R"({"type":"set_transport","playing":true,"positionSeconds":1.5})",
            R"({"type":"note_off","trackId":9,"voiceId":1,"timeSeconds":5,"scheduleGroupId":"g"})"});
    e.render_frames(128);
    hub::EngineRuntime& r = *e.runtime;
    EXPECT_EQ(r.active_synth_voices.load(), 1u);
    EXPECT_EQ(r.active_playback_synth_voices.load(), 1u);
    EXPECT_TRUE(r.playing.load());
    EXPECT_DOUBLE_EQ(r.transport_seconds.load(), 1.5 + 128.0 / 48000.0);
    EXPECT_DOUBLE_EQ(r.transport_beats.load(), r.transport_seconds.load() * 2.0);
    EXPECT_DOUBLE_EQ(e.ws().snapshot_beats, 3.0) << "the snapshot is taken before rendering";
    EXPECT_DOUBLE_EQ(e.ws().snapshot_tempo, 120.0);
    EXPECT_EQ(r.pending_scheduled_commands.load(), 1u);
    EXPECT_EQ(r.effective_effect_count.load(), 1u);
    {
        std::lock_guard lock(r.scheduled_group_counts_lock);
        EXPECT_EQ(r.scheduled_group_counts[0].count, 1u);
    }
    std::lock_guard lock(r.track_diagnostics_lock);
    ASSERT_GE(r.track_diagnostics.size(), 2u);
    const auto& d = r.track_diagnostics[0];
    EXPECT_EQ(d.trackId, 2u);
    EXPECT_TRUE(d.active);
    EXPECT_NEAR(d.peak, std::cos(std::numbers::pi_v<float> / 4), 1e-3f);
    EXPECT_EQ(d.effectSlotKinds[1], 2);
    EXPECT_EQ(d.enabledEffectCount, 1u);
    EXPECT_EQ(r.track_diagnostics[1].trackId, 9u);
    EXPECT_EQ(r.track_diagnostics[2].trackId, 0u);
}

TEST(RenderPublish, RowsNoLongerMixedGoBackToSilent) {
    Engine e;
    e.send({R"({"type":"upsert_track","track":{"id":1}})", R"({"type":"upsert_track","track":{"id":2}})"});
    e.render_frames(64);
    e.send({R"({"type":"remove_track","trackId":2})"});
    e.render_frames(64);
    std::lock_guard lock(e.runtime->track_diagnostics_lock);
    EXPECT_EQ(e.runtime->track_diagnostics[0].trackId, 1u);
    EXPECT_EQ(e.runtime->track_diagnostics[1].trackId, 0u);
    // Back to the silent entry: linear meters at 0, the dB inputs at their floor.
    EXPECT_EQ(e.runtime->track_diagnostics[1].peak, 0.0f);
    EXPECT_EQ(e.runtime->track_diagnostics[1].limiterInputDb, -120.0f);
}

TEST(RenderPublish, StageTimesDecayAsAPeakMeter) {
    Engine e;
    e.runtime->voice_render_ms.store(10.0f);
    e.runtime->command_drain_ms.store(std::numeric_limits<float>::quiet_NaN());
    e.render_frames(64);
    // An idle block takes far less than 9.95 ms: the old peak decays by half a percent.
    EXPECT_FLOAT_EQ(e.runtime->voice_render_ms.load(), 10.0f * 0.995f);
    EXPECT_TRUE(std::isfinite(e.runtime->command_drain_ms.load())) << "a non-finite previous counts as 0";
    EXPECT_EQ(e.runtime->mix_segment_count.load(), 1u);
}

}  // namespace

}  // namespace render_loop_test
