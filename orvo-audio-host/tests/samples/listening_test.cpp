// Listening decodes: the request, the PCM file written, and cancellation at
// every check point.
#include "samples/listening_decode_jobs.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "durability_trace.h"
#include "fixtures.h"
#include "process_harness.h"
#include "samples/sample_decode.h"

namespace listening_test {

namespace {

namespace fs = std::filesystem;
using listening_decode_jobs::ListeningJob;
using nlohmann::json;

// The bytes are copied as they are, which gives the right values on a little-endian machine. The
// count is rounded down, so 960000 bytes give 240000 samples and up to 3 odd bytes at the end
// would be dropped unnoticed.
std::vector<float> read_f32le(const std::string& path) {
    const auto bytes = fixtures::read_bytes(path);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// For jobs that are to run to their end: each check point is told to go on.
const listening_decode_jobs::CancelTest NEVER = [] { return false; };

TEST(ListeningRequest, EveryRefusalInOrder) {
    ::unsetenv("ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS");
    // A request that passes every check. Each case below alters or removes a single key of it, so
    // the refusal can only be due to that key.
    const json good = {
        {"inputFilePath", "/in.wav"}, {"format", "wav"}, {"outputFilePath", "/out.f32"}, {"maxSeconds", 5}};
    const auto with = [&](const std::string& key, const json& value) { return fixtures::with_param(good, key, value); };
    const json& gone = fixtures::GONE;
    struct Case {
        std::string name;
        json params;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"input_missing", with("inputFilePath", gone), "decode_listening_pcm requires inputFilePath"},
        {"input_empty", with("inputFilePath", ""), "decode_listening_pcm requires inputFilePath"},
        {"input_relative", with("inputFilePath", "in.wav"), "decode_listening_pcm inputFilePath must be absolute"},
        {"input_nul", with("inputFilePath", std::string("/in\0.wav", 8)),
         "decode_listening_pcm inputFilePath must be absolute"},
        {"format_missing", with("format", gone), "decode_listening_pcm requires format"},
        {"format_upper", with("format", "WAV"), "decode_listening_pcm does not support format 'WAV'"},
        {"format_wave", with("format", "wave"), "decode_listening_pcm does not support format 'wave'"},
        {"output_missing", with("outputFilePath", gone), "decode_listening_pcm requires outputFilePath"},
        {"output_relative", with("outputFilePath", "out.f32"), "outputFilePath must be absolute"},
        {"output_number", with("outputFilePath", 3), "render_offline request is malformed"},
        {"seconds_missing", with("maxSeconds", gone),
         "decode_listening_pcm maxSeconds must be an integer from 1 to 600"},
        {"seconds_zero", with("maxSeconds", 0), "decode_listening_pcm maxSeconds must be an integer from 1 to 600"},
        {"seconds_601", with("maxSeconds", 601), "decode_listening_pcm maxSeconds must be an integer from 1 to 600"},
        {"seconds_fraction", with("maxSeconds", 2.5),
         "decode_listening_pcm maxSeconds must be an integer from 1 to 600"},
        {"seconds_whole_float", with("maxSeconds", 5.0),
         "decode_listening_pcm maxSeconds must be an integer from 1 to 600"},
        {"seconds_text", with("maxSeconds", "10"), "decode_listening_pcm maxSeconds must be an integer from 1 to 600"},
        {"seconds_negative", with("maxSeconds", -1),
         "decode_listening_pcm maxSeconds must be an integer from 1 to 600"},
    };
    for (const auto& c : cases) {
        auto parsed = listening_decode_jobs::parse_listening_request(c.params);
        // Fatal, because the lines below read error(), which must not be done on a parsed request.
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error().message, c.message) << c.name;
        EXPECT_EQ(parsed.error().code, "invalid_request") << c.name;
        EXPECT_FALSE(parsed.error().recoverable) << c.name;
    }
    // The two ends of the range are accepted, while 0 and 601 are refused above; together they pin
    // the limits exactly.
    for (const int seconds : {1, 600})
        EXPECT_TRUE(listening_decode_jobs::parse_listening_request(with("maxSeconds", seconds)));
}

// Each test gets its own temporary folder, so outputs and folder listings of one test cannot
// disturb another.
class Listening : public ::testing::Test {
protected:
    // Writes the samples as a float WAV and returns its path. Samples of several channels are
    // interleaved, so a stereo second at 44100 Hz takes 88200 values. Float storage keeps them
    // exact, which lets a test compare the output with its source.
    std::string wav(const std::string& name, const std::vector<float>& samples, int rate, int channels) {
        const std::string path = tmp.file(name);
        fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, channels, samples);
        return path;
    }
    test_support::TempDir tmp;
};

