// The output callback's parts for previews and capture: the preview stage
// runs only while the callback holds its state (after metering, before
// muting), the transport time played is summed while capture publishes the
// clock, and a callback with a preview playing allocates nothing.
// GCC 12 takes the destructor of a variant holding the note alternative
// for one that may read an uninitialized shared pointer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "alloc_guard.h"
#include "audio/audio.h"
#include "audio/null_device.h"
#include "audio/output_callback.h"
#include "device_test_support.h"
#include "engine_runtime/engine_state.h"

namespace callback_preview_test {

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
namespace pc = preview_control;

constexpr std::int64_t MS = 1'000'000;

// No stream is opened here: the tests queue preview commands, build a callback and call its render
// by hand, so they decide exactly which buffers run and when. The two references point into the
// runtime, which must therefore be declared first.
class PreviewCallback : public ::testing::Test {
protected:
    audio::AudioRuntime runtime{std::make_shared<null_device::NullDeviceLayer>(), hub::EngineRuntime::create(), {}};
    audio::SharedAudioState& shared = *runtime.shared;
    pc::PreviewShared& preview = *shared.preview;

    // The callback shares its state and engine with the fixture's runtime, so a test can look at
    // or lock what the callback uses. The output is stereo at 48000 Hz, as in the samples below.
    output_callback::RenderCallback make(bool muted = false) {
        return output_callback::RenderCallback(runtime.shared, runtime.callback_state, runtime.engine,
                                               {2, 48000, muted});
    }
    // Queues one second of a constant value, so any output sample shows the gain directly,
    // wherever the playback stands. The longest run here is 20 buffers of 256 frames, about 0.11
    // s, so the sample does not run out.
    void start_constant(float value) {
        pc::PreviewStart start{
            std::make_shared<const sample_decode::DecodedSamplePcm>(sample_decode::DecodedSamplePcm::from_vecs(
                std::vector<float>(48000, value), std::vector<float>(48000, value), 2, 48000))};
        ASSERT_TRUE(preview.commands.try_push(std::move(start)));
    }
};

TEST_F(PreviewCallback, ThePreviewIsMixedAfterMeteringWhileTheStateIsHeld) {
    preview.preview_gain.store(1.0f);
    start_constant(0.5f);
    auto cb = make();
    std::vector<float> out(2 * 256);
    cb.render(out.data(), out.size(), 0);
    cb.render(out.data(), out.size(), 6 * MS);
    // Index 100 is the left channel of frame 50, and a sample of 0.5 at gain 1 must arrive as 0.5.
    // The engine itself plays nothing, so a meter reading taken after the mix would show the
    // preview instead of 0.
    EXPECT_NEAR(out[100], 0.5f, 1e-6f);
    EXPECT_EQ(shared.peak_output.load(), 0.0f) << "the meters read the engine's output only";
    EXPECT_EQ(preview.preview_state.load(), 2u);
}

TEST_F(PreviewCallback, MutingSilencesThePreviewToo) {
    start_constant(0.5f);
    auto cb = make(true);
    std::vector<float> out(2 * 256);
    cb.render(out.data(), out.size(), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
    // The preview state is the same as in the test without muting: the stage takes its command and
    // plays on, and only the output is cleared afterwards.
    EXPECT_EQ(preview.preview_state.load(), 2u) << "the bus still ran";
}

// The queue is the witness: the stage would take the waiting start off it, so a size of 1 after
// the render means that the stage did not run.
TEST_F(PreviewCallback, NoStageRunsWithoutTheState) {
    struct Case {
        const char* what;
        void (*arrange)(audio::SharedAudioState&);
    };
    const std::vector<Case> cases = {
        {"the standalone tone", [](audio::SharedAudioState& s) { s.calibration_on(); }},
        {"the offline render fence", [](audio::SharedAudioState& s) { s.offline_render_fence.store(true); }},
    };
    for (const auto& c : cases) {
        // Each case gets its own runtime, so a tone or fence switched on in one cannot be the
        // reason why another one passes.
        audio::AudioRuntime fresh{std::make_shared<null_device::NullDeviceLayer>(), hub::EngineRuntime::create(), {}};
        pc::PreviewStart start{std::make_unique<pc::PreviewNotes>()};
        ASSERT_TRUE(fresh.shared->preview->commands.try_push(std::move(start)));
        c.arrange(*fresh.shared);
        output_callback::RenderCallback cb(fresh.shared, fresh.callback_state, fresh.engine, {2, 48000, false});
        std::vector<float> out(2 * 64);
        cb.render(out.data(), out.size(), 0);
        EXPECT_EQ(fresh.shared->preview->commands.size(), 1u) << c.what;
    }
    // A busy state: the stage waits for the next callback that gets it.
    start_constant(0.5f);
    auto cb = make();
    std::vector<float> out(2 * 64);
    {
        // The render returns while the test holds the lock, so the callback only tries for the
        // state and does not wait. The miss is counted, and the queued start is kept.
        std::lock_guard hold(runtime.callback_state->lock);
        cb.render(out.data(), out.size(), 0);
    }
    EXPECT_EQ(preview.commands.size(), 1u);
    EXPECT_EQ(shared.callback_lock_miss_count.load(), 1u);
}

TEST_F(PreviewCallback, ACallbackWithAPreviewPlayingAllocatesNothing) {
    engine_state::install_configuration(*runtime.engine, device_test::small_engine_config());
    start_constant(0.25f);
    // Both previews are allocated and queued before the guard exists, so only what the callbacks
    // do themselves is counted.
    pc::PreviewStart notes{std::make_unique<pc::PreviewNotes>(pc::PreviewNotes{{{0.0, 1.0, 64, 90}}, 4.0})};
    ASSERT_TRUE(preview.commands.try_push(std::move(notes)));
    auto cb = make();
    std::vector<float> out(2 * 256);
    cb.render(out.data(), out.size(), 0);  // installs the workspace
    ASSERT_TRUE(runtime.callback_state->workspace);
    shared.capture_clock_publish.store(true);
    test_support::AllocGuard guard;
    // Runs 19 buffers with their times 5 ms apart, close to the 5.33 ms that 256 frames last.
    // Frees are checked as well as allocations, since releasing memory in the callback would also
    // go through the allocator.
    for (int b = 1; b < 20; ++b) cb.render(out.data(), out.size(), b * 5 * MS);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
}

// ---- the transport time played during a take ----

TEST(ForwardAdvance, CountsWhatTheTransportPlayedInABuffer) {
    const double buffer = 256.0 / 48000.0;
    struct Case {
        const char* what;
        double before, after;
        bool playing;
        double played;
    };
    // A step back while playing counts as one whole buffer: from 13.999 to 10.004 the difference
    // is negative, yet 5.33 ms were played. A step forward counts as it is, up to one buffer, so
    // the jump from 10 to 30 adds 5.33 ms and not 20 s.
    const std::vector<Case> cases = {
        {"forward play", 10.0, 10.0 + buffer, true, buffer},
        {"stopped", 10.0, 10.0, false, 0.0},
        {"stopped inside the buffer", 10.0, 10.001, false, 0.001},
        {"a loop wrap", 13.999, 10.004, true, buffer},
        {"a jump back while stopped", 13.0, 10.0, false, 0.0},
        {"a jump forward counts one buffer at most", 10.0, 30.0, true, buffer},
        {"a non-finite position", 10.0, std::numeric_limits<double>::quiet_NaN(), true, 0.0},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(output_callback::forward_advance(c.before, c.after, c.playing, buffer), c.played, 1e-12) << c.what;
}

TEST_F(PreviewCallback, ThePlayedTimeGrowsOnlyWhileCaptureIsPublishing) {
    engine_state::install_configuration(*runtime.engine, device_test::small_engine_config());
    auto cb = make();
    std::vector<float> out(2 * 480);
    cb.render(out.data(), out.size(), 0);  // installs the workspace
    // The transport plays from 0: each 480-frame buffer moves it on by 10 ms.
    ASSERT_TRUE(runtime.engine->push_runtime_command(
        rc::RuntimeCommand::SetTransport{rc::TimePosition::seconds(0.0), {}, false, 0.0f, true, true, true}));
    // The time passed to render stays 0 throughout, so the played seconds must come from the
    // movement of the transport and not from the callback's clock.
    const auto buffer = [&](bool publishing) {
        shared.capture_clock_publish.store(publishing);
        cb.render(out.data(), out.size(), 0);
    };
    buffer(false);
    const double before = shared.transport_seconds.load();
    buffer(true);
    buffer(true);
    const double during = shared.transport_seconds.load() - before;
    buffer(false);
    EXPECT_NEAR(during, 2 * 480.0 / 48000.0, 1e-9) << "the transport played throughout";
    EXPECT_GT(shared.transport_seconds.load(), before + during) << "and went on after the take";
    // Four buffers of 10 ms are played, and only the middle two publish. The sum must be 20 ms:
    // the buffer before the take and the one after it add nothing, though the transport moves in
    // both.
    EXPECT_NEAR(shared.capture_played_seconds.load(), during, 1e-12);
}

}  // namespace

}  // namespace callback_preview_test
