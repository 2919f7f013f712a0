// The orvo-encode program: its result line and exit status, failures that leave
// no partial file, the temporary name, and FLAC runs checked by the flac tool.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <set>

#include "../fixtures.h"
#include "process_harness.h"

namespace cli_test {

namespace {

namespace fs = std::filesystem;

// Starts the built program as its own process, so the tests see what a caller sees: exit status,
// standard output and standard error.
test_support::RunResult encode_cli(std::vector<std::string> args) {
    return fixtures::run(ORVO_ENCODE_BIN, std::move(args));
}

// The defaults describe 44100 Hz stereo. A test whose raw file is mono has to pass the channel
// count, since the raw samples carry no format of their own.
std::vector<std::string> wav16(const std::string& in, const std::string& out, const char* rate = "44100",
                               const char* channels = "2") {
    return {"--input",     in,   "--output",      out,  "--format",   "wav",
            "--bit-depth", "16", "--sample-rate", rate, "--channels", channels};
}

// Lists one level only, without descending into folders. Comparing the whole set catches a
// leftover temporary file under whatever name it has.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// 200 floats are 100 stereo frames, and 44 header bytes plus 100 * 2 * 2 give 444. The peak comes
// from the one negative sample, so it also proves that magnitudes are compared. The keys are
// expected in alphabetical order.
TEST(EncoderCli, SuccessPrintsOneSortedLineAndExitsZero) {
    test_support::TempDir dir;
    std::vector<float> samples(200, 0.25f);
    samples[17] = -0.5f;
    fixtures::write_raw(dir.file("in.raw"), samples);
    auto r = encode_cli(wav16(dir.file("in.raw"), dir.file("out.wav")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"bytes\":444,\"clippedSamples\":0,\"frames\":100,\"ok\":true,\"peak\":0.5}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.raw", "out.wav"}));
}

// 0.1f is not exactly 0.1. Widened to double it prints as 0.10000000149011612, so a peak printed
// at float precision would fail here. The size is 44 + 2 * 2 = 48.
TEST(EncoderCli, PeakIsTheWidenedFloat) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("tenth.raw"), {0.1f, -0.05f});
    auto r = encode_cli(wav16(dir.file("tenth.raw"), dir.file("a.wav"), "48000", "1"));
    EXPECT_EQ(r.out, "{\"bytes\":48,\"clippedSamples\":0,\"frames\":2,\"ok\":true,\"peak\":0.10000000149011612}\n");
    fixtures::write_raw(dir.file("zero.raw"), {0.0f, 0.0f});
    // Silence must print as 0.0, not 0. Only the tail of the line is matched, which leaves the
    // size of the FLAC file open.
    r = encode_cli({"--input", dir.file("zero.raw"), "--output", dir.file("z.flac"), "--format", "flac", "--bit-depth",
                    "16", "--sample-rate", "96000", "--channels", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"clippedSamples\":0,\"frames\":2,\"ok\":true,\"peak\":0.0}\n"), std::string::npos) << r.out;
}

// 1.5 and 2.0 lie above full scale, but a float file can hold them as they are, so the clipped
// count stays 0 while the peak shows 2.0. The size is the 68-byte header plus four 4-byte samples,
// 84.
TEST(EncoderCli, FloatWavReportsNoClippingButTheTruePeak) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), {1.5f, -0.5f, 0.25f, 2.0f});
    auto r = encode_cli({"--input", dir.file("in.raw"), "--output", dir.file("out.wav"), "--format", "wav",
                         "--bit-depth", "32f", "--sample-rate", "88200", "--channels", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"bytes\":84,\"clippedSamples\":0,\"frames\":2,\"ok\":true,\"peak\":2.0}\n");
}