TEST_F(Listening, ACutDecodeAtTheOutputRateIsWrittenAsItIs) {
    // 480000 samples at 48 kHz last 10 s. The job's limit of 5 s keeps 5 * 48000 = 240000 frames,
    // which at 4 bytes each fill 960000 bytes.
    const std::vector<float> tone = fixtures::sine(480000, 1, 440, 48000, 0.5);
    // The folder "out" does not exist yet, so the job has to create it before it can write.
    const ListeningJob job{wav("tone.wav", tone, 48000, 1), "wav", tmp.file("out/tone.f32"), 5};
    auto result = listening_decode_jobs::decode_listening_pcm(job, NEVER);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->frames, 240000u);
    EXPECT_EQ(result->source_duration_seconds, 10.0) << "the whole file, though cut at maxSeconds";
    EXPECT_EQ(fs::file_size(job.output_path), 960000u);
    const auto written = read_f32le(job.output_path);
    // Compared bit for bit rather than within a tolerance, as no rate conversion may touch samples
    // already at 48 kHz. The range is that of the written half, so the rest of the tone plays no
    // part.
    EXPECT_TRUE(std::equal(written.begin(), written.end(), tone.begin()));
    // The exact text pins the form clients see as well, such as the duration written as 10.0 and
    // not 10.
    EXPECT_EQ(result->payload().dump(),
              R"({"channels":1,"frames":240000,"sampleRate":48000,"sourceDurationSeconds":10.0})");
    EXPECT_EQ(fixtures::names_in(tmp.file("out")), std::vector<std::string>{"tone.f32"});
}

TEST_F(Listening, StereoIsMixedToMonoAndConverted) {
    // Constant channels make the mix easy to foresee: (0.5 - 0.25) / 2 = 0.125 in each frame.
    // Taking only the left channel would give 0.5, and a sum without halving 0.25.
    std::vector<float> stereo(44100 * 2);
    for (std::size_t i = 0; i < 44100; ++i) {
        stereo[2 * i] = 0.5f;
        stereo[2 * i + 1] = -0.25f;
    }
    const ListeningJob job{wav("st.wav", stereo, 44100, 2), "wav", tmp.file("st.f32"), 10};
    auto result = listening_decode_jobs::decode_listening_pcm(job, NEVER);
    ASSERT_TRUE(result) << result.error().message;
    // One second goes in, 44100 frames, and one second comes out at 48 kHz; the limit of 10 s cuts
    // nothing.
    EXPECT_EQ(result->frames, 48000u);
    const auto written = read_f32le(job.output_path);
    ASSERT_EQ(written.size(), 48000u);
    // Away from the edges the converted constant is the mean of the channels.
    for (std::size_t i = 1000; i < 47000; i += 997) EXPECT_NEAR(written[i], 0.125f, 1e-3f) << i;
}

