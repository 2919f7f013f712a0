// Candidate normalisation: the request, the profiles and their limits, the
// signal processing and the WAV written.
#include "samples/sound_candidate_normalize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "durability_trace.h"
#include "fixtures.h"
#include "process_harness.h"
#include "samples/sound_candidate_jobs.h"

namespace normalize_test {

namespace {

namespace fs = std::filesystem;
namespace scn = sound_candidate_normalize;
using nlohmann::json;

// The three profiles ask for different things of the normaliser. In the tests below the one-shot
// profile mixes to mono, trims and fades, the loop profile needs a target frame count, and the
// sample profile accepts twice the input bytes of the one-shot.
const char* ONE_SHOT = "orvo.generated-one-shot.v1";
const char* SAMPLE = "orvo.generated-sample.v1";
const char* LOOP = "orvo.generated-loop.v1";
// Shared by the tests that are not about cancelling: its callback answers false, so each check
// lets the work go on.
const scn::cancel::NormalizeCancel NEVER([] { return false; });
// Linear peak for -1 dBFS: 10^(-1/20) = 0.8912509. It is a float so that written samples can be
// compared with it exactly.
constexpr float TARGET = 0.8912509f;

// What libsndfile reports about a file. The zero defaults stand for a file that could not be
// opened, so a check on channels, rate or size then fails plainly.
struct Written {
    int channels = 0;
    int rate = 0;
    int format = 0;
    std::vector<float> samples;
};

// Reads the result back through libsndfile instead of the project's own reader, so a header that
// only our code understands would be noticed. A failed open returns the defaults.
Written read_wav(const std::string& path) {
    // libsndfile wants the format field zeroed before it opens a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Written w;
    if (f == nullptr) return w;
    w.channels = info.channels;
    w.rate = info.samplerate;
    w.format = info.format;
    // The read below counts in frames but fills interleaved samples, so the buffer needs frames
    // times channels: 100 stereo frames take 200 floats.
    w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, w.samples.data(), info.frames);
    sf_close(f);
    return w;
}

// Gives each test its own temporary folder, with results in a subfolder apart from the inputs. A
// listing of that subfolder therefore shows just what the normaliser left behind, temporary files
// included.
class Normalize : public ::testing::Test {
protected:
    // Float WAV keeps the given values as they are, so expected levels can be worked out without
    // rounding to 16 bits.
    std::string wav(const std::string& name, const std::vector<float>& samples, int rate, int channels) {
        const std::string path = tmp.file(name);
        fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, channels, samples);
        return path;
    }
    // Fixes the output path and profile version "1". Without a target the call suits the one-shot
    // and sample profiles; a loop must pass one or it is refused.
    scn::Outcome<scn::NormalizeResult> run(const std::string& input, const std::string& profile,
                                           std::optional<std::uint64_t> target = std::nullopt,
                                           const scn::cancel::NormalizeCancel& cancel = NEVER) {
        return scn::normalize_sound_candidate(input, out(), profile, "1", target, cancel);
    }
    std::string out() const { return tmp.file("out/result.wav"); }
    // The folder must exist beforehand: the writer refuses an output whose parent is missing.
    void SetUp() override { fs::create_directory(tmp.file("out")); }

    test_support::TempDir tmp;
};

