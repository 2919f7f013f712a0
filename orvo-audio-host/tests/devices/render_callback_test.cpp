// The render callback driven directly, buffer by buffer, with instants the
// test chooses: underrun counting, sanitising and metering, muting, the
// standalone tone, the workspace install/park road, the offline-render fence,
// the transport clock, the stream's own format and the allocation guard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "alloc_guard.h"
#include "audio/audio.h"
#include "audio/null_device.h"
#include "audio/output_callback.h"
#include "device_test_support.h"
#include "engine_runtime/engine_config.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/engine_state.h"

namespace render_callback_test {

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
namespace rw = engine_runtime::render_workspace;
using RC = rc::RuntimeCommand;

// Instants passed to the callback are in nanoseconds, so 10 * MS is one 480-frame buffer at 48
// kHz.
constexpr std::int64_t MS = 1'000'000;

// Fixture that drives the callback on the test's own thread: no stream is opened, and time passes
// for the gap count only through the instants handed to run(). GoogleTest builds a new fixture for
// each test, so no counter or flag carries over from one test to the next, though they do persist
// across the cases looped over inside a test.
class Callback : public ::testing::Test {
protected:
    // Must stay declared before shared, which binds to a part of it; members are initialised in
    // declaration order.
    audio::AudioRuntime runtime{std::make_shared<null_device::NullDeviceLayer>(), hub::EngineRuntime::create(), {}};
    audio::SharedAudioState& shared = *runtime.shared;

