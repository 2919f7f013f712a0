// The render road under load and across setups: a test thread plays the
// render thread while control threads submit through the real hub and
// command units; outputs are checked by region around the frames commands
// land on; every render call runs under the allocation guard.
#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "engine_runtime/synth_command_parse.h"

#include "render_fixture.h"

namespace render_harness_test {

namespace {

using namespace render_test;

// One cell of the test matrix: the rate in Hz, the frames asked for in each render call, and the
// interleaved channel count of the output.
struct RenderSetup {
    double rate;
    std::uint32_t block;
    std::size_t channels;
};

// Googletest accepts letters, digits and underscores in these names, so the rate goes through int:
// to_string on a double would add a decimal point. The result reads like
// Rate_44100_Block_31_Channels_2 and is distinct for each setup.
std::string setup_name(const testing::TestParamInfo<RenderSetup>& info) {
    return "Rate_" + std::to_string(static_cast<int>(info.param.rate)) + "_Block_" + std::to_string(info.param.block) +
           "_Channels_" + std::to_string(info.param.channels);
}

// Five rates, five block sizes and two layouts make 50 setups. The blocks run from one frame per
// call to 1023, which at 8000 Hz is longer than the whole 240-frame run, so that both switches
// then fall inside a single call.
std::vector<RenderSetup> matrix() {
    std::vector<RenderSetup> all;
    for (double rate : {8000.0, 44100.0, 48000.0, 96000.0, 192000.0})
        for (std::uint32_t block : {1u, 31u, 64u, 256u, 1023u})
            for (std::size_t channels : {2u, 4u}) all.push_back({rate, block, channels});
    return all;
}

// Carries one RenderSetup into each run of the test below; the instantiation feeds it from
// matrix() and names it through setup_name.
class RenderMatrix : public testing::TestWithParam<RenderSetup> {};

// A source switched on and off at scheduled times sounds exactly between the
// two frames those times round to, whatever the rate, block and layout.
TEST_P(RenderMatrix, ScheduledCommandsLandOnTheirFramesWhileControlThreadsSubmit) {
    const RenderSetup s = GetParam();
    Engine e(config_at(s.rate, s.block, 8));
    // At 48000 Hz, 0.0101 s is 484.8, plus 0.3 is 485.1, so `on` is frame 485; likewise 984 - 0.4
    // = 983.6 makes `off` frame 984, out of 1440 frames in total.
    const std::size_t on = static_cast<std::size_t>(std::lround(0.0101 * s.rate + 0.3));
    const std::size_t off = static_cast<std::size_t>(std::lround(0.0205 * s.rate - 0.4));
    const std::size_t total = static_cast<std::size_t>(0.03 * s.rate);
    // The time is placed between frames on purpose: 485.3 must round down to 485, and 983.6 below
    // must round up to 984. A scheduler that truncated would pass the first and miss the second by
    // one frame.
    const double t_on = (static_cast<double>(on) + 0.3) / s.rate;  // rounds to `on`
    const double t_off = (static_cast<double>(off) - 0.4) / s.rate;

    // The gate between the control and render threads: the render thread may start a block while
    // its first frame lies below this count. It starts at zero, so no frame is rendered until the
    // commands sent below have been submitted.
    std::atomic<std::size_t> released{0};
    std::atomic<bool> stop{false};
    std::vector<float> out(total * s.channels, 0.0f);
    std::size_t allocations = 0;
    std::thread render([&] {
        std::size_t done = 0;
        while (done < total) {
            // The gate checks where a block starts, not where it ends, so a call can run past the
            // released count. Blocks therefore keep their configured size, except for the last
            // one.
            if (done >= released.load(std::memory_order_acquire)) {
                std::this_thread::yield();
                continue;
            }
            const std::size_t n = std::min<std::size_t>(s.block, total - done);
            // Calls the workspace directly instead of through Engine::render_into, which would
            // also drain the retired queue and pump the backlog on this thread. Here that work
            // belongs to the noise thread. The guard lives for one loop pass, and its counts are
            // added up before it goes.
            test_support::AllocGuard guard;
            e.ws().render_into_with_command_applier(std::span<float>(out).subspan(done * s.channels, n * s.channels),
                                                    s.channels, *e.runtime, false, e.rate(), 440.0f, 0.15f);
            allocations += guard.allocations() + guard.frees();
            done += n;
        }
    });
    // The strings built with num() are temporaries that live until this whole call ends, so the
    // c_str() pointers stay valid while send parses them. The phase offset is a quarter turn, so
    // the sine starts at its peak and the first sounding frame already has the full gain of 0.5.
    e.send(
        {R"({"type":"upsert_track","track":{"id":1,"pan":-1}})", R"({"type":"upsert_track","track":{"id":2}})",
         (R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.5,"frequencyHz":50,"phaseOffset":1.5707964,"timeSeconds":)" +
          num(t_on) + "}")
             .c_str(),
         (R"({"type":"set_synthetic_source","trackId":1,"enabled":false,"timeSeconds":)" + num(t_off) + "}").c_str()});
    // A second control thread keeps the queue, the backlog pump and the
    // retired queue busy meanwhile (never more than a few blocks' worth queued).
    std::thread noise([&] {
        while (!stop.load()) {
            // The noise addresses track 2, which has no source, so it loads the queue without
            // changing the samples checked below.
            if (e.runtime->command_queue.size() < 32) {
                auto unit = e.runtime->begin_unit();
                (void)unit.collect(js(R"({"type":"set_track_params","trackId":2,"gain":0.5})"));
                (void)std::move(unit).submit();
            }
            e.runtime->pump_command_backlog();
            e.runtime->drain_retired();
            std::this_thread::yield();
        }
    });
    // Released in steps, so rendering and submitting overlap.
    for (std::size_t r = 0; r <= total; r += std::max<std::size_t>(total / 16, 1)) {
        released.store(r, std::memory_order_release);
        std::this_thread::yield();
    }
    // The steps need not reach the end: at 44100 Hz the step is 82 frames and the last one
    // releases 1312, short of the roughly 1323 wanted. Without this store the render thread could
    // wait forever and the join below would hang.
    released.store(total, std::memory_order_release);
    render.join();
    // The noise thread is stopped after the render thread has finished, so it runs alongside every
    // block. Both joins come before `allocations` and `out` are read, as neither is atomic.
    stop.store(true);
    noise.join();