TEST_F(Normalize, OneShotIsMixedConvertedFadedAndBroughtToMinusOneDbfs) {
    // Left 0.5 and right 0: the mono mean is 0.25 throughout.
    std::vector<float> stereo(44100 * 2, 0.0f);
    // Even indices are the left channel of the interleaved data.
    for (std::size_t i = 0; i < 44100; ++i) stereo[2 * i] = 0.5f;
    auto result = run(wav("shot.wav", stereo, 44100, 2), ONE_SHOT);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->output_frame_count, 48000u);
    EXPECT_EQ(result->output_channels, 1u);
    EXPECT_EQ(result->source_channels, 2u);
    EXPECT_EQ(result->source_sample_rate, 44100u);
    EXPECT_EQ(result->source_duration_seconds, 1.0);
    EXPECT_EQ(result->output_duration_seconds, 1.0);
    // Trim positions are counted in frames after rate conversion, which is why the end is 48000
    // and not 44100. The level is constant, so nothing is cut.
    EXPECT_EQ(result->trim_start_frames, 0u);
    EXPECT_EQ(result->trim_end_frames, 48000u);
    // The gain is derived from the mixed peak: 0.8912509 / 0.25 = 3.565, about 11.04 dB. Taking
    // the peak of the left channel instead would give 6 dB less.
    EXPECT_NEAR(result->gain_db, 20.0 * std::log10(0.8912509 / 0.25), 1e-9);
    EXPECT_NEAR(result->peak_dbfs, -1.0, 1e-6);

    const Written w = read_wav(out());
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, 48000);
    // The mask drops the container bits and keeps the sample encoding, because the container may
    // be reported as extensible WAV.
    EXPECT_EQ(w.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT) << "a plain reader sees float data";
    ASSERT_EQ(w.samples.size(), 48000u);
    // The fades last 240 frames, 5 ms at 48 kHz, and are linear. Frame 0 is silent, frame 120 is
    // at half of TARGET, and the fade out mirrors this from frame 47999 backwards.
    for (std::size_t k = 0; k < 240; ++k) {
        EXPECT_NEAR(w.samples[k], TARGET * static_cast<float>(k) / 240.0f, 1e-6f) << k;
        EXPECT_NEAR(w.samples[47999 - k], TARGET * static_cast<float>(k) / 240.0f, 1e-6f) << k;
    }
    // Between the fades the level must equal TARGET exactly. The step of 101 samples the range 240
    // to 47759 without checking each frame.
    for (std::size_t k = 240; k < 47760; k += 101) EXPECT_EQ(w.samples[k], TARGET) << k;
    const auto bytes = fixtures::read_bytes(out());
    // Guards the fixed offsets read below, since a shorter file would send the iterators past the
    // end.
    ASSERT_GE(bytes.size(), 68u);
    // The header takes 68 bytes and each mono float frame 4, so the file has 192068 bytes.
    EXPECT_EQ(bytes.size(), 68u + 48000 * 4);
    // Bytes 36 to 39 hold the extension size, 22, and the valid bits per sample, 32, both little
    // endian. The explicit length 4 is needed because the literal contains NUL bytes.
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), std::string("\x16\x00\x20\x00", 4));
    EXPECT_EQ(std::string(bytes.begin() + 60, bytes.begin() + 64), "data");
    // A listing with one name also proves that the temporary file was moved and not copied.
    EXPECT_EQ(fixtures::names_in(tmp.file("out")), std::vector<std::string>{"result.wav"});
}

TEST_F(Normalize, OneShotTrimAndShortFades) {
    std::vector<float> padded(300, 0.0f);
    // Frames 100 to 199 are audible. The negative level makes sure that trimming and the peak use
    // magnitudes and that the gain keeps the sign.
    std::fill(padded.begin() + 100, padded.begin() + 200, -0.5f);
    auto result = run(wav("short.wav", padded, 48000, 1), ONE_SHOT);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->trim_start_frames, 100u);
    // The end is exclusive: 200 - 100 = 100 frames remain.
    EXPECT_EQ(result->trim_end_frames, 200u);
    EXPECT_EQ(result->output_frame_count, 100u);
    const Written w = read_wav(out());
    ASSERT_EQ(w.samples.size(), 100u);
    // Two fades of 240 frames do not fit in 100, so each shrinks to half the length, 50. Frames 49
    // and 50 both reach 49/50 of the peak, so no frame gets to TARGET itself: the gain is set from
    // the level before the fades.
    for (std::size_t k = 0; k < 50; ++k) EXPECT_NEAR(w.samples[k], -TARGET * static_cast<float>(k) / 50.0f, 1e-6f) << k;
    for (std::size_t k = 50; k < 100; ++k)
        EXPECT_NEAR(w.samples[k], -TARGET * static_cast<float>(99 - k) / 50.0f, 1e-6f) << k;
}

// Both signals must keep their full length although half of their frames, the last one included,
// are silent. A one-shot whose peak lies below the trim threshold has no audible edge to cut to.
TEST_F(Normalize, QuietOneShotsAreNotTrimmedAndTinyPeaksStayFinite) {
    struct Case {
        std::string name;
        std::string profile;
        float level;
        std::size_t frames;
    };
    // A subnormal peak gives a gain beyond the float range: computed in
    // double, the silent samples stay 0 instead of becoming NaN.
    const std::vector<Case> cases = {{"below_threshold", ONE_SHOT, 0.0005f, 1000},
                                     {"subnormal", SAMPLE, 2.6e-39f, 1000}};
    // For the second case the gain is 0.8912509 / 2.6e-39, about 3.43e38, just over the float
    // maximum of about 3.40e38. As a float it would be infinite, and zero times infinity is NaN.
    for (const auto& c : cases) {
        std::vector<float> samples(c.frames, 0.0f);
        // Odd frames stay zero. They are the ones that would show a NaN, so the level must not
        // fill the whole buffer.
        for (std::size_t i = 0; i < c.frames; i += 2) samples[i] = c.level;
        // Each case writes to the same path, and the writer refuses an existing output. On the
        // first pass there is nothing to remove, which is no error.
        fs::remove(out());
        auto result = run(wav(c.name + ".wav", samples, 48000, 1), c.profile);
        ASSERT_TRUE(result) << c.name << ": " << result.error().message;
        EXPECT_EQ(result->output_frame_count, c.frames) << c.name;
        EXPECT_NEAR(result->peak_dbfs, -1.0, 1e-3) << c.name;
        const Written w = read_wav(out());
        EXPECT_TRUE(std::all_of(w.samples.begin(), w.samples.end(), [](float x) { return std::isfinite(x); }))
            << c.name;
        // NaN compares false with everything and could hide from the maximum, so the finite check
        // above has to come as well.
        EXPECT_EQ(*std::max_element(w.samples.begin(), w.samples.end()), TARGET) << c.name;
        EXPECT_EQ(w.samples[1], 0.0f) << c.name;
    }
}

