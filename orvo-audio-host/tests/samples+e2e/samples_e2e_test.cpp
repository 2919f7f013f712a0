// Sample requests through the real sidecar, with files the tests generate.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "../samples/fixtures.h"
#include "engine_setup.h"
#include "sidecar_driver.h"
#include "stdio_sidecar.h"

namespace samples_e2e_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ChildProcess;
using namespace std::chrono_literals;

// Cleared besides the stdio ones: what the sidecar may read and write, the latch.
constexpr std::initializer_list<const char*> CLEARED = {"ORVO_AUDIO_HOST_DEBUG_LATCH",
                                                        "ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS",
                                                        "ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS"};

// Every sidecar started on plain stdio begins from these options. The latch variable is among the
// cleared ones, so a test that needs the latch sets it on the returned options afterwards.
test_support::SpawnOptions stdio_host() { return test_support::stdio_sidecar(CLEARED); }

// Builds the whole error reply as text, so a comparison against it also pins the key order and
// spacing. Only the message is escaped; id and code go in as they are and must need no JSON
// escaping.
std::string error_line(const std::string& id, const std::string& code, const std::string& message, bool recoverable) {
    // dump() returns the message with its own quotes, which is why its place in the format below
    // has none: usage must be "clip" becomes "usage must be \"clip\"".
    std::string text = json(message).dump();  // escaped as the writer escapes
    return fmt::format(
        R"({{"id":"{}","ok":false,"type":"error","error":{{"code":"{}","message":{},"recoverable":{}}}}})", id, code,
        text, recoverable);
}

// Builds one registration request. All values are inserted raw, so a path or id that needs JSON
// escaping would break the line. The extra text lands after the last member and must therefore
// start with a comma; a key repeated there comes after the first one, which the out-of-range
// bufferId case relies on.
std::string register_line(const std::string& id, const std::string& asset, const std::string& path,
                          const std::string& format, std::uint32_t buffer, const std::string& extra = "") {
    return fmt::format(
        R"({{"id":"{}","type":"register_sample_asset","assetId":"{}","absolutePath":"{}","format":"{}","bufferId":{},"usage":"clip"{}}})",
        id, asset, path, format, buffer, extra);
}

// Each test gets its own directory and its own sidecar process, already started when the test body
// begins and not yet configured. Tests that need an engine call configure() first; the ones that
// do not show which requests work without it.
class SamplesE2e : public ::testing::Test {
protected:
    // Writes a 440 Hz sine whose sample rate is also the file's rate, so the length in seconds is
    // frames / rate: 480000 frames at 48000 give 10 s. The returned path is absolute enough to go
    // straight into a request's absolutePath.
    std::string write(const std::string& name, int format, int rate, int channels, std::size_t frames,
                      float level = 0.5f) {
        const std::string path = tmp.file(name);
        fixtures::write_sndfile_floats(path, format, rate, channels,
                                       fixtures::sine(frames, channels, 440, rate, level));
        return path;
    }
    // Takes the next line the sidecar prints, whichever request it answers. After 20 s without one
    // the test is marked failed and an empty string comes back, so comparisons fail too instead of
    // hanging.
    std::string line() {
        auto next = host.read_line(20s);
        EXPECT_TRUE(next.has_value()) << "no reply";
        return next.value_or("");
    }
    // An empty line from a timeout makes json::parse throw, which ends the test here.
    json reply() { return json::parse(line()); }
    // The ASSERT macros return only from this helper, so a failed configure marks the test failed
    // but the caller's next statement still runs.
    void configure(int rate) {
        ASSERT_TRUE(host.write_line(test_support::configure_line("cfg", {.sample_rate = static_cast<double>(rate)})));
        ASSERT_EQ(reply()["ok"], true);
    }

    // Declared before the host, so it is destroyed after it: the directory outlives the object
    // that holds the child process.
    test_support::TempDir tmp;
    ChildProcess host{ORVO_AUDIO_HOST_BIN, stdio_host()};
};

// Nothing is configured during the loop, so each registration is accepted with pendingInstall true
// and decoded false. The single configure afterwards has to install them, which is then checked on
// the first asset.
TEST_F(SamplesE2e, RegistrationBeforeConfigureWaitsThenTheConfigureInstallsIt) {
    struct Case {
        std::string name;
        int sf_format;
        std::string format;
        std::size_t frames;
        // False for MP3 and Vorbis, whose encoding may change the number of frames; for these the
        // count only has to lie within 4096 of what was written.
        bool exact_length;
    };
    const std::vector<Case> cases = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "WAV", 48000, true},
        {"a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "aiff", 22050, true},
        {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "flac", 30001, true},
        {"a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "mp3", 44100, false},
        {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "ogg", 44100, false},
    };
    std::uint32_t buffer = 0;
    for (const auto& c : cases) {
        const std::string path = write(c.name, c.sf_format, 44100, 2, c.frames);
        // The counter is raised here and used for the request id, the asset id and the buffer id
        // alike, so the first file is r1, asset1 and buffer 1.
        const std::string id = "r" + std::to_string(++buffer);
        ASSERT_TRUE(host.write_line(register_line(id, "asset" + std::to_string(buffer), path, c.format, buffer,
                                                  R"(,"loopStartFrame":0,"contentHash":"00ff")")));
        const std::string got = line();
        const json r = json::parse(got);
        ASSERT_EQ(r["ok"], true) << got;
        // Read from the reply and put back into the expected text below, so that the whole line
        // can be compared even for the formats whose frame count is not known beforehand.
        const std::uint64_t frames = r["payload"]["frameCount"];
        if (c.exact_length) {
            EXPECT_EQ(frames, c.frames) << c.name;
        } else {
            EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(c.frames), 4096.0) << c.name;
        }
        // The reply gives the format in lower case whatever the request used: the first case sends
        // "WAV" and expects "wav".
        std::string lower = c.format;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // Comparing raw text pins the alphabetical key order and the explicit null for the absent
        // loopEndFrame. The sampleRate is the file's 44100, since no engine rate has been set yet.
        EXPECT_EQ(
            got,
            fmt::format(
                R"({{"id":"{}","ok":true,"type":"register_sample_asset","payload":{{"absolutePath":"{}","assetId":"asset{}","bufferId":{},"channels":2,"decoded":false,"format":"{}","frameCount":{},"loopEndFrame":null,"loopStartFrame":0,"pendingInstall":true,"registered":true,"sampleRate":44100}}}})",
                id, path, buffer, buffer, lower, frames));
    }
    // A rate other than the files' 44100, so the waiting assets are installed into an engine that
    // runs at a different rate.
    configure(48000);
    // Installed by the configure: the same registration is now answered at
    // once (no decode) and reports the engine holding it.
    ASSERT_TRUE(host.write_line(
        register_line("again", "asset1", tmp.file("a.wav"), "wav", 1, R"(,"loopStartFrame":0,"contentHash":"00FF")")));
    // The repeat writes the format as "wav" instead of "WAV" and the hash as "00FF" instead of
    // "00ff", so it counts as the same registration only if case is ignored in both.
    const json again = reply();
    EXPECT_EQ(again["id"], "again");
    EXPECT_EQ(again["payload"]["decoded"], true);
    EXPECT_EQ(again["payload"]["pendingInstall"], false);
}

