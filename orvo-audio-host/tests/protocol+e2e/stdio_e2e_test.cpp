// The sidecar in stdio mode, driven through its standard streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "control/protocol.h"
#include "e2e_support.h"
#include "engine_setup.h"
#include "startup.h"

namespace stdio_e2e_test {

namespace {

using namespace std::chrono_literals;
using e2e::contains;
using e2e::host_options;
using test_support::ChildProcess;

// The target names come from the build, as the program takes them.
const std::string VERSION_PAYLOAD =
    R"({"arch":")" + std::string(protocol::BUILD_ARCH) +
    R"(","backendMode":"native","effectLayout":{"delayFrames":[0,0,0,248,96000,2656,48000,0],"sampleRate":48000.0,"stateSizes":[24,19,18,276,24,20,26,75]},"engineAbiVersion":4,"hostVersion":"0.1.0","maximumProtocolVersion":2,"minimumProtocolVersion":2,"platform":")" +
    std::string(protocol::BUILD_PLATFORM) + R"(","protocolVersion":2})";

// Expected reply to a line that could not be accepted but whose id was recovered. The id goes in
// as it stands, so callers pass it already escaped for JSON.
std::string invalid_request(const std::string& id) {
    return R"({"id":")" + id +
           R"(","ok":false,"type":"error","error":{"code":"invalid_request","message":"request line was malformed or exceeded the 64 KiB limit","recoverable":true}})";
}

// `type_text` is the type as it appears inside a JSON string: a line feed in it is given as a
// backslash and an n.
std::string unknown_command(const std::string& id, const std::string& type_text) {
    return R"({"id":")" + id +
           R"(","ok":false,"type":"error","error":{"code":"unknown_command","message":"unknown command type: )" +
           type_text + R"(","recoverable":true}})";
}

// A version request padded to exactly `size` bytes.
std::string padded_request(const std::string& id, std::size_t size) {
    // The filler sits in a member that the version command does not use. For the id "big" the head
    // is 36 bytes and the tail 2, so a size of 65536 takes 65498 letters. `size` must be at least
    // head plus tail, or the unsigned subtraction wraps around.
    const std::string head = R"({"id":")" + id + R"(","type":"version","pad":")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Checks the order at the end: the reply to "shutdown" is written before the process exits, and
// nothing follows it.
TEST(StdioSession, VersionThenShutdownReplyThenExit) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--stdio"}));
    ASSERT_TRUE(host.write_line(R"({"id":"42","type":"version"})"));
    EXPECT_EQ(host.read_line(),
              std::string(R"({"id":"42","ok":true,"type":"version","payload":)") + VERSION_PAYLOAD + "}");
    ASSERT_TRUE(host.write_line(R"({"id":"17","type":"shutdown"})"));
    EXPECT_EQ(host.read_line(), R"({"id":"17","ok":true,"type":"shutdown","payload":{}})");
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.read_all_stdout(), "");
    const std::string err = host.read_stderr(true);
    EXPECT_TRUE(contains(err, "[orvo-audio-host][info] orvo-audio-host starting (--stdio)\n")) << err;
    EXPECT_TRUE(contains(err, "[orvo-audio-host][info] shutdown complete\n")) << err;
    // This line belongs to the other way of ending, where the input runs out; a requested shutdown
    // logs "shutdown complete" instead.
    EXPECT_FALSE(contains(err, "control input closed")) << err;
}