    // Callbacks made in one test share the runtime's counters and flags, but each gets its own
    // channel count, rate and mute setting.
    output_callback::RenderCallback make(std::uint16_t channels, std::uint32_t rate, bool muted = false) {
        return output_callback::RenderCallback(runtime.shared, runtime.callback_state, runtime.engine,
                                               {channels, rate, muted});
    }
    // One buffer of `frames` frames at the instant; the buffer starts full of garbage.
    std::vector<float> run(output_callback::RenderCallback& cb, std::size_t frames, std::uint16_t channels,
                           std::int64_t instant_ns) {
        // 123.0 is neither silence nor a possible tone sample, so a sample the callback leaves
        // unwritten fails the output checks. The callback is given the total sample count, not the
        // frame count.
        std::vector<float> buffer(frames * channels, 123.0f);
        cb.render(buffer.data(), buffer.size(), instant_ns);
        return buffer;
    }
};

// The expected counts follow from rounding the gap to whole periods and taking off the one that
// was due: 100 ms is 10 periods, so 9 were missed; 16 ms rounds to 2, so 1 was. The gap must
// exceed 1.5 periods, so exactly 15 ms gives 0. Two seconds is cut to 100 periods and gives 99.
TEST_F(Callback, UnderrunsCountMissedPeriodsWhileSomethingIsAudible) {
    // 480 frames at 48 kHz: a 10 ms period.
    struct Case {
        const char* what;
        // Distance from the first buffer's instant to the second's; negative when the clock steps
        // back.
        std::int64_t gap_ns;
        bool audible;
        std::uint64_t underruns;
    };
    const std::vector<Case> cases = {
        {"a gap of 10 periods", 100 * MS, true, 9},
        {"a gap of 2 s is capped at one second of periods", 2000 * MS, true, 99},
        {"a gap of 1.6 periods", 16 * MS, true, 1},
        {"1.5 periods is not a gap", 15 * MS, true, 0},
        {"one period", 10 * MS, true, 0},
        {"nothing audible", 100 * MS, false, 0},
        {"an instant that went backwards", -100 * MS, true, 0},
    };
    for (const auto& c : cases) {
        // The runtime is shared by all cases, so the count is cleared and a new callback made each
        // time. Without the new callback, the previous case's last instant would add a gap of its
        // own.
        shared.underrun_count.store(0);
        shared.playing.store(c.audible);
        auto cb = make(2, 48000);
        // Sets the baseline only. Starting at 1000 ms keeps the backwards case at a positive
        // instant, 900 ms.
        run(cb, 480, 2, 1000 * MS);
        run(cb, 480, 2, 1000 * MS + c.gap_ns);
        EXPECT_EQ(shared.underrun_count.load(), c.underruns) << c.what;
    }
}

TEST_F(Callback, VoicesOrTheToneAloneMakeGapsCount) {
    auto cb = make(2, 48000);
    run(cb, 480, 2, 0);
    shared.active_synth_voices.store(3);
    run(cb, 480, 2, 50 * MS);
    // 50 ms is five periods of 10 ms, one of them due, which leaves four missed.
    EXPECT_EQ(shared.underrun_count.load(), 4u);
    EXPECT_EQ(shared.process_count.load(), 2u);
}

TEST_F(Callback, TheFirstCallbackOfAStreamNeverCounts) {
    shared.playing.store(true);
    auto first = make(2, 48000);
    run(first, 480, 2, 0);
    auto second = make(2, 48000);  // a new stream: no previous instant
    // Ten seconds after the first stream's buffer and with playing set: if the previous instant
    // were kept in the shared state rather than per callback, this would count as a long gap.
    run(second, 480, 2, 10'000 * MS);
    EXPECT_EQ(shared.underrun_count.load(), 0u);
}

// Calls the sanitiser directly, without a runtime. It works in place on interleaved samples and
// returns the meter, so each case checks both the rewritten buffer and the figures.
TEST(Metering, NonFiniteFramesAreSilencedAndLoudOnesClamped) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::size_t channels;
        std::vector<float> in;
        std::vector<float> out;
        // Both counters count frames, not samples: the three-channel case clamps 9.0 and -9.0 in
        // one frame and still expects 1.
        std::uint64_t non_finite;
        std::uint64_t clamped;
    };
    const std::vector<Case> cases = {
        {"NaN in channel 1 silences the frame", 2, {0.5f, nan, 0.25f, 0.25f}, {0.0f, 0.0f, 0.25f, 0.25f}, 1, 0},
        {"9.0 is written back as 8.0", 2, {9.0f, 1.0f}, {8.0f, 1.0f}, 0, 1},
        {"-inf in mono", 1, {-inf, 0.5f}, {0.0f, 0.5f}, 1, 0},
        {"channels beyond 1 are left alone", 3, {9.0f, -9.0f, nan}, {8.0f, -8.0f, nan}, 0, 1},
    };
    for (const auto& c : cases) {
        std::vector<float> buffer = c.in;
        const auto meter = output_callback::sanitise_and_meter(buffer.data(), buffer.size(), c.channels);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            // NaN never compares equal, even to itself, so an expected NaN needs its own check.
            if (std::isnan(c.out[i])) EXPECT_TRUE(std::isnan(buffer[i])) << c.what;
            else EXPECT_EQ(buffer[i], c.out[i]) << c.what << " sample " << i;
        }
        EXPECT_EQ(meter.non_finite_frames, c.non_finite) << c.what;
        EXPECT_EQ(meter.clamped_frames, c.clamped) << c.what;
        // Peak and RMS over channels 0 and 1 (channel 0 twice for mono) of the output.
        double peak = 0.0, sum = 0.0;
        // The expected figures are worked out from the buffer after sanitising, so the 9.0 case
        // must meter a peak of 8.0, not 9.0.
        const std::size_t frames = buffer.size() / c.channels;
        for (std::size_t f = 0; f < frames; ++f) {
            const double l = buffer[f * c.channels];
            const double r = c.channels >= 2 ? buffer[f * c.channels + 1] : l;
            peak = std::max({peak, std::abs(l), std::abs(r)});
            // Taking the mono channel twice lets one divisor, two samples per frame, serve every
            // layout. For {8, 1} this gives sqrt(65 / 2), about 5.70; for mono {0, 0.5} it gives
            // sqrt(0.5 / 4), about 0.354, the same as a plain mono RMS.
            sum += l * l + r * r;
        }
        EXPECT_FLOAT_EQ(meter.peak, static_cast<float>(peak)) << c.what;
        EXPECT_FLOAT_EQ(meter.rms, static_cast<float>(std::sqrt(sum / (2.0 * frames)))) << c.what;
    }
}

