// The private engine of an offline job: its sizes, its sample buffers and
// the direct application of setup commands, counted as a live batch counts
// them.
#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "command_batch.h"
#include "engine_runtime/engine_config_json.h"
#include "engine_runtime/engine_state.h"
#include "engine_runtime/offline_runtime.h"
#include "engine_runtime/workspace_commands.h"
#include "offline_fixtures.h"
#include "sampler/region_player.h"
#include "voice_engines.h"

namespace offline_runtime_test {

namespace {

namespace rt = engine_runtime::offline_runtime;
using offline_fixtures::Json;

// Starts from the shared good configuration and overwrites only the track limit, so the other
// limits are whatever that fixture carries. Zero is passed too: the capacity test uses it to show
// that a workspace still gets one track.
engine_config::EngineConfig config_with_tracks(std::uint32_t tracks) {
    auto config = *engine_config_json::deserialize(offline_fixtures::good_config());
    config.max_tracks = tracks;
    return config;
}

// Builds tracks with ids 1 to `count` and takes them through the real plan parser. A count of 0
// gives a plan without tracks, which is not the same input as having no plan at all.
playback_plan::PlaybackPlan plan_with_tracks(std::uint32_t count) {
    std::vector<Json> tracks;
    for (std::uint32_t i = 1; i <= count; ++i)
        tracks.push_back(offline_fixtures::track("t" + std::to_string(i), i, {}));
    auto plan = playback_plan::parse_playback_plan(offline_fixtures::plan(std::move(tracks)));
    EXPECT_TRUE(plan);
    return *plan;
}

// Track room covers the configuration and the plan; effect memory covers the
// plan's tracks (a segment holds eight), not the room.
TEST(OfflineWorkspace, TrackCapacityCoversConfigurationAndPlan) {
    struct Case {
        std::uint32_t config_tracks;
        // An empty optional means that no plan is handed over, while 0 means a plan with no
        // tracks.
        std::optional<std::uint32_t> plan_tracks;
        std::size_t pooled;
        std::size_t segments;
    };
    // The pool is the largest of the configured tracks, the plan's tracks and one; segments are
    // the plan's tracks divided by eight, rounded up, and at least one. With {64, 9} the pool is
    // 64, but nine planned tracks need two segments; with {16, 3} the pool is 16 and one segment
    // is enough.
    const std::vector<Case> cases = {
        {4, 12, 12, 2}, {4, std::nullopt, 4, 1}, {16, 3, 16, 1}, {64, 9, 64, 2},
        {64, 0, 64, 1}, {0, std::nullopt, 1, 1}, {0, 0, 1, 1},   {64, std::nullopt, 64, 1},
    };
    for (const Case& c : cases) {
        // The plan is kept in a named optional because the install call takes a pointer to it,
        // which must stay valid for the whole call.
        const auto plan = c.plan_tracks ? std::optional(plan_with_tracks(*c.plan_tracks)) : std::nullopt;
        const rt::OfflineWorkspace engine =
            rt::install_offline_workspace(config_with_tracks(c.config_tracks), plan ? &*plan : nullptr);
        ASSERT_TRUE(engine.workspace && engine.runtime);
        EXPECT_EQ(engine.workspace->track_pool.size(), c.pooled) << c.config_tracks;
        EXPECT_EQ(engine.workspace->arena_segments.size(), c.segments) << c.config_tracks;
        EXPECT_TRUE(engine.workspace->voices) << "voice engines installed";
        // A finished install leaves the runtime ready to use: the workspace is marked live and no
        // reconfiguration is pending.
        EXPECT_TRUE(engine.runtime->workspace_live.load());
        EXPECT_FALSE(engine.runtime->reconfiguring.load());
    }
}

// The left and right channels hold constants of opposite sign. With `frames` at 0 the pointers are
// still set but the vectors are empty, and this is the input that the registration test expects to
// be refused.
engine_runtime::offline_runtime::OfflineSampleBuffer buffer(std::uint32_t id, std::size_t frames) {
    rt::OfflineSampleBuffer b;
    b.buffer_id = id;
    b.left = std::make_shared<const std::vector<float>>(frames, 0.25F);
    b.right = std::make_shared<const std::vector<float>>(frames, -0.25F);
    b.sample_rate = 48000.0F;
    b.source_sample_rate = 44100.0F;
    return b;
}

TEST(OfflineWorkspace, SampleBuffersAreRegisteredInOrderUntilOneHasNoFrames) {
    rt::OfflineWorkspace engine = rt::install_offline_workspace(config_with_tracks(2), nullptr);
    const std::vector<rt::OfflineSampleBuffer> good = {buffer(3, 100), buffer(9, 50)};
    ASSERT_TRUE(rt::install_offline_decoded_sample_buffers(*engine.workspace, good));
    EXPECT_EQ(engine.workspace->owned_buffers.size(), 2U);
    ASSERT_NE(engine.workspace->owned_buffers.find(9), nullptr);
    // This compares the shared pointers, not the samples, so a copy with equal contents would fail
    // here.
    EXPECT_EQ(engine.workspace->owned_buffers.find(9)->left, good[1].left) << "shared, not copied";
    // The voice engines keep their own count of registered buffers, which has to agree with the
    // workspace's list.
    EXPECT_EQ(engine.workspace->voices.get()->regions.registered_buffer_count, 2U);

    // The middle buffer has no frames. Registration goes in order: 4 is installed, 5 stops the run
    // and its id is returned as the error, and 6 is never reached. Nothing is rolled back.
    const std::vector<rt::OfflineSampleBuffer> mixed = {buffer(4, 10), buffer(5, 0), buffer(6, 10)};
    const auto failed = rt::install_offline_decoded_sample_buffers(*engine.workspace, mixed);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), 5U);
    EXPECT_NE(engine.workspace->owned_buffers.find(4), nullptr) << "earlier buffers stay";
    EXPECT_EQ(engine.workspace->owned_buffers.find(6), nullptr);
}

