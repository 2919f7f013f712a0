// The offline block loops and the render road: block accounting, the three
// tail policies, cancellation between blocks, the delivered output and its
// payload, and the road's refusals and fence with the live callback.
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_guard.h"
#include "engine_runtime/engine_config_json.h"
#include "offline/offline_analysis.h"
#include "offline/offline_output.h"
#include "offline/offline_render.h"
#include "offline/offline_requests.h"
#include "offline_fixtures.h"
#include "process_harness.h"

namespace offline_road_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using offline_fixtures::Json;
using offline_fixtures::ScriptedEngine;
using offline_render::OfflineTailPolicy;
using offline_render::OfflineTailPolicyMode;
using Mode = OfflineTailPolicyMode;

// Loud enough that the tail loop does not take a block of it for quiet.
constexpr float LOUD = 0.5F;

// ---- the analysis stream ----

TEST(OfflineBlockStream, FixedTailOfOnePointSevenFiveSecondsAtBlock512) {
    // The scripted engine returns a value computed from the frame number and records the size of
    // each block and the stops, so the loop can be checked without real audio processing.
    ScriptedEngine engine([](std::uint64_t) { return LOUD; });
    const std::atomic<bool> cancel{false};
    const std::uint64_t tail = offline_render::tail_frames(OfflineTailPolicy{}, 48000.0);
    // With an end frame of 0 there is no main section, so the blocks counted below belong to the
    // tail alone.
    const auto summary =
        offline_render::stream_offline_blocks(engine, 512, 0, OfflineTailPolicy{}, 48000.0F, tail, cancel);
    ASSERT_TRUE(summary);
    EXPECT_EQ(tail, 84000U);
    // 84000 / 512 is 164.06, which means 164 full blocks (83968 frames) and a last one cut to the
    // remaining 32. Rendering a full last block would overshoot the tail by 480 frames.
    ASSERT_EQ(engine.block_frames.size(), 165U);
    EXPECT_EQ(engine.block_frames.back(), 32U);
    EXPECT_EQ(std::count(engine.block_frames.begin(), engine.block_frames.end(), 512U), 164);
    // The stop is sent even though nothing was rendered before it.
    EXPECT_EQ(engine.stops, 1U);
    EXPECT_EQ(summary->measured_frames, 0U);
    EXPECT_EQ(summary->tail_frames, 84000U);
}

TEST(OfflineBlockStream, ACancelAlreadySetEndsAfterOneBlock) {
    ScriptedEngine engine([](std::uint64_t) { return LOUD; });
    // The loop looks at the flag after a block, not before the first one, so a request cancelled
    // in advance still costs one block.
    const std::atomic<bool> cancel{true};
    const auto summary =
        offline_render::stream_offline_blocks(engine, 256, 48000, OfflineTailPolicy{}, 48000.0F, 84000, cancel);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), offline_analysis::OfflineAnalysisError::canceled());
    EXPECT_EQ(engine.block_frames.size(), 1U);
    // The cancel returns from inside the main section, before the point where the stop is sent.
    // The engine is left unstopped on this path.
    EXPECT_EQ(engine.stops, 0U);

    // Set during the fixed tail: the stream ends at the next block.
    std::atomic<bool> later{false};
    ScriptedEngine tail_engine([](std::uint64_t) { return LOUD; });
    // The main section takes three blocks of 100 frames, so the seventh block is the fourth of the
    // tail. Uncancelled, the run would take 13 blocks.
    tail_engine.on_block = [&] {
        if (tail_engine.block_frames.size() == 7) later.store(true);
    };
    EXPECT_FALSE(
        offline_render::stream_offline_blocks(tail_engine, 100, 300, OfflineTailPolicy{}, 48000.0F, 1000, later));
    EXPECT_EQ(tail_engine.block_frames.size(), 7U);
    // The main section had already ended, so the stop was sent once before the cancel, in contrast
    // to the first half of this test.
    EXPECT_EQ(tail_engine.stops, 1U);
}

// One run of the block loop with its expected summary. The tail limit is passed separately from
// the policy, as the loop expects it already converted to frames, so a row has to keep the two in
// agreement.
struct StreamCase {
    std::string name;
    OfflineTailPolicy policy;
    std::uint64_t end_frame;
    std::uint64_t tail_limit;
    // The number of effects the engine claims are still ringing. It is independent of the signal,
    // so a row can combine a loud signal with no ringing effects.
    std::uint32_t tail_active;
    std::function<float(std::uint64_t)> signal;
    offline_render::OfflineStreamSummary expected;
    std::uint64_t rendered;  // frames rendered in all
};

