// "configure" through the real sidecar: the echoed configuration byte for
// byte, every refusal with the first failure first, and batches before a render.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stdio_sidecar.h"

namespace configure_e2e_test {

namespace {

using test_support::ChildProcess;

// Each test in this file starts its host with these options, so a change here reaches all of them.
test_support::SpawnOptions stdio_host() { return test_support::stdio_sidecar({"ORVO_AUDIO_HOST_DEBUG_LATCH"}); }

// Replies are compared as whole lines, so the key order and the lack of spaces here are part of
// what is tested. The id, code and message are pasted in without JSON escaping: pass only text
// that needs none.
std::string error_line(const std::string& id, const std::string& code, const std::string& message, bool recoverable) {
    return R"({"id":")" + id + R"(","ok":false,"type":"error","error":{"code":")" + code + R"(","message":")" +
           message + R"(","recoverable":)" + (recoverable ? "true" : "false") + "}}";
}

// The config goes in as raw JSON text, not as a quoted string, which lets a case send null, a
// number or an array in place of the object.
std::string configure_request(const std::string& id, const std::string& config) {
    return R"({"id":")" + id + R"(","type":"configure","config":)" + config + "}";
}

// The valid baseline that the refusal cases alter one value at a time. It leaves out
// maxSynthVoices, and it has no spaces after colons or commas, because the lookup in `with`
// matches that spelling.
const std::string GOOD =
    R"({"version":4,"sampleRate":48000,"blockSize":256,"maxTracks":16,"maxBuses":4,"maxEffectsPerTrack":8,"maxVoices":128})";

// One host takes all the configurations in turn, so every case after the first also reconfigures a
// running process.
TEST(ConfigureE2e, RepliesEchoTheConfigurationByteForByte) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    struct Case {
        std::string config;
        // Keys come back in alphabetical order, the sample rate always with a decimal point (48000
        // becomes 48000.0), an absent maxSynthVoices as null, and an unknown key such as "extra"
        // not at all.
        std::string echo;
    };
    // The middle two cases sit on the limits that the next test steps over, such as blockSize 1
    // and 4096. The last gives the values by position: 4 is the version, 192000 the sample rate,
    // 128 the block size and the final 8 maxVoices.
    const std::vector<Case> cases = {
        {GOOD,
         R"({"blockSize":256,"maxBuses":4,"maxEffectsPerTrack":8,"maxSynthVoices":null,"maxTracks":16,"maxVoices":128,"sampleRate":48000.0,"version":4})"},
        {R"({"version":4,"sampleRate":44100.5,"blockSize":1,"maxTracks":0,"maxBuses":64,"maxEffectsPerTrack":32,"maxVoices":1024,"maxSynthVoices":512,"extra":true})",
         R"({"blockSize":1,"maxBuses":64,"maxEffectsPerTrack":32,"maxSynthVoices":512,"maxTracks":0,"maxVoices":1024,"sampleRate":44100.5,"version":4})"},
        {R"({"version":4,"sampleRate":8000,"blockSize":4096,"maxTracks":256,"maxBuses":0,"maxEffectsPerTrack":0,"maxVoices":1,"maxSynthVoices":null})",
         R"({"blockSize":4096,"maxBuses":0,"maxEffectsPerTrack":0,"maxSynthVoices":null,"maxTracks":256,"maxVoices":1,"sampleRate":8000.0,"version":4})"},
        {R"([4,192000,128,2,2,2,8])",
         R"({"blockSize":128,"maxBuses":2,"maxEffectsPerTrack":2,"maxSynthVoices":null,"maxTracks":2,"maxVoices":8,"sampleRate":192000.0,"version":4})"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // GCC 12 at -O3 warns -Wrestrict inside the standard library's
        // "text" + string; a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        const std::string id = "c" + std::to_string(++n);
#pragma GCC diagnostic pop
        ASSERT_TRUE(host.write_line(configure_request(id, c.config)));
        // A missing reply compares unequal to the expected text, so it fails here without being
        // dereferenced.
        EXPECT_EQ(host.read_line(), R"({"id":")" + id + R"(","ok":true,"type":"configure","payload":{"config":)" +
                                        c.echo + R"(,"configured":true}})");
    }
}

