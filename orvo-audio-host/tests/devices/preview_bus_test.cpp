// The preview bus driven buffer by buffer: quantised starts, the command
// states (replace, stop, fade), sample and note sources, mixing into the
// output channels, the safety limiter, and the allocation guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "alloc_guard.h"
#include "audio/preview_bus.h"
#include "audio/preview_control.h"

namespace preview_bus_test {

namespace {

namespace pc = preview_control;
namespace pb = preview_bus;

constexpr double RATE = 48000.0;

// Always builds a two-channel buffer, but the two vectors may differ in length, which the
// shorter-channel test relies on. The vectors are moved into the decoded block, and the result is
// a shared pointer to const data.
pc::SamplePcm sample_pcm(std::vector<float> left, std::vector<float> right, std::uint32_t rate = 48000) {
    const std::uint32_t channels = 2;
    return std::make_shared<const sample_decode::DecodedSamplePcm>(
        sample_decode::DecodedSamplePcm::from_vecs(std::move(left), std::move(right), channels, rate));
}

// Fixes 120 BPM in 4/4, so one beat is 24000 frames and one bar 96000 frames at RATE. A pcm whose
// own rate differs from RATE is resampled by the bus, not here.
pc::PreviewStart sample_start(pc::SamplePcm pcm, bool next_bar = false, bool loop = false, std::uint32_t id = 0) {
    pc::PreviewStart start;
    start.source = std::move(pcm);
    start.tempo = 120.0;
    start.beats_per_bar = 4.0;
    start.quantize_next_bar = next_bar;
    start.loop = loop;
    start.start_id = id;
    return start;
}

// Sets neither quantize_next_bar nor start_id, so both keep their defaults. The notes sit behind a
// unique_ptr, which makes the start move-only. Note times and loop_beats are in beats: 4.0 beats
// give 96000 frames.
pc::PreviewStart note_start(std::vector<pc::PreviewNote> notes, double loop_beats, bool loop = false) {
    pc::PreviewStart start;
    start.source = std::make_unique<pc::PreviewNotes>(pc::PreviewNotes{std::move(notes), loop_beats});
    start.tempo = 120.0;
    start.beats_per_bar = 4.0;
    start.loop = loop;
    return start;
}

// A bus with its shared state and limiter, fed buffers of a fixed size.
struct Rig {
    // Must stay declared before bus: members initialise in declaration order and bus is built from
    // this pointer. The tests use the same object to queue commands, set the gain and read back
    // the published state.
    std::shared_ptr<pc::PreviewShared> shared = std::make_shared<pc::PreviewShared>();
    pb::PreviewBus bus{shared};
    pb::SafetyLimiter limiter;
    std::uint64_t frame = 0;  // frames processed so far

    // ASSERT_TRUE returns only from this helper, so a full queue marks the test as failed but the
    // test body still runs on. Commands take effect in a later process call, not here.
    void push(pc::PreviewCommand command) { ASSERT_TRUE(shared->commands.try_push(std::move(command))); }

    // One buffer of `frames` frames (starting from `fill`), the transport as given.
    std::vector<float> run(std::size_t frames, std::size_t channels = 2, pb::TransportView transport = {},
                           float fill = 0.0f) {
        // The buffer is interleaved, and process takes its length in samples rather than frames:
        // 256 stereo frames are 512 samples. Tests that call bus.process directly bypass this and
        // leave `frame` unchanged.
        std::vector<float> out(frames * channels, fill);
        bus.process(out.data(), out.size(), channels, RATE, transport, limiter);
        frame += frames;
        return out;
    }
    // Channel 0 of `frames` frames in buffers of `block`.
    std::vector<float> left(std::size_t frames, std::size_t block = 256) {
        std::vector<float> all;
        while (all.size() < frames) {
            // The last block is shortened so that exactly `frames` frames are processed: 24000
            // frames run as 93 blocks of 256 and one of 192. Tests that check state at an exact
            // frame depend on this.
            const auto out = run(std::min(block, frames - all.size()));
            // The step of 2 matches the default channel count of run; each kept sample is the left
            // one of its frame.
            for (std::size_t i = 0; i < out.size(); i += 2) all.push_back(out[i]);
        }
        return all;
    }
};

// Returns the vector's size when all samples are zero. The index is a frame number only if the
// caller passes a single channel, not interleaved output.
std::size_t first_nonzero(const std::vector<float>& samples) {
    const auto it = std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0.0f; });
    return static_cast<std::size_t>(it - samples.begin());
}