TEST_F(Normalize, ASignalFadedToSilenceLeavesNoFile) {
    // Two audible samples: fades of one sample at each end take both to 0.
    std::vector<float> samples(100, 0.0f);
    // Trimming leaves these two frames, and half of two gives fades of one frame. A fade factor
    // starts at 0, so the first frame is silenced by the fade in and the last by the fade out.
    samples[40] = 0.5f;
    samples[41] = 0.5f;
    auto result = run(wav("two.wav", samples, 48000, 1), ONE_SHOT);
    ASSERT_FALSE(result);
    // This message differs from the one for silent input: here the input passes that check and
    // loses its sound only in processing.
    EXPECT_EQ(result.error(), (scn::NormalizeError{"candidate became silent after normalization", "invalid_request"}));
    EXPECT_TRUE(fixtures::names_in(tmp.file("out")).empty()) << "a retry must not find the file in the way";
}

// Each case breaks one rule and expects the exact message and code. Several inputs would fail a
// later check too, so the table also pins the order in which the rules are applied.
TEST_F(Normalize, RefusalsBeforeAnyOutput) {
    // A valid input for the request cases and the link, so that the refusal cannot come from the
    // audio.
    const std::string good = wav("good.wav", std::vector<float>(480, 0.5f), 48000, 1);
    fixtures::WavBytes wide;
    wide.channels = 1;
    // The header claims 64 bits per sample; channels and data are otherwise plausible, so that the
    // bit depth is what gets refused.
    wide.bits = 64;
    wide.data.assign(64, 0);
    fixtures::write_bytes(tmp.file("wide.wav"), wide.build());
    fixtures::WavBytes empty;
    empty.channels = 1;
    fixtures::write_bytes(tmp.file("empty.wav"), empty.build());
    fixtures::write_bytes(tmp.file("text.wav"), {'h', 'e', 'l', 'l', 'o'});
    // One byte over the one-shot limit of 4 MiB. The zeros are no WAV either, so the expected size
    // message shows that the size is checked before the content is parsed.
    fixtures::write_bytes(tmp.file("big.wav"), std::vector<unsigned char>(4194305, 0));
    std::vector<float> nan_inside(480, 0.1f);
    // A single bad sample in the middle of good ones must be enough for a refusal.
    nan_inside[7] = std::nanf("");
    // The link leads to a valid file, so following it would succeed. The pipe made next has no
    // writer, and a plain blocking open for reading would hang the test.
    fs::create_symlink(good, tmp.file("link.wav"));
    ::mkfifo(tmp.file("fifo.wav").c_str(), 0600);
    fs::create_directory(tmp.file("dir.wav"));
    struct Case {
        std::string name;
        std::string input;
        std::string profile;
        std::string version;
        std::optional<std::uint64_t> target;
        scn::NormalizeError error;
    };
    // Pipes and folders are answered with the byte limit of the profile: 4194304 for one-shots,
    // 8388608 for samples. Likewise a WAV without frames gets the frame limit message. In
    // "converted_too_long" the 80001 source frames at 8000 Hz become about 480006 at 48 kHz, so
    // the limit of 480000 is passed only after conversion.
    const std::vector<Case> cases = {
        {"version",
         good,
         ONE_SHOT,
         "2",
         {},
         {"unsupported sound candidate normalization profile version", "invalid_request"}},
        {"profile",
         good,
         "orvo.generated-drum.v1",
         "1",
         {},
         {"unsupported sound candidate normalization profile", "invalid_request"}},
        {"loop_without_target",
         good,
         LOOP,
         "1",
         {},
         {"loop normalization requires targetFrameCount", "invalid_request"}},
        {"shot_with_target",
         good,
         ONE_SHOT,
         "1",
         480,
         {"targetFrameCount is only valid for the loop profile", "invalid_request"}},
        {"link", tmp.file("link.wav"), ONE_SHOT, "1", {}, {"candidate input may not be a symlink", "invalid_request"}},
        {"fifo",
         tmp.file("fifo.wav"),
         ONE_SHOT,
         "1",
         {},
         {"candidate input exceeds 4194304 byte limit", "decode_limit_exceeded"}},
        {"directory",
         tmp.file("dir.wav"),
         SAMPLE,
         "1",
         {},
         {"candidate input exceeds 8388608 byte limit", "decode_limit_exceeded"}},
        {"missing",
         tmp.file("none.wav"),
         ONE_SHOT,
         "1",
         {},
         {"No such file or directory (os error 2)", "normalization_failed"}},
        {"too_big",
         tmp.file("big.wav"),
         ONE_SHOT,
         "1",
         {},
         {"candidate input exceeds 4194304 byte limit", "decode_limit_exceeded"}},
        {"not_wav",
         tmp.file("text.wav"),
         ONE_SHOT,
         "1",
         {},
         {"Ill-formed WAVE file: no RIFF tag found", "normalization_failed"}},
        {"three_channels",
         wav("three.wav", std::vector<float>(30, 0.1f), 48000, 3),
         SAMPLE,
         "1",
         {},
         {"candidate WAV format is unsupported", "invalid_request"}},
        {"rate_7000",
         wav("r7000.wav", std::vector<float>(30, 0.1f), 7000, 1),
         SAMPLE,
         "1",
         {},
         {"candidate WAV format is unsupported", "invalid_request"}},
        {"rate_200000",
         wav("r200k.wav", std::vector<float>(30, 0.1f), 200000, 1),
         SAMPLE,
         "1",
         {},
         {"candidate WAV format is unsupported", "invalid_request"}},
        {"bits_64",
         tmp.file("wide.wav"),
         SAMPLE,
         "1",
         {},
         {"candidate WAV bit depth is unsupported", "invalid_request"}},
        {"no_frames",
         tmp.file("empty.wav"),
         ONE_SHOT,
         "1",
         {},
         {"candidate input exceeds 480000 frame limit", "decode_limit_exceeded"}},
        {"shot_10_5_s",
         [&] {
             fixtures::WavBytes w;
             w.channels = 1;
             // 504000 frames are over the limit of 480000, while their 1008000 bytes stay under
             // the byte limit, so the frame count alone causes the refusal.
             w.data.assign(504000 * 2, 0x10);
             fixtures::write_bytes(tmp.file("long16.wav"), w.build());
             return tmp.file("long16.wav");
         }(),
         ONE_SHOT,
         "1",
         {},
         {"candidate input exceeds 480000 frame limit", "decode_limit_exceeded"}},
        {"converted_too_long",
         wav("slow.wav", std::vector<float>(80001, 0.1f), 8000, 1),
         ONE_SHOT,
         "1",
         {},
         {"candidate exceeds normalized duration or memory limit", "decode_limit_exceeded"}},
        {"non_finite",
         wav("nan.wav", nan_inside, 48000, 1),
         SAMPLE,
         "1",
         {},
         {"candidate contains a non-finite sample", "invalid_request"}},
        {"silence",
         wav("zero.wav", std::vector<float>(480, 0.0f), 48000, 1),
         SAMPLE,
         "1",
         {},
         {"candidate contains silence", "invalid_request"}},
    };
    // Calls the function directly, because the fixture's helper fixes the version that one case
    // needs to vary.
    for (const auto& c : cases) {
        auto result = scn::normalize_sound_candidate(c.input, out(), c.profile, c.version, c.target, NEVER);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, c.error.message) << c.name;
        EXPECT_EQ(result.error().code, c.error.code) << c.name;
    }
    // One look after the loop is enough: no case removes anything, so a file left by any of them
    // would still be there.
    EXPECT_TRUE(fixtures::names_in(tmp.file("out")).empty());
}