TEST_F(Callback, MutedOutputIsSilentWhileMetersShowTheTone) {
    // 1000 Hz over 480 frames at 48 kHz is exactly ten cycles, so the RMS comes out at gain /
    // sqrt(2) with no partial cycle to skew it, and the sine's crest falls on a sample (frame 12).
    shared.set_calibration_settings(1000.0f, 0.5f);
    shared.calibration_on();
    auto muted = make(2, 48000, true);
    const auto out = run(muted, 480, 2, 0);
    for (float s : out) ASSERT_EQ(s, 0.0f);
    // The buffer handed out is all zeros, so these figures can only come from the signal as it was
    // before muting.
    EXPECT_NEAR(shared.peak_output.load(), 0.5f, 1e-3f);
    EXPECT_NEAR(shared.rms_output.load(), 0.5f / std::sqrt(2.0f), 2e-3f);
}

// The reference tone: sin(2 pi f n / rate) x gain, computed in double.
double reference(double hz, double gain, double rate, std::size_t n) {
    // n counts frames from the start of the tone, not of the buffer, so the second buffer after
    // one of 512 frames begins at n = 512.
    return std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate) * gain;
}

TEST_F(Callback, StandaloneToneGoesToEveryChannelOfEachFrame) {
    for (const std::uint16_t channels : {1, 2, 4}) {
        // Stopping and restarting the tone, along with a new callback, puts frame 0 back at phase
        // zero for each channel count, as the comparison with reference() requires.
        shared.stop_calibration();
        shared.set_calibration_settings(440.0f, 0.15f);
        shared.calibration_on();
        auto cb = make(channels, 48000);
        const auto out = run(cb, 512, channels, 0);
        for (std::size_t f = 0; f < 512; ++f)
            for (std::size_t c = 0; c < channels; ++c)
                ASSERT_NEAR(out[f * channels + c], reference(440.0, 0.15, 48000.0, f), 1e-5)
                    << channels << " channels, frame " << f;
        // The phase carries over into the next buffer.
        const auto next = run(cb, 16, channels, 11 * MS);
        // By frame 512 the tone is about 4.69 cycles in, near -0.14; a phase that restarted with
        // the buffer would give 0 here.
        EXPECT_NEAR(next[0], reference(440.0, 0.15, 48000.0, 512), 1e-4);
    }
}

TEST_F(Callback, AReopenedStreamRendersWithItsOwnFormat) {
    // The shared format still says stereo (the previous stream's); the new
    // mono stream must fill all n samples as mono frames.
    shared.channels.store(2);
    // Twice the stream's real rate: using it would halve the phase step and play the tone an
    // octave low.
    shared.sample_rate.store(96000.0f);
    shared.set_calibration_settings(440.0f, 0.15f);
    shared.calibration_on();
    auto mono = make(1, 48000);
    const auto out = run(mono, 256, 1, 0);
    for (std::size_t f = 0; f < 256; ++f) ASSERT_NEAR(out[f], reference(440.0, 0.15, 48000.0, f), 1e-5) << f;
    // 256 samples are 256 mono frames; dividing by the stale stereo count would give 128.
    EXPECT_EQ(shared.buffer_frames.load(), 256u);
}

TEST_F(Callback, TheToneStopsWhenPlayingIsCleared) {
    shared.calibration_on();
    // Cleared after the tone is switched on, so the callback finds the tone requested but playing
    // off.
    shared.playing.store(false);
    auto cb = make(2, 48000);
    const auto out = run(cb, 64, 2, 0);
    for (float s : out) ASSERT_EQ(s, 0.0f);
}

// With a rate of 0 a buffer has no defined length in time. The callback must still overwrite the
// garbage, mark itself as seen and leave the in-render count balanced.
TEST_F(Callback, ARateOfZeroRendersSilenceAndLeavesTheFenceCountAtZero) {
    shared.calibration_on();
    auto cb = make(2, 0);
    const auto out = run(cb, 64, 2, 0);
    for (float s : out) ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(shared.callbacks_in_render.load(), 0u);
    EXPECT_TRUE(shared.callback_seen.load());
}

// Adds a configurable engine. Configuring only queues commands; the workspace goes live when a
// later run() drains them, so tests can look at the state in between.
class CallbackWithEngine : public Callback {
protected:
    void configure() { engine_state::install_configuration(*runtime.engine, device_test::small_engine_config()); }
    hub::EngineRuntime& engine = *runtime.engine;
};