// Frequency from the rising zero crossings (interpolated) within [from, to).
double tone_hz(const std::vector<float>& s, std::size_t from, std::size_t to) {
    std::vector<double> crossings;
    // Stopping at i + 1 < to keeps the pair read inside the range. The crossing is placed by
    // linear interpolation: samples -0.25 and 0.75 give -0.25 / -1.0 = 0.25, so the crossing lies
    // at i + 0.25.
    for (std::size_t i = from; i + 1 < to; ++i)
        if (s[i] < 0.0f && s[i + 1] >= 0.0f) crossings.push_back(static_cast<double>(i) + s[i] / (s[i] - s[i + 1]));
    // One period needs two crossings; with fewer, the division below would have no span to use. N
    // crossings bound N - 1 periods: crossings at 100, 200 and 300 give 2 * 48000 / 200 = 480 Hz.
    if (crossings.size() < 2) return 0.0;
    return static_cast<double>(crossings.size() - 1) * RATE / (crossings.back() - crossings.front());
}

// `to` must be greater than `from`, since an empty range would divide zero by zero. Squares are
// summed in double to keep precision over long windows.
double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// ---- quantised starts ----

TEST(PreviewQuantise, WaitsForTheNextBarOnlyWhileTheTransportRuns) {
    // One row per rule of the wait calculation. The transport is given as beat, tempo and running
    // flag, and the offset is in frames. For 3/4 from beat 1.5 the next line is beat 3, so the
    // wait is 1.5 * 24000 = 36000. With an offset of 12000, a wait of 24000 drops to 12000.
    struct Case {
        const char* what;
        bool next_bar;
        pb::TransportView transport;
        double beats_per_bar;
        std::uint64_t offset;
        std::uint64_t frames;
    };
    // At 120 BPM a beat lasts 0.5 s: 24000 frames at 48 kHz.
    const std::vector<Case> cases = {
        {"beat 3.0 in 4/4 waits one beat", true, {3.0, 120.0, true}, 4.0, 0, 24000},
        {"a stopped transport starts at once", true, {3.0, 120.0, false}, 4.0, 0, 0},
        {"\"now\" starts at once", false, {3.0, 120.0, true}, 4.0, 0, 0},
        {"on a bar line starts at once", true, {8.0, 120.0, true}, 4.0, 0, 0},
        {"within a millionth of a beat of the line", true, {8.0 - 1e-7, 120.0, true}, 4.0, 0, 0},
        {"the offset counts in the wait", true, {3.0, 120.0, true}, 4.0, 12000, 12000},
        {"3/4 from beat 1.5", true, {1.5, 120.0, true}, 3.0, 0, 36000},
        {"a negative beat waits for bar 0", true, {-1.0, 120.0, true}, 4.0, 0, 0},
        {"no tempo", true, {3.0, 0.0, true}, 4.0, 0, 0},
        {"a NaN beat", true, {std::nan(""), 120.0, true}, 4.0, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pb::quantised_wait_frames(c.next_bar, c.transport, c.beats_per_bar, c.offset, RATE), c.frames)
            << c.what;
}

TEST(PreviewBus, ANextBarStartWaitsExactlyTheFramesToTheBarLine) {
    Rig rig;
    // A constant source: the first sound is the second frame of the fade-in.
    rig.push(sample_start(sample_pcm(std::vector<float>(96000, 1.0f), std::vector<float>(96000, 1.0f)), true));
    std::vector<float> left;
    // 120 buffers of 256 are 30720 frames, enough to pass the bar line at 24000. That line falls
    // 192 frames into buffer 93, so the start has to be placed inside a buffer and not at its
    // edge.
    for (int b = 0; b < 120; ++b) {
        // The transport moves on with the output: two beats a second.
        const pb::TransportView transport{3.0 + static_cast<double>(rig.frame) / 24000.0, 120.0, true};
        // The transport above was computed before this call advances rig.frame, so it holds the
        // beat at the buffer's first frame.
        const auto out = rig.run(256, 2, transport);
        if (b == 0) {
            EXPECT_EQ(rig.shared->preview_state.load(), 1u) << "waiting";
        }
        for (std::size_t i = 0; i < out.size(); i += 2) left.push_back(out[i]);
    }
    // The fade-in has gain 0 on its first frame, so a start at exactly 24000 is first heard at
    // 24001. A start one frame early or late would shift this index.
    EXPECT_EQ(first_nonzero(left), 24000u + 1);
    EXPECT_EQ(rig.shared->preview_state.load(), 2u);
}

TEST(PreviewBus, AStoppedTransportStartsAWaitingPreviewAtOnce) {
    Rig rig;
    rig.push(sample_start(sample_pcm(std::vector<float>(4800, 1.0f), std::vector<float>(4800, 1.0f)), true));
    rig.run(256, 2, {3.0, 120.0, true});
    ASSERT_EQ(rig.bus.state(), pb::BusState::Waiting);
    // Same beat, but the transport no longer runs, so there is no bar line to wait for and the
    // start must happen inside this buffer.
    const auto out = rig.run(256, 2, {3.0, 120.0, false});
    EXPECT_EQ(rig.bus.state(), pb::BusState::Playing);
    // out[2] is the left sample of frame 1, where the fade-in gain is 1/64, giving 0.5 / 64 =
    // 0.0078125. These values are exact in binary, which is why EXPECT_EQ works on floats here.
    EXPECT_EQ(out[2], 0.5f * (1.0f - 63.0f / 64.0f)) << "the second frame of the fade-in at gain 0.5";
}

// ---- commands ----

TEST(PreviewBus, TheSecondStartInOneCallbackReplacesTheFirstUnheard) {
    Rig rig;
    rig.push(sample_start(sample_pcm({1.0f, 1.0f}, {1.0f, 1.0f}), false, false, 7));
    rig.push(
        sample_start(sample_pcm(std::vector<float>(4800, 0.25f), std::vector<float>(4800, 0.25f)), false, false, 8));
    // Both commands are queued before this single call, so the bus takes them in one pass. The
    // second source is 4800 frames long and is still active after 256, so only the first can have
    // been retired.
    rig.run(256);
    ASSERT_TRUE(rig.bus.active().has_value());
    EXPECT_EQ(rig.bus.active()->start_id, 8u);
    EXPECT_EQ(rig.shared->preview_start_id.load(), 8u);
    EXPECT_EQ(rig.shared->drain_retired(), 1u) << "the first start went back unplayed";
}

TEST(PreviewBus, AStopFadesOutOverFiveMillisecondsThenGoesIdle) {
    Rig rig;
    rig.push(sample_start(sample_pcm(std::vector<float>(48000, 1.0f), std::vector<float>(48000, 1.0f))));
    // 512 frames take the preview past its 64-frame fade-in, so the stop begins from the full
    // level of 0.5.
    rig.run(512);
    rig.push(pc::PreviewStop{});
    const auto out = rig.run(512);
    // 240 frames of linear fade from the current level, then silence.
    EXPECT_NEAR(out[0], 0.5f, 1e-3f);
    // Halfway through the 240 frames (5 ms at 48 kHz) the level is 0.5 * 120 / 240 = 0.25. The
    // next check reads the right channel of frame 239, the last one that must still sound.
    EXPECT_NEAR(out[2 * 120], 0.5f * 120.0f / 240.0f, 2e-3f);
    EXPECT_EQ(out[2 * 239 + 1] > 0.0f, true);
    for (std::size_t f = 240; f < 512; ++f) ASSERT_EQ(out[2 * f], 0.0f) << f;
    EXPECT_EQ(rig.bus.state(), pb::BusState::Idle);
    EXPECT_EQ(rig.shared->preview_state.load(), 0u);
    // The source comes back through the retired queue once the fade is over.
    EXPECT_EQ(rig.shared->drain_retired(), 1u);
}

TEST(PreviewBus, AStartWhilePlayingFadesTheOldOneAndBeginsInTheSameBuffer) {
    Rig rig;
    rig.push(
        sample_start(sample_pcm(std::vector<float>(48000, 1.0f), std::vector<float>(48000, 1.0f)), false, false, 1));
    rig.run(256);
    // The sources have opposite signs, so the sign of an output sample tells which preview is
    // heard: positive for the old one, negative for the new one.
    rig.push(
        sample_start(sample_pcm(std::vector<float>(48000, -1.0f), std::vector<float>(48000, -1.0f)), false, false, 2));
    const auto out = rig.run(512);
    EXPECT_GT(out[0], 0.0f) << "the old preview fades";
    // At frame 240 the old fade has just ended and the new fade-in starts from gain 0, so the
    // sample is exactly zero. The two previews follow each other within the buffer and do not
    // overlap.
    EXPECT_EQ(out[2 * 240], 0.0f) << "the new one begins with its fade-in";
    EXPECT_LT(out[2 * 300], 0.0f);
    EXPECT_EQ(rig.bus.active()->start_id, 2u);
}

TEST(PreviewBus, AnyCommandCancelsAWaitingPreviewAtOnce) {
    Rig rig;
    rig.push(sample_start(sample_pcm({1.0f, 1.0f}, {1.0f, 1.0f}), true));
    // From beat 1.0 the next bar is three beats away, 72000 frames, so the preview is still
    // waiting after this buffer.
    rig.run(256, 2, {1.0, 120.0, true});
    ASSERT_EQ(rig.bus.state(), pb::BusState::Waiting);
    rig.push(pc::PreviewStop{});
    // A waiting preview has not sounded, so the stop has nothing to fade: the bus goes idle within
    // this buffer and the output stays silent.
    const auto out = rig.run(256, 2, {1.0, 120.0, true});
    EXPECT_EQ(rig.bus.state(), pb::BusState::Idle);
    EXPECT_FALSE(rig.bus.active().has_value());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
    EXPECT_EQ(rig.shared->drain_retired(), 1u);
}

// ---- sample sources ----

TEST(PreviewBus, ASampleRampsInOverSixtyFourFramesAndPlaysItsShorterChannel) {
    Rig rig;
    // Stored before the first buffer, the gain applies in full from the first frame; the samples
    // below match gain 1.0 with no glide from another value.
    rig.shared->preview_gain.store(1.0f);
    rig.push(sample_start(sample_pcm(std::vector<float>(100, 0.5f), std::vector<float>(80, -0.5f))));
    const auto out = rig.run(256);
    for (std::size_t f = 0; f < 80; ++f) {
        // The ramp is f / 64: 0 at frame 0, 0.5 at frame 32, 63/64 at frame 63, then 1.
        const float g = f < 64 ? 1.0f - static_cast<float>(64 - f) / 64.0f : 1.0f;
        ASSERT_NEAR(out[2 * f], 0.5f * g, 1e-6f) << f;
        ASSERT_NEAR(out[2 * f + 1], -0.5f * g, 1e-6f) << f;
    }
    // The left channel holds 20 more frames, but the source ends for both channels at the shorter
    // length of 80.
    for (std::size_t f = 80; f < 256; ++f) ASSERT_EQ(out[2 * f], 0.0f) << f;
    EXPECT_EQ(rig.bus.state(), pb::BusState::Idle) << "the source ended";
}

TEST(PreviewBus, ASlowerSourceIsReadWithLinearInterpolationAndLoops) {
    Rig rig;
    rig.shared->preview_gain.store(1.0f);
    const std::vector<float> ramp = {0.0f, 0.25f, 0.5f, 0.75f};
    rig.push(sample_start(sample_pcm(ramp, ramp, 24000), false, true));
    const auto out = rig.run(200);
    // Step 0.5 source frames per output frame; the end wraps to the start.
    for (std::size_t f = 64; f < 200; ++f) {
        // The loop starts at frame 64 so the fade-in is over. At frame 71 the position is 35.5 mod
        // 4 = 3.5, so i = 3 and j wraps to 0: 0.75 + (0 - 0.75) * 0.5 = 0.375. Interpolation thus
        // runs across the loop seam.
        const double position = std::fmod(0.5 * static_cast<double>(f), 4.0);
        const auto i = static_cast<std::size_t>(position);
        const std::size_t j = (i + 1) % 4;
        const double expected = ramp[i] + (ramp[j] - ramp[i]) * (position - static_cast<double>(i));
        ASSERT_NEAR(out[2 * f], expected, 1e-5) << f;
    }
    EXPECT_EQ(rig.bus.state(), pb::BusState::Playing) << "a looping source never ends";
}

TEST(PreviewBus, AnEmptySourceEndsAtOnce) {
    Rig rig;
    rig.push(sample_start(sample_pcm({}, {})));
    rig.run(64);
    // With no frames to play, the start is taken, ended and retired within one buffer, so the bus
    // is never left playing an empty source.
    EXPECT_EQ(rig.bus.state(), pb::BusState::Idle);
    EXPECT_EQ(rig.shared->drain_retired(), 1u);
}

TEST(PreviewBus, MonoOutputsTakeTheLeftSignalAndOtherChannelsStayAlone) {
    for (const std::size_t channels : {1u, 3u}) {
        Rig rig;
        rig.shared->preview_gain.store(1.0f);
        // Left and right are opposite, so a mono mix of both would cancel to 0. Reading 0.5 on one
        // channel shows that only the left signal is used.
        rig.push(sample_start(sample_pcm(std::vector<float>(512, 0.5f), std::vector<float>(512, -0.5f))));
        const auto out = rig.run(128, channels, {}, 0.0f);
        EXPECT_NEAR(out[100 * channels], 0.5f, 1e-6f) << channels;
        if (channels == 3) {
            EXPECT_NEAR(out[100 * channels + 1], -0.5f, 1e-6f);
            // The third channel keeps the fill value of the buffer; the preview writes only to the
            // first two.
            EXPECT_EQ(out[100 * channels + 2], 0.0f);
        }
    }
}

TEST(PreviewBus, GainMovesTowardItsTargetWithATenMillisecondConstant) {
    Rig rig;
    rig.shared->preview_gain.store(1.0f);
    rig.push(sample_start(sample_pcm(std::vector<float>(48000, 0.5f), std::vector<float>(48000, 0.5f))));
    // Takes the preview past its fade-in at gain 1, so that the next buffer shows the gain glide
    // alone.
    rig.run(256);
    rig.shared->preview_gain.store(0.0f);
    // 480 frames are 10 ms at 48 kHz. Sample 479 follows 480 gain steps, so the expected value is
    // 0.5 / e, about 0.184.
    const auto out = rig.run(480);
    // After one time constant (480 frames) the gain has fallen to 1/e.
    EXPECT_NEAR(out[2 * 479], 0.5 * std::exp(-1.0), 1e-4);
}

TEST(PreviewBus, NoOutputRateLeavesEverythingQueued) {
    Rig rig;
    rig.push(pc::PreviewStop{});
    std::vector<float> out(64, 0.25f);
    // Calls process directly because run always passes RATE. With a rate of 0 the command must
    // stay queued and the caller's samples must pass through unchanged.
    rig.bus.process(out.data(), out.size(), 2, 0.0, {}, rig.limiter);
    EXPECT_EQ(rig.shared->commands.size(), 1u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.25f; }));
}