// Each faulty line gets exactly one reply under the best id that can be found, and the same
// session goes on to the next line.
TEST(StdioSession, ErrorEnvelopes) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--stdio"}));
    // "debug_latch" is unknown here because its environment variable is not set, and a trailing
    // carriage return is accepted as blank space. For malformed lines the id is taken from the raw
    // text: it is found even when the line breaks off after it, and the first of two ids wins,
    // "d1" rather than "d2". It ends at the first quote character, so an id with an escaped quote
    // comes back as the letter before it and a backslash, which the reply escapes.
    const std::pair<std::string, std::string> exchanges[] = {
        {R"({"id":"9","type":"frobnicate"})", unknown_command("9", "frobnicate")},
        {R"({"id":"10","type":"Version"})", unknown_command("10", "Version")},
        {R"({"id":"11","type":"debug_latch","point":"plan_prepare"})", unknown_command("11", "debug_latch")},
        {R"({"id":"12","type":"invalid_request"})", invalid_request("12")},
        {R"({"id":"","type":"nope"})", unknown_command("", "nope")},
        // A line feed inside the type is escaped and the reply stays one line.
        {R"({"id":"13","type":"a\nb\"c"})", unknown_command("13", R"(a\nb\"c)")},
        {"{\"id\":\"14\",\"type\":\"version\"}\r",
         std::string(R"({"id":"14","ok":true,"type":"version","payload":)") + VERSION_PAYLOAD + "}"},
        {R"({"id":"x1","type":)", invalid_request("x1")},
        {R"({"id":"d1","type":"version","id":"d2"})", invalid_request("d1")},
        {R"({"id":"a\"b","type":5})", invalid_request(R"(a\\)")},
        // A NUL does not end the line's JSON: what follows the value makes it malformed.
        {std::string(R"({"id":"n1","type":"version"})") + '\0', invalid_request("n1")},
        {std::string(R"({"id":"n2","type":"version"})") + '\0' + R"({"id":"n3","type":"shutdown"})",
         invalid_request("n2")},
    };
    for (const auto& [request, reply] : exchanges) {
        ASSERT_TRUE(host.write_line(request));
        EXPECT_EQ(host.read_line(), reply) << request;
    }
    // Ends the session by closing the input, since none of the lines above is a valid shutdown
    // request.
    host.close_stdin();
    EXPECT_EQ(host.wait(), 0);
    const std::string err = host.read_stderr(true);
    EXPECT_FALSE(contains(err, "malformed")) << err;  // lines with an id are answered, not logged
}

// Walks along the size limit and then sends lines that get no reply, checking that neither kind
// upsets the lines that follow.
TEST(StdioSession, ReaderLimitsAndLogOnlyLines) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--stdio"}));
    // Exactly at the limit, which counts the line without its line feed.
    const std::string exact = padded_request("big", 65536);
    ASSERT_EQ(exact.size(), 65536u);
    const std::string version_big =
        std::string(R"({"id":"big","ok":true,"type":"version","payload":)") + VERSION_PAYLOAD + "}";
    ASSERT_TRUE(host.write_line(exact));
    EXPECT_EQ(host.read_line(), version_big);
    // One byte over the limit, but the id stands at the front, so the refusal can still be sent as
    // a reply.
    ASSERT_TRUE(host.write_line(padded_request("r1", 65537)));
    EXPECT_EQ(host.read_line(), invalid_request("r1"));
    // Over-long without an id, malformed without an id, and an empty line are only logged.
    ASSERT_TRUE(host.write_line(std::string(70000, 'z')));
    ASSERT_TRUE(host.write_line(R"({"type":"version")"));
    ASSERT_TRUE(host.write_line(""));
    // The last line has no line feed; end of input follows.
    ASSERT_TRUE(host.write(R"({"id":"last","type":"version"})"));
    host.close_stdin();
    // A final line without a line feed is still handled before the end of input takes effect.
    EXPECT_EQ(host.read_line(),
              std::string(R"({"id":"last","ok":true,"type":"version","payload":)") + VERSION_PAYLOAD + "}");
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.read_all_stdout(), "");
    const std::string err = host.read_stderr(true);
    EXPECT_TRUE(contains(err, "[orvo-audio-host][error] rejected stdin line exceeding 65536 bytes\n")) << err;
    // First and last occurrence at the same place means there is just one. The check above has
    // already ruled out that both are missing.
    EXPECT_EQ(err.find("rejected stdin line"), err.rfind("rejected stdin line")) << "only the id-less line is logged";
    EXPECT_TRUE(contains(err, "[orvo-audio-host][error] malformed stdin JSON: ")) << err;
    EXPECT_TRUE(contains(err, "[orvo-audio-host][info] control input closed; beginning graceful shutdown\n")) << err;
    EXPECT_FALSE(contains(err, "shutdown complete")) << err;
}