// A source may be at most 1.1 s longer than its target, and it may be padded only by a small gap:
// 3000 frames (0.0625 s) are accepted, 13920 (0.29 s) are not. The target itself must lie between
// 1 and 1440000 frames, which is 30 s at 48 kHz.
TEST(LoopTargets, CutPadOrRefuse) {
    const std::uint64_t frames = 96000;  // 2.0 s at 48 kHz
    struct Case {
        std::uint64_t target;
        std::string refusal;  // empty: fitted
    };
    const std::vector<Case> cases = {
        {96000, ""},
        {48000, ""},                                                         // 2.0 <= 1.0 + 1.1
        {40000, "loop source/output duration is outside trim/pad bounds"},   // 2.0 > 0.83 + 1.1
        {99000, ""},                                                         // 0.0625 s longer: padded
        {109920, "loop source/output duration is outside trim/pad bounds"},  // 0.29 s longer
        {0, "loop targetFrameCount is out of bounds"},
        {1440001, "loop targetFrameCount is out of bounds"},
    };
    for (const auto& c : cases) {
        // Built anew for each case because the call takes the buffer over by move.
        std::vector<float> stereo(frames * 2, 0.5f);
        auto fitted = scn::dsp::apply_loop_target_frames(std::move(stereo), 2, frames, c.target, NEVER, 2.0);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(fitted) << c.target;
            EXPECT_EQ(fitted.error().message, c.refusal) << c.target;
            continue;
        }
        ASSERT_TRUE(fitted) << c.target << ": " << fitted.error().message;
        EXPECT_EQ(fitted->frames, c.target);
        EXPECT_EQ(fitted->samples.size(), c.target * 2);
        EXPECT_EQ(fitted->trim_start, 0u);
        // The end marks the last source frame kept, not the padded length: for the target 99000 it
        // stays at 96000.
        EXPECT_EQ(fitted->trim_end, std::min(c.target, frames));
        // Counts samples, not frames, hence the factor 2. For 48000 it is 96000 and the padding
        // range below is empty; for 99000 it is 192000 and 6000 zeros follow.
        const auto kept = std::min<std::size_t>(c.target, frames) * 2;
        EXPECT_TRUE(std::all_of(fitted->samples.begin(), fitted->samples.begin() + static_cast<std::ptrdiff_t>(kept),
                                [](float x) { return x == 0.5f; }));
        EXPECT_TRUE(std::all_of(fitted->samples.begin() + static_cast<std::ptrdiff_t>(kept), fitted->samples.end(),
                                [](float x) { return x == 0.0f; }))
            << "padding is silence";
    }
}