// ---- note sources ----

TEST(PreviewBus, AOneNoteSequenceReleasesAtItsEndAndStopsAfterTheBar) {
    Rig rig;
    // [60, 100, 0, 1] at 120 BPM in 4/4: one bar of 96000 frames, the note
    // on at frame 0 and off at 24000 (one beat).
    rig.push(note_start({{0.0, 1.0, 60, 100}}, 4.0));
    // Processes frames 0 to 23999 and stops just before the note-off, so the note is still held;
    // the next buffer begins with the release.
    const auto left = rig.left(24000);
    ASSERT_TRUE(rig.bus.active().has_value());
    EXPECT_EQ(rig.bus.active()->loop_frames, 96000u);
    EXPECT_EQ(rig.bus.active()->sounding_count, 1u) << "still held at frame 24000";
    const auto after = rig.left(256);
    EXPECT_EQ(rig.bus.active()->sounding_count, 0u) << "released at frame 24000";

    // The note sounds at middle C.
    EXPECT_NEAR(tone_hz(left, 4800, 24000), 440.0 * std::pow(2.0, (60.0 - 69.0) / 12.0), 0.5);
    EXPECT_GT(rms(left, 4800, 24000), 0.04);

    // Brings the total to exactly 96000 frames (24000 + 256 + 71744), the end of the bar. The
    // sequence still counts as playing here, and only the following buffer finds it finished.
    const auto tail = rig.left(96000 - 24256);
    EXPECT_EQ(rig.bus.sounding_voices(), 0u) << "the release has ended";
    // Index 12000 of the tail is 12256 frames after the note-off, well past the audible release.
    EXPECT_LT(rms(tail, 12000, tail.size()), 1e-6);
    EXPECT_EQ(rig.bus.state(), pb::BusState::Playing) << "the sequence lasts its bar";
    rig.left(256);
    EXPECT_EQ(rig.bus.state(), pb::BusState::Idle);
    EXPECT_EQ(rig.shared->preview_state.load(), 0u);
    EXPECT_GT(rms(after, 0, after.size()), 0.0) << "the release rings on";
}