TEST(OfflineCommands, CountsOfAppliedAndDroppedCommands) {
    struct Case {
        std::string name;
        std::vector<Json> commands;
        rt::AppliedCounts counts;
    };
    // The `timeSeconds` field is what makes this command scheduled rather than immediate.
    const Json note_at = {{"type", "synth_note_on"},
                          {"timeSeconds", 0.5},
                          {"layer", Json{{"trackId", 1}, {"voiceId", 1}, {"frequencyHz", 440.0}}}};
    // The expected pair is applied, then dropped. In the last case the room is two tracks: the
    // upserts of 1 and 2, the `oscA.level` parameter and the source on track 2 make four applied;
    // the upsert of 3 and its source, effect and `levelDb` make four dropped.
    const std::vector<Case> cases = {
        {"empty", {}, {0, 0}},
        {"host_level_only",
         {Json{{"type", "reset_diagnostics"}}, Json{{"type", "set_calibration"}, {"enabled", true}}},
         {2, 0}},
        {"unparsable", {Json{{"type", "no_such_command"}}, Json{{"type", "all_notes_off"}}}, {1, 1}},
        {"scheduled_goes_through_a_unit", {note_at}, {1, 0}},
        {"reset_with_diagnostics_counts_twice", {Json{{"type", "reset"}, {"resetDiagnostics", true}}}, {2, 0}},
        // As a live batch counts them: a track command for a third track of
        // two is dropped; a synth parameter acts without the track.
        {"tracks_beyond_the_room",
         {Json{{"type", "upsert_track"}, {"track", {{"id", 1}}}},
          Json{{"type", "upsert_track"}, {"track", {{"id", 2}}}},
          Json{{"type", "upsert_track"}, {"track", {{"id", 3}}}},
          Json{{"type", "set_synthetic_source"}, {"trackId", 3}, {"enabled", true}},
          Json{{"type", "set_effect"}, {"trackId", 3}, {"slot", 0}, {"effect", {{"kind", "delay"}, {"enabled", true}}}},
          Json{{"type", "set_param"},
               {"target", {{"kind", "instrument"}, {"trackId", 3}, {"param", "levelDb"}}},
               {"value", -24}},
          Json{{"type", "set_param"},
               {"target", {{"kind", "instrument"}, {"trackId", 3}, {"param", "oscA.level"}}},
               {"value", 0.5}},
          Json{{"type", "set_synthetic_source"}, {"trackId", 2}, {"enabled", true}}},
         {4, 4}},
    };
    for (const Case& c : cases) {
        // Each case gets a new engine, because tracks added by one case would take up the room of
        // the next.
        rt::OfflineWorkspace engine = rt::install_offline_workspace(config_with_tracks(2), nullptr);
        EXPECT_EQ(rt::apply_offline_commands(*engine.workspace, *engine.runtime, c.commands, 48000.0F), c.counts)
            << c.name;
    }
    // The scheduled command waits in the private hub's queue for the render loop.
    rt::OfflineWorkspace engine = rt::install_offline_workspace(config_with_tracks(2), nullptr);
    const std::vector<Json> scheduled = {note_at};
    (void)rt::apply_offline_commands(*engine.workspace, *engine.runtime, scheduled, 48000.0F);
    // The command was counted as applied when it was queued, although nothing has run it yet.
    EXPECT_EQ(engine.runtime->command_queue.size(), 1U);
}