TEST_F(Normalize, LoopsKeepTheirChannelsAndReachTheirTarget) {
    // Two seconds at 44.1 kHz convert to 96000 frames, so the target of 99000 makes the loop go
    // through rate conversion and padding in one run.
    std::vector<float> stereo = fixtures::sine(88200, 2, 220, 44100, 0.25);
    auto result = run(wav("loop.wav", stereo, 44100, 2), LOOP, 99000);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->output_channels, 2u);
    EXPECT_EQ(result->output_frame_count, 99000u);
    // Shows where the padding starts; the output frame count alone would not tell.
    EXPECT_EQ(result->trim_end_frames, 96000u);
    const Written w = read_wav(out());
    EXPECT_EQ(w.channels, 2);
    // 99000 frames of two channels. A mix to mono would leave half as many.
    EXPECT_EQ(w.samples.size(), 198000u);
}

TEST(LinearResample, InterpolatesBetweenNeighbours) {
    const auto start = scn::Clock::now();
    // Doubling the rate moves the read position by half a frame per output frame. Channels are
    // interpolated apart: frame 1 is (0 + 2) / 2 = 1 on the left and (1 + 3) / 2 = 2 on the right.
    auto up = scn::dsp::linear_resample_interleaved({0.0f, 1.0f, 2.0f, 3.0f}, 2, 24000, start, NEVER);
    ASSERT_TRUE(up);
    // Frames at positions 0, 0.5, 1, 1.5; the last repeats the last frame.
    EXPECT_EQ(*up, (std::vector<float>{0.0f, 1.0f, 1.0f, 2.0f, 2.0f, 3.0f, 2.0f, 3.0f}));
    // At 48 kHz already, the samples must come back unchanged.
    auto same = scn::dsp::linear_resample_mono({0.25f, 0.5f}, 48000, start, NEVER);
    EXPECT_EQ(*same, (std::vector<float>{0.25f, 0.5f}));
    auto count = scn::dsp::linear_resample_mono(std::vector<float>(44100, 0.1f), 44100, start, NEVER);
    EXPECT_EQ(count->size(), 48000u);
    // Three samples cannot form whole stereo frames, so the call refuses them and does not drop
    // the odd one.
    auto odd = scn::dsp::linear_resample_interleaved({1.0f, 2.0f, 3.0f}, 2, 44100, start, NEVER);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "candidate PCM channel framing is invalid");
    // Empty input is a success with an empty result, not a framing error.
    EXPECT_TRUE(scn::dsp::linear_resample_interleaved({}, 2, 44100, start, NEVER)->empty());
}

TEST(NormalizeGuards, CancelAndTimeLimit) {
    const scn::cancel::NormalizeCancel set([] { return true; });
    EXPECT_EQ(set.check().error(), (scn::NormalizeError{"sound candidate normalization canceled", "canceled"}));
    // The profile, the version and the input path are all unacceptable here, so the code
    // "canceled" can come only from a check made ahead of them.
    EXPECT_EQ(scn::normalize_sound_candidate("/in.wav", "/out.wav", "x", "9", std::nullopt, set).error().code,
              "canceled")
        << "checked first";
    const auto now = scn::Clock::now();
    EXPECT_TRUE(scn::check_time(now - std::chrono::seconds(4), 5));
    // A start in the future counts as no time elapsed. Taken as an unsigned difference it would
    // look like a huge duration and end the job at once.
    EXPECT_TRUE(scn::check_time(now + std::chrono::seconds(4), 5)) << "a clock before the start is no time";
    EXPECT_EQ(scn::check_time(now - std::chrono::seconds(6), 5).error(),
              (scn::NormalizeError{"normalization exceeded 5 second time limit", "decode_limit_exceeded"}));
}