TEST(PreviewBus, NoteSegmentsStopAtTheChunkEnd) {
    // A note far longer than the scratch buffers, in buffers of odd sizes:
    // every segment must end with its chunk (the sanitizer build sees any
    // write past the scratch).
    Rig rig;
    rig.push(note_start({{0.0, 3.0, 72, 127}}, 4.0));
    for (std::size_t frames : {1000u, 37u, 4096u, 255u, 257u}) {
        const auto out = rig.run(frames);
        EXPECT_TRUE(
            std::all_of(out.begin(), out.end(), [](float s) { return std::isfinite(s) && std::abs(s) < 1.0f; }));
    }
    // The five buffers add up to 5645 frames, far short of the note-off at 72000, so the one note
    // must still be held.
    EXPECT_EQ(rig.bus.active()->sounding_count, 1u);
}

TEST(PreviewBus, MoreThanSixtyFourNotesAreSkippedNotStolen) {
    Rig rig;
    std::vector<pc::PreviewNote> notes;
    // The cast is needed because 30 + p is an int, which a braced initialiser will not narrow to
    // uint8_t. The 70 pitches, 30 to 99, are all different and all start at beat 0.
    for (std::uint8_t p = 0; p < 70; ++p) notes.push_back({0.0, 2.0, static_cast<std::uint8_t>(30 + p), 100});
    rig.push(note_start(std::move(notes), 4.0));
    rig.run(256);
    EXPECT_EQ(rig.bus.active()->sounding_count, 64u);
    // next_note moves past all 70 notes though only 64 sound: the six without a voice are
    // consumed, not kept for a later try.
    EXPECT_EQ(rig.bus.active()->next_note, 70u);
    EXPECT_EQ(rig.bus.sounding_voices(), 64u);
}