TEST(OfflineBlockStream, TailsByPolicy) {
    constexpr std::uint64_t S = 8000;  // frames per second at the rate used here
    const auto loud = [](std::uint64_t) { return LOUD; };
    const auto silent = [](std::uint64_t) { return 0.0F; };
    // Sounding until 2 s after a stop at 1 s, then silent.
    const auto decays = [](std::uint64_t f) { return f < 3 * S ? LOUD : 0.0F; };
    // A comparison with NaN is false, so a loudness test of the form "greater than" treats such a
    // frame as quiet. Without that, a broken signal would hold the tail open up to its ceiling.
    const auto nan_then_quiet = [](std::uint64_t f) { return f < S ? LOUD : std::nanf(""); };
    // The summary lists main frames, tail frames, effects active at the end, and tail cut. In the
    // decaying row 1 s of main section, 2 s of sounding tail and 5 s of quiet make 8 s rendered,
    // but just 2 s of tail are reported. In the NaN row it is 1 s plus 5 s, with no tail. A fixed
    // tail goes by the ringing effects, an effect tail by the signal, so the loud effect tail is
    // cut although no effect claims to ring.
    const std::vector<StreamCase> cases = {
        {"hard_cut_with_ringing_effects", {Mode::HardCut, 1.75, 60}, S, 0, 3, loud, {S, 0, true, false}, S},
        {"fixed_tail_still_ringing", {Mode::FixedTail, 1, 60}, S, S, 2, loud, {S, S, true, true}, 2 * S},
        {"fixed_tail_quiet", {Mode::FixedTail, 1, 60}, S, S, 0, loud, {S, S, false, false}, 2 * S},
        {"fixed_tail_empty", {Mode::FixedTail, 0, 60}, S, 0, 2, loud, {S, 0, true, false}, S},
        // Delivered up to the last loud block; then 5 s of quiet end it.
        {"effect_tail_decays", {Mode::EffectTail, 1, 60}, S, 60 * S, 0, decays, {S, 2 * S, false, false}, 8 * S},
        {"effect_tail_never_quiet", {Mode::EffectTail, 1, 3}, S, 3 * S, 0, loud, {S, 3 * S, false, true}, 4 * S},
        // A ceiling under 5 s: the whole ceiling must be quiet to end early.
        {"effect_tail_silent_short_ceiling",
         {Mode::EffectTail, 1, 3},
         S,
         3 * S,
         0,
         silent,
         {S, 0, false, false},
         4 * S},
        {"effect_tail_empty", {Mode::EffectTail, 1, 0}, S, 0, 0, loud, {S, 0, false, false}, S},
        {"effect_tail_nan_is_quiet",
         {Mode::EffectTail, 1, 60},
         S,
         60 * S,
         0,
         nan_then_quiet,
         {S, 0, false, false},
         6 * S},
        {"no_main_section", {Mode::HardCut, 1, 60}, 0, 0, 1, loud, {0, 0, true, false}, 0},
    };
    for (const StreamCase& c : cases) {
        ScriptedEngine engine(c.signal, c.tail_active);
        const std::atomic<bool> cancel{false};
        // At 8000 frames per second a block of 1000 divides the sections evenly, so the expected
        // counts need no allowance for partial blocks.
        const auto summary = offline_render::stream_offline_blocks(engine, 1000, c.end_frame, c.policy,
                                                                   static_cast<float>(S), c.tail_limit, cancel);
        ASSERT_TRUE(summary) << c.name;
        EXPECT_EQ(*summary, c.expected) << c.name << ": tail " << summary->tail_frames << " active "
                                        << summary->tail_active_at_cutoff << " cut " << summary->tail_was_cut;
        // The rendered total is checked apart from the summary, because an effect tail renders
        // quiet frames that it then leaves out. The 64-bit start value makes the sum run in 64
        // bits.
        EXPECT_EQ(std::accumulate(engine.block_frames.begin(), engine.block_frames.end(), std::uint64_t{0}), c.rendered)
            << c.name;
        // The stop position holds for a hard cut and for an empty main section too.
        EXPECT_EQ(engine.stopped_at, c.end_frame) << c.name << ": the stop follows the main section";
    }
}

// ---- the road on a scripted engine ----

offline_render::OfflineRenderRequest render_request(double seconds, offline_render::OfflineOutputFormat format,
                                                    std::uint16_t channels, OfflineTailPolicy tail,
                                                    std::optional<std::string> path = std::nullopt) {
    // Fills the request directly, bypassing the parser, so tests can choose durations and tails
    // freely. Without a path the output is returned inline.
    offline_render::OfflineRenderRequest request;
    // The effect tail test below rounds its expected length up to blocks of 512, so the two must
    // change together.
    request.config.block_size = 512;
    request.duration_seconds = seconds;
    request.sample_rate = 48000.0;
    request.channels = channels;
    request.tail_policy = tail;
    request.output_format = format;
    request.output_file_path = std::move(path);
    return request;
}