// A batch setting an effect whose unknown member holds `levels` nested
// arrays, or objects; well within the line limit either way.
std::string deep_effect_batch(const std::string& id, std::size_t levels, bool objects) {
    const std::string open = objects ? R"({"":)" : "[";
    const std::string close = objects ? "}" : "]";
    std::string nested;
    for (std::size_t i = 0; i < levels; ++i) nested += open;
    if (objects) nested += "0";
    for (std::size_t i = 0; i < levels; ++i) nested += close;
    return R"({"id":")" + id +
           R"(","type":"command_batch","batch":{"version":4,"sequence":2,"commands":[{"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"delay","x":)" +
           nested + "}}]}}";
}

// The nested lines are valid JSON within the size limit, so their refusal as malformed has to come
// from the depth. A recursion as deep as the input could instead overflow the stack and end the
// process.
TEST(StdioSession, DeeplyNestedLinesAreRefusedAsMalformedAndTheSessionGoesOn) {
    // A live engine, so that the batch reaches every step that copies or
    // walks its value; under the usual stack and under 1 MB, which the
    // reader and event loop threads take too.
    for (const std::optional<std::uint64_t> stack :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1 << 20)}) {
        SCOPED_TRACE(stack ? "1 MB stack" : "usual stack");
        auto options = test_support::null_device_sidecar({"ORVO_AUDIO_HOST_DEBUG_LATCH"});
        // An empty optional leaves the stack size alone; the other round sets 1048576 bytes.
        options.stack_bytes = stack;
        ChildProcess host(ORVO_AUDIO_HOST_BIN, options);
        ASSERT_TRUE(host.write_line(test_support::configure_line("c")));
        // `value_or` turns a missing reply into an empty string, which fails the prefix check like
        // any wrong reply.
        ASSERT_TRUE(host.read_line().value_or("").starts_with(R"({"id":"c","ok":true,)"));
        ASSERT_TRUE(host.write_line(R"({"id":"o","type":"open_device"})"));
        ASSERT_TRUE(host.read_line().value_or("").starts_with(R"({"id":"o","ok":true,)"));
        // Refused until the stream's first buffers have installed the engine.
        bool accepted = false;
        // Up to 200 tries with 10 ms between them, so at least 2 s before giving up. The same
        // sequence number 1 is sent each time; the nested batches afterwards carry 2.
        for (int attempt = 0; attempt < 200 && !accepted; ++attempt) {
            ASSERT_TRUE(host.write_line(
                R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":1,"commands":[{"type":"upsert_track","track":{"id":1}}]}})"));
            accepted = host.read_line().value_or("").starts_with(R"({"id":"b","ok":true,)");
            if (!accepted) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(accepted);

        const std::string arrays = deep_effect_batch("deep-arrays", 30000, false);
        const std::string objects = deep_effect_batch("deep-objects", 12000, true);
        // Guards the premise of the test: an over-long line would get the very same reply, and the
        // depth would not be tested at all.
        ASSERT_LE(std::max(arrays.size(), objects.size()), 65536u);
        ASSERT_TRUE(host.write_line(arrays));
        EXPECT_EQ(host.read_line(), invalid_request("deep-arrays"));
        ASSERT_TRUE(host.write_line(objects));
        EXPECT_EQ(host.read_line(), invalid_request("deep-objects"));
        // A full version reply after both refusals shows that the session and its reader are still
        // working.
        ASSERT_TRUE(host.write_line(R"({"id":"after","type":"version"})"));
        EXPECT_EQ(host.read_line(),
                  std::string(R"({"id":"after","ok":true,"type":"version","payload":)") + VERSION_PAYLOAD + "}");
        ASSERT_TRUE(host.write_line(R"({"id":"s","type":"shutdown"})"));
        EXPECT_EQ(host.read_line(), R"({"id":"s","ok":true,"type":"shutdown","payload":{}})");
        EXPECT_EQ(host.wait(), 0);
    }
}

// A bad byte sequence is treated as the end of the input, not as one bad line: the valid request
// after it stays unanswered and the process ends with status 0. The byte 0xFF cannot occur in
// UTF-8, so the error is at index 0.
TEST(StdioSession, InvalidUtf8EndsTheInput) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--stdio"}));
    ASSERT_TRUE(
        host.write("\xFF\xFE\n"
                   R"({"id":"after","type":"version"})"
                   "\n"));
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.read_all_stdout(), "");  // nothing after the bad line is answered
    const std::string err = host.read_stderr(true);
    EXPECT_TRUE(
        contains(err, "[orvo-audio-host][error] stdin read error: invalid utf-8 sequence of 1 bytes from index 0\n"))
        << err;
    EXPECT_TRUE(contains(err, "control input closed; beginning graceful shutdown")) << err;
}