TEST(PreviewBus, ALoopingSequenceStartsOverAtItsLength) {
    Rig rig;
    rig.push(note_start({{0.0, 0.5, 69, 100}}, 4.0, true));
    rig.left(96000);
    // The half-beat note ends at frame 12000 of each pass, so a held note after 96000 + 256 frames
    // can only come from the restart. note_position counts from the loop start, hence 256.
    rig.left(256);
    ASSERT_TRUE(rig.bus.active().has_value());
    EXPECT_EQ(rig.bus.active()->note_position, 256u);
    EXPECT_EQ(rig.bus.active()->sounding_count, 1u) << "the note started again";
}

// ---- the safety limiter ----

TEST(SafetyLimiter, APeakOfTwoIsBroughtToTheCeilingAndReleasesOverFiftyMilliseconds) {
    pb::SafetyLimiter limiter;
    std::vector<float> loud = {2.0f, -1.0f};
    // Two samples at two channels are a single frame, whose peak is the 2.0 on the left. The last
    // argument being true allows new reduction; false only lets the existing reduction decay.
    pb::run_safety_limiter(limiter, loud.data(), loud.size(), 2, 48000.0f, true);
    EXPECT_NEAR(loud[0], limiter.ceiling, 1e-6f);
    // Bringing a peak of 2 to the ceiling takes a gain of ceiling / 2, and gain_reduction stores
    // one minus that gain.
    const float reduction = 1.0f - limiter.ceiling / 2.0f;
    EXPECT_NEAR(limiter.gain_reduction, reduction, 1e-7f);

    // Release only: the reduction shrinks by exp(-1 / 2400) per frame.
    std::vector<float> quiet(2 * 4800, 0.5f);
    pb::run_safety_limiter(limiter, quiet.data(), quiet.size(), 2, 48000.0f, false);
    for (std::size_t n : {0u, 2399u, 4799u}) {
        // 2400 frames are 50 ms at 48 kHz. The decay step comes before the frame is scaled, so
        // frame n has had n + 1 steps; at n = 2399 the reduction is down to 1/e.
        const double expected = 0.5 * (1.0 - reduction * std::exp(-static_cast<double>(n + 1) / 2400.0));
        EXPECT_NEAR(quiet[2 * n], expected, 2e-5) << n;
    }
}