// All refusals go to one process, which shows that it keeps answering after each of them,
// including those marked not recoverable.
TEST(ConfigureE2e, EveryValidationMessageFirstFailureFirst) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    struct Case {
        // The whole request line rather than just the config, so that the first case can leave the
        // config out. Its id must be "x", which the check below expects.
        std::string request;
        std::string code;
        std::string message;
        bool recoverable;
    };
    // Returns a copy of GOOD with one value replaced, or with the key added if GOOD lacks it. The
    // value is raw JSON text, so a string must bring its own quotes.
    const auto with = [](const std::string& key, const std::string& value) {
        std::string config = GOOD;
        const auto at = config.find("\"" + key + "\":");
        // The closing brace is dropped and put back after the new pair: maxSynthVoices with 513
        // gives a config ending in "maxVoices":128,"maxSynthVoices":513}.
        if (at == std::string::npos) return config.substr(0, config.size() - 1) + ",\"" + key + "\":" + value + "}";
        // The 3 covers the key's two quotes and the colon, so for blockSize the value starts 12
        // characters after the opening quote.
        const auto start = at + key.size() + 3;
        // The old value ends at the next comma, or at the brace for the last key. This holds only
        // while the values in GOOD are plain scalars without either character.
        const auto end = config.find_first_of(",}", start);
        return config.substr(0, start) + value + config.substr(end);
    };
    // The order of checks is pinned by configs with several bad fields, each mending the field
    // reported before it: version, sampleRate, blockSize, maxTracks, maxBuses, maxEffectsPerTrack,
    // maxVoices, then maxSynthVoices. A new check needs a case at its place in this chain.
    const std::vector<Case> cases = {
        {R"({"id":"x","type":"configure"})", "invalid_request", "configure request requires a config object", true},
        {configure_request("x", "null"), "invalid_request", "config object is malformed", true},
        {configure_request("x", "5"), "invalid_request", "config object is malformed", true},
        {configure_request(
             "x",
             R"({"version":4,"sampleRate":48000,"blockSize":256,"maxTracks":16,"maxBuses":4,"maxEffectsPerTrack":8})"),
         "invalid_request", "config object is malformed", true},
        {configure_request("x", with("blockSize", "-1")), "invalid_request", "config object is malformed", true},
        // An integral float is still a float: counts must be JSON integers.
        {configure_request("x", with("blockSize", "128.0")), "invalid_request", "config object is malformed", true},
        {configure_request("x", with("sampleRate", "\"48000\"")), "invalid_request", "config object is malformed",
         true},
        {configure_request("x", "[4,48000,128,2,2,2]"), "invalid_request", "config object is malformed", true},
        {configure_request("x", with("version", "3")), "unsupported_version",
         "config.version 3 does not match engine ABI 4", false},
        // Several failures: the version is reported first, then the sample rate, and so on.
        {configure_request(
             "x",
             R"({"version":3,"sampleRate":1,"blockSize":0,"maxTracks":999,"maxBuses":99,"maxEffectsPerTrack":99,"maxVoices":0})"),
         "unsupported_version", "config.version 3 does not match engine ABI 4", false},
        {configure_request(
             "x",
             R"({"version":4,"sampleRate":7999.5,"blockSize":0,"maxTracks":999,"maxBuses":99,"maxEffectsPerTrack":99,"maxVoices":0})"),
         "invalid_request", "sampleRate must be between 8000 and 192000", true},
        {configure_request("x", with("sampleRate", "192000.01")), "invalid_request",
         "sampleRate must be between 8000 and 192000", true},
        {configure_request(
             "x",
             R"({"version":4,"sampleRate":48000,"blockSize":4097,"maxTracks":999,"maxBuses":99,"maxEffectsPerTrack":99,"maxVoices":0})"),
         "invalid_request", "blockSize must be between 1 and 4096", true},
        {configure_request("x", with("blockSize", "0")), "invalid_request", "blockSize must be between 1 and 4096",
         true},
        {configure_request(
             "x",
             R"({"version":4,"sampleRate":48000,"blockSize":64,"maxTracks":257,"maxBuses":99,"maxEffectsPerTrack":99,"maxVoices":0})"),
         "invalid_request", "maxTracks must be <= 256", true},
        {configure_request(
             "x",
             R"({"version":4,"sampleRate":48000,"blockSize":64,"maxTracks":2,"maxBuses":65,"maxEffectsPerTrack":99,"maxVoices":0})"),
         "invalid_request", "maxBuses must be <= 64", true},
        {configure_request(
             "x",
             R"({"version":4,"sampleRate":48000,"blockSize":64,"maxTracks":2,"maxBuses":2,"maxEffectsPerTrack":33,"maxVoices":0})"),
         "invalid_request", "maxEffectsPerTrack must be <= 32", true},
        {configure_request(
             "x",
             R"({"version":4,"sampleRate":48000,"blockSize":64,"maxTracks":2,"maxBuses":2,"maxEffectsPerTrack":3,"maxVoices":0,"maxSynthVoices":513})"),
         "invalid_request", "maxVoices must be between 1 and 1024", true},
        {configure_request("x", with("maxVoices", "1025")), "invalid_request", "maxVoices must be between 1 and 1024",
         true},
        {configure_request("x", with("maxSynthVoices", "513")), "invalid_request", "maxSynthVoices must be <= 512",
         true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(host.write_line(c.request));
        // The request is printed on failure because every case shares the same id.
        EXPECT_EQ(host.read_line(), error_line("x", c.code, c.message, c.recoverable)) << c.request;
    }
}

// No device is opened in this test, so the host stays unready throughout and even a successful
// configure does not change the answer.
TEST(CommandBatchE2e, RefusedUntilARenderThreadInstalledTheWorkspace) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, stdio_host());
    // A well-formed envelope with no commands, so that readiness is the only ground for refusing
    // it.
    const std::string batch = R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":1,"commands":[]}})";
    const std::string refusal =
        error_line("b", "invalid_request", "command_batch requires configure before playback commands", true);
    ASSERT_TRUE(host.write_line(batch));
    EXPECT_EQ(host.read_line(), refusal);
    // Readiness comes before every other check, even a malformed envelope.
    ASSERT_TRUE(host.write_line(R"({"id":"b","type":"command_batch"})"));
    EXPECT_EQ(host.read_line(), refusal);
    ASSERT_TRUE(host.write_line(configure_request("c", GOOD)));
    // This reply has to be taken off the pipe first, or the next read would get it instead of the
    // batch's refusal.
    ASSERT_TRUE(host.read_line().has_value());
    // Configured, but no output stream has taken the new workspace yet.
    ASSERT_TRUE(host.write_line(batch));
    EXPECT_EQ(host.read_line(), refusal);
    ASSERT_TRUE(host.write_line(R"({"id":"s","type":"shutdown"})"));
    EXPECT_EQ(host.read_line(), R"({"id":"s","ok":true,"type":"shutdown","payload":{}})");
    // The refusals leave the host able to shut down normally, with exit code 0 after its reply.
    EXPECT_EQ(host.wait(), 0);
}

}  // namespace

}  // namespace configure_e2e_test