TEST_F(CallbackWithEngine, TheFirstBufferInstallsTheWorkspace) {
    configure();
    EXPECT_FALSE(engine.workspace_live.load());
    auto cb = make(2, 48000);
    run(cb, 128, 2, 0);
    EXPECT_TRUE(engine.workspace_live.load());
    EXPECT_TRUE(runtime.callback_state->workspace);
    EXPECT_FALSE(runtime.callback_state->parked_voice_engines) << "the parked block moved into the workspace";
    // Everything the configuration queued was taken within this one buffer.
    EXPECT_EQ(engine.commands_consumed.load(), engine.commands_enqueued.load());
}

TEST_F(CallbackWithEngine, PayloadsBeforeTheInstallAreRetiredAndAParkOnlyClearsFlags) {
    // The test keeps one handle and passes two more into the command, so a use count of 1 at the
    // end shows that the command's copies are gone.
    auto samples = std::make_shared<const std::vector<float>>(64, 0.5f);
    engine.command_queue.try_push(RC::register_owned_buffer(7, samples, samples, 48000.0f, 48000.0f, -1, -1, false));
    engine.command_queue.try_push(RC(RC::NoteOff{1, 2, 0}));
    // Set by hand: no workspace was ever installed, so the park below has only the two flags to
    // clear and nothing to hand back.
    engine.workspace_live.store(true);
    engine.reconfiguring.store(true);
    engine.command_queue.try_push(RC(RC::ParkWorkspace{}));
    auto cb = make(2, 48000);
    run(cb, 128, 2, 0);
    EXPECT_EQ(engine.commands_consumed.load(), 3u);
    // Three commands were consumed but only the registration carries a payload; the note-off and
    // the park put nothing in the retired queue.
    EXPECT_EQ(engine.retired_queue.size(), 1u) << "the sample buffer goes back to a control thread";
    EXPECT_FALSE(engine.workspace_live.load());
    EXPECT_FALSE(engine.reconfiguring.load());
    // The sample handles are released here, on the draining thread, and not inside the render.
    engine.drain_retired();
    EXPECT_EQ(samples.use_count(), 1);
}

// Before an install a batch is taken whole and handed back unapplied: with
// room for only part of what it hands back, it waits, ahead of what was sent
// after it, rather than losing the rest.
TEST_F(CallbackWithEngine, WithoutAWorkspaceABatchWaitsForRoomForAllItHandsBack) {
    const auto a = std::make_shared<const std::vector<float>>(64, 0.5f);
    const auto b = std::make_shared<const std::vector<float>>(64, 0.25f);
    std::vector<RC> commands;
    commands.push_back(RC::register_owned_buffer(7, a, a, 48000.0f, 48000.0f, -1, -1, false));
    commands.push_back(RC::register_owned_buffer(8, b, b, 48000.0f, 48000.0f, -1, -1, false));
    RC batch(RC::Batch{std::move(commands), 3, false});
    // Two registrations count as three payloads, and the single registration in the fixture below
    // as two: the batch itself takes one slot on top of its contents.
    ASSERT_EQ(batch.retire_payload_count(), 3u);
    ASSERT_TRUE(engine.command_queue.try_push(std::move(batch)));
    ASSERT_TRUE(engine.command_queue.try_push(RC(RC::NoteOff{1, 2, 0})));
    while (engine.retired_queue.free_space() > 1) engine.retired_queue.try_push(hub::Retired{hub::Retired::Commands{}});

    // One slot is free and three are needed, so this buffer can't let the batch go.
    auto cb = make(2, 48000);
    run(cb, 128, 2, 0);
    EXPECT_EQ(engine.commands_consumed.load(), 0u) << "the batch waits";
    // Two commands were pushed and one is left: the batch has already been taken off the queue and
    // is held aside, yet it doesn't count as consumed until it is handed back.
    EXPECT_EQ(engine.command_queue.size(), 1u) << "what came after it stays behind it";
    EXPECT_GE(engine.retire_deferrals.load(), 1u);

    engine.drain_retired();
    // 128 frames at 48 kHz last about 2.67 ms, so steps of 3 ms here and in later tests are
    // ordinary spacing, below the 1.5-period gap limit.
    run(cb, 128, 2, 3 * MS);
    EXPECT_EQ(engine.commands_consumed.load(), 2u);
    // A second drain is needed because the payloads entered the retired queue only during the
    // render just above.
    engine.drain_retired();
    EXPECT_EQ(a.use_count(), 1) << "the first registration's audio came back";
    EXPECT_EQ(b.use_count(), 1) << "so did the second's";
}