TEST(StdioSession, WritesAfterTheClientLeftDoNotKillTheProcess) {
    // The reader of the sidecar's standard output is gone before the reply is
    // written: the write must fail with EPIPE and be logged, not kill the
    // process with SIGPIPE (status 141).
    const std::string script =
        R"((sleep 0.3; printf '%s\n' '{"id":"1","type":"version"}') | "$0" --stdio | true; echo "status=${PIPESTATUS[1]}")";
    auto r = test_support::run_process("/bin/bash", host_options({"-c", script, ORVO_AUDIO_HOST_BIN}));
    EXPECT_EQ(r.out, "status=0\n") << r.err;
    EXPECT_TRUE(contains(r.err, "[orvo-audio-host][error] outbound write failed: ")) << r.err;
}

TEST(StdioSession, AClientGoneWithManyLinesLeftIsLoggedOnce) {
    // Every line after the reader left fails alike: one log line says so, not
    // one per line (a client gone with megabytes waiting flooded the log).
    const std::string script =
        R"((sleep 0.3; for i in $(seq 1 200); do printf '{"id":"%d","type":"version"}\n' "$i"; done) | "$0" --stdio | true)";
    auto r = test_support::run_process("/bin/bash", host_options({"-c", script, ORVO_AUDIO_HOST_BIN}));
    std::size_t failures = 0;
    // Counts the occurrences by searching on from one character past the last hit.
    for (std::size_t at = r.err.find("outbound write failed: "); at != std::string::npos;
         at = r.err.find("outbound write failed: ", at + 1))
        ++failures;
    // The log is cut to 2000 characters in the failure message, as a failure here may mean a very
    // long one.
    EXPECT_EQ(failures, 1u) << r.err.substr(0, 2000);
}