// Runs the two steps in the order they need: the sizes are worked out first and then handed to the
// render. A size refusal returns before the engine is touched. The applied count is passed along
// to be reported in the payload.
std::expected<Json, offline_render::OfflineRenderError> render(const offline_render::OfflineRenderRequest& request,
                                                               ScriptedEngine& engine, std::uint32_t applied = 0) {
    const auto sizes = offline_render::render_sizes(request);
    if (!sizes) return std::unexpected(sizes.error());
    return offline_render::render_to_output(request, engine, *sizes, applied);
}

// A test signal: a slow ramp, different in every frame.
float ramp(std::uint64_t frame) { return 0.25F + 0.5F * static_cast<float>(frame % 977) / 977.0F; }

TEST(OfflineRenderOutput, InlinePcmOf3072StereoFramesFitsAnd3073DoesNot) {
    using F = offline_render::OfflineOutputFormat;
    // Without a tail the frame count is the duration alone, which lets the test land exactly on
    // the limit.
    const OfflineTailPolicy hard{Mode::HardCut, 0, 60};
    ScriptedEngine fits(ramp);
    const auto payload = render(render_request(3072.0 / 48000.0, F::PcmF32le, 2, hard), fits);
    ASSERT_TRUE(payload) << payload.error().message();
    // The reported length counts raw bytes, 3072 * 2 * 4 = 24576. The text is longer, as base64
    // turns 3 bytes into 4 characters: 24576 / 3 * 4 = 32768.
    EXPECT_EQ((*payload)["outputByteLength"], 24576);
    EXPECT_EQ((*payload)["outputBytes"].get<std::string>().size(), 32768U);
    EXPECT_EQ((*payload)["outputEncoding"], "base64");
    EXPECT_EQ((*payload)["frameCount"], 3072);

    // A fresh engine, because block_frames accumulates and the total below must belong to this
    // render.
    ScriptedEngine too_many(ramp);
    const auto refused = render(render_request(3073.0 / 48000.0, F::PcmF32le, 2, hard), too_many);
    ASSERT_FALSE(refused);
    // One more stereo frame adds 8 bytes, giving 24584. The limit applies to the raw bytes, not to
    // the length of the base64 text.
    EXPECT_EQ(refused.error(), offline_render::OfflineRenderError::inline_output_too_large(24584, 24576));
    EXPECT_EQ(std::accumulate(too_many.block_frames.begin(), too_many.block_frames.end(), std::uint64_t{0}), 3073U)
        << "rendered completely before the refusal";
}

TEST(OfflineRenderOutput, PayloadDescribesWhatWasDelivered) {
    using F = offline_render::OfflineOutputFormat;
    ScriptedEngine engine(ramp, 2);
    // The main section is 0.05 * 48000 = 2400 frames. The tail asks for 5 s but its ceiling is
    // 0.025 s, so 1200 frames follow.
    const auto payload = render(render_request(0.05, F::WavF32, 1, {Mode::FixedTail, 5, 0.025}), engine, 3);
    ASSERT_TRUE(payload) << payload.error().message();
    // Independent statistics of the frames delivered (0.05 s + the 0.025 s ceiling).
    const std::uint64_t frames = 2400 + 1200;
    float peak = 0.0F;
    double sum = 0.0;
    for (std::uint64_t f = 0; f < frames; ++f) {
        peak = std::max(peak, std::fabs(ramp(f)));
        // The square is formed in float and widened afterwards. The order matters, since the
        // result is compared exactly and widening first would round differently.
        sum += static_cast<double>(ramp(f) * ramp(f));
    }
    // The length is 68 bytes plus 3600 mono frames of 4 bytes, 14468 in all. The total duration is
    // written as the sum of two quotients because 3600 / 48000.0 need not round to the same
    // double. tailWasCut is false although two effects still ring: the payload does not call a
    // fixed tail cut, whereas the block loop's own summary does.
    const Json expected = {
        {"appliedCommands", 3},
        {"channels", 1},
        {"droppedCommands", 0},
        {"frameCount", frames},
        {"outputByteLength", 68 + frames * 4},
        {"outputEncoding", "base64"},
        {"outputFormat", "wav_f32"},
        {"peakOutput", static_cast<double>(peak)},
        {"renderDurationSeconds", 2400 / 48000.0},
        {"rmsOutput", static_cast<double>(static_cast<float>(std::sqrt(sum / frames)))},
        {"sampleRate", 48000},
        {"tailActiveAtCutoff", true},
        {"tailDurationSeconds", 1200 / 48000.0},
        {"tailWasCut", false},
        {"totalDurationSeconds", 2400 / 48000.0 + 1200 / 48000.0},
    };
    // The encoded samples are taken out and the rest is compared as a whole, so an unexpected
    // additional key fails the test as well.
    Json without_bytes = *payload;
    ASSERT_TRUE(without_bytes.contains("outputBytes"));
    without_bytes.erase("outputBytes");
    EXPECT_EQ(without_bytes, expected);
    EXPECT_EQ(engine.stops, 1U);
}