// What a live "command_batch" of these commands answers on an engine of this
// configuration, the render thread's part played here: installing the
// workspace, and later handing back what the batch sent.
command_batch::BatchCounts live_batch(const engine_config::EngineConfig& config, const std::vector<Json>& commands) {
    namespace hub = engine_runtime::runtime_hub;
    namespace wc = engine_runtime::workspace_commands;
    using RC = engine_runtime::runtime_commands::RuntimeCommand;
    const auto runtime = hub::EngineRuntime::create();
    engine_state::EngineControlState state;
    engine_state::install_configuration(*runtime, config);
    state.store_config(config);
    // Starts empty; the first drain puts the workspace sent by the configuration step into it.
    wc::WorkspaceSlot live;
    wc::VoiceSlot parked = engine_runtime::runtime_commands::Owned<voice_engines::VoiceEngines>::adopt(
        voice_engines::VoiceEngines::boxed());
    // Stands in for the render thread by popping until the queue is empty. Only a workspace
    // install is carried out; other commands are retired unapplied, so this helper yields the
    // batch's counts and never any sound. Each popped item is counted as consumed, and retired
    // objects are released once the loop is done.
    const auto drain = [&] {
        while (auto item = runtime->command_queue.try_pop()) {
            if (auto* install = std::get_if<RC::InstallWorkspace>(&item->value))
                EXPECT_TRUE(wc::install_workspace(*runtime, live, parked, *install));
            else wc::retire_unapplied(*runtime, std::move(*item));
            runtime->commands_consumed.fetch_add(1);
        }
        runtime->drain_retired();
    };
    // Must come before the batch, so that the batch is judged against an engine whose workspace is
    // already installed.
    drain();
    const Json params = {{"batch", {{"version", 4}, {"sequence", 1}, {"commands", commands}}}};
    const auto counts = command_batch::run_command_batch(*runtime, state, {}, params);
    drain();
    EXPECT_TRUE(counts) << counts.error().message();
    // If the batch itself fails, the expectation above records it and the caller gets default
    // counts instead of reading a missing value.
    return counts.value_or(command_batch::BatchCounts{});
}

struct SetupRender {
    rt::AppliedCounts counts;
    std::vector<float> output;  // interleaved stereo
};