TEST_F(Listening, TheFileIsSyncedBeforeItIsMovedAndItsFolderAfter) {
    const ListeningJob job{wav("s.wav", std::vector<float>(480, 0.1f), 48000, 1), "wav", tmp.file("s.f32"), 1};
    // Made after the input has been written, so the trace holds what the decode itself does.
    // Syncing the file before the move keeps a crash from leaving the final name on incomplete
    // data, and syncing the folder afterwards makes the move itself last.
    durability::Watch watch;
    ASSERT_TRUE(listening_decode_jobs::decode_listening_pcm(job, NEVER));
    EXPECT_EQ(watch.calls(), (std::vector<std::string>{"sync file", "move", "sync folder"}));
}

TEST_F(Listening, RatesBelowTheMinimumAreRefused) {
    // 2000 samples at 2000 Hz are a full second of valid audio, so the rate is the only thing to
    // refuse.
    const ListeningJob job{wav("low.wav", std::vector<float>(2000, 0.1f), 2000, 1), "wav", tmp.file("low.f32"), 5};
    auto result = listening_decode_jobs::decode_listening_pcm(job, NEVER);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "decode_failed");
    EXPECT_EQ(result.error().message, "audio sample rate 2000 Hz is below the 3000 Hz listening minimum");
    EXPECT_FALSE(fs::exists(job.output_path));
}

TEST_F(Listening, OutputFailuresAreOutputFailed) {
    const std::string input = wav("in.wav", std::vector<float>(480, 0.1f), 48000, 1);
    // One plain file serves two cases: it is the target of the symlink, and it stands where the
    // last case needs a folder, which is why creating that folder fails with "File exists".
    std::ofstream(tmp.file("file")) << "x";
    fs::create_symlink(tmp.file("file"), tmp.file("link.f32"));
    struct Case {
        std::string output;
        std::string message;
    };
    const std::vector<Case> cases = {
        {tmp.file("link.f32"), "outputFilePath must not be a symlink"},
        {tmp.file("x/../y.f32"), "outputFilePath contains parent directory traversal"},
        {tmp.file("file/sub.f32"), "failed to create offline output directory: File exists (os error 17)"},
    };
    for (const auto& c : cases) {
        auto result = listening_decode_jobs::decode_listening_pcm({input, "wav", c.output, 1}, NEVER);
        ASSERT_FALSE(result) << c.output;
        EXPECT_EQ(result.error().code, "output_failed");
        EXPECT_EQ(result.error().message, c.message);
    }
    // The single byte written above is still all the file holds, so nothing was written through
    // the link.
    EXPECT_EQ(fixtures::read_bytes(tmp.file("file")).size(), 1u) << "the link's target is untouched";
}

// A cancel seen at the k-th check point, for every k: the job ends canceled,
// no file is left, and a file already at the output path survives; past the
// last check point the job succeeds.
TEST_F(Listening, ACancelAtEveryCheckPointLeavesNoFile) {
    // Stereo at 44.1 kHz makes the job go through mixing and rate conversion too, so that their
    // check points are counted along with those of decoding and writing.
    std::vector<float> stereo = fixtures::sine(70000, 2, 300, 44100, 0.4);
    const ListeningJob job{wav("in.wav", stereo, 44100, 2), "wav", tmp.file("out/take.f32"), 60};
    fs::create_directory(tmp.file("out"));
    // A file of 5 bytes at the output path, by which each canceled run can show that it replaced
    // nothing.
    std::ofstream(job.output_path) << "older";
    int check_points = 0;
    // Each round runs the whole job again and cancels one check point later. The first round that
    // succeeds had fewer than k polls, so the job has k - 1 check points: with 80 of them, round
    // 81 is the first to get through.
    for (int k = 1;; ++k) {
        int polls = 0;
        // Once reached, the cancel stays on for later polls as well, as a real one would.
        const listening_decode_jobs::CancelTest cancel_at_k = [&] { return ++polls >= k; };
        auto result = listening_decode_jobs::decode_listening_pcm(job, cancel_at_k);
        if (result) {
            check_points = k - 1;
            break;
        }
        SCOPED_TRACE(k);
        EXPECT_EQ(result.error().code, "canceled");
        // The wording may differ with the stage that notices the cancel; the code has to be the
        // same at each point.
        EXPECT_TRUE(result.error().message == "listening decode canceled" ||
                    result.error().message == "sample decode canceled")
            << result.error().message;
        EXPECT_EQ(fixtures::names_in(tmp.file("out")), std::vector<std::string>{"take.f32"})
            << "no temporary file stays";
        EXPECT_EQ(fixtures::read_bytes(job.output_path).size(), 5u) << "the older file survives";
        // Ends the test if the job never succeeds, since the loop has no other bound.
        ASSERT_LT(k, 1000);
    }
    // Decoder (5), mix (2), before conversion, converter (68 full chunks),
    // after conversion, writer (2) and before the move.
    EXPECT_EQ(check_points, 80);
    // 76190 frames of 4 bytes are 304760 bytes, so the last run did replace the 5 bytes that the
    // canceled ones had left alone.
    EXPECT_EQ(fs::file_size(job.output_path), 4u * 76190);  // 70000 frames at 44.1 kHz, 76190.48 at 48 kHz
}