TEST(OfflineRenderOutput, EffectTailDeliversQuietStretchesBeforeALoudBlockInOrder) {
    using F = offline_render::OfflineOutputFormat;
    test_support::TempDir tmp;
    // 0.5 s rendered; after the stop: 1 s quiet, 0.25 s loud, then quiet.
    const auto signal = [](std::uint64_t f) -> float {
        // The quiet second after the stop is shorter than the 5 s that end an effect tail, so the
        // loop must keep going and find the loud part.
        if (f < 24000) return LOUD;
        if (f < 72000) return 0.0F;
        if (f < 84000) return ramp(f);
        return 0.0F;
    };
    ScriptedEngine engine(signal);
    const std::string path = tmp.file("tail.pcm");
    const auto payload = render(render_request(0.5, F::PcmF32le, 2, {Mode::EffectTail, 1, 60}, path), engine);
    ASSERT_TRUE(payload) << payload.error().message();
    // The tail runs up to the end of the last block holding a loud frame.
    const std::uint64_t tail_frames = (84000 - 24000 + 511) / 512 * 512;
    const std::uint64_t frames = 24000 + tail_frames;
    EXPECT_EQ((*payload)["tailDurationSeconds"], static_cast<double>(tail_frames) / 48000.0);
    EXPECT_EQ((*payload)["tailWasCut"], false);
    // 84416 frames of two 4-byte floats make 675328 bytes, with nothing in front of or behind the
    // samples.
    EXPECT_EQ(fs::file_size(path), frames * 2 * 4);
    std::ifstream in(path, std::ios::binary);
    std::vector<float> got(frames * 2);
    in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size() * 4));
    // A short read must stop the test, as the unread part of the buffer holds zeros that would
    // pass for quiet frames.
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(got.size() * 4));
    // 97 shares no factor with the block size of 512, so the compared frames fall at changing
    // offsets within the blocks.
    for (std::uint64_t f = 0; f < frames; f += 97) {
        EXPECT_EQ(got[2 * f], signal(f)) << f;
        EXPECT_EQ(got[2 * f + 1], signal(f)) << f;
    }
}

TEST(OfflineRenderOutput, SilentOutputLeavesNoFile) {
    using F = offline_render::OfflineOutputFormat;
    ::unsetenv(offline_output::ROOTS_VARIABLE);
    // At or below 0.00001 counts as silence.
    for (const F format : {F::PcmF32le, F::WavF32}) {
        test_support::TempDir tmp;
        // The single nonzero frame is negative and exactly at the threshold, so both the use of
        // the magnitude and the inclusive comparison are tested.
        ScriptedEngine engine([](std::uint64_t f) { return f == 100 ? -0.00001F : 0.0F; });
        const auto refused = render(render_request(0.2, format, 2, {}, tmp.file("out/x.bin")), engine);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), offline_render::OfflineRenderError::silent_output());
        EXPECT_TRUE(refused.error().recoverable());
        EXPECT_FALSE(fs::exists(tmp.file("out/x.bin")));
        // Creating the parent directory is tolerated, but leaving anything in it is not. Checking
        // for emptiness also catches leftovers under a different name than the requested one.
        if (fs::exists(tmp.file("out"))) {
            EXPECT_TRUE(fs::is_empty(tmp.file("out")));
        }
    }
}