TEST(SafetyLimiter, ANewRateStartsOverAndTinyReductionsEnd) {
    pb::SafetyLimiter limiter;
    std::vector<float> loud = {4.0f};
    pb::run_safety_limiter(limiter, loud.data(), 1, 1, 48000.0f, true);
    ASSERT_GT(limiter.gain_reduction, 0.0f);
    std::vector<float> quiet = {0.5f};
    // The rate differs from the previous call, which clears the reduction before the sample is
    // scaled, so 0.5 comes out exactly.
    pb::run_safety_limiter(limiter, quiet.data(), 1, 1, 44100.0f, false);
    EXPECT_EQ(limiter.gain_reduction, 0.0f);
    EXPECT_EQ(quiet[0], 0.5f);
    // The rate is the same as in the last call, so the reset for a new rate plays no part: the
    // reduction goes to exactly 0 because it is tiny, instead of decaying on without end.
    limiter.gain_reduction = 0.0000009f;
    pb::run_safety_limiter(limiter, quiet.data(), 1, 1, 44100.0f, false);
    EXPECT_EQ(limiter.gain_reduction, 0.0f);
}

TEST(PreviewBus, APreviewPeakOfTwoOnSilenceLeavesTheBusAtTheCeiling) {
    Rig rig;
    rig.shared->preview_gain.store(2.0f);
    rig.push(sample_start(sample_pcm(std::vector<float>(4800, 1.0f), std::vector<float>(4800, 1.0f))));
    const auto out = rig.run(1024);
    const float peak = *std::max_element(out.begin(), out.end());
    EXPECT_NEAR(peak, rig.limiter.ceiling, 1e-5f);
    // The last sample checks that the limiter still holds the ceiling under a steady input, not
    // only at the first peak.
    EXPECT_NEAR(out.back(), rig.limiter.ceiling, 1e-5f);
}