// The output folder renamed while the samples are written: the job fails, and
// no file is left under the requested name or in the renamed folder.
TEST_F(Listening, AFolderRenamedWhileTheFileIsWrittenFailsTheJob) {
    const std::string output = tmp.file("out/take.f32");
    bool renamed = false;
    // Asked first once the temporary file has been made in the folder.
    const listening_decode_jobs::CancelTest rename_folder = [&] {
        // Done on the first poll only, because a second rename would find no "out" folder and
        // throw.
        if (!renamed) fs::rename(tmp.file("out"), tmp.file("renamed"));
        renamed = true;
        // The job is told to go on, so its failure comes from the moved folder and not from a
        // cancel.
        return false;
    };
    const std::vector<float> samples(200000, 0.25f);
    // The writer is called directly: in a whole decode the earlier stages poll first, before the
    // output folder exists, and the rename would throw.
    auto written = listening_decode_jobs::write_f32le(output, samples, rename_folder);
    // Shows that the writer did poll; otherwise the folder would never have moved and the checks
    // below would test nothing.
    ASSERT_TRUE(renamed);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "output_failed");
    EXPECT_EQ(written.error().message, "failed to finalize offline output file: the output folder " + tmp.file("out") +
                                           " was moved or replaced while the file was written");
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(fixtures::names_in(tmp.file("renamed")).empty());
}

TEST(ListeningJobs, ThreadNamesAreCutToFifteenBytes) {
    listening_decode_jobs::ListeningJobRegistry registry;
    // Carries the name from the job's thread to this one. The get() below blocks until the
    // callback has set it, so the callback is done with `name` while it still exists.
    std::promise<std::string> name;
    auto got = name.get_future();
    // The input is meant not to exist, so the job ends quickly with an error and nothing is
    // written to the output path.
    ASSERT_TRUE(registry.start("r", {"/missing.wav", "wav", "/tmp/never.f32", 1},
                               [&](listening_decode_jobs::ListeningJobFinished done) {
                                   // The callback runs on the job's own thread, so pthread_self()
                                   // names that thread. Linux allows 16 bytes for a thread name
                                   // with its closing zero, which leaves the 15 characters of
                                   // "decode-listenin".
                                   char buffer[32] = {};
                                   ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
                                   EXPECT_FALSE(done.result);
                                   name.set_value(buffer);
                               }));
    EXPECT_EQ(got.get(), "decode-listenin");
    // The callback kept only the thread name, so a result is made by hand under the id "r" of the
    // started job. Passing it to finish() must leave the registry empty, whatever the result says.
    listening_decode_jobs::ListeningJobFinished finished{
        "r", std::unexpected(listening_decode_jobs::ListeningJobError::canceled())};
    registry.finish(finished);
    EXPECT_EQ(registry.size(), 0u);
}

}  // namespace

}  // namespace listening_test