TEST(OfflineRenderSizes, PredictionAgainstTheCaps) {
    using F = offline_render::OfflineOutputFormat;
    const OfflineTailPolicy hard{Mode::HardCut, 0, 60};
    // 600 s at 192000 stereo frames of 8 bytes is 921600000 bytes, more than three times the
    // limit. The render is refused from the prediction, with no engine involved.
    auto wav = render_request(600, F::WavF32, 2, hard);
    wav.sample_rate = 192000;
    EXPECT_EQ(offline_render::render_sizes(wav).error(),
              offline_render::OfflineRenderError::output_too_large(600ULL * 192000 * 2 * 4, 268435456));
    // The same amount of audio is accepted as PCM written to a file, so the limit depends on how
    // the output is delivered and not on its size alone.
    auto streamed = wav;
    streamed.output_format = F::PcmF32le;
    streamed.output_file_path = "/tmp/x.pcm";
    const auto accepted = offline_render::render_sizes(streamed);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->predicted_bytes, 600ULL * 192000 * 2 * 4);
    // The tail counts too.
    auto with_tail = render_request(1, F::WavF32, 1, {Mode::FixedTail, 2, 60});
    // 1 s and a 2 s tail at 48000 mono frames of 4 bytes give 576000. The prediction counts sample
    // bytes alone, without the additional 68 that a delivered WAV reports.
    EXPECT_EQ(offline_render::render_sizes(with_tail)->predicted_bytes, 3ULL * 48000 * 4);
    auto short_one = render_request(0.00001, F::WavF32, 1, hard);
    short_one.sample_rate = 8000;
    // 0.00001 s at 8000 is 0.08 frames, which rounds to none. The duration is above zero and would
    // pass the parser's range check, so the empty render has to be refused here.
    EXPECT_EQ(offline_render::render_sizes(short_one).error(),
              offline_render::OfflineRenderError::duration_out_of_range());
    short_one.duration_seconds = 0.0001;
    // 0.0001 s is 0.8 frames and rounds up to one, the shortest render that is accepted.
    EXPECT_EQ(offline_render::render_sizes(short_one)->render_frames, 1U);
}

// ---- the road on the private engine ----

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv(offline_output::ROOTS_VARIABLE); }

    // A short hard-cut request with a complete config in place of the one that render_request sets
    // up. Nothing in it makes a sound, so tests of the road take "silent_output" as proof that the
    // render ran to its end.
    offline_render::OfflineRenderRequest request(std::optional<std::string> path = std::nullopt) const {
        auto r = render_request(0.05, offline_render::OfflineOutputFormat::WavF32, 2, {Mode::HardCut, 0, 60},
                                std::move(path));
        r.config = *engine_config_json::deserialize(offline_fixtures::good_config(128));
        return r;
    }

    // Tests that work on the fence copy this context and give the copy a standalone fence, so that
    // their raised flags and counts stay out of the fixture's own.
    offline_render::OfflineRenderContext context;
};

// Reduces success, a refusal by the road and a render error to one string, so tables can list them
// in a single column. std::get throws if the failure holds neither of the two error types.
std::string refusal_code(const std::expected<Json, offline_render::RoadFailure>& result) {
    if (result) return "ok";
    if (const auto* r = std::get_if<offline_render::RoadRefusal>(&result.error())) return r->code;
    return std::string(std::get<offline_render::OfflineRenderError>(result.error()).code());
}

TEST_F(RoadTest, AnOutputThatCannotBeAllocatedFailsThisRenderOnly) {
    // 30 s of stereo kept in memory: 11.5 MB reserved before the first block.
    const Json params = {{"config", offline_fixtures::good_config(128)}, {"durationSeconds", 30.0}};
    {
        // 8 << 20 is 8388608 bytes, below the roughly 11.5 million that 30 s of stereo floats at
        // 48000 need. The guard lives in this inner scope, so allocation works again for the
        // second render.
        test_support::FailAllocations fail(8 << 20);
        const auto refused = offline_requests::render_offline(context, params);
        // Shows that the guard really stepped in, so the failure below cannot stem from another
        // cause.
        EXPECT_GT(fail.refused(), 0U);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), (offline_requests::Failure{"runtime_error", "out of memory", true,
                                                              request_failure::LastError::Store}));
    }
    EXPECT_FALSE(context.fence.fence->load()) << "the fence comes down on the way out";
    // With memory back the same render runs to its own end.
    const auto rendered = offline_requests::render_offline(context, params);
    ASSERT_FALSE(rendered.has_value());
    EXPECT_EQ(rendered.error().code, "silent_output");
}