// Handed back unapplied, a scheduled command releases its reservation; but a
// configure resets the reservations of what it replaces, so one that waited
// through a configure must release none of the new configuration's.
class WaitingScheduledBatch : public CallbackWithEngine {
protected:
    std::shared_ptr<const std::vector<float>> audio = std::make_shared<const std::vector<float>>(64, 0.5f);
    // Kept for the whole test, so the same callback that took the batch is the one that later
    // hands it back.
    output_callback::RenderCallback cb = make(2, 48000);

    // A batch with a registration and a scheduled command, taken before any
    // install and left waiting by a retired queue with room for one value.
    void leave_the_batch_waiting() {
        std::vector<RC> commands;
        commands.push_back(RC::register_owned_buffer(7, audio, audio, 48000.0f, 48000.0f, -1, -1, false));
        // Stamped with the schedule epoch current now, before the test has had a chance to
        // configure.
        commands.push_back(RC(RC::Scheduled{{}, {}, RC::NoteOff{1, 2, 0}, 2.0, engine.schedule_epoch.load()}));
        RC batch(RC::Batch{std::move(commands), 2, false});
        // One for the registration and one for the batch; the scheduled note-off adds none. The
        // loop below leaves one slot, just too few.
        ASSERT_EQ(batch.retire_payload_count(), 2u);
        ASSERT_TRUE(engine.command_queue.try_push(std::move(batch)));
        while (engine.retired_queue.free_space() > 1)
            engine.retired_queue.try_push(hub::Retired{hub::Retired::Commands{}});
        run(cb, 128, 2, 0);
        ASSERT_EQ(engine.commands_consumed.load(), 0u) << "the batch waits";
    }
    // Reservations held when the batch leaves, standing for other scheduled commands.
    void hold_reservations(std::uint32_t n) {
        // Stored directly: pushing the batch by hand made no reservation, so the test sets the
        // counts it wants to see changed or left alone.
        engine.reserved_scheduled_commands.store(n);
        engine.queued_scheduled_commands.store(n);
    }
    void let_the_batch_leave() {
        // Makes the room the batch was waiting for; the drain after the render then drops the
        // audio handles it gave back.
        engine.drain_retired();
        run(cb, 128, 2, 3 * MS);
        engine.drain_retired();
        EXPECT_EQ(audio.use_count(), 1) << "its audio came back";
    }
};

TEST_F(WaitingScheduledBatch, WithoutAConfigureItReleasesItsReservation) {
    leave_the_batch_waiting();
    hold_reservations(4);
    let_the_batch_leave();
    EXPECT_EQ(engine.commands_consumed.load(), 1u);
    // Four held, one scheduled command handed back unapplied, three left.
    EXPECT_EQ(engine.reserved_scheduled_commands.load(), 3u);
    EXPECT_EQ(engine.queued_scheduled_commands.load(), 3u);
}

TEST_F(WaitingScheduledBatch, AfterAConfigureItReleasesNoneOfTheNewConfigurations) {
    leave_the_batch_waiting();
    configure();
    hold_reservations(4);
    // Read after the configure and compared as a difference, so the check doesn't depend on what
    // the configure itself does to the counter.
    const std::uint64_t consumed = engine.commands_consumed.load();
    let_the_batch_leave();
    EXPECT_TRUE(engine.workspace_live.load()) << "the install behind it went in";
    EXPECT_EQ(engine.commands_consumed.load(), consumed + 2) << "the batch and the install are counted taken";
    // A release by the stale command would show as 3, taking a reservation that belongs to the new
    // configuration.
    EXPECT_EQ(engine.reserved_scheduled_commands.load(), 4u);
    EXPECT_EQ(engine.queued_scheduled_commands.load(), 4u);
}