TEST_F(SamplesE2e, UnregisterAndUnknownAssets) {
    // With the engine configured beforehand, the registration below is installed at once and its
    // reply says decoded true, unlike the registrations made before a configure.
    configure(48000);
    ASSERT_TRUE(host.write_line(
        register_line("r", "snare", write("s.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 100), "wav", 2)));
    ASSERT_EQ(reply()["payload"]["decoded"], true);
    ASSERT_TRUE(host.write_line(R"({"id":"u1","type":"unregister_sample_asset","assetId":"snare"})"));
    EXPECT_EQ(
        line(),
        R"({"id":"u1","ok":true,"type":"unregister_sample_asset","payload":{"assetId":"snare","unregistered":true}})");
    // The same request a second time: the first removed the asset, so removing it is not
    // idempotent and the repeat is answered with unknown_asset.
    ASSERT_TRUE(host.write_line(R"({"id":"u2","type":"unregister_sample_asset","assetId":"snare"})"));
    EXPECT_EQ(line(), error_line("u2", "unknown_asset", "sample asset not registered: snare", true));
}

// The requests go to an unconfigured sidecar, so these checks depend on the request alone. Each
// row carries a single fault, and the error text has to name exactly that one.
TEST_F(SamplesE2e, BadRegistrationsAreRefusedWithTheirTexts) {
    const std::string wav = write("k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 100);
    struct Case {
        std::string request;
        std::string message;
    };
    // Values at the edges matter here. 4294967296 is 2^32, one more than a 32-bit id can hold, so
    // it is passed through the extra text and not through the helper's parameter. 1.0 is refused
    // because it is not written as an integer, and a null channels is refused instead of being
    // taken as absent.
    const std::vector<Case> cases = {
        {R"({"id":"x","type":"register_sample_asset","assetId":"k","absolutePath":")" + wav +
             R"(","format":"wav","bufferId":1})",
         R"(usage must be "clip" or "instrument")"},
        {register_line("x", "k", wav, "wave", 1), "unsupported sample format: wave"},
        {register_line("x", "k", wav, "wav", 1, R"(,"bufferId":4294967296)"), "bufferId out of range"},
        {R"({"id":"x","type":"register_sample_asset","assetId":"k","absolutePath":")" + wav +
             R"(","format":"wav","bufferId":1.0,"usage":"clip"})",
         "bufferId must be a non-negative integer"},
        {register_line("x", "k", "relative.wav", "wav", 1), "absolutePath must be absolute"},
        {register_line("x", "", wav, "wav", 1), "unsafe assetId: "},
        {register_line("x", "k", wav, "wav", 1, R"(,"channels":null)"), "channels must be a non-negative integer"},
    };
    // One request and one reply at a time on the same process, so each later row also shows that
    // the refusals before it left the sidecar answering.
    for (const auto& c : cases) {
        ASSERT_TRUE(host.write_line(c.request));
        EXPECT_EQ(line(), error_line("x", "invalid_request", c.message, true)) << c.request;
    }
}

// The latch holds both decodes, so the second registration always arrives
// while the first still decodes, however the threads are scheduled.
TEST(SamplesE2eLatched, RegisteringOneAssetTwiceAnswersTheFirstStale) {
    test_support::TempDir tmp;
    const std::string wav = tmp.file("k.wav");
    fixtures::write_sndfile_floats(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1,
                                   fixtures::sine(4800, 1, 440, 48000, 0.5f));
    test_support::SpawnOptions options = stdio_host();
    // stdio_host() clears this variable, so it has to be set on the options before the driver
    // starts the process.
    options.env["ORVO_AUDIO_HOST_DEBUG_LATCH"] = "1";
    test_support::SidecarDriver host(ORVO_AUDIO_HOST_BIN, options);
    // Armed before the first request goes out; otherwise the decode of so short a file could
    // finish before the second registration arrives.
    host.latch("sample_decode", {{"arm", true}});
    ASSERT_TRUE(host.send(register_line("first", "kick", wav, "wav", 1)));
    // Waiting until the first decode is held fixes the order: the sidecar has taken the first
    // request before the second is sent.
    ASSERT_TRUE(host.held("first", "sample_decode", 1000));
    ASSERT_TRUE(host.send(register_line("second", "kick", wav, "wav", 1)));
    ASSERT_TRUE(host.held("second", "sample_decode", 1000));
    // Disarms and releases in one step, so both held decodes run on and later ones are not
    // stopped.
    host.latch("sample_decode", {{"arm", false}, {"release", "all"}});

    // Replies are fetched by id, because the two decodes may finish in either order once released.
    // The stale answer belongs to the earlier request even if its decode ends first.
    EXPECT_EQ(host.reply("first", 20s),
              error_line("first", "sample_registration_stale",
                         "sample asset kick was registered again before its decode finished", true));
    // The later registration must succeed in spite of the first one's failure: being superseded
    // affects only the older request.
    const auto second = host.reply("second", 20s);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(json::parse(*second)["ok"], true) << *second;
}