TEST_F(RoadTest, IdleAndLivePlaybackChecks) {
    // The starting state of the road and the code it must end with. Reaching "silent_output" means
    // that the checks let the request through.
    struct Case {
        std::string name;
        bool configured;
        offline_render::OfflineWorkspacePolicy policy;
        bool playing;
        bool live_workspace;
        bool fence_up;
        std::string code;
    };
    using P = offline_render::OfflineWorkspacePolicy;
    // Live playback blocks a render when three things coincide: playing, a live workspace, and a
    // fence that is down. The rows without a workspace and with the fence already up each take one
    // of them away and pass. A configured workspace blocks by itself, unless the policy allows it.
    const std::vector<Case> cases = {
        {"configured_and_idle_required", true, P::RequireIdle, false, false, false, "configured_workspace_active"},
        {"configured_but_allowed", true, P::AllowConfiguredWorkspace, false, true, false, "silent_output"},
        {"playing_live", false, P::RequireIdle, true, true, false, "live_playback_active"},
        {"playing_without_workspace", false, P::RequireIdle, true, false, false, "silent_output"},
        {"playing_behind_a_raised_fence", false, P::RequireIdle, true, true, true, "silent_output"},
        {"idle", false, P::RequireIdle, false, false, false, "silent_output"},
    };
    for (const Case& c : cases) {
        auto r = request();
        r.workspace_policy = c.policy;
        offline_render::OfflineRenderContext ctx;
        // A new fence per row, so the flags stored for one row cannot decide the outcome of the
        // next.
        ctx.fence = offline_render::LiveRenderFence::standalone();
        ctx.configured = c.configured;
        ctx.live_workspace = c.live_workspace;
        ctx.fence.playing->store(c.playing);
        ctx.fence.fence->store(c.fence_up);
        EXPECT_EQ(refusal_code(offline_render::execute_offline_render(r, ctx)), c.code) << c.name;
        // Holds for refused rows too, and for the row that started with the fence up: the road
        // lowers it without restoring the earlier state.
        EXPECT_FALSE(ctx.fence.fence->load()) << c.name << ": the fence is down afterwards";
    }
}

TEST_F(RoadTest, TheRenderWaitsForTheCallbackToLeaveAndHoldsTheFence) {
    auto ctx = context;
    ctx.fence = offline_render::LiveRenderFence::standalone();
    // Pretends that one audio callback is inside its render, which the road has to wait out.
    ctx.fence.callbacks_in_render->store(1);
    std::atomic<bool> fence_seen_up{false};
    // 99 is a count that the test does not otherwise produce, so reading 0 at the end proves that
    // the hook ran.
    std::atomic<std::uint32_t> count_seen{99};
    // The road asks for sample buffers while preparing the render, which makes this hook a
    // convenient place to record the fence and the callback count at that moment.
    ctx.samples = [&](std::uint32_t, const std::unordered_set<std::uint32_t>*)
        -> std::expected<std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer>, std::string> {
        fence_seen_up = ctx.fence.fence->load();
        count_seen = ctx.fence.callbacks_in_render->load();
        return std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer>{};
    };
    std::thread callback([&] {
        // The callback sees the fence, finishes its block and leaves.
        while (!ctx.fence.fence->load()) std::this_thread::yield();
        // Gives a road that does not wait enough time to reach the hook while the count is still
        // 1, which the check of count_seen would then reveal.
        std::this_thread::sleep_for(20ms);
        ctx.fence.callbacks_in_render->fetch_sub(1);
    });
    const auto result = offline_render::execute_offline_render(request(), ctx);
    // Joined ahead of the checks, because destroying a thread that is still joinable ends the
    // program.
    callback.join();
    EXPECT_EQ(refusal_code(result), "silent_output");
    EXPECT_TRUE(fence_seen_up);
    EXPECT_EQ(count_seen, 0U) << "nothing is prepared before the callback has left";
    EXPECT_FALSE(ctx.fence.fence->load());
}

TEST_F(RoadTest, ACallbackThatNeverLeavesTimesOut) {
    auto ctx = context;
    ctx.fence = offline_render::LiveRenderFence::standalone();
    // Nothing lowers this count again, so the wait can end only by running out.
    ctx.fence.callbacks_in_render->store(1);
    bool asked_for_samples = false;
    ctx.samples = [&](std::uint32_t, const std::unordered_set<std::uint32_t>*)
        -> std::expected<std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer>, std::string> {
        asked_for_samples = true;
        return std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer>{};
    };
    // Capturing covers just the call, so the comparison below can demand this exact single line.
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const auto result = offline_render::execute_offline_render(request(), ctx);
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(
        std::get<offline_render::RoadRefusal>(result.error()),
        (offline_render::RoadRefusal{"audio_engine_busy", "audio callback did not reach the offline render fence"}));
    EXPECT_EQ(err, "[orvo-audio-host][error] offline render audio idle fence timed out\n");
    // Only a lower bound is checked, since a loaded machine may take longer. The steady clock
    // keeps a change of the system time from disturbing the measurement.
    EXPECT_GE(waited, 500ms) << "the whole wait is given";
    // The road gives up before preparing anything, so a render that timed out has not begun to
    // collect its samples.
    EXPECT_FALSE(asked_for_samples);
    EXPECT_FALSE(ctx.fence.fence->load());
}