    EXPECT_EQ(allocations, 0u);
    const auto left = channel(out, s.channels, 0);
    const auto right = channel(out, s.channels, 1);
    // With a threshold of zero this finds the first sample that is not exactly silent, so a switch
    // even one frame early or late fails.
    EXPECT_EQ(first_above(left, 0.0f), on);
    EXPECT_EQ(peak(std::span<const float>(left).first(on)), 0.0f) << "silent before the command's frame";
    EXPECT_NEAR(left[on], 0.5f, 1e-4f) << "full level on its frame";
    // The tone sounds for about 10.4 ms, roughly half a period at 50 Hz, whose level is near 0.5 /
    // sqrt(2) = 0.35. The bound of 0.2 catches a tone that drops out after its first frame.
    EXPECT_GT(rms(std::span<const float>(left).subspan(on, off - on)), 0.2);
    EXPECT_EQ(peak(std::span<const float>(left).subspan(off)), 0.0f) << "silent from the second command's frame";
    EXPECT_EQ(peak(right), 0.0f) << "track 1 is panned hard left";
    if (s.channels == 4) {
        EXPECT_EQ(peak(channel(out, 4, 2)), 0.0f);
        EXPECT_EQ(peak(channel(out, 4, 3)), 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Setups, RenderMatrix, testing::ValuesIn(matrix()), setup_name);

// ---- the allocation guard around every render call ----

template <class>
inline constexpr bool NO_CASE_YET = false;

// One real command of every kind, on track 1 (which upsert_track makes) and
// buffer 3 (which register_sample_buffer brings), in variant order. A kind
// without its case here does not compile.
template <class Alt>
RC one_of(rw::RenderWorkspace& ws, hub::EngineRuntime& runtime) {
    // Shared by the sample registrations below as both left and right channel. Everything in this
    // function is built before the command is queued, outside the allocation guard, so its own
    // allocations do not count.
    const auto s = std::make_shared<const std::vector<float>>(4800, 0.25f);
    if constexpr (std::is_same_v<Alt, RC::Reset>) {
        // The payload store is filled here, on the control side, before the Reset is queued.
        runtime.reset_payloads.ensure();
        return RC::Reset{true, ws.generation};
    } else if constexpr (std::is_same_v<Alt, RC::RegisterSampleBuffer>) {
        return RC::RegisterSampleBuffer{s, s, {}, 3};
    } else if constexpr (std::is_same_v<Alt, RC::InstallWorkspace>) {
        // The replacement workspace is built complete here and stamped with the runtime's current
        // install generation, then ownership passes into the command.
        auto next = rw::RenderWorkspace::prebuilt(small_config(8), 8);
        next->generation = runtime.install_generation.load();
        return RC::InstallWorkspace{rc::Owned<rw::RenderWorkspace>::adopt(std::move(next))};
    } else if constexpr (std::is_same_v<Alt, RC::SpareArenaSegment>) {
        return RC::SpareArenaSegment{rc::Owned<rw::ArenaSegment>::adopt(rw::ArenaSegment::for_tracks(ws.geometry))};
    } else if constexpr (std::is_same_v<Alt, RC::RelayoutArena>) {
        // Its arena waits in the mailbox under the token's serial.
        auto arena = rw::ArenaRelayout::for_rate(96000.0f, 8, 1);
        arena->serial = ++runtime.relayout_serial;
        EXPECT_EQ(runtime.arena_mailbox.put(std::move(arena)), nullptr);
        return RC::RelayoutArena{runtime.relayout_serial};
    } else if constexpr (std::is_same_v<Alt, RC::Scheduled>) {
        // These counters are raised by hand because the command goes straight into the queue and
        // not through a command unit.
        runtime.reserved_scheduled_commands.fetch_add(1);
        runtime.queued_scheduled_commands.fetch_add(1);
        return RC::Scheduled{{},
                             {},
                             RC::SetTransport{rc::TimePosition::seconds(1.0), {}, false, 0.0f, true},
                             ws.engine_clock_seconds + 0.0001,
                             runtime.schedule_epoch.load()};
    } else if constexpr (std::is_same_v<Alt, RC::Batch>) {
        // Uses track 6 and buffer 4, so the batch leaves track 1 and buffer 3 to the other cases.
        std::vector<RC> inner;
        inner.push_back(RC::UpsertTrack{6, 0.5f, 0.25f, false, true});
        inner.push_back(RC::RegisterSampleBuffer{s, s, {}, 4});
        return RC::Batch{std::move(inner), 2};
    } else if constexpr (std::is_same_v<Alt, RC::NoteOn>) {
        // Sampler voice 1 on track 1; the synth note below takes voice 2. The NoteOff and
        // SynthNoteOff case picks the same two numbers, so each release names a voice that a
        // note-on case uses.
        rc::SamplerNoteOnCommand n;
        n.track_id = 1;
        n.voice_id = 1;
        n.buffer_id = 3;
        n.ids_valid = true;
        return RC::NoteOn{n};
    } else if constexpr (std::is_same_v<Alt, RC::SynthNoteOn>) {
        return RC::SynthNoteOn{synth_command_parse::parse_synth_note_on_command(
                                   js(R"({"trackId":1,"voiceId":2,"patchVersion":2,"oscA":{"enabled":true}})"))
                                   .value()};
    } else if constexpr (std::is_same_v<Alt, RC::SetEffect>) {
        return rcp::parse_runtime_command_at(
                   js(R"({"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"reverb","enabled":true}})"), 0)
            .value();
    } else if constexpr (std::is_same_v<Alt, RC::SetOutputEffect>) {
        return rcp::parse_runtime_command_at(
                   js(R"({"type":"set_output_effect","slot":0,"effect":{"kind":"limiter","enabled":true}})"), 0)
            .value();
    } else if constexpr (std::is_same_v<Alt, RC::SetParam>) {
        // Addresses the wet level in slot 0 of track 1, the slot the set_effect case fills with a
        // reverb. The SetEffectParam case reaches the same parameter through a resolved reference.
        return rcp::parse_runtime_command_at(
                   js(R"({"type":"set_param","target":{"kind":"effect","trackId":1,"slot":0,"param":"wet"},"value":0.5})"),
                   0)
            .value();
    } else if constexpr (std::is_same_v<Alt, RC::RegionStart>) {
        // Region 3 on track 1 playing buffer 3 for 0.05 s; the RegionStop case names the same
        // track and region.
        return RC::RegionStart{0.0, 0.05, 0.0, 0.05, 0.0, 0.0, 0.0, 0.0, 1, 3, 3, 1.0f};
    } else if constexpr (std::is_same_v<Alt, RC::SetInstrumentParam>) {
        return RC::SetInstrumentParam{5.0f, "levelDb", 1, -6.0f};
    } else if constexpr (std::is_same_v<Alt, RC::SetTransport>) {
        return RC::SetTransport{rc::TimePosition::beats(2.0), {}, true, 100.0f, true};
    } else if constexpr (std::is_same_v<Alt, RC::UpsertTrack> || std::is_same_v<Alt, RC::SetSyntheticSource> ||
                         std::is_same_v<Alt, RC::RemoveTrack>) {
        // Value-initialised, so every field but the track keeps its default.
        Alt a{};
        a.track_id = 1;
        return a;
    } else if constexpr (std::is_same_v<Alt, RC::SetLoopRegion>) {
        return RC::SetLoopRegion{rc::TimePosition::seconds(0.0), rc::TimePosition::seconds(1.0), true};
    } else if constexpr (std::is_same_v<Alt, RC::SetTrackParams>) {
        RC::SetTrackParams p;
        p.gain = 0.5f;
        p.pan = -0.25f;
        p.track_id = 1;
        return p;
    } else if constexpr (std::is_same_v<Alt, RC::SetMaster>) {
        return RC::SetMaster{5.0f, 0.8f};
    } else if constexpr (std::is_same_v<Alt, RC::SetEffectParam>) {
        return RC::SetEffectParam{effect_slot_record::EffectParamRef::resolve("wet"), {}, 1, 0, 0.25f};
    } else if constexpr (std::is_same_v<Alt, RC::NoteOff> || std::is_same_v<Alt, RC::SynthNoteOff>) {
        return Alt{1, std::is_same_v<Alt, RC::NoteOff> ? 1u : 2u, 0};
    } else if constexpr (std::is_same_v<Alt, RC::RegionStop>) {
        return RC::RegionStop{1, 3, false};
    } else if constexpr (std::is_same_v<Alt, RC::SetSynthModWheel> || std::is_same_v<Alt, RC::SetSynthExpression> ||
                         std::is_same_v<Alt, RC::SetSynthChannelVolume> || std::is_same_v<Alt, RC::SetSynthPitchBend>) {
        return Alt{1, 0.5f};
    } else if constexpr (std::is_same_v<Alt, RC::SetSynthPatch>) {
        // The note is parsed just to obtain a patch; voice 4 is never started. The variant access
        // throws if the parser yields another kind of note body.
        auto note = synth_command_parse::parse_synth_note_on_command(
                        js(R"({"trackId":1,"voiceId":4,"patchVersion":2,"gain":0.375})"))
                        .value();
        return RC::SetSynthPatch{std::get<synth_note_on::PatchNote>(note.body).patch, 1, 10.0f};
    } else if constexpr (std::is_same_v<Alt, RC::ReleaseSampleBuffer>) {
        return RC::ReleaseSampleBuffer{3};
    } else if constexpr (std::is_same_v<Alt, RC::SamplerAllNotesOff> || std::is_same_v<Alt, RC::SynthAllNotesOff> ||
                         std::is_same_v<Alt, RC::AllNotesOff> || std::is_same_v<Alt, RC::KillSamplerVoices> ||
                         std::is_same_v<Alt, RC::KillSynthVoices> || std::is_same_v<Alt, RC::ParkWorkspace> ||
                         std::is_same_v<Alt, RC::ClearScheduledCommands> || std::is_same_v<Alt, RC::ReleaseAll>) {
        return Alt{};  // their whole meaning is their kind: every voice, every command, the workspace
    } else {
        // The condition depends on Alt, so it is evaluated when this branch is instantiated for a
        // kind with no case. A plain false could stop the build even when every kind is covered.
        static_assert(NO_CASE_YET<Alt>, "a new command kind needs a real case here");
    }
}

// The comma fold runs left to right, so the commands come out in variant order. All of them are
// built before the first is rendered, so clocks, generations and epochs they copy are those from
// the start of the run.
template <std::size_t... I>
std::vector<RC> every_variant(rw::RenderWorkspace& ws, hub::EngineRuntime& runtime, std::index_sequence<I...>) {
    std::vector<RC> all;
    (all.push_back(one_of<std::variant_alternative_t<I, RC::Variant>>(ws, runtime)), ...);
    return all;
}

TEST(RenderAllocations, EveryCommandVariantAppliesWithoutAllocating) {
    Engine e(config_at(48000.0, 256, 8));
    auto all = every_variant(e.ws(), *e.runtime, std::make_index_sequence<std::variant_size_v<RC::Variant>>{});
    // Install and park last, in that order.
    const auto install = std::find_if(all.begin(), all.end(), [](const RC& c) { return c.is<RC::InstallWorkspace>(); });
    // Each rotation moves one command to the end and keeps the others in order. The park is
    // searched for afterwards because the first rotation has shifted positions.
    std::rotate(install, install + 1, all.end());
    const auto park = std::find_if(all.begin(), all.end(), [](const RC& c) { return c.is<RC::ParkWorkspace>(); });
    std::rotate(park, park + 1, all.end());
    for (RC& command : all) {
        ASSERT_TRUE(e.runtime->command_queue.try_push(std::move(command)));
        // A direct push bypasses the unit, so the count is raised here to keep the comparison with
        // commands_consumed below meaningful.
        e.runtime->commands_enqueued.fetch_add(1);
        e.render_frames(256);  // one block each: registrations and the drain limit never hold one back
    }
    EXPECT_EQ(e.render_allocations, 0u);
    // Without this, a command left in the queue would pass as one that applied without allocating.
    EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
    EXPECT_FALSE(e.runtime->workspace_live.load()) << "the park ran last";
}

TEST(RenderAllocations, SixtyFourTracksWithFourEffectsEach) {
    auto config = config_at(48000.0, 256, 64, 4);
    Engine e(config);
    const char* effects[] = {
        R"({"kind":"compressor","enabled":true,"thresholdDb":-20,"ratio":4})",
        R"({"kind":"delay","enabled":true,"timeSeconds":0.2,"feedback":0.4,"wet":0.3})",
        R"({"kind":"chorus","enabled":true,"route":"send","sendLevel":0.3,"busId":1})",
        R"({"kind":"reverb","enabled":true,"route":"send","sendLevel":0.3,"busId":0})",
    };
    // One unit per track, with the track first because the source and the four effects refer to
    // it. The sources run from 101 to 164 Hz.
    for (std::uint32_t id = 1; id <= 64; ++id) {
        auto unit = e.runtime->begin_unit();
        ASSERT_TRUE(unit.collect(js(R"({"type":"upsert_track","track":{"id":)" + std::to_string(id) + "}}")));
        ASSERT_TRUE(unit.collect(js(R"({"type":"set_synthetic_source","trackId":)" + std::to_string(id) +
                                    R"(,"enabled":true,"frequencyHz":)" + std::to_string(100 + id) + "}")));
        for (std::uint32_t slot = 0; slot < 4; ++slot)
            ASSERT_TRUE(unit.collect(js(R"({"type":"set_effect","trackId":)" + std::to_string(id) + R"(,"slot":)" +
                                        std::to_string(slot) + R"(,"effect":)" + effects[slot] + "}")));
        ASSERT_TRUE(std::move(unit).submit());
    }
    e.runtime->diagnostics_focus_track.store(5);
    // 40 blocks are 10240 frames, about 0.213 s, just past the delay's 0.2 s (9600 frames), so its
    // first echoes are read back within the run.
    const auto out = e.render_frames(256 * 40);
    EXPECT_EQ(e.render_allocations, 0u);
    EXPECT_EQ(e.ws().track_order.size(), 64u);
    EXPECT_EQ(e.runtime->effective_effect_count.load(), 64u * 4u);
    // Rules out a run that allocated nothing because it rendered silence.
    EXPECT_GT(rms(channel(out, 2, 0)), 0.01);
}

TEST(RenderAllocations, AllSamplerAndSynthVoicesSounding) {
    auto config = config_at(48000.0, 256, 8);
    // The limits equal the number of notes started below, so both voice pools end up exactly full.
    config.max_voices = 768;
    config.max_synth_voices = 128;
    Engine e(config);
    e.send(
        {R"({"type":"upsert_track","track":{"id":1}})", R"({"type":"upsert_track","track":{"id":2}})",
         R"({"type":"register_sample_buffer","buffer":{"id":7,"usage":"instrument","channels":[[0.1,0.2,0.3,0.2,0.1,0.0,-0.1,-0.2]]}})"});
    // One block lets the tracks and the buffer take effect before notes that refer to them are
    // submitted.
    e.render_frames(256);
    {
        auto unit = e.runtime->begin_unit();
        // The loop keeps the voices going, since eight buffer frames even at a rate of 0.02 last
        // about 400 output frames, fewer than the 2048 rendered. The low gain keeps the sum
        // modest: 768 x 0.3 x 0.001 is about 0.23 at the peak.
        for (int v = 1; v <= 768; ++v)
            ASSERT_TRUE(unit.collect(
                js(R"({"type":"note_on","layer":{"trackId":1,"voiceId":)" + std::to_string(v) +
                   R"(,"bufferId":7,"loopStartFrame":0,"loopEndFrame":7,"playbackRate":0.02,"gain":0.001}})")));
        for (int v = 1; v <= 128; ++v)
            ASSERT_TRUE(unit.collect(js(
                R"({"type":"synth_note_on","layer":{"trackId":2,"voiceId":)" + std::to_string(v) +
                R"(,"patchVersion":2,"oscA":{"enabled":true,"level":0.1,"unisonVoices":4,"unisonDetuneCents":10}}})")));
        ASSERT_TRUE(std::move(unit).submit());
    }
    // Eight blocks give the 896 notes of one unit time to get through the queue, as render_into
    // pumps the backlog after each call.
    e.render_frames(256 * 8);
    // Both counts must be at their limit at the same moment, or the allocation check would speak
    // for a lighter load.
    EXPECT_EQ(e.runtime->active_sampler_voices.load(), 768u);
    EXPECT_EQ(e.runtime->active_synth_voices.load(), 128u);
    EXPECT_EQ(e.render_allocations, 0u);
}

}  // namespace

}  // namespace render_harness_test