// Two decodes that fail in different ways run close together, and each reply must carry the
// message of its own file and not the other's.
TEST_F(SamplesE2e, TwoBadFilesRegisteredTogetherEachNameTheirOwnFault) {
    // An AIFF that starts properly and then stops right after the COMM tag: 16 bytes in all, while
    // its size field already promises 16 bytes beyond the first 8. The format is recognised and
    // the stream is then found to be broken.
    fixtures::write_bytes(tmp.file("zero.aiff"),
                          {'F', 'O', 'R', 'M', 0, 0, 0, 0x10, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M'});
    // 64 identical letters hold no format signature, so this file already fails at the probe,
    // before any stream is read.
    fixtures::write_bytes(tmp.file("text.aiff"), std::vector<unsigned char>(64, 'z'));
    // Whether the two decodes overlap depends on thread timing, so one round could pass by luck;
    // 20 rounds give a mix-up more chances to show.
    for (int round = 0; round < 20; ++round) {
        // Both lines go out in one write so that the second request is there while the first may
        // still be decoding.
        ASSERT_TRUE(host.write(register_line("zero", "zero", tmp.file("zero.aiff"), "aiff", 1) + "\n" +
                               register_line("text", "text", tmp.file("text.aiff"), "aiff", 2) + "\n"));
        // Keyed by request id since the replies may come in either order.
        std::map<std::string, std::string> messages;
        for (int i = 0; i < 2; ++i) {
            const json r = reply();
            messages[r["id"]] = r["error"]["message"];
        }
        EXPECT_EQ(messages["text"], "unsupported feature: core (probe): no suitable format reader found");
        EXPECT_NE(messages["zero"], messages["text"]);
        // rfind with position 0 is a prefix test: only the start of the text is fixed, and the
        // detail after it is left open.
        EXPECT_EQ(messages["zero"].rfind("malformed stream: ", 0), 0u) << messages["zero"];
    }
}

// Fills the engine to its limit, checks the refusal of one more, then frees one place and sends
// the same registration again.
TEST_F(SamplesE2e, TheEngineHoldsAtMost4096Buffers) {
    configure(48000);
    // One frame is enough, as the limit is on the number of buffers and not on the memory they
    // take.
    const std::string wav = write("one.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 1, 1);
    constexpr int BATCH = 128;
    int accepted = 0;
    // 4096 / 128 makes 32 rounds. Reading the replies after each round keeps at most 128 of them
    // unread, so the output pipe does not fill up while the test is still writing.
    for (int start = 0; start < 4096; start += BATCH) {
        std::string lines;
        for (int i = start; i < start + BATCH; ++i)
            lines +=
                register_line(std::to_string(i), "a" + std::to_string(i), wav, "wav", static_cast<std::uint32_t>(i)) +
                "\n";
        ASSERT_TRUE(host.write(lines));
        // Counts the successes without looking at ids, because decodes may be answered out of
        // order. Buffer ids run from 0 to 4095, so id 0 has to be valid.
        for (int i = 0; i < BATCH; ++i) accepted += reply()["ok"] == true ? 1 : 0;
    }
    EXPECT_EQ(accepted, 4096);
    // Buffer id 5000 lies above 4096, yet the same id is accepted below once a place is free: the
    // limit is on how many buffers are held, not on the value of the id.
    ASSERT_TRUE(host.write_line(register_line("full", "one-more", wav, "wav", 5000)));
    EXPECT_EQ(line(),
              error_line("full", "sample_buffer_capacity", "the audio engine already holds 4096 sample buffers", true));
    // Unregistering frees a place.
    ASSERT_TRUE(host.write_line(R"({"id":"u","type":"unregister_sample_asset","assetId":"a7"})"));
    ASSERT_EQ(reply()["ok"], true);
    // Succeeds only if the refused attempt left nothing behind and a7's buffer has really been
    // given up.
    ASSERT_TRUE(host.write_line(register_line("room", "one-more", wav, "wav", 5000)));
    EXPECT_EQ(reply()["ok"], true);
}

// Runs without a configure, so probing needs no engine. The first file is small enough to check
// each peak by hand, the larger ones check the bucket count, and the last table checks the
// refusals.
TEST_F(SamplesE2e, ProbeRepliesAndPeakFiles) {
    // Mono 16-bit frames 0.5, -0.5, 0.25, 0.
    fixtures::WavBytes four;
    four.channels = 1;
    // 16-bit samples are divided by 32768: 16384 becomes 0.5 and 8192 becomes 0.25, values a float
    // holds exactly, so the peak file can be compared as text.
    four.data = fixtures::pcm16({16384, -16384, 8192, 0});
    fixtures::write_bytes(tmp.file("four.wav"), four.build());
    ASSERT_TRUE(host.write_line(R"({"id":"p","type":"probe_sample_file","absolutePath":")" + tmp.file("four.wav") +
                                R"(","format":"wav","peaksPath":")" + tmp.file("four.json") + R"("})"));
    EXPECT_EQ(
        line(),
        R"({"id":"p","ok":true,"type":"probe_sample_file","payload":{"channels":1,"durationSeconds":0.00008333333333333333,"frameCount":4,"peakCount":4,"sampleRate":48000}})");
    // With four frames each bucket holds one. Zero always takes part in both lists: the frame -0.5
    // gives min -0.5 and max 0.0, and the frame 0.5 gives max 0.5 and min 0.0.
    const auto bytes = fixtures::read_bytes(tmp.file("four.json"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), R"({"max":[0.5,0.0,0.25,0.0],"min":[0.0,-0.5,0.0,0.0]})");

    struct Case {
        std::size_t frames;
        std::size_t buckets;
    };
    // The counts fit the smallest whole bucket size that keeps the list to 65536 entries, here two
    // frames. 131072 / 2 is exactly 65536, while 65537 frames are just one too many for
    // single-frame buckets and give 32769, the last bucket holding one frame.
    for (const Case c : {Case{100000, 50000}, Case{65537, 32769}, Case{131072, 65536}}) {
        // Stereo input, so the bucket counts below also show that peaks are counted per frame and
        // not per channel sample.
        const std::string path =
            write(std::to_string(c.frames) + ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, c.frames);
        // All three rounds name the same p.json, so a probe replaces an existing peak file;
        // otherwise the sizes of the second round would be wrong.
        ASSERT_TRUE(host.write_line(R"({"id":"p","type":"probe_sample_file","absolutePath":")" + path +
                                    R"(","format":"wav","peaksPath":")" + tmp.file("p.json") + R"("})"));
        const json r = reply();
        EXPECT_EQ(r["payload"]["peakCount"], c.buckets) << c.frames;
        EXPECT_EQ(r["payload"]["channels"], 2);
        const json peaks = json::parse(std::ifstream(tmp.file("p.json")));
        EXPECT_EQ(peaks["max"].size(), c.buckets);
        EXPECT_EQ(peaks["min"].size(), c.buckets);
    }
    struct Refusal {
        std::string request;
        std::string code;
        std::string message;
    };
    // Some rows have two faults, to pin which is reported first: with both paths relative
    // absolutePath is named, and a NUL in a path is reported ahead of the other path being
    // relative. Unlike a registration, a probe takes the format in lower case only. The last row
    // shows that a missing directory for the peak file is not created.
    const std::vector<Refusal> refusals = {
        {R"({"id":"p","type":"probe_sample_file","absolutePath":")" + tmp.file("four.wav") +
             R"(","format":"wav","peaksPath":"p.json"})",
         "invalid_request", "peaksPath must be absolute"},
        {R"({"id":"p","type":"probe_sample_file","absolutePath":")" + tmp.file("four.wav") +
             R"(","format":"WAV","peaksPath":")" + tmp.file("q.json") + R"("})",
         "unsupported_format", "sample decode is not implemented for format 'WAV'"},
        {R"({"id":"p","type":"probe_sample_file","format":"wav","peaksPath":"/p.json"})", "invalid_request",
         "probe_sample_file requires absolutePath"},
        {R"({"id":"p","type":"probe_sample_file","absolutePath":"/a.wav","peaksPath":"/p.json"})", "invalid_request",
         "probe_sample_file requires format"},
        {R"({"id":"p","type":"probe_sample_file","absolutePath":"/a.wav","format":"wav","peaksPath":""})",
         "invalid_request", "probe_sample_file requires peaksPath"},
        {R"({"id":"p","type":"probe_sample_file","absolutePath":"a.wav","format":"wav","peaksPath":"p.json"})",
         "invalid_request", "absolutePath must be absolute"},
        {R"({"id":"p","type":"probe_sample_file","absolutePath":"/a\u0000.wav","format":"wav","peaksPath":"p.json"})",
         "invalid_request", "path contains invalid characters"},
        {R"({"id":"p","type":"probe_sample_file","absolutePath":"/a.wav","format":"wav","peaksPath":"/p\u0000.json"})",
         "invalid_request", "path contains invalid characters"},
        {R"({"id":"p","type":"probe_sample_file","absolutePath":")" + tmp.file("four.wav") +
             R"(","format":"wav","peaksPath":")" + tmp.file("no/dir.json") + R"("})",
         "decode_failed", "No such file or directory (os error 2)"},
    };
    for (const auto& r : refusals) {
        ASSERT_TRUE(host.write_line(r.request));
        EXPECT_EQ(line(), error_line("p", r.code, r.message, true));
    }
    // The request that named q.json was refused for its format, so no file may have been created.
    EXPECT_FALSE(fs::exists(tmp.file("q.json")));
}