TEST_F(RoadTest, SampleBuffersComeAtTheRenderRate) {
    using Buffers = std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer>;
    auto ctx = context;
    // Optionals tell "not asked" from "asked with nothing": asked_ids stays empty when the hook
    // gets a null pointer and holds an empty list when it gets an empty set.
    std::optional<std::uint32_t> asked_rate;
    std::optional<std::vector<std::uint32_t>> asked_ids;
    // The hook reads this by reference when called, so assigning to it changes what the next
    // render receives.
    std::expected<Buffers, std::string> answer = Buffers{};
    ctx.samples = [&](std::uint32_t rate,
                      const std::unordered_set<std::uint32_t>* only) -> std::expected<Buffers, std::string> {
        asked_rate = rate;
        if (only != nullptr) asked_ids = std::vector<std::uint32_t>(only->begin(), only->end());
        return answer;
    };
    auto r = request();
    r.sample_rate = 44100.4;
    // 44100.4 is rounded before the buffers are requested, so they arrive at the same whole rate
    // the render uses.
    EXPECT_EQ(refusal_code(offline_render::execute_offline_render(r, ctx)), "silent_output");
    EXPECT_EQ(asked_rate, 44100U);
    EXPECT_FALSE(asked_ids) << "without a plan every registered buffer is replayed";
    auto with_plan = r;
    with_plan.playback_plan = *playback_plan::parse_playback_plan(offline_fixtures::one_track_plan());
    EXPECT_EQ(refusal_code(offline_render::execute_offline_render(with_plan, ctx)), "silent_output");
    EXPECT_EQ(asked_ids, std::vector<std::uint32_t>{}) << "with a plan only its buffers (none here)";

    // The hook's error text is handed on unchanged and gains the code sample_resample_failed.
    answer = std::unexpected(std::string("resampling failed"));
    const auto failed = offline_render::execute_offline_render(r, ctx);
    EXPECT_EQ(std::get<offline_render::RoadRefusal>(failed.error()),
              (offline_render::RoadRefusal{"sample_resample_failed", "resampling failed"}));

    // Both channels point to vectors without samples. Such a buffer counts as missing and is
    // reported by its id, even though its pointers are set and the request has no plan that refers
    // to it.
    engine_runtime::offline_runtime::OfflineSampleBuffer empty;
    empty.buffer_id = 17;
    empty.left = std::make_shared<const std::vector<float>>();
    empty.right = std::make_shared<const std::vector<float>>();
    answer = Buffers{empty};
    const auto missing = offline_render::execute_offline_render(r, ctx);
    EXPECT_EQ(std::get<offline_render::OfflineRenderError>(missing.error()),
              offline_render::OfflineRenderError::missing_decoded_sample_buffer(17));
}

TEST_F(RoadTest, AnEmptyArrangementIsSilentAndLeavesNoFile) {
    test_support::TempDir tmp;
    for (const auto format :
         {offline_render::OfflineOutputFormat::PcmF32le, offline_render::OfflineOutputFormat::WavF32}) {
        // The requested directory does not exist at the start, and the two formats share one
        // temporary directory, so a file left by the first would also be found in the second pass.
        auto r = request(tmp.file("renders/out.bin"));
        r.output_format = format;
        const auto result = offline_render::execute_offline_render(r, context);
        ASSERT_FALSE(result);
        EXPECT_EQ(std::get<offline_render::OfflineRenderError>(result.error()),
                  offline_render::OfflineRenderError::silent_output());
        EXPECT_FALSE(fs::exists(tmp.file("renders/out.bin")));
        if (fs::exists(tmp.file("renders"))) {
            EXPECT_TRUE(fs::is_empty(tmp.file("renders")));
        }
    }
    // The rounding to zero frames seen in the size test, this time through the whole road, where
    // it surfaces as invalid_request.
    auto too_short = request();
    too_short.sample_rate = 8000;
    too_short.duration_seconds = 0.00001;
    EXPECT_EQ(refusal_code(offline_render::execute_offline_render(too_short, context)), "invalid_request");
}

// ---- the analysis and the render of one plan ----

// One synth note of 0.5 s into a reverb (wet only, 2 s decay), the transport
// playing from 0.
Json reverb_note_plan() {
    Json plan = offline_fixtures::one_track_plan();
    plan["tracks"][0]["effects"] =
        Json::array({Json{{"kind", "reverb"}, {"enabled", true}, {"wet", 1.0}, {"decaySeconds", 2.0}}});
    return plan;
}

// The part of the request shared by render and analysis; the caller adds a duration for the one
// and a range for the other. The transport command carries no timeSeconds, because a timed command
// is refused next to a plan.
Json offline_params(const Json& tail_policy, std::uint32_t rate) {
    return Json{
        {"config", offline_fixtures::good_config(256, rate)},
        {"playbackPlan", reverb_note_plan()},
        {"setupBatch",
         {{"version", 4},
          {"sequence", 1},
          {"commands", Json::array({Json{{"type", "set_transport"}, {"playing", true}, {"positionSeconds", 0}}})}}},
        {"tailPolicy", tail_policy}};
}