TEST_F(CallbackWithEngine, AFullRetiredQueueDefersTheDrain) {
    // Pushes until the queue refuses, so not one slot is free when the install comes up.
    while (engine.retired_queue.try_push(hub::Retired{hub::Retired::Commands{}})) {}
    configure();
    auto cb = make(2, 48000);
    run(cb, 128, 2, 0);
    EXPECT_FALSE(engine.workspace_live.load());
    EXPECT_EQ(engine.retire_deferrals.load(), 1u);
    // Unlike the batch above, which was taken and held aside, the install has not left the command
    // queue.
    EXPECT_EQ(engine.command_queue.size(), 1u) << "the install waits in the queue";
    engine.drain_retired();
    run(cb, 128, 2, 3 * MS);
    EXPECT_TRUE(engine.workspace_live.load());
}

TEST_F(CallbackWithEngine, AReconfigureInstallsTheNewWorkspaceInsideTheRender) {
    configure();
    auto cb = make(2, 48000);
    run(cb, 128, 2, 0);
    // Copied out as a number, because the workspace it belongs to is replaced by the next install.
    const std::uint64_t first_generation = runtime.callback_state->workspace->generation;
    // Clears whatever the first install retired, so the size checked at the end reflects the
    // replacement alone.
    engine.drain_retired();
    configure();  // begins a reconfiguration: the live flag drops until the install is applied
    EXPECT_FALSE(engine.workspace_live.load());
    run(cb, 128, 2, 3 * MS);
    ASSERT_TRUE(runtime.callback_state->workspace);
    EXPECT_TRUE(engine.workspace_live.load()) << "the render loop applied the queued install";
    EXPECT_NE(runtime.callback_state->workspace->generation, first_generation);
    EXPECT_FALSE(runtime.callback_state->parked_voice_engines);
    EXPECT_GE(engine.retired_queue.size(), 1u) << "the old workspace goes back to a control thread";
}

TEST_F(CallbackWithEngine, AParkInsideTheRenderHandsTheWorkspaceBackAndAConfigureReinstallsIt) {
    configure();
    auto cb = make(2, 48000);
    run(cb, 128, 2, 0);
    // Takes effect in the next buffer: the render that follows gives up the workspace and keeps
    // its voice engines parked in the callback state for the next install to reuse.
    engine_state::park_engine(engine);
    run(cb, 128, 2, 3 * MS);
    EXPECT_FALSE(runtime.callback_state->workspace) << "parked";
    EXPECT_TRUE(runtime.callback_state->parked_voice_engines);
    EXPECT_FALSE(engine.workspace_live.load());
    configure();
    run(cb, 128, 2, 6 * MS);
    ASSERT_TRUE(runtime.callback_state->workspace);
    EXPECT_TRUE(engine.workspace_live.load());
    EXPECT_FALSE(runtime.callback_state->parked_voice_engines) << "the parked block moved into the new workspace";
}

TEST_F(CallbackWithEngine, TheFenceAndABusyStateKeepTheCallbackOffTheEngine) {
    configure();
    auto cb = make(2, 48000);
    shared.offline_render_fence.store(true);
    run(cb, 128, 2, 0);
    EXPECT_FALSE(engine.workspace_live.load()) << "nothing drained behind the fence";
    // Staying out because of the fence isn't counted as a lock miss; that counter is for a state
    // lock held by someone else.
    EXPECT_EQ(shared.callback_lock_miss_count.load(), 0u);
    shared.offline_render_fence.store(false);
    {
        // Held by the very thread that then calls render, so the callback must only try the lock;
        // waiting for it would hang the test.
        std::lock_guard busy(runtime.callback_state->lock);
        const auto out = run(cb, 128, 2, 3 * MS);
        EXPECT_EQ(shared.callback_lock_miss_count.load(), 1u);
        for (float s : out) ASSERT_EQ(s, 0.0f);
    }
    // Both early exits, fence and busy lock, must leave this count where they found it.
    EXPECT_EQ(shared.callbacks_in_render.load(), 0u);
}

TEST_F(CallbackWithEngine, TheLiveWorkspaceTakesTheToneAndOverwritesPlaying) {
    configure();
    auto cb = make(2, 48000);
    run(cb, 128, 2, 0);
    shared.calibration_on();
    run(cb, 128, 2, 3 * MS);
    // The engine's transport is stopped, and with a live workspace the
    // callback copies that into the shared flag.
    EXPECT_FALSE(shared.playing.load());
    // The tone's own flag survives even though playing was overwritten.
    EXPECT_TRUE(shared.calibration_active.load());
}