// Gives the writer's tests their own suite name while keeping the temporary folder and its output
// subfolder.
class AtomicOutput : public Normalize {};

TEST_F(AtomicOutput, TheFileIsSyncedThenMovedThenItsFolderSynced) {
    // Must exist before the write, as it records the durability calls made during its lifetime.
    durability::Watch watch;
    auto written = scn::wav_io::write_atomic_wav(tmp.file("out/d.wav"), 1, std::vector<float>(10, 0.5f),
                                                 scn::Clock::now(), 5, NEVER);
    ASSERT_TRUE(written) << written.error().message;
    // The order is the guarantee: the data reaches the disk before the final name points to it,
    // and the folder is synced last so that the new name survives a crash too.
    EXPECT_EQ(watch.calls(), (std::vector<std::string>{"sync file", "move without replacing", "sync folder"}));
}

TEST_F(AtomicOutput, TheTemporaryFileSitsBesideTheOutputUnderThePid) {
    // The pid keeps two processes that write the same output from sharing a temporary file.
    EXPECT_EQ(scn::wav_io::temporary_output_path("/x/kick.wav"), "/x/kick.wav." + std::to_string(::getpid()) + ".tmp");
}

TEST_F(AtomicOutput, OutputRefusals) {
    fs::create_directory(tmp.file("real"));
    // The link leads to a real, writable folder, so the case fails because of the link and not
    // because of the place it points to.
    fs::create_symlink(tmp.file("real"), tmp.file("linked"));
    std::ofstream(tmp.file("real/taken.wav")) << "mine";
    const std::vector<float> samples(10, 0.5f);
    struct Case {
        std::string output;
        scn::NormalizeError error;
    };
    // The root has no parent, and a path ending in ".." has no file name, so neither can be given
    // a temporary neighbour. The missing parent is reported with the system's own text and another
    // code.
    const std::vector<Case> cases = {
        {"/", {"candidate output requires a parent directory", "invalid_request"}},
        {tmp.file("linked/a.wav"), {"candidate output parent must be a real directory", "invalid_request"}},
        {tmp.file("missing/a.wav"), {"No such file or directory (os error 2)", "normalization_failed"}},
        {tmp.file("real/.."), {"candidate output requires a file name", "invalid_request"}},
        {tmp.file("real/taken.wav"), {"candidate output already exists", "invalid_request"}},
    };
    for (const auto& c : cases) {
        auto written = scn::wav_io::write_atomic_wav(c.output, 1, samples, scn::Clock::now(), 5, NEVER);
        ASSERT_FALSE(written) << c.output;
        EXPECT_EQ(written.error(), c.error) << c.output;
    }
    EXPECT_EQ(fixtures::read_bytes(tmp.file("real/taken.wav")).size(), 4u) << "an existing output is never replaced";
    // Also covers the linked case, since a file written through the link would appear in this
    // folder.
    EXPECT_EQ(fixtures::names_in(tmp.file("real")), std::vector<std::string>{"taken.wav"});
}

// Another job writing the same output has its own temporary file, which is
// passed by and left alone.
TEST_F(AtomicOutput, AnotherJobsTemporaryFileIsLeftAlone) {
    const std::string output = tmp.file("out/busy.wav");
    // Exactly the name this process would pick first, so the writer is sure to meet the occupied
    // file.
    const std::string other = scn::wav_io::temporary_output_path(output);
    // The stream is a temporary and closes at the end of the statement, so all 23 bytes are in the
    // file before the writer runs.
    std::ofstream(other) << "another job writes here";
    auto written = scn::wav_io::write_atomic_wav(output, 1, std::vector<float>(10, 0.5f), scn::Clock::now(), 5, NEVER);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(fixtures::read_bytes(other).size(), 23u);
    // The header of 68 bytes plus ten floats of 4 bytes: the output is complete although the first
    // choice of temporary name was taken.
    EXPECT_EQ(fixtures::read_bytes(output).size(), 68u + 40u);
    EXPECT_EQ(fixtures::names_in(tmp.file("out")), (std::vector<std::string>{"busy.wav", fs::path(other).filename()}));
}