// Decodes to a headerless file of floats, cut off at maxSeconds, and then checks the cancel
// request and the upper limit on the seconds. No configure is needed for any of it.
TEST_F(SamplesE2e, ListeningDecodeWritesRawMonoAt48k) {
    // 480000 frames at 48000 are 10 s. With maxSeconds 5 the reply reports 240000 frames, while
    // sourceDurationSeconds still gives the length of the whole input.
    const std::string input = write("ten.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 480000);
    ASSERT_TRUE(host.write_line(R"({"id":"l","type":"decode_listening_pcm","inputFilePath":")" + input +
                                R"(","format":"wav","outputFilePath":")" + tmp.file("out/ten.f32") +
                                R"(","maxSeconds":5})"));
    EXPECT_EQ(
        line(),
        R"({"id":"l","ok":true,"type":"decode_listening_pcm","payload":{"channels":1,"frames":240000,"sampleRate":48000,"sourceDurationSeconds":10.0}})");
    // 240000 mono frames of 4 bytes make 960000, which leaves no room for a header. The directory
    // "out" was not made by the test, so the decode has to create it.
    EXPECT_EQ(fs::file_size(tmp.file("out/ten.f32")), 960000u);
    // Cancelling an id that is not running is answered as a success, so a cancel that arrives
    // after its job has ended is no error. Only an empty id is refused.
    ASSERT_TRUE(host.write_line(R"({"id":"c","type":"cancel_decode_listening_pcm","requestId":"nobody"})"));
    EXPECT_EQ(line(), R"({"id":"c","ok":true,"type":"cancel_decode_listening_pcm","payload":{}})");
    ASSERT_TRUE(host.write_line(R"({"id":"c","type":"cancel_decode_listening_pcm","requestId":""})"));
    EXPECT_EQ(line(), error_line("c", "invalid_request", "cancel_decode_listening_pcm requires requestId", false));
    // 601 is the first value past the limit. The refusals of this request and its cancel carry
    // recoverable false, whereas those of registrations and probes carry true.
    ASSERT_TRUE(host.write_line(R"({"id":"l2","type":"decode_listening_pcm","inputFilePath":")" + input +
                                R"(","format":"wav","outputFilePath":")" + tmp.file("x.f32") +
                                R"(","maxSeconds":601})"));
    EXPECT_EQ(line(), error_line("l2", "invalid_request",
                                 "decode_listening_pcm maxSeconds must be an integer from 1 to 600", false));
}