// Applies the setup commands to a private engine and renders eight blocks.
SetupRender render_setup(const engine_config::EngineConfig& config, const std::vector<Json>& commands) {
    // A new engine for every call means that two renders differ only by their commands, which is
    // what lets callers compare the outputs sample for sample.
    rt::OfflineWorkspace engine = rt::install_offline_workspace(config, nullptr);
    SetupRender out;
    out.counts = rt::apply_offline_commands(*engine.workspace, *engine.runtime, commands, 48000.0F);
    std::vector<float> block(2 * 512);
    // Eight blocks of 512 frames make 4096 frames, or 8192 interleaved samples, about 85 ms at 48
    // kHz.
    for (int n = 0; n < 8; ++n) {
        engine.workspace->render_into_with_command_applier(block, 2, *engine.runtime, false, 48000.0F, 440.0F, 0.0F);
        // The block is reused on each pass, so its samples are copied out before the next render.
        out.output.insert(out.output.end(), block.begin(), block.end());
    }
    return out;
}

// Every kind of command a live batch drops as doing nothing on the
// configuration is dropped by a render's setup too, counted alike, and
// leaves the render as it is without it.
TEST(OfflineCommands, SetupDropsWhatALiveBatchDrops) {
    const auto effect = [](std::uint32_t track, std::uint32_t slot) {
        return Json{{"type", "set_effect"},
                    {"trackId", track},
                    {"slot", slot},
                    {"effect", {{"kind", "filter"}, {"enabled", true}, {"frequencyHz", 100}}}};
    };
    // A threshold of -40 dB is an amplitude of 0.01, far below the tone's peak, which the test
    // checks to be above 0.2. A limiter that took effect by mistake would therefore show in the
    // output.
    const auto output_effect = [](std::uint32_t slot) {
        return Json{{"type", "set_output_effect"},
                    {"slot", slot},
                    {"effect", {{"kind", "limiter"}, {"enabled", true}, {"thresholdDb", -40}}}};
    };
    // Track 1 sounding: the one track of the room.
    const std::vector<Json> sounding = {
        Json{{"type", "set_transport"}, {"playing", true}}, Json{{"type", "upsert_track"}, {"track", {{"id", 1}}}},
        Json{{"type", "set_synthetic_source"}, {"trackId", 1}, {"enabled", true}, {"gain", 0.5}, {"frequencyHz", 440}}};
    struct Case {
        std::string name;
        std::uint32_t max_effects_per_track;
        std::vector<Json> dropped;  // what the live batch drops, after `sounding`
    };
    // Slots count from zero. A limit of 2 allows slots 0 and 1, so slot 2 is the first one
    // dropped; a limit of 0 still leaves slot 0, so slot 1 is dropped. The output has slot 0
    // alone, and track 2 lies outside a room of one.
    const std::vector<Case> cases = {
        {"effect_slot_at_maxEffectsPerTrack", 2, {effect(1, 2)}},
        {"effect_slots_far_beyond", 2, {effect(1, 7), effect(1, 64)}},
        {"no_effects_configured_leaves_one_slot", 0, {effect(1, 1)}},
        {"output_effect_slots_beyond_the_first", 2, {output_effect(1), output_effect(9)}},
        {"effect_slot_beyond_on_a_track_beyond_the_room", 2, {effect(2, 5)}},
        {"track_beyond_the_room",
         2,
         {Json{{"type", "upsert_track"}, {"track", {{"id", 2}}}},
          Json{{"type", "set_synthetic_source"}, {"trackId", 2}, {"enabled", true}}, effect(2, 0)}},
        {"slot_and_output_slot_together", 2, {effect(1, 2), output_effect(1)}},
    };
    for (const Case& c : cases) {
        engine_config::EngineConfig config = config_with_tracks(1);
        config.max_effects_per_track = c.max_effects_per_track;
        std::vector<Json> commands = sounding;
        // The commands to be dropped follow the sounding ones, so track 1 already exists when an
        // effect is aimed at it and the slot alone decides.
        commands.insert(commands.end(), c.dropped.begin(), c.dropped.end());

        const command_batch::BatchCounts live = live_batch(config, commands);
        // Checks the premise first: unless the live batch really drops every listed command, the
        // comparison below would prove nothing.
        ASSERT_EQ(live.dropped, c.dropped.size()) << c.name << ": the live batch drops each";
        const SetupRender setup = render_setup(config, commands);
        EXPECT_EQ(setup.counts.dropped, live.dropped) << c.name;
        EXPECT_EQ(setup.counts.applied, live.executed) << c.name;

        const SetupRender without = render_setup(config, sounding);
        ASSERT_EQ(without.counts, (rt::AppliedCounts{3, 0})) << c.name;
        // Two silent renders would also be equal, so the baseline has to be audible before the
        // equality below means anything.
        EXPECT_GT(*std::max_element(without.output.begin(), without.output.end()), 0.2F) << c.name << ": it sounds";
        EXPECT_EQ(setup.output, without.output) << c.name;
    }
    // The last slot and the output's slot 0 act, and are heard: a dropped
    // command that took effect would change the render.
    engine_config::EngineConfig config = config_with_tracks(1);
    std::vector<Json> acting = sounding;
    // The effect limit here is the fixture's own, not one set by the test, so slot 1 has to lie
    // within it. With the three sounding commands this makes five, all executed.
    acting.push_back(effect(1, 1));
    acting.push_back(output_effect(0));
    const command_batch::BatchCounts live = live_batch(config, acting);
    const SetupRender setup = render_setup(config, acting);
    EXPECT_EQ(setup.counts, (rt::AppliedCounts{static_cast<std::uint32_t>(live.executed), 0}));
    EXPECT_EQ(live.dropped, 0U);
    EXPECT_NE(setup.output, render_setup(config, sounding).output);
}