// The temporary file is named after the output; it must fit wherever the
// output's own name does, up to the longest legal name.
TEST_F(AtomicOutput, TheLongestLegalNamesAreWritten) {
    // The usual suffix is ".", the pid and ".tmp", so five bytes plus the digits. At 245 it fits
    // in 255 bytes only up to a five-digit pid; at 251 and 255 it cannot fit, and the writer needs
    // a shorter name.
    for (const std::size_t length : {245u, 251u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".wav";
        const std::string output = tmp.file("out/" + name);
        auto written =
            scn::wav_io::write_atomic_wav(output, 1, std::vector<float>(10, 0.5f), scn::Clock::now(), 5, NEVER);
        ASSERT_TRUE(written) << length << ": " << written.error().message;
        EXPECT_EQ(fixtures::read_bytes(output).size(), 68u + 40u) << length;
        EXPECT_EQ(fixtures::names_in(tmp.file("out")), std::vector<std::string>{name}) << length;
        // Keeps the listing of the next length down to one name.
        fs::remove(output);
    }
}

// Candidates carry at most two channels, but the writer takes any count: its
// mask sets one bit per channel, past the 18 that capture takes stop at.
TEST_F(AtomicOutput, TheHeaderSetsOneMaskBitPerChannel) {
    // WAV fields are little endian. Each byte is widened to 32 unsigned bits before shifting; as a
    // plain int, a top byte of 0x80 or more shifted by 24 would not fit.
    const auto u16_at = [](const std::vector<unsigned char>& b, std::size_t at) {
        return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8;
    };
    const auto u32_at = [](const std::vector<unsigned char>& b, std::size_t at) {
        return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
               std::uint32_t{b[at + 3]} << 24;
    };
    struct Case {
        std::uint32_t channels;
        std::uint32_t written_channels;
        std::uint32_t mask;
    };
    // Zero channels are written as one. The mask gets as many low bits as there are channels, for
    // example 19 bits for 0x7FFFF. The field has 32 bits, so at 33 channels it is simply full
    // while the channel count stays 33.
    for (const Case c : std::vector<Case>{
             {0, 1, 0x1}, {1, 1, 0x1}, {2, 2, 0x3}, {18, 18, 0x3FFFF}, {19, 19, 0x7FFFF}, {33, 33, 0xFFFFFFFF}}) {
        const std::string output = tmp.file("out/" + std::to_string(c.channels) + ".wav");
        // Three frames, sized by the written channel count so that the case with zero channels
        // still has samples.
        const std::vector<float> samples(c.written_channels * 3, 0.25f);
        auto written = scn::wav_io::write_atomic_wav(output, c.channels, samples, scn::Clock::now(), 5, NEVER);
        ASSERT_TRUE(written) << c.channels << ": " << written.error().message;
        const auto b = fixtures::read_bytes(output);
        ASSERT_EQ(b.size(), 68u + samples.size() * 4) << c.channels;
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
        // The RIFF size leaves out its own eight bytes of tag and length.
        EXPECT_EQ(u32_at(b, 4), b.size() - 8) << c.channels;
        // The tag for extensible WAV, the form that carries a channel mask.
        EXPECT_EQ(u16_at(b, 20), 0xFFFE) << c.channels;
        EXPECT_EQ(u16_at(b, 22), c.written_channels);
        EXPECT_EQ(u32_at(b, 24), 48000u);
        // Rate times bytes per frame: 384000 for stereo. Players use it for seeking and duration,
        // so it must follow the written channel count, not the requested one.
        EXPECT_EQ(u32_at(b, 28), 48000u * c.written_channels * 4) << c.channels << ": byte rate";
        EXPECT_EQ(u16_at(b, 32), c.written_channels * 4) << c.channels << ": block align";
        EXPECT_EQ(u32_at(b, 40), c.mask) << c.channels << ": channel mask";
        EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 64), "data");
        EXPECT_EQ(u32_at(b, 64), samples.size() * 4) << c.channels;
    }
}

TEST_F(AtomicOutput, CancellingWhileWritingLeavesNothing) {
    const std::string output = tmp.file("out/c.wav");
    // Counts every check the writer makes, those outside the sample loop included, so the number
    // in the condition depends on all of them.
    int polls = 0;
    // The third poll falls inside the sample loop (40000 samples: polls at 0, 16384, 32768).
    const scn::cancel::NormalizeCancel third([&] { return ++polls >= 4; });
    auto written =
        scn::wav_io::write_atomic_wav(output, 2, std::vector<float>(40000, 0.5f), scn::Clock::now(), 5, third);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "canceled");
    // The temporary file was already partly written at that moment, so cancelling has to remove it
    // as well.
    EXPECT_TRUE(fixtures::names_in(tmp.file("out")).empty());
}