TEST_F(SamplesE2e, NormalisationOfAOneShot) {
    // Left is a constant 0.5 and right stays 0, so the mono mix is their mean, 0.25. That known
    // peak makes the expected gain computable.
    std::vector<float> stereo(44100 * 2, 0.0f);
    for (std::size_t i = 0; i < 44100; ++i) stereo[2 * i] = 0.5f;
    fixtures::write_sndfile_floats(tmp.file("shot.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, stereo);
    const std::string request = R"({"id":"n","type":"normalize_sound_candidate","inputFilePath":")" +
                                tmp.file("shot.wav") + R"(","outputFilePath":")" + tmp.file("kick.wav") +
                                R"(","profileId":"orvo.generated-one-shot.v1","profileVersion":"1"})";
    ASSERT_TRUE(host.write_line(request));
    const std::string got = line();
    const json r = json::parse(got);
    ASSERT_EQ(r["ok"], true) << got;
    // The peak is raised from 0.25 to 0.8912509, a factor of about 3.565 or 11.04 dB, which leaves
    // it at -1 dBFS.
    const double gain = 20.0 * std::log10(0.8912509 / 0.25);
    // So tight that the target has to be the rounded 0.8912509 itself: an exact -1 dBFS,
    // 0.89125094, would already differ by about 4e-7 dB.
    EXPECT_NEAR(r["payload"]["gainDb"].get<double>(), gain, 1e-9);
    EXPECT_NEAR(r["payload"]["peakDbfs"].get<double>(), -1.0, 1e-6);
    // The two computed values were checked with tolerances above and are taken out here, so the
    // rest can be compared as text. One second stays one second: 44100 frames in, 48000 frames
    // out, and the trim end is counted at the output rate.
    json rest = r["payload"];
    rest.erase("gainDb");
    rest.erase("peakDbfs");
    EXPECT_EQ(
        rest.dump(),
        R"({"outputChannels":1,"outputDurationSeconds":1.0,"outputFrameCount":48000,"outputSampleRate":48000,"profileId":"orvo.generated-one-shot.v1","profileVersion":"1","sourceChannels":2,"sourceDurationSeconds":1.0,"sourceMediaType":"audio/wav","sourceSampleRate":44100,"trimEndFrames":48000,"trimStartFrames":0})");
    // Searched in the raw reply, because the parsed object sorts its keys and would hide the order
    // in which the sidecar wrote them.
    const std::size_t keys_at = got.find(R"("payload":{"gainDb":)");
    EXPECT_NE(keys_at, std::string::npos) << "keys in byte order";
    // The same request again: the output is never replaced.
    ASSERT_TRUE(host.write_line(request));
    EXPECT_EQ(line(), error_line("n", "invalid_request", "candidate output already exists", false));
    // The profile "p" is made up as well, but the relative input path is what gets reported, so
    // paths are checked before the profile.
    ASSERT_TRUE(host.write_line(
        R"({"id":"n2","type":"normalize_sound_candidate","inputFilePath":"in.wav","outputFilePath":"/o.wav","profileId":"p","profileVersion":"1"})"));
    EXPECT_EQ(line(), error_line("n2", "invalid_request", "candidate paths must be absolute", false));
    // As with the listening decode, cancelling an id that is not running succeeds with an empty
    // payload.
    ASSERT_TRUE(host.write_line(R"({"id":"c","type":"cancel_normalize_sound_candidate","requestId":"n9"})"));
    EXPECT_EQ(line(), R"({"id":"c","ok":true,"type":"cancel_normalize_sound_candidate","payload":{}})");
    ASSERT_TRUE(host.write_line(R"({"id":"c","type":"cancel_normalize_sound_candidate","requestId":""})"));
    EXPECT_EQ(line(), error_line("c", "invalid_request", "cancel_normalize_sound_candidate requires requestId", false));
}

TEST_F(SamplesE2e, ShutdownCancelsRunningJobsAndAnswersOnlyTheShutdown) {
    fixtures::WavBytes big;
    big.channels = 2;
    // 1440000 frames of 4 bytes each, enough work for the job to be unfinished when the shutdown
    // is read.
    big.data.assign(1440000 * 4, 0x20);  // 30 s of 16-bit stereo at 48 kHz
    fixtures::write_bytes(tmp.file("big.wav"), big.build());
    // Both requests go out in one write, so the shutdown follows the job at once instead of
    // waiting for the test to send it.
    ASSERT_TRUE(host.write(R"({"id":"n","type":"normalize_sound_candidate","inputFilePath":")" + tmp.file("big.wav") +
                           R"(","outputFilePath":")" + tmp.file("out/big.wav") +
                           R"(","profileId":"orvo.generated-sample.v1","profileVersion":"1"})"
                           "\n"
                           R"({"id":"s","type":"shutdown"})"
                           "\n"));
    EXPECT_EQ(line(), R"({"id":"s","ok":true,"type":"shutdown","payload":{}})");
    // Waiting for the exit before reading the rest means that the output below is complete and a
    // late reply could not be missed.
    EXPECT_EQ(host.wait(20s), 0);
    EXPECT_EQ(host.read_all_stdout(1s), "") << "the cancelled job is not answered";
    for (const auto& entry : fs::directory_iterator(tmp.path())) EXPECT_NE(entry.path().extension(), ".tmp");
}

// A registered sample played by "note_on" through the null device: the
// diagnostics show the voice and the output meters rise from silence.
TEST(SampleOnTheNullDevice, ANoteOnARegisteredSampleIsAudible) {
    test_support::TempDir tmp;
    const std::string path = tmp.file("tone.wav");
    constexpr double LEVEL = 0.5;
    // 96000 frames are 2 s, so the voice is still sounding while the diagnostics are polled.
    fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
                                   fixtures::sine(96000, 1, 440, 48000, LEVEL));
    ChildProcess host(ORVO_AUDIO_HOST_BIN, test_support::null_device_sidecar(CLEARED));
    // Sends one line and takes the next reply as its answer, which holds because this test never
    // has two requests open. It uses EXPECT because ASSERT cannot return from a function with a
    // result; without a reply the caller gets a null json and its own checks fail.
    const auto ask = [&](const std::string& line) {
        EXPECT_TRUE(host.write_line(line));
        const auto reply = host.read_line(20s);
        EXPECT_TRUE(reply.has_value()) << line;
        return reply ? json::parse(*reply) : json();
    };
    // Repeats the batch with the same sequence number, so a refused batch must not use its number
    // up. It gives up after 300 tries 10 ms apart, about 3 s plus the time of the replies.
    const auto batch = [&](int sequence, const std::string& commands) {
        json reply;
        // Refused until the stream's first buffers have installed the workspace.
        for (int attempt = 0; attempt < 300; ++attempt) {
            reply = ask(fmt::format(
                R"({{"id":"b","type":"command_batch","batch":{{"version":4,"sequence":{},"commands":[{}]}}}})",
                sequence, commands));
            if (reply["ok"] == true) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(reply["ok"], true) << reply.dump();
    };
    const auto diagnostics = [&] { return ask(R"({"id":"d","type":"request_diagnostics"})")["payload"]; };

    // Configured before the registration, so that the asset is installed straight away and
    // pendingInstall is false below.
    ASSERT_EQ(ask(test_support::configure_line("c"))["ok"], true);
    const json registered = ask(register_line("r", "tone", path, "wav", 7));
    ASSERT_EQ(registered["payload"]["pendingInstall"], false) << registered.dump();
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device"})")["ok"], true);
    batch(1, R"({"type":"upsert_track","track":{"id":1}})");
    // Taken after the track exists but before the note, so that a later rise of the meters can
    // only come from the note.
    const json before = diagnostics();
    EXPECT_EQ(before["activeSamplerVoiceCount"], 0);
    EXPECT_EQ(before["peakOutput"], 0.0) << "nothing sounds before the note";

    // Buffer 7 is the id used in the registration; the note names the buffer and not the asset.
    batch(2, R"({"type":"note_on","layer":{"trackId":1,"voiceId":1,"bufferId":7}})");
    json during;
    for (int poll = 0; poll < 200; ++poll) {
        during = diagnostics();
        // Voice count and peak must be right in the same snapshot, since the voice may be counted
        // before its first audio reaches the meter.
        if (during["activeSamplerVoiceCount"] == 1 && during["peakOutput"].get<double>() > 0.0) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(during["activeSamplerVoiceCount"], 1) << during.dump();
    // Audible, and no louder than the sample itself at unity gain and centre pan.
    EXPECT_GT(during["peakOutput"].get<double>(), LEVEL / 4) << during.dump();
    EXPECT_LE(during["peakOutput"].get<double>(), LEVEL * 1.001) << during.dump();
    EXPECT_GT(during["rmsOutput"].get<double>(), 0.0);
    ask(R"({"id":"s","type":"shutdown"})");
    EXPECT_EQ(host.wait(10s), 0);
}