// Tracks the setup commands add get their effect memory as they come, applied
// or scheduled, and every one of them mixes: a track whose position no
// segment covers would be left out of the mix.
TEST(OfflineCommands, TracksTheCommandsAddGetEffectMemory) {
    rt::OfflineWorkspace engine = rt::install_offline_workspace(config_with_tracks(24), nullptr);
    // The room is 24 tracks, but with no plan only the minimum of one segment is there, enough for
    // eight tracks. Further segments have to come from the commands.
    ASSERT_EQ(engine.workspace->arena_segments.size(), 1U);
    std::vector<Json> commands;
    for (std::uint32_t id = 1; id <= 12; ++id) commands.push_back({{"type", "upsert_track"}, {"track", {{"id", id}}}});
    // These tracks are never upserted: switching on a source for an unknown id is enough to add
    // the track. They bring the total to sixteen, exactly two segments.
    for (std::uint32_t id = 13; id <= 16; ++id)
        commands.push_back({{"type", "set_synthetic_source"}, {"trackId", id}, {"enabled", true}, {"gain", 0.25}});
    // At 48 kHz, 0.001 s is frame 48, so this falls due inside the first block. Track 17 is the
    // first to need a third segment.
    commands.push_back(
        {{"type", "set_synthetic_source"}, {"timeSeconds", 0.001}, {"trackId", 17}, {"enabled", true}, {"gain", 0.25}});
    const auto applied = rt::apply_offline_commands(*engine.workspace, *engine.runtime, commands, 48000.0F);
    // Twelve upserts, four immediate sources and one scheduled source make 17; the scheduled one
    // counts although it has not run.
    EXPECT_EQ(applied, (rt::AppliedCounts{17, 0}));
    EXPECT_EQ(engine.workspace->arena_segments.size(), 2U) << "sixteen tracks applied";
    std::vector<float> out(2 * 512);
    for (int block = 0; block < 4; ++block)
        engine.workspace->render_into_with_command_applier(out, 2, *engine.runtime, false, 48000.0F, 440.0F, 0.0F);
    EXPECT_EQ(engine.workspace->arena_segments.size(), 3U) << "the scheduled track's came with its unit";
    EXPECT_EQ(engine.workspace->track_order.size(), 17U) << "every track mixes";
}