TEST_F(CallbackWithEngine, NoAllocationOrFreeInAnyCallbackPath) {
    auto cb = make(2, 48000);
    // Allocated once, outside the guard. run() is not used here because the vector it creates for
    // each buffer would itself be counted.
    std::vector<float> buffer(256 * 2);
    const auto guarded = [&](std::int64_t instant) {
        test_support::AllocGuard guard;
        cb.render(buffer.data(), buffer.size(), instant);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.frees(), 0u);
    };
    shared.calibration_on();
    guarded(0);  // standalone tone
    configure();
    shared.stop_calibration();
    guarded(10 * MS);            // install
    shared.playing.store(true);  // an underrun on the next
    guarded(100 * MS);           // render with a live workspace
    configure();
    guarded(110 * MS);  // park
    shared.capture_clock_publish.store(true);
    // Set again because a render with a live workspace copies the stopped transport over this
    // flag.
    shared.playing.store(true);
    guarded(120 * MS);  // install again, clock published
    EXPECT_GT(shared.underrun_count.load(), 0u);
}

TEST_F(Callback, TheTransportClockPublishesOnlyWhileCaptureAndPlaybackRun) {
    auto cb = make(2, 48000);
    shared.capture_clock_publish.store(true);
    run(cb, 64, 2, 5);
    EXPECT_FALSE(shared.transport_clock->read()) << "not playing";
    shared.playing.store(true);
    // Stored before either sample is taken, so both are published under generation 3.
    shared.transport_clock->generation.store(3);
    shared.transport_seconds.store(1.5);
    run(cb, 64, 2, 11);
    EXPECT_FALSE(shared.transport_clock->read()) << "one sample is not enough";
    shared.transport_seconds.store(2.5);
    shared.transport_beats.store(5.0);
    run(cb, 64, 2, 22);
    const auto pair = shared.transport_clock->read();
    ASSERT_TRUE(pair);
    // The buffer at instant 5 ran while playing was off and left no sample, so the pair starts at
    // 11.
    EXPECT_EQ(pair->first.callback_instant_ns, 11);
    EXPECT_EQ(pair->first.transport_seconds, 1.5);
    EXPECT_EQ(pair->second.callback_instant_ns, 22);
    EXPECT_EQ(pair->second.transport_beats, 5.0);
    EXPECT_EQ(pair->second.generation, 3u);
    run(cb, 64, 2, 33);
    // The pair holds the two newest samples: after 33 arrives it is 22 and 33, and 11 is gone.
    EXPECT_EQ(shared.transport_clock->read()->first.callback_instant_ns, 22) << "the older slot is overwritten";
}

TEST_F(Callback, TimingFiguresFollowTheBuffer) {
    auto cb = make(2, 48000);
    run(cb, 480, 2, 0);
    // 480 frames / 48000 Hz is 10 ms, the time one buffer may take.
    EXPECT_FLOAT_EQ(shared.render_budget_ms.load(), 10.0f);
    EXPECT_GE(shared.peak_process_ms.load(), shared.current_process_ms.load());
    EXPECT_GT(shared.p95_process_ms.load(), 0.0f);
    EXPECT_EQ(shared.overload_count.load(), 0u);
}

TEST_F(Callback, AStallSleepsOnlyAudibleCallbacks) {
    // 20 ms in microseconds. Process times are measured on the real clock, not from the instants
    // passed in, so this test really sleeps.
    shared.render_stall_micros.store(20'000);
    auto cb = make(2, 48000);
    run(cb, 64, 2, 0);
    EXPECT_LT(shared.current_process_ms.load(), 20.0f) << "nothing audible: no stall";
    shared.playing.store(true);
    run(cb, 64, 2, 2 * MS);
    EXPECT_GE(shared.current_process_ms.load(), 20.0f);
    EXPECT_EQ(shared.overload_count.load(), 1u) << "longer than the 1.33 ms buffer while playing";
}

}  // namespace

}  // namespace render_callback_test