// The sidecar on the null device with the debug latch, for the tests of what
// a buffer plays once two requests have named it.
class LatchedOnTheNullDevice {
public:
    // options() is static, so it can be called here before any member has been constructed.
    LatchedOnTheNullDevice() : host(ORVO_AUDIO_HOST_BIN, options()) {}

    // Sends one request and returns its parsed reply, or a null json after 20 s. The line is cut
    // to 200 characters in the failure text because a batch carrying samples runs to tens of
    // thousands.
    json ask(const std::string& line) {
        const auto reply = host.request(json::parse(line), 20s);
        EXPECT_TRUE(reply.has_value()) << line.substr(0, 200);
        return reply ? json::parse(*reply) : json();
    }
    // Sent again until the stream's first buffers have installed the workspace.
    void batch(int sequence, const std::string& commands) {
        json reply;
        for (int attempt = 0; attempt < 300; ++attempt) {
            // The id carries the sequence number and, like the number, stays the same over the
            // retries.
            reply = ask(fmt::format(
                R"({{"id":"b{}","type":"command_batch","batch":{{"version":4,"sequence":{},"commands":[{}]}}}})",
                sequence, sequence, commands));
            if (reply["ok"] == true) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(reply["ok"], true) << reply.dump();
    }
    // The loudest output while a note on track 1 plays buffer 7.
    double note_peak(int sequence) {
        // The track must already exist, and the sequence number must be the next one of this
        // process; the callers count both.
        batch(sequence, R"({"type":"note_on","layer":{"trackId":1,"voiceId":1,"bufferId":7}})");
        double peak = 0.0;
        // The maximum is taken over at least 12 polls, as an early snapshot may show only the
        // start of the sine. If nothing sounds, all 200 polls run and 0.0 is returned, which fails
        // the callers' lower bound.
        for (int poll = 0; poll < 200; ++poll) {
            const json d = ask(R"({"id":"d","type":"diagnostics"})")["payload"];
            if (d["activeSamplerVoiceCount"] == 1) peak = std::max(peak, d["peakOutput"].get<double>());
            if (peak > 0.0 && poll > 10) break;
            std::this_thread::sleep_for(10ms);
        }
        return peak;
    }

    // Public because the tests also send requests they do not wait for and steer the latch
    // themselves.
    test_support::SidecarDriver host;

private:
    static test_support::SpawnOptions options() {
        test_support::SpawnOptions spawn = test_support::null_device_sidecar(CLEARED);
        spawn.env["ORVO_AUDIO_HOST_DEBUG_LATCH"] = "1";
        return spawn;
    }
};

// Two assets registered under one buffer id, the earlier one decoding
// longer: the later request wins. The earlier one is answered as superseded
// and is no longer registered, and a note on the buffer plays the later one.
TEST(SampleOnTheNullDevice, OfTwoRegistrationsUnderOneBufferTheLaterWins) {
    test_support::TempDir tmp;
    // The levels tell which file was played: a peak between 0.125 and 0.5005 can only come from
    // the 0.5 file, as the other never exceeds 0.02.
    constexpr double EARLIER_LEVEL = 0.02;
    constexpr double LATER_LEVEL = 0.5;
    const std::string earlier = tmp.file("earlier.wav");
    const std::string later = tmp.file("later.wav");
    fixtures::write_sndfile_floats(earlier, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
                                   fixtures::sine(192000, 1, 440, 48000, EARLIER_LEVEL));
    fixtures::write_sndfile_floats(later, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
                                   fixtures::sine(96000, 1, 440, 48000, LATER_LEVEL));
    LatchedOnTheNullDevice sidecar;
    auto& host = sidecar.host;
    ASSERT_EQ(sidecar.ask(test_support::configure_line("c"))["ok"], true);

    // The earlier decode is held until the later one has been answered.
    host.latch("sample_decode", {{"arm", true}});
    ASSERT_TRUE(host.send(register_line("a", "earlier", earlier, "wav", 7)));
    // The second request is sent only once the first is held in its decode, so which one counts as
    // the later is certain.
    ASSERT_TRUE(host.held("a", "sample_decode", 2000));
    ASSERT_TRUE(host.send(register_line("b", "later", later, "wav", 7)));
    ASSERT_TRUE(host.held("b", "sample_decode", 2000));
    // Releases b alone and disarms the latch; a stays held until its own release below.
    host.latch("sample_decode", {{"arm", false}, {"release", "b"}});
    const auto b = host.reply("b", 20s);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(json::parse(*b)["ok"], true) << *b;
    host.latch("sample_decode", {{"release", "a"}});
    // The text names the buffer, since the two requests share only that. When one asset is
    // registered twice, the message names the asset instead.
    EXPECT_EQ(host.reply("a", 20s),
              error_line("a", "sample_registration_stale",
                         "sample buffer 7 was registered again before sample asset earlier decoded", true));
    ASSERT_EQ(sidecar.ask(R"({"id":"o","type":"open_device"})")["ok"], true);
    sidecar.batch(1, R"({"type":"upsert_track","track":{"id":1}})");
    const double peak = sidecar.note_peak(2);
    // The later asset, at the sampler's centre pan; the earlier one could not
    // reach a tenth of it.
    EXPECT_GT(peak, LATER_LEVEL / 4);
    EXPECT_LE(peak, LATER_LEVEL * 1.001);
    // The superseded registration must not stay in the registry: its asset is as unknown as one
    // that was never sent.
    EXPECT_EQ(sidecar.ask(R"({"id":"u","type":"unregister_sample_asset","assetId":"earlier"})")["error"]["code"],
              "unknown_asset");
    sidecar.ask(R"({"id":"s","type":"shutdown"})");
}

// A batch's register_sample_buffer is a later request for its buffer id too:
// a registration of the id still decoding when the batch comes is stale, and
// a note on the buffer plays the batch's audio.
TEST(SampleOnTheNullDevice, ABatchBufferSentWhileARegistrationDecodesWins) {
    test_support::TempDir tmp;
    constexpr double FILE_LEVEL = 0.02;
    constexpr double BATCH_LEVEL = 0.5;
    const std::string path = tmp.file("earlier.wav");
    fixtures::write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
                                   fixtures::sine(96000, 1, 440, 48000, FILE_LEVEL));
    LatchedOnTheNullDevice sidecar;
    auto& host = sidecar.host;
    ASSERT_EQ(sidecar.ask(test_support::configure_line("c"))["ok"], true);
    // Opened before the decode is held, because the batch below is accepted only once the stream
    // is running.
    ASSERT_EQ(sidecar.ask(R"({"id":"o","type":"open_device"})")["ok"], true);
    sidecar.batch(1, R"({"type":"upsert_track","track":{"id":1}})");