// Expects the payload to contain a warnings array, which may be empty. Indexing a const JSON
// object with a key it lacks is not allowed, so this must not be used on a render payload without
// one.
bool warns_tail_cut(const Json& payload) {
    for (const Json& warning : payload["warnings"])
        if (warning["code"] == "TAIL_CUT_AT_CEILING") return true;
    return false;
}

TEST(AnalysisAgainstRender, BothHearTheSameTailToTheBlockInEveryTailMode) {
    constexpr std::uint32_t RATE = 16000;
    test_support::TempDir tmp;
    struct Case {
        std::string name;
        Json policy;
        bool sounds;     // the render delivers a tail
        bool cut;        // an effect tail reaches its ceiling still sounding
        bool warns_cut;  // the analysis warns that the tail ends still sounding
        // Whether the master hears the last half second it measures: the
        // range's end for a hard cut, an effect tail's dropped quiet run.
        std::optional<bool> master_tail_active;
    };
    // The short cases end at 0.5 s, or 8000 frames at 16000, while the reverb still sounds. The
    // same ending is reported differently: the render calls the effect tail cut but not the fixed
    // one, and the analysis warns of both. With a 30 s ceiling the reverb dies away first and
    // neither reports a cut.
    const std::vector<Case> cases = {
        {"hard_cut", {{"mode", "hard_cut"}}, false, false, false, std::nullopt},
        // The reverb still rings when the fixed tail ends: a render never
        // calls a fixed tail cut, the analysis warns of it.
        {"fixed_tail", {{"mode", "fixed_tail"}, {"fixedTailSeconds", 0.5}}, true, false, true, true},
        {"effect_tail_long_ceiling", {{"mode", "effect_tail"}, {"maxTailSeconds", 30.0}}, true, false, false, false},
        {"effect_tail_short_ceiling", {{"mode", "effect_tail"}, {"maxTailSeconds", 0.5}}, true, true, true, true},
    };
    for (const Case& c : cases) {
        Json params = offline_params(c.policy, RATE);
        // A copy, so the keys for the render's duration and output do not end up in the analysis
        // request.
        Json render_params = params;
        render_params["durationSeconds"] = 1.0;
        render_params["outputFormat"] = "pcm_f32le";
        // Written to a file because one second of stereo floats at 16000 is 128000 bytes, far
        // above the 24576 allowed inline.
        render_params["outputFilePath"] = tmp.file(c.name + ".raw");
        const offline_render::OfflineRenderContext context;
        const auto rendered = offline_requests::render_offline(context, render_params);
        ASSERT_TRUE(rendered) << c.name << ": " << rendered.error().message;
        // The payload gives seconds, so the frame count is recovered by multiplying and rounding.
        // Plain truncation could lose a frame when the product falls just below a whole number.
        const auto rendered_tail =
            static_cast<std::uint64_t>(std::llround((*rendered)["tailDurationSeconds"].get<double>() * RATE));
        EXPECT_EQ(rendered_tail > 0, c.sounds) << c.name;
        EXPECT_EQ((*rendered)["tailWasCut"], c.cut) << c.name;

        params["target"] = {{"kind", "mix"}};
        params["rangeStartSeconds"] = 0.0;
        // The range ends where the 1 s render ends, so the stop falls on the same frame in both
        // and the tails can be compared.
        params["rangeEndSeconds"] = 1.0;
        auto request = offline_analysis::parse_offline_analysis_request(params);
        ASSERT_TRUE(request) << c.name << ": " << request.error().message();
        offline_analysis::OfflineAnalysisJob job;
        // The target must be resolved before the next statement, which moves the request, and with
        // it the plan's tracks, into the job.
        job.target = *offline_analysis::resolve_native_target(request->target, request->plan.tracks);
        job.request = std::move(*request);
        const std::atomic<bool> cancel{false};
        const auto analysed = offline_analysis::execute_offline_analysis(job, cancel);
        ASSERT_TRUE(analysed) << c.name << ": " << analysed.error().message();

        // Compares exact frame counts, so a difference of a single block between the two paths
        // fails the test.
        EXPECT_EQ((*analysed)["tailFrameCount"], rendered_tail) << c.name;
        EXPECT_EQ(warns_tail_cut(*analysed), c.warns_cut) << c.name;
        const double tail_activity = (*analysed)["master"]["activity"]["tail"]["value"].get<double>();
        // The hard cut row leaves this empty: it has no tail, so what the master reports there
        // belongs to the end of the range and is not checked.
        if (c.master_tail_active) {
            EXPECT_EQ(tail_activity > 0.0, *c.master_tail_active) << c.name;
        }
    }
}

}  // namespace

}  // namespace offline_road_test