// The test creates none of the files it names, so each refusal has to come from the arguments
// alone. Failures are reported on standard output like successes, and standard error stays empty.
TEST(EncoderCli, ArgumentFailuresPrintCodeAndMessageAndExitOne) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // Two cases check the escaping of echoed arguments. The byte FF is not valid UTF-8 and must
    // come out as the replacement character EF BF BD, and the quote inside 4"8 must be escaped so
    // that the line remains valid JSON.
    const Case cases[] = {
        {{}, R"({"code":"invalid_args","message":"--input is required","ok":false})"},
        {{"--input", "a.raw", "--output"},
         R"({"code":"invalid_args","message":"--output requires a value","ok":false})"},
        {{"--\xff", "x"}, "{\"code\":\"invalid_args\",\"message\":\"unknown argument --\xEF\xBF\xBD\",\"ok\":false}"},
        {{"--input", "x", "--output", "x", "--format", "wav", "--sample-rate", "48000", "--channels", "1"},
         R"({"code":"invalid_args","message":"--input and --output must differ","ok":false})"},
        {{"--input", "a", "--output", "b", "--format", "flac", "--bit-depth", "32f", "--sample-rate", "48000",
          "--channels", "1"},
         R"({"code":"unsupported_combination","message":"FLAC supports 16-bit and 24-bit output only","ok":false})"},
        {{"--input", "a", "--output", "b", "--format", "wav", "--sample-rate", "4\"8", "--channels", "1"},
         R"({"code":"invalid_args","message":"unsupported --sample-rate 4\"8","ok":false})"},
    };
    for (const auto& c : cases) {
        auto r = encode_cli(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.line + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// The cases share one directory and run in turn, so a file left by one of them would also fail
// those after it.
TEST(EncoderCli, FailuresLeaveNoPartialFileAndKeepTheOldOutput) {
    test_support::TempDir dir;
    fixtures::write_file(dir.file("empty.raw"), "", 0);
    fixtures::write_raw(dir.file("short.raw"), fixtures::signal(1000, 1));
    fixtures::write_file(dir.file("out.mp3"), "keep", 4);
    fs::create_directory(dir.file("folder"));
    // Taken once every fixture exists; each failing run must bring the directory back to exactly
    // this set.
    const std::set<std::string> before = names_in(dir.path());

    struct Case {
        std::vector<std::string> args;
        std::string code;
        std::string message;
    };
    // The failures come from different stages: reading the input, creating the output in a folder
    // that does not exist, an MP3 input too short at 1000 frames, and the final rename. The
    // system's part of a message is built with strerror, so the test does not fix its wording.
    const Case cases[] = {
        {wav16(dir.file("empty.raw"), dir.file("out.wav")), "invalid_input", "input is empty"},
        {wav16(dir.file("missing.raw"), dir.file("out.wav")), "invalid_input",
         std::string("cannot open input: ") + std::strerror(ENOENT)},
        {wav16(dir.file("short.raw"), dir.file("none/out.wav"), "48000", "1"), "output_failed",
         std::string("cannot write WAV: ") + std::strerror(ENOENT)},
        {{"--input", dir.file("short.raw"), "--output", dir.file("out.mp3"), "--format", "mp3", "--bitrate", "128",
          "--sample-rate", "48000", "--channels", "1"},
         "invalid_input",
         "MP3 export needs at least 1376 frames of audio, got 1000"},
        // The writer finishes, then the rename onto a folder fails: the partial file must go.
        {wav16(dir.file("short.raw"), dir.file("folder"), "48000", "1"), "output_failed",
         std::string("cannot finalize output: ") + std::strerror(EISDIR)},
    };
    for (const auto& c : cases) {
        auto r = encode_cli(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "{\"code\":\"" + c.code + "\",\"message\":\"" + c.message + "\",\"ok\":false}\n");
        EXPECT_EQ(names_in(dir.path()), before) << c.message;
    }
    // The name check alone would miss an old output that was truncated or rewritten, so its
    // content is compared too.
    EXPECT_EQ(fixtures::read_bytes(dir.file("out.mp3")), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}

// Runs the encoder with a file-size limit, so writing fails part way through
// (with the signal ignored, an oversized write fails with EFBIG instead).
test_support::RunResult encode_cli_with_file_limit(std::vector<std::string> args, rlim_t max_bytes) {
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit limited = old;
    // Only the soft limit is lowered. The hard limit keeps its value, which lets this process
    // raise the soft one again afterwards without privileges.
    limited.rlim_cur = max_bytes;
    // An ignored signal stays ignored across exec, and the limit is inherited too, so both reach
    // the encoder. The signal is ignored before the limit drops and restored after the limit is
    // lifted; otherwise an oversized write by the test process in between could end it.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limited);
    auto result = encode_cli(std::move(args));
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    return result;
}

// The limit of 50000 bytes has to fall inside each output. The input lasts about 2.08 seconds:
// 24-bit WAV needs 600000 bytes of samples, and MP3 at 320 kbit/s about 83000. At 128 kbit/s the
// MP3 would need only about 33000 and would never hit the limit, so keep the bitrate high if this
// input changes.
TEST(EncoderCli, WriteFailuresMidFileAreReportedAndCleanedUp) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(100000, 2));
    const std::string too_large = std::strerror(EFBIG);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--format", "wav", "--bit-depth", "24"}, "cannot write WAV: " + too_large},
        {{"--format", "flac", "--bit-depth", "24"}, "cannot write FLAC: " + too_large},
        {{"--format", "mp3", "--bitrate", "320"}, "cannot write MP3: " + too_large},
    };
    for (const auto& [format, message] : cases) {
        std::vector<std::string> args = {"--input", dir.file("in.raw"), "--output", dir.file("out"), "--sample-rate",
                                         "48000",   "--channels",       "2"};
        args.insert(args.end(), format.begin(), format.end());
        auto r = encode_cli_with_file_limit(args, 50000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "{\"code\":\"output_failed\",\"message\":\"" + message + "\",\"ok\":false}\n");
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.raw"})) << message;
    }
}