TEST_F(AtomicOutput, AnOutputThatAppearsBeforeTheMoveIsNeverReplaced) {
    const std::string output = tmp.file("out/raced.wav");
    int polls = 0;
    // The last cancel check comes right before the move: another writer
    // creates the output at that moment.
    const scn::cancel::NormalizeCancel race([&] {
        // The file appears after any earlier test for an existing output, so only a move that
        // itself refuses to replace can catch it. The callback still answers false, as the job
        // must go on to that move.
        if (++polls == 4) std::ofstream(output) << "theirs";
        return false;
    });
    auto written = scn::wav_io::write_atomic_wav(output, 1, std::vector<float>(100, 0.5f), scn::Clock::now(), 5, race);
    // Ties the race to the last check. If the writer gains or loses a check, the file would appear
    // at another moment and the number above must change with it.
    ASSERT_EQ(polls, 4);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), (scn::NormalizeError{"candidate output already exists", "invalid_request"}));
    // The six bytes of "theirs" are still there.
    EXPECT_EQ(fixtures::read_bytes(output).size(), 6u);
    EXPECT_EQ(fixtures::names_in(tmp.file("out")), std::vector<std::string>{"raced.wav"})
        << "our temporary file is gone";
}

// Pins the order of the parameter checks: first that each text is present and not empty, then that
// both paths are absolute, then that they hold no NUL.
TEST(NormalizeRequest, ParametersInOrder) {
    const json good = {
        {"inputFilePath", "/in.wav"}, {"outputFilePath", "/out.wav"}, {"profileId", ONE_SHOT}, {"profileVersion", "1"}};
    // Returns a changed copy, so the cases do not affect each other; the GONE marker drops the
    // key.
    const auto with = [&](const std::string& key, const json& value) { return fixtures::with_param(good, key, value); };
    const json& gone = fixtures::GONE;
    const std::string frames_refusal = "normalize_sound_candidate targetFrameCount must be a non-negative integer";
    struct Case {
        std::string name;
        json params;
        std::string refusal;
        std::optional<std::uint64_t> target;
    };
    // Breaks two rules at once, a relative input and a missing output. The missing one must be
    // named, so all texts are looked for before any path is judged.
    json relative_no_output = with("outputFilePath", gone);
    relative_no_output["inputFilePath"] = "in.wav";
    // Whole numbers written as floats are accepted, and null means no target. The double 2^64, one
    // more than 64 bits can hold, is accepted and becomes the largest value, 18446744073709551615,
    // while 1e20 is refused. The explicit string lengths keep the NUL and what follows it.
    const std::vector<Case> cases = {
        {"input_missing", with("inputFilePath", gone), "normalize_sound_candidate requires inputFilePath", {}},
        {"output_empty", with("outputFilePath", ""), "normalize_sound_candidate requires outputFilePath", {}},
        {"profile_number", with("profileId", 1), "normalize_sound_candidate requires profileId", {}},
        {"version_missing", with("profileVersion", gone), "normalize_sound_candidate requires profileVersion", {}},
        {"relative_then_missing", relative_no_output, "normalize_sound_candidate requires outputFilePath", {}},
        {"relative", with("outputFilePath", "out.wav"), "candidate paths must be absolute", {}},
        // A NUL would cut the path short: out.wav for the first, s.wav for the second.
        {"output_nul",
         with("outputFilePath", std::string("/out.wav\0.txt", 13)),
         "path contains invalid characters",
         {}},
        {"input_nul", with("inputFilePath", std::string("/s.wav\0/../x", 12)), "path contains invalid characters", {}},
        {"relative_nul", with("inputFilePath", std::string("in\0.wav", 7)), "candidate paths must be absolute", {}},
        {"frames_whole_float", with("targetFrameCount", 48000.0), "", 48000},
        {"frames_integer", with("targetFrameCount", 96000), "", 96000},
        {"frames_null", with("targetFrameCount", nullptr), "", std::nullopt},
        {"frames_two_to_64", with("targetFrameCount", 18446744073709551616.0), "", 18446744073709551615ull},
        {"frames_fraction", with("targetFrameCount", 1.5), frames_refusal, {}},
        {"frames_negative", with("targetFrameCount", -1), frames_refusal, {}},
        {"frames_text", with("targetFrameCount", "48000"), frames_refusal, {}},
        {"frames_huge", with("targetFrameCount", 1e20), frames_refusal, {}},
    };
    for (const auto& c : cases) {
        auto parsed = sound_candidate_jobs::parse_normalize_request(c.params);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error(), c.refusal) << c.name;
        } else {
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
            // Parsing sets no upper bound of its own that fits the audio; the range for loops is
            // applied later, when the target is used.
            EXPECT_EQ(parsed->target_frame_count, c.target) << c.name;
        }
    }
}

}  // namespace

}  // namespace normalize_test
