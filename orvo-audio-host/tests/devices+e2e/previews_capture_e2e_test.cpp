// The sidecar on the null devices: a preview file loaded, started and
// stopped through command batches, and a take of the null input's generated
// signal written and read back with libsndfile; capture aborted at shutdown.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "engine_setup.h"
#include "stdio_sidecar.h"

namespace previews_capture_e2e_test {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Used by the fixture below and by the KeptTakes test, which sets a file size limit on the
// returned options before it spawns its sidecar.
test_support::SpawnOptions null_backend() {
    return test_support::null_device_sidecar(
        {"ORVO_AUDIO_HOST_DEBUG_LATCH", "ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS"});
}

// gtest builds a new fixture for each test, so each one talks to its own sidecar process and its
// own directory. An open device, a running take or a batch sequence number does not carry over
// from one test to the next.
class PreviewsAndTakes : public ::testing::Test {
protected:
    test_support::ChildProcess host{ORVO_AUDIO_HOST_BIN, null_backend()};
    test_support::TempDir dir;

    // Requests and replies run in lockstep: one line is written, and the next line read is taken
    // as its answer without comparing ids. A reply that does not come in time is recorded as a
    // failure and yields a null json, so the caller still gets a value.
    json ask(const std::string& line, std::chrono::milliseconds wait = 10s) {
        EXPECT_TRUE(host.write_line(line));
        auto reply = host.read_line(wait);
        EXPECT_TRUE(reply.has_value()) << line;
        return reply ? json::parse(*reply) : json();
    }
    // The commands are pasted between the array brackets as they are, so a caller joins several
    // command objects with commas itself and passes no outer brackets.
    json batch(std::uint64_t sequence, const std::string& commands) {
        return ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" + std::to_string(sequence) +
                   R"(,"commands":[)" + commands + "]}}");
    }
};

// A 0.2 s stereo 16-bit WAV.
void write_wav(const std::string& path) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // An ASSERT macro returns from the function it stands in, which is why this helper returns
    // void. It leaves only the helper, not the test that called it.
    ASSERT_NE(file, nullptr);
    std::vector<float> samples(8820 * 2, 0.25f);
    // The count is in frames, not samples: 8820 stereo frames use up all 17640 floats, and 8820 /
    // 44100 gives the 0.2 s that the load reply must report.
    sf_writef_float(file, samples.data(), 8820);
    sf_close(file);
}