// The old three bytes are not decodable audio, so a successful decode shows that the new file took
// their place.
TEST(EncoderCli, SuccessReplacesAnExistingOutput) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(3000, 2));
    fixtures::write_file(dir.file("out.mp3"), "old", 3);
    auto r = encode_cli({"--input", dir.file("in.raw"), "--output", dir.file("out.mp3"), "--format", "mp3", "--bitrate",
                         "320", "--sample-rate", "44100", "--channels", "2"});
    EXPECT_EQ(r.status, 0) << r.out;
    const auto decoded = fixtures::decode(dir.file("out.mp3"));
    ASSERT_TRUE(decoded.ok);
    // A lower bound, because MP3 codes whole blocks of samples and the decoded length may include
    // padding.
    EXPECT_GE(decoded.info.frames, 3000);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.raw", "out.mp3"}));
}

// The temporary name is the output name plus ".partial", which here is the input itself. Going
// ahead would destroy the samples before they were read, so the run must stop first, with the
// input unchanged byte for byte and no output created.
TEST(EncoderCli, InputThatIsTheTemporaryFileIsRefusedUntouched) {
    test_support::TempDir dir;
    const auto samples = fixtures::signal(500, 1);
    fixtures::write_raw(dir.file("x.wav.partial"), samples);
    const auto original = fixtures::read_bytes(dir.file("x.wav.partial"));
    auto r = encode_cli(wav16(dir.file("x.wav.partial"), dir.file("x.wav"), "48000", "1"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        R"({"code":"invalid_args","message":"--input must not be the temporary output file of --output","ok":false})"
        "\n");
    EXPECT_EQ(fixtures::read_bytes(dir.file("x.wav.partial")), original);
    EXPECT_FALSE(fs::exists(dir.file("x.wav")));
}

// A link or a second name of another file left at the temporary name must not
// let the export write into, or truncate, that other file.
TEST(EncoderCli, StaleEntryAtTheTemporaryNameIsReplacedNotFollowed) {
    // The two kinds fail differently. Opening a symbolic link leads to its target, while a hard
    // link is the same file under another name, so truncating it would empty the victim even if
    // links were not followed.
    for (bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        test_support::TempDir dir;
        fixtures::write_raw(dir.file("in.raw"), fixtures::signal(500, 2));
        fixtures::write_file(dir.file("victim"), "keep", 4);
        if (symbolic) {
            fs::create_symlink(dir.file("victim"), dir.file("out.wav.partial"));
        } else {
            fs::create_hard_link(dir.file("victim"), dir.file("out.wav.partial"));
        }
        auto r = encode_cli(wav16(dir.file("in.raw"), dir.file("out.wav")));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(fixtures::read_bytes(dir.file("victim")), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
        // symlink_status looks at the entry itself. Plain status would follow a link renamed to
        // out.wav and report its target as a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.file("out.wav"))));
        EXPECT_EQ(fs::file_size(dir.file("out.wav")), 44u + 500u * 4u);
        EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"in.raw", "out.wav", "victim"}));
    }
}

// 24-bit output is dithered, so identical files depend on the noise starting from the same seed in
// each run, as well as on the FLAC encoder itself being repeatable.
TEST(EncoderCli, FlacRunsAreRepeatableAndPassTheReferenceTest) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(30000, 2));
    for (const char* name : {"a.flac", "b.flac"}) {
        auto r = encode_cli({"--input", dir.file("in.raw"), "--output", dir.file(name), "--format", "flac",
                             "--bit-depth", "24", "--sample-rate", "48000", "--channels", "2"});
        // Stops at the first failure, since comparing the two files means nothing unless both were
        // written.
        ASSERT_EQ(r.status, 0) << r.out;
    }
    EXPECT_EQ(fixtures::read_bytes(dir.file("a.flac")), fixtures::read_bytes(dir.file("b.flac")));
    // The -t option decodes the whole file and checks it without writing any output, and -s keeps
    // it quiet unless there are errors. The tool must be installed at this path.
    auto tested = fixtures::run("/usr/bin/flac", {"-t", "-s", dir.file("a.flac")});
    EXPECT_EQ(tested.status, 0) << tested.err;
}

}  // namespace

}  // namespace cli_test