TEST(PreviewBus, APreviewedBufferIsSanitisedWholeAndAQuietOneOnlyReleases) {
    Rig rig;
    rig.shared->preview_gain.store(0.0f);
    // At gain 0 the preview adds no sound, so the changes to the buffer come from the processing
    // that an active preview switches on.
    rig.push(sample_start(sample_pcm(std::vector<float>(4800, 1.0f), std::vector<float>(4800, 1.0f))));
    std::vector<float> out = {std::nanf(""), 9.0f, 0.1f, 0.1f};
    rig.bus.process(out.data(), out.size(), 2, RATE, {}, rig.limiter);
    EXPECT_EQ(out[0], 0.0f);
    // The 9.0 is first clamped to 8.0, then scaled by a gain of ceiling / 8, which lands it on the
    // ceiling. The NaN in the same frame becomes 0 and does not spoil the peak.
    EXPECT_NEAR(out[1], 8.0f * (1.0f - (1.0f - rig.limiter.ceiling / 8.0f)), 1e-5f);

    Rig idle;
    std::vector<float> untouched = {9.0f, 0.1f};
    idle.bus.process(untouched.data(), untouched.size(), 2, RATE, {}, idle.limiter);
    EXPECT_EQ(untouched[0], 9.0f) << "nothing previewed and no reduction: no processing";
}