TEST(OfflineCommands, MovingTheTransportClearsScheduledCommands) {
    struct Case {
        std::string name;
        Json transport;
        bool cleared;
    };
    // The transport starts at zero. 0.0000005 s is 0.024 of a frame at 48 kHz, too little to count
    // as a move, while 2.0 s is a real one. The last case moves just as far but asks for the
    // schedule to be kept.
    const std::vector<Case> cases = {
        {"same_position", Json{{"type", "set_transport"}, {"playing", true}, {"positionSeconds", 0.0000005}}, false},
        {"moved", Json{{"type", "set_transport"}, {"playing", true}, {"positionSeconds", 2.0}}, true},
        {"moved_but_kept",
         Json{
             {"type", "set_transport"}, {"playing", true}, {"positionSeconds", 2.0}, {"clearScheduledCommands", false}},
         false},
    };
    for (const Case& c : cases) {
        rt::OfflineWorkspace engine = rt::install_offline_workspace(config_with_tracks(2), nullptr);
        // Puts a bare entry in the index by hand, just to have something to clear. No action
        // stands behind it, and the test never renders.
        engine.workspace->scheduled_index.push_back({});
        const auto epoch = engine.runtime->schedule_epoch.load();
        const std::vector<Json> commands = {c.transport};
        EXPECT_EQ(rt::apply_offline_commands(*engine.workspace, *engine.runtime, commands, 48000.0F),
                  (rt::AppliedCounts{1, 0}))
            << c.name;
        EXPECT_EQ(engine.workspace->scheduled_index.empty(), c.cleared) << c.name;
        // The epoch has to change exactly when the schedule is cleared; by how much is left open.
        EXPECT_EQ(engine.runtime->schedule_epoch.load() != epoch, c.cleared) << c.name;
    }
}

// Setup commands apply at once while scheduled ones wait in the queue for
// the first block: a stop or a kill of every sampler voice still empties
// what was scheduled before it, and only that.
TEST(OfflineCommands, AStopOrAKillEmptiesOnlyWhatWasScheduledBeforeIt) {
    // At 100 s the note-off lies far beyond the one block rendered here, so it is still scheduled
    // afterwards unless something cleared it.
    const auto note_off = [](int voice) {
        return Json{{"type", "note_off"}, {"trackId", 1}, {"voiceId", voice}, {"timeSeconds", 100.0}};
    };
    for (const Json& clearing :
         {Json{{"type", "set_transport"}, {"playing", false}}, Json{{"type", "kill_sampler_voices"}}}) {
        rt::OfflineWorkspace engine = rt::install_offline_workspace(config_with_tracks(2), nullptr);
        // Voice 1000 is scheduled before the clearing command and voice 1 after it, so the voice
        // id tells which survived. All three count as applied, even the one that is then emptied.
        const std::vector<Json> commands = {note_off(1000), clearing, note_off(1)};
        EXPECT_EQ(rt::apply_offline_commands(*engine.workspace, *engine.runtime, commands, 48000.0F),
                  (rt::AppliedCounts{3, 0}));
        std::vector<float> out(2 * 512);
        // One block is enough to move the waiting commands from the queue into the workspace's
        // schedule, where the checks below look.
        engine.workspace->render_into_with_command_applier(out, 2, *engine.runtime, false, 48000.0F, 440.0F, 0.0F);
        ASSERT_EQ(engine.workspace->scheduled_index.size(), 1U) << clearing.dump();
        // An index entry does not hold the command itself but the slot of its action, so the
        // surviving command is reached through that slot.
        const auto& kept = engine.workspace->scheduled_actions.at(engine.workspace->scheduled_index[0].action_slot);
        EXPECT_EQ(std::get<engine_runtime::runtime_commands::RuntimeCommand::NoteOff>(kept).voice_id, 1U);
        // The cleared command must also give back its reservation, or the count would stay at 2
        // and hold room for a command that is gone.
        EXPECT_EQ(engine.runtime->reserved_scheduled_commands.load(), 1U);
    }
}

}  // namespace

}  // namespace offline_runtime_test