TEST_F(PreviewsAndTakes, APreviewIsLoadedStartedAndStopped) {
    write_wav(dir.file("hit.wav"));
    // The size matches the file written above: 8820 frames * 2 channels * 2 bytes is 35280, and
    // the WAV header adds 44. The line is kept in a string so that the second load repeats the
    // path, size and modification time exactly.
    const std::string load = R"({"id":"l","type":"preview_load_file","previewId":"hit","absolutePath":")" +
                             dir.file("hit.wav") + R"(","format":"WAV","sizeBytes":35324,"modifiedMs":17.5})";
    // Comparing the dumped text pins the whole reply, so an extra or missing field fails too. The
    // json library keeps object keys sorted, hence the alphabetical order in the expected string.
    EXPECT_EQ(ask(load).dump(),
              R"({"id":"l","ok":true,"payload":{"cached":false,"channels":2,"durationSeconds":0.2,)"
              R"("frameCount":8820,"previewId":"hit","sampleRate":44100},"type":"preview_load_file"})");
    EXPECT_EQ(ask(load)["payload"]["cached"], true);
    // A file that cannot be decoded gives a recoverable error, and the same sidecar must go on to
    // answer the requests that follow.
    const json missing =
        ask(R"({"id":"m","type":"preview_load_file","previewId":"gone","absolutePath":"/nonexistent/x.wav",)"
            R"("format":"wav","sizeBytes":1,"modifiedMs":0})");
    EXPECT_EQ(missing["error"].dump(),
              R"({"code":"undecodable","message":"preview file could not be decoded","recoverable":true})");

    ASSERT_EQ(ask(test_support::configure_line("c"))["ok"], true);
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device"})")["ok"], true);
    const std::string start = R"({"type":"preview_start","tempo":120,"timeSignature":{"numerator":4,"denominator":4},)"
                              R"("quantize":"now","loop":true,"previewId":"hit","startId":3})";
    json started;
    // A refused batch is sent again with the same sequence number until one is accepted, with up
    // to 200 pauses of 10 ms, about two seconds. If none is accepted, the last refusal reaches the
    // comparison below and fails there.
    for (int attempt = 0; attempt < 200; ++attempt) {
        started = batch(1, start + R"(,{"type":"set_preview_gain","gain":0.8})");
        if (started["ok"] == true) break;
        std::this_thread::sleep_for(10ms);  // the first callbacks install the workspace
    }
    EXPECT_EQ(started["payload"].dump(),
              R"({"acceptedCommands":2,"droppedCommands":0,"executedCommands":2,"sequence":1})");
    std::this_thread::sleep_for(100ms);
    // The two commands are counted separately: the stop runs, while the start of an id that was
    // never loaded is dropped and does not hold back its neighbour.
    const json stopped =
        batch(2, R"({"type":"preview_stop"},)"
                 R"({"type":"preview_start","tempo":120,"timeSignature":{"numerator":4,"denominator":4},)"
                 R"("quantize":"now","loop":false,"previewId":"never-loaded"})");
    EXPECT_EQ(stopped["payload"]["executedCommands"], 1);
    EXPECT_EQ(stopped["payload"]["droppedCommands"], 1);
    // The shutdown is answered before the process ends, so the reply has to be read first and the
    // exit status waited for afterwards.
    EXPECT_EQ(ask(R"({"id":"s","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(host.wait(10s), 0);
}

TEST_F(PreviewsAndTakes, ATakeOfTheNullInputIsWrittenAsAFloatWave) {
    // A busy machine may capture much less than it waits: a take shorter
    // than the tenth of a second looked at below is taken again, for longer.
    std::string path;
    json stopped;
    // The spans run 400, 800, 1600, 3200 and 6400 ms. An empty take goes round again only below
    // the last span, and a take of 4800 frames or fewer ends the loop only at the last one, so the
    // loop is bounded.
    for (auto span = 400ms;; span *= 2) {
        const json started =
            ask(R"({"id":"1","type":"start_input_capture","deviceId":"Null Input","transportStartSeconds":2})");
        EXPECT_EQ(started.dump(), R"({"id":"1","ok":true,"payload":{"active":true,"transportStartSeconds":2.0},)"
                                  R"("type":"start_input_capture"})");
        // A second start while a take is running is refused and must leave that take alone: the
        // stop below still writes it with the start position given in the first request.
        EXPECT_EQ(ask(R"({"id":"2","type":"start_input_capture"})")["error"].dump(),
                  R"({"code":"input_capture_failed","message":"input capture is already active","recoverable":true})");
        std::this_thread::sleep_for(span);
        // Each round has its own file name, such as takes/400.wav and then takes/800.wav, so a
        // longer take does not depend on what a shorter one left behind.
        path = dir.file("takes/" + std::to_string(span.count()) + ".wav");
        stopped = ask(R"({"id":"3","type":"stop_input_capture","outputFilePath":")" + path + R"("})");
        // The reply is deliberately not const here: on a mutable json object, reading a key that
        // is absent gives null, so this test also works on a successful reply that has no error.
        if (stopped["error"]["message"] == "captured audio is empty" && span < 6400ms) continue;
        ASSERT_EQ(stopped["ok"], true) << stopped.dump();
        if (stopped["payload"]["frameCount"].get<std::int64_t>() > 48000 / 10 || span >= 6400ms) break;
    }
    // This test opens no output device. The take is reported without timing and without a beat to
    // place it at, while the transport start given in the request comes back unchanged.
    const json& p = stopped["payload"];
    EXPECT_EQ(p["channels"], 2);
    EXPECT_EQ(p["sampleRate"], 48000);
    EXPECT_EQ(p["timingAvailable"], false);
    EXPECT_EQ(p["placementBeat"], nullptr);
    EXPECT_EQ(p["transportStartSeconds"], 2.0);
    EXPECT_EQ(p["leadingTrimSeconds"], 0.0);
    EXPECT_EQ(p["outputFilePath"], path);

    SF_INFO info{};
    SNDFILE* snd = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(snd, nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.frames, p["frameCount"].get<sf_count_t>());
    EXPECT_GT(info.frames, 48000 / 10);
    std::vector<float> samples(static_cast<std::size_t>(info.frames * 2));
    sf_readf_float(snd, samples.data(), info.frames);
    sf_close(snd);
    // The null input sings 440 Hz at 0.25 on the left and 0.125 on the right.
    for (std::size_t f = 0; f < static_cast<std::size_t>(info.frames); f += 101) {
        const double phase = 2.0 * M_PI * 440.0 * static_cast<double>(f) / 48000.0;
        ASSERT_NEAR(samples[2 * f], 0.25 * std::sin(phase), 1e-5) << f;
        ASSERT_NEAR(samples[2 * f + 1], 0.125 * std::sin(phase), 1e-5) << f;
    }
    // Writing the take ends it, so a second stop has nothing to write even though it names the
    // same path.
    EXPECT_EQ(ask(R"({"id":"4","type":"stop_input_capture","outputFilePath":")" + path + R"("})")["error"]["message"],
              "input capture is not active");
}

// A take whose file cannot be written (the sidecar may write no file larger
// than 100 kB, as on a full disk) is kept: a start is refused and says how to
// write it, and once files may grow again the next stop writes that take.
TEST(KeptTakes, AStartIsRefusedUntilAStopWritesTheKeptTake) {
    test_support::TempDir dir;
    test_support::SpawnOptions options = null_backend();
    options.file_size_bytes = 100000;
    test_support::ChildProcess host(ORVO_AUDIO_HOST_BIN, options);
    // The fixture spawns its sidecar without a file size limit, so this test spawns its own and
    // needs its own request helper.
    const auto ask = [&](const std::string& line) {
        EXPECT_TRUE(host.write_line(line));
        auto reply = host.read_line(10s);
        EXPECT_TRUE(reply.has_value()) << line;
        return reply ? json::parse(*reply) : json();
    };
    const auto stop = [&](const std::string& id, const std::string& path) {
        return ask(R"({"id":")" + id + R"(","type":"stop_input_capture","outputFilePath":")" + path + R"("})");
    };
    // One second of stereo float input is 384 kB; a quarter of it passes the
    // limit. A busy machine may capture much less than it waits: a take still
    // within the limit is written, and the next one is given longer.
    json failed;
    // At 8 bytes a frame the limit holds at most 12500 frames, about 0.26 s. The span doubles from
    // 1 s to 16 s until a stop fails on the size, and the last span leaves the loop whatever the
    // reply.
    for (auto span = 1s;; span *= 2) {
        ASSERT_EQ(ask(R"({"id":"1","type":"start_input_capture","deviceId":"Null Input"})")["ok"], true);
        std::this_thread::sleep_for(span);
        failed = stop("2", dir.file("full/take.wav"));
        if (failed["error"]["message"] == "captured audio is empty" && span < 16s) continue;
        if (failed["ok"] != true || span >= 16s) break;
        ASSERT_LE(failed["payload"]["frameCount"].get<std::int64_t>() * 2 * 4, 100000) << "written past the limit";
        // The short take is removed so that the checks at the end, which want this directory
        // empty, see only what the failed write left.
        std::filesystem::remove(dir.file("full/take.wav"));
    }
    // Writing past the limit also raises SIGXFSZ, which ends a process by default. Getting this
    // reply at all shows that the sidecar outlives the signal and sees the plain write error.
    EXPECT_EQ(failed["error"], (json{{"code", "input_capture_failed"},
                                     {"message", "failed to write WAV file: File too large (os error 27)"},
                                     {"recoverable", true}}));

    EXPECT_EQ(ask(R"({"id":"3","type":"start_input_capture","deviceId":"Null Input"})")["error"],
              (json{{"code", "input_capture_failed"},
                    {"message",
                     "input capture holds a take whose file could not be written; stop_input_capture with another "
                     "outputFilePath writes it"},
                    {"recoverable", true}}));

    // Files may grow again: the limit is lifted to the hard one.
    rlimit previous{};
    // The limits of the running child are read first because its hard limit is the value to lift
    // to. A process may raise a soft limit up to the hard one without extra privilege.
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_FSIZE, nullptr, &previous), 0);
    const rlimit lifted{previous.rlim_max, previous.rlim_max};
    ASSERT_EQ(::prlimit(host.pid(), RLIMIT_FSIZE, &lifted, nullptr), 0);
    const std::string path = dir.file("elsewhere/take.wav");
    // No start comes before this stop: it writes the take held since the failed one, to another
    // path.
    const json written = stop("4", path);
    ASSERT_EQ(written["ok"], true) << written.dump();
    SF_INFO info{};
    SNDFILE* snd = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(snd, nullptr);
    sf_close(snd);
    // The header fields were filled in when the file was opened, so they can still be read after
    // the close.
    EXPECT_EQ(info.frames, written["payload"]["frameCount"].get<sf_count_t>());
    EXPECT_GT(info.frames * 2 * 4, 100000) << "the kept take, longer than the limit let through";
    EXPECT_EQ(stop("5", dir.file("again.wav"))["error"]["message"], "input capture is not active");
    EXPECT_FALSE(std::filesystem::exists(dir.file("full/take.wav")));
    // The directory itself must still exist, since is_empty throws on a missing path. It is there
    // and holds nothing from the failed write.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("full"))) << "no partial or temporary file stays";
}

// A take is given its output path only by the stop request, so one still running at shutdown has
// no file to go to. The sidecar must still answer, exit with 0 and leave the directory empty.
TEST_F(PreviewsAndTakes, ShutdownDiscardsARunningTake) {
    ASSERT_EQ(ask(R"({"id":"1","type":"start_input_capture"})")["ok"], true);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ask(R"({"id":"s","type":"shutdown"})")["ok"], true);
    EXPECT_EQ(host.wait(10s), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no file is written";
}

}  // namespace

}  // namespace previews_capture_e2e_test