TEST(CommandLineE2E, UsageTextAndStatuses) {
    // Help takes precedence over running although "--stdio" is given too. The text goes to
    // standard error, which leaves standard output to the protocol.
    auto help = test_support::run_process(ORVO_AUDIO_HOST_BIN, host_options({"--stdio", "-h"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, "");
    EXPECT_EQ(help.err, host::USAGE_TEXT);

    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string last_line;
    };
    // "true" does not switch stdio on; the environment test below uses "1". An unknown argument is
    // reported even when "-h" follows it. The process ids tried lie on both sides of the valid
    // range: 0 is just below it, and 4294967295 is beyond the largest signed 32-bit value,
    // 2147483647.
    const Case cases[] = {
        {{}, {}, "either --stdio or --socket with auth token is required"},
        {{}, {{"ORVO_AUDIO_HOST_USE_STDIO", "true"}}, "either --stdio or --socket with auth token is required"},
        {{"--bogus", "-h"}, {}, "unknown argument: --bogus"},
        {{"--stdio", "--parent-pid", "0"}, {}, "invalid parent pid: 0 (a process id is 1 to 2147483647)"},
        {{"--stdio", "--parent-pid", "4294967295"},
         {},
         "invalid parent pid: 4294967295 (a process id is 1 to 2147483647)"},
        {{"--socket", "/tmp/x.sock"},
         {},
         "--socket requires auth token via ORVO_AUDIO_HOST_AUTH_TOKEN or --auth-token"},
        // Error lines print at every level.
        {{"--stdio", "--socket", "/s"},
         {{"ORVO_AUDIO_HOST_LOG", "error"}},
         "--stdio cannot be combined with --socket/--auth-token"},
    };
    for (const auto& c : cases) {
        auto r = test_support::run_process(ORVO_AUDIO_HOST_BIN, host_options(c.args, c.env));
        EXPECT_EQ(r.status, 1) << c.last_line;
        EXPECT_EQ(r.out, "");
        // Nothing is built, so no start line precedes the error.
        EXPECT_EQ(r.err, "[orvo-audio-host][error] " + c.last_line + "\n");
    }
}

// Starts the sidecar without any arguments: the mode and the log level both come from the
// environment. The level is written "Warning", so neither that spelling nor the capital letter may
// be rejected.
TEST(CommandLineE2E, EnvironmentStdioAndLogLevel) {
    auto r = test_support::run_process(
        ORVO_AUDIO_HOST_BIN, host_options({}, {{"ORVO_AUDIO_HOST_USE_STDIO", "1"}, {"ORVO_AUDIO_HOST_LOG", "Warning"}}),
        "{\"id\":\"1\",\"type\":\"shutdown\"}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"id\":\"1\",\"ok\":true,\"type\":\"shutdown\",\"payload\":{}}\n");
    EXPECT_EQ(r.err, "");  // info lines are off at warn
}

// The guard must do two things: leave the sidecar alone while the watched process lives, and end
// it soon after that process is gone, even though standard input is still open.
TEST(ParentGuard, ExitsSoonAfterTheParentIsGone) {
    ChildProcess parent("/bin/sleep", test_support::SpawnOptions{{"30"}, {}, false, {}});
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--stdio", "--parent-pid", std::to_string(parent.pid())}));
    ASSERT_TRUE(host.write_line(R"({"id":"1","type":"version"})"));
    // A reply proves that the sidecar is up and running before the timing checks begin.
    ASSERT_TRUE(host.read_line().has_value());
    // At 300 ms the wait is longer than one probe interval of 250 ms, so the guard should have
    // looked at least once and found the parent alive.
    EXPECT_FALSE(host.wait(300ms).has_value()) << "must keep running while the parent lives";
    parent.kill(SIGKILL);
    ASSERT_TRUE(parent.wait().has_value());  // reaped, so the pid no longer answers
    const auto gone = std::chrono::steady_clock::now();
    const auto status = host.wait(60s);
    const auto took = std::chrono::steady_clock::now() - gone;
    // An optional without a value also fails this comparison, so a sidecar still running after 60
    // s is caught here.
    ASSERT_EQ(status, 0);
    // Guard probe every 250 ms plus the loop's 100 ms wait: well within 10 s
    // however busy the machine, and long before any other timer would end it.
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(contains(host.read_stderr(true), "shutdown complete"));
}

// With the variable set, the command is known, and its checks on the arguments can be seen.
TEST(DebugLatchE2E, RequestsWhenEnabled) {
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--stdio"}, {{"ORVO_AUDIO_HOST_DEBUG_LATCH", "1"}}));
    // The part of the reply after the id. It starts with the quote that closes the id, so each
    // entry puts only the opening and its own number in front.
    const std::string bad_point =
        R"(","ok":false,"type":"error","error":{"code":"invalid_request","message":"debug_latch requires point plan_prepare, plan_publish, sample_decode or sample_registration","recoverable":true}})";
    // A wrong name, a missing point and a point that is not a string all give the same error. The
    // other members are treated more leniently: "arm" as a string and "release" as a number are
    // accepted without an error. No entry arms a point with a true value, so the list of held ones
    // stays empty.
    const std::pair<std::string, std::string> exchanges[] = {
        {R"({"id":"1","type":"debug_latch","point":"plan"})", R"({"id":"1)" + bad_point},
        {R"({"id":"2","type":"debug_latch"})", R"({"id":"2)" + bad_point},
        {R"({"id":"3","type":"debug_latch","point":7})", R"({"id":"3)" + bad_point},
        {R"({"id":"4","type":"debug_latch","point":"plan_prepare"})",
         R"({"id":"4","ok":true,"type":"debug_latch","payload":{"held":[]}})"},
        {R"({"id":"5","type":"debug_latch","point":"sample_decode","arm":"yes","release":3})",
         R"({"id":"5","ok":true,"type":"debug_latch","payload":{"held":[]}})"},
        {R"({"id":"6","type":"debug_latch","point":"plan_publish","arm":false,"release":"all"})",
         R"({"id":"6","ok":true,"type":"debug_latch","payload":{"held":[]}})"},
    };
    for (const auto& [request, reply] : exchanges) {
        ASSERT_TRUE(host.write_line(request));
        EXPECT_EQ(host.read_line(), reply) << request;
    }
    host.close_stdin();
    EXPECT_EQ(host.wait(), 0);
}

}  // namespace

}  // namespace stdio_e2e_test