    host.latch("sample_decode", {{"arm", true}});
    ASSERT_TRUE(host.send(register_line("a", "earlier", path, "wav", 7)));
    ASSERT_TRUE(host.held("a", "sample_decode", 2000));
    // Half a second at 16 kHz, written short enough for one line.
    std::string samples;
    // 8000 values at 16 kHz, each rounded to three decimals, so off by at most 0.0005. The comma
    // is put before every value but the first.
    for (const float value : fixtures::sine(8000, 1, 440, 16000, BATCH_LEVEL))
        samples += fmt::format("{}{:.3f}", samples.empty() ? "" : ",", value);
    // Returns once the batch has been accepted, so the batch's buffer is in place before the held
    // decode may go on.
    sidecar.batch(
        2,
        fmt::format(
            R"({{"type":"register_sample_buffer","buffer":{{"id":7,"usage":"clip","sampleRate":16000,"channels":[[{}]]}}}})",
            samples));
    // Only now can the older decode finish; if its result were still installed, it would replace
    // the batch's audio and the note would be far too quiet.
    host.latch("sample_decode", {{"arm", false}, {"release", "a"}});
    EXPECT_EQ(host.reply("a", 20s),
              error_line("a", "sample_registration_stale",
                         "sample buffer 7 was registered again before sample asset earlier decoded", true));
    const double peak = sidecar.note_peak(3);
    // The batch's audio; the file's could not reach a tenth of it.
    EXPECT_GT(peak, BATCH_LEVEL / 4);
    // The margin is wider than for the files, 0.505 instead of 0.5005, as these samples were
    // rounded and come at 16 kHz instead of 48 kHz.
    EXPECT_LE(peak, BATCH_LEVEL * 1.01);
    sidecar.ask(R"({"id":"s","type":"shutdown"})");
}