// ---- the audio thread's rules ----

TEST(PreviewBus, TheStageNeitherAllocatesNorFrees) {
    Rig rig;
    // Sources whose only owner is the queue: dropping one would free it.
    rig.push(sample_start(sample_pcm(std::vector<float>(4800, 0.5f), std::vector<float>(4800, 0.5f))));
    rig.push(note_start({{0.0, 1.0, 60, 100}, {0.5, 1.0, 64, 100}}, 4.0));
    std::vector<float> out(512);
    // Captures by reference, so a guarded call uses the buffer allocated above. Queueing commands
    // is also done outside the guards, as building the sources allocates.
    const auto stage = [&](pb::TransportView transport) {
        rig.bus.process(out.data(), out.size(), 2, RATE, transport, rig.limiter);
    };
    {
        test_support::AllocGuard guard;
        for (int b = 0; b < 40; ++b) stage({1.0, 120.0, true});
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.frees(), 0u);
    }
    // Both starts are taken in the first buffer and the later one wins, so the active source is
    // the notes alternative of the variant.
    ASSERT_EQ(rig.bus.active()->source.index(), 1u) << "the notes play";
    rig.push(pc::PreviewStop{});
    rig.push(sample_start(sample_pcm({1.0f}, {1.0f})));
    rig.push(pc::PreviewStop{});
    {
        test_support::AllocGuard guard;
        // 2048 frames are more than the 240 of the stop fade, so the notes are retired inside the
        // guarded block too. The start between the two stops is dropped unheard.
        for (int b = 0; b < 8; ++b) stage({});
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.frees(), 0u);
    }
    // The three are the replaced sample, the stopped notes and the cancelled sample. Draining
    // stays outside the guards because letting go of a last reference may free memory.
    EXPECT_EQ(rig.shared->drain_retired(), 3u) << "every source came back through the retired queue";
}

}  // namespace

}  // namespace preview_bus_test