// A registration refused, whatever the fault, leaves buffer 7 playing the
// asset registered there before it: a note plays it, so does one after the
// next configure, and unregistering the asset finds it and empties the buffer.
TEST(SampleOnTheNullDevice, ARefusedRegistrationLeavesTheBufferPlayingTheEarlierAsset) {
    test_support::TempDir tmp;
    constexpr double LEVEL = 0.5;
    const std::string kept = tmp.file("kept.wav");
    fixtures::write_sndfile_floats(kept, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1,
                                   fixtures::sine(24000, 1, 440, 48000, LEVEL));
    // Nine bytes of plain text under a .wav name: the file exists and can be read, but holds
    // nothing to decode.
    fixtures::write_bytes(tmp.file("junk.wav"), {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    fixtures::write_one_hertz_wav(tmp.file("slow.wav"));
    struct Case {
        std::string name;
        std::string asset;
        std::string file;
        std::uint32_t buffer;
        std::string code;
    };
    // Rows with buffer 8 try to move the asset to another id, and the refusal must leave it at 7.
    // The last row tries to take buffer 7 for another asset. The file over the bounds has its own
    // code, too_large, where the others give decode_failed.
    const std::vector<Case> cases = {
        {"the asset again, its file missing", "kept", "missing.wav", 7, "decode_failed"},
        {"the asset under another id, its file missing", "kept", "missing.wav", 8, "decode_failed"},
        {"the asset again, a file that does not decode", "kept", "junk.wav", 7, "decode_failed"},
        {"the asset under another id, a file over the decode bounds", "kept", "slow.wav", 8, "too_large"},
        {"another asset under its id, a file that does not decode", "other", "junk.wav", 7, "decode_failed"},
    };
    LatchedOnTheNullDevice sidecar;
    // Returns 0 as soon as the engine reports no buffers, or 1 if it still holds some after 300
    // polls, so the result is a flag and not a count. It polls because the engine may let go of
    // the buffer after the unregister has been answered.
    const auto buffers_held = [&] {
        for (int poll = 0; poll < 300; ++poll) {
            const json d = sidecar.ask(R"({"id":"d","type":"diagnostics"})")["payload"];
            if (d["sampleBufferCount"] == 0) return 0;
            std::this_thread::sleep_for(10ms);
        }
        return 1;
    };
    // Runs on over all cases, because one process serves them all. Each case sends four batches,
    // two for the track and two for notes, so the last case ends at 20.
    int sequence = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new configure and registers the asset again, since the case
        // before ended by unregistering it.
        ASSERT_EQ(sidecar.ask(test_support::configure_line("c"))["ok"], true);
        ASSERT_EQ(sidecar.ask(register_line("k", "kept", kept, "wav", 7))["ok"], true);
        // The device is opened once, after the first configure, and stays open through the later
        // ones.
        if (sequence == 0) {
            ASSERT_EQ(sidecar.ask(R"({"id":"o","type":"open_device"})")["ok"], true);
        }
        sidecar.batch(++sequence, R"({"type":"upsert_track","track":{"id":1}})");

        // This reply comes before the note is sent, so the note plays whatever the refusal left in
        // the buffer.
        const json refused = sidecar.ask(register_line("r", c.asset, tmp.file(c.file), "wav", c.buffer));
        EXPECT_EQ(refused["error"]["code"], c.code) << refused.dump();
        const double before = sidecar.note_peak(++sequence);
        EXPECT_GT(before, LEVEL / 4) << "buffer 7 no longer plays the asset";
        EXPECT_LE(before, LEVEL * 1.001);

        // The configure has to fill buffer 7 again from what the registry remembers. If the
        // refused request had changed that record, the fault would show only here and not in the
        // note before.
        ASSERT_EQ(sidecar.ask(test_support::configure_line("c"))["ok"], true);
        // The track is sent again after the configure, ahead of the note that names it.
        sidecar.batch(++sequence, R"({"type":"upsert_track","track":{"id":1}})");
        const double after = sidecar.note_peak(++sequence);
        EXPECT_GT(after, LEVEL / 4) << "the configure left buffer 7 silent";
        EXPECT_LE(after, LEVEL * 1.001);

        // Finding the asset shows that the registry kept it, and the count below that the engine's
        // buffer went with it. A record pointing at buffer 8 would leave buffer 7 behind.
        const json gone = sidecar.ask(R"({"id":"u","type":"unregister_sample_asset","assetId":"kept"})");
        EXPECT_EQ(gone["ok"], true) << gone.dump();
        EXPECT_EQ(buffers_held(), 0) << "the engine still holds a buffer the registry forgot";
    }
    sidecar.ask(R"({"id":"s","type":"shutdown"})");
}

// ---- a probe larger than the memory the sidecar may use ----

// A 16-bit stereo WAV at 48 kHz with `data_bytes` bytes of a ramp, written in
// chunks (no list of that size in the test).
void write_large_wav(const std::string& path, std::uint32_t data_bytes) {
    fixtures::WavBytes header;
    // The header announces the full data size although it is built with no samples; the samples
    // are appended to the file below.
    header.declared_data_size = data_bytes;
    std::vector<unsigned char> bytes = header.build();
    // The RIFF size counts everything after its own first 8 bytes, so it is the rest of the header
    // plus the data. It is set here, at offset 4, because build() was given no data to count.
    const std::uint32_t riff = static_cast<std::uint32_t>(bytes.size() - 8) + data_bytes;
    std::memcpy(bytes.data() + 4, &riff, 4);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7);
    // 240000000 bytes take 228 full chunks of 1048576 and a last one of 924672, so the file ends
    // exactly at the announced size.
    for (std::uint32_t left = data_bytes; left > 0;) {
        const std::uint32_t n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(chunk.size()));
        out.write(chunk.data(), n);
        left -= n;
    }
    ASSERT_TRUE(out.good());
}

TEST(SamplesOutOfMemory, AProbeThatCannotBeHeldIsAnsweredAndTheSidecarGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory alone is larger than the limit: the child cannot start.
    GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
#endif
    test_support::TempDir tmp;
    const std::string big = tmp.file("big.wav");
    // 60,000,000 frames: two decoded lists of 240 MB each. An idle sidecar
    // already spans about 200 MB (260 MB at its start-up peak), so the limit
    // below leaves room for the sidecar and small files, not for the lists,
    // whatever the core count does to the number of threads and arenas.
    write_large_wav(big, 240000000);
    fixtures::WavBytes small;
    small.data = fixtures::pcm16({16384, -16384, 8192, 0});
    fixtures::write_bytes(tmp.file("small.wav"), small.build());

    test_support::SpawnOptions options = stdio_host();
    // 532,480,000 bytes. Beside the roughly 200 MB of an idle sidecar there is room for one list
    // of 240 MB but not for the second.
    options.address_space_bytes = std::uint64_t{520000} * 1024;
    ChildProcess host(ORVO_AUDIO_HOST_BIN, options);
    // The peak file is named after the id, so the failed probe and the successful one cannot touch
    // each other's output.
    const auto probe = [&](const std::string& id, const std::string& path) {
        return fmt::format(
            R"({{"id":"{}","type":"probe_sample_file","absolutePath":"{}","format":"wav","peaksPath":"{}"}})", id, path,
            tmp.file(id + ".json"));
    };
    ASSERT_TRUE(host.write_line(probe("big", big)));
    // A longer wait than elsewhere, as much of the 240 MB file may be read before the memory runs
    // out.
    const auto refused = host.read_line(60s);
    // If the process died instead of answering, its stderr is the only clue, so it goes into the
    // failure text.
    ASSERT_TRUE(refused.has_value()) << host.read_stderr();
    EXPECT_EQ(*refused, error_line("big", "decode_failed", "out of memory", true));
    EXPECT_FALSE(fs::exists(tmp.file("big.json"))) << "a failed decode writes no peak file";

    // The same process serves the next requests.
    ASSERT_TRUE(host.write_line(probe("small", tmp.file("small.wav"))));
    const auto served = host.read_line(20s);
    ASSERT_TRUE(served.has_value());
    // Only the start is compared: this test asks whether the sidecar still serves, and the payload
    // of a probe is checked in its own test.
    EXPECT_TRUE(served->starts_with(R"({"id":"small","ok":true,"type":"probe_sample_file")")) << *served;
    ASSERT_TRUE(host.write_line(R"({"id":"s","type":"shutdown"})"));
    EXPECT_EQ(host.read_line(20s), R"({"id":"s","ok":true,"type":"shutdown","payload":{}})");
    // Exit code 0 shows that the failed allocation did not spoil the orderly shutdown either.
    EXPECT_EQ(host.wait(20s), 0);
}

}  // namespace

}  // namespace samples_e2e_test
