// Start-up: command-line parsing, the stdio or socket mode it settles on, the
// environment flags and log level, and the control-thread mark.
#include "startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "support/debug_latch.h"
#include "support/logging.h"

namespace startup_test {

namespace {

using Args = std::vector<std::string>;

// Parsing goes from left to right and stops at the first word that settles the result: "--bogus"
// fails before the -h behind it is seen, while in the next test --help comes first and the
// "--bogus" after it does no harm.
TEST(CommandLine, ParseErrors) {
    struct Case {
        Args args;
        const char* error;
    };
    // Two messages separate two checks on a parent pid. Text that is no unsigned 32-bit number,
    // such as 4294967296 (2^32), "-5" or "++1", gets the short one; a number that parses but lies
    // outside 1 to 2147483647, such as 0 or 4294967295, gets the one that names the range.
    const Case cases[] = {
        {{"--bogus", "-h"}, "unknown argument: --bogus"},
        {{"--socket"}, "--socket requires a path or pipe name"},
        {{"--auth-token"}, "--auth-token requires a value"},
        {{"--parent-pid"}, "--parent-pid requires a numeric argument"},
        {{"--parent-pid", "4294967296"}, "invalid parent pid: 4294967296"},
        {{"--parent-pid", "-5"}, "invalid parent pid: -5"},
        {{"--parent-pid", "+"}, "invalid parent pid: +"},
        {{"--parent-pid", ""}, "invalid parent pid: "},
        {{"--parent-pid", "12a"}, "invalid parent pid: 12a"},
        {{"--parent-pid", "++1"}, "invalid parent pid: ++1"},
        {{"--stdio", "--parent-pid", "0"}, "invalid parent pid: 0 (a process id is 1 to 2147483647)"},
        {{"--parent-pid", "2147483648"}, "invalid parent pid: 2147483648 (a process id is 1 to 2147483647)"},
        {{"--parent-pid", "4294967295"}, "invalid parent pid: 4294967295 (a process id is 1 to 2147483647)"},
        {{"--stdio", "\xFF"}, "argument is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = host::parse_arguments(c.args);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(CommandLine, ParsedValues) {
    auto help = host::parse_arguments({"--stdio", "--help", "--bogus"});
    ASSERT_TRUE(help.has_value());
    EXPECT_TRUE(help->help);

    // The first --socket takes the next word as its path whatever it looks like, so "--stdio" is a
    // value here and the stdio flag stays false; the second --socket then replaces that path. The
    // pid goes the same way from 42 to 2147483647, the largest one accepted.
    auto line = host::parse_arguments({"--socket", "--stdio", "--auth-token", "t", "--socket", "/tmp/b", "--parent-pid",
                                       "+42", "--parent-pid", "2147483647"});
    ASSERT_TRUE(line.has_value());
    EXPECT_FALSE(line->stdio);
    EXPECT_EQ(line->socket_path, "/tmp/b");  // the later one wins
    EXPECT_EQ(line->auth_token, "t");
    EXPECT_EQ(line->parent_pid, 2147483647u);

    auto odd_path = host::parse_arguments({"--socket", "--stdio", "--auth-token", "t"});
    ASSERT_TRUE(odd_path.has_value());
    EXPECT_EQ(odd_path->socket_path, "--stdio");
    EXPECT_FALSE(odd_path->stdio);

    auto plus = host::parse_arguments({"--parent-pid", "+7"});
    ASSERT_TRUE(plus.has_value());
    EXPECT_EQ(plus->parent_pid, 7u);
}

TEST(CommandLine, SettleMode) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Args args;
        Env env;
        std::string error;  // empty: success
        bool stdio;
        std::string path;
        std::string token;
    };
    // A token on the command line goes before the environment: "cli" is used although the variable
    // is empty, which would be an error without the option. A token from the environment keeps its
    // spaces, and the stdio variable has to be exactly "1".
    const Case cases[] = {
        {{}, {}, "either --stdio or --socket with auth token is required", false, "", ""},
        {{}, {{"ORVO_AUDIO_HOST_USE_STDIO", "1"}}, "", true, "", ""},
        {{},
         {{"ORVO_AUDIO_HOST_USE_STDIO", " 1"}},
         "either --stdio or --socket with auth token is required",
         false,
         "",
         ""},
        {{},
         {{"ORVO_AUDIO_HOST_USE_STDIO", "yes"}},
         "either --stdio or --socket with auth token is required",
         false,
         "",
         ""},
        {{"--stdio", "--stdio"}, {}, "", true, "", ""},
        {{"--stdio", "--auth-token", "t"}, {}, "--stdio cannot be combined with --socket/--auth-token", false, "", ""},
        {{"--stdio", "--socket", "/s"}, {}, "--stdio cannot be combined with --socket/--auth-token", false, "", ""},
        {{"--auth-token", "t"}, {}, "--auth-token requires --socket", false, "", ""},
        {{"--socket", "/s", "--auth-token", ""}, {}, "--auth-token must be non-empty", false, "", ""},
        {{"--socket", "/s"},
         {},
         "--socket requires auth token via ORVO_AUDIO_HOST_AUTH_TOKEN or --auth-token",
         false,
         "",
         ""},
        {{"--socket", "/s"},
         {{"ORVO_AUDIO_HOST_AUTH_TOKEN", ""}},
         "ORVO_AUDIO_HOST_AUTH_TOKEN must be non-empty",
         false,
         "",
         ""},
        {{"--socket", "/s"}, {{"ORVO_AUDIO_HOST_AUTH_TOKEN", " env tok "}}, "", false, "/s", " env tok "},
        {{"--socket", "/s", "--auth-token", "cli"}, {{"ORVO_AUDIO_HOST_AUTH_TOKEN", ""}}, "", false, "/s", "cli"},
    };
    for (const auto& c : cases) {
        auto line = host::parse_arguments(c.args);
        // Lines with clashing options still parse; it is settle_mode that refuses the combination.
        ASSERT_TRUE(line.has_value());
        // The lookup reads the case's own map, so the process environment is left alone. Unset and
        // empty have to stay apart: with --socket and no token option, a missing variable gives
        // "requires auth token" and an empty one "must be non-empty".
        const host::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        auto mode = host::settle_mode(*line, env);
        if (!c.error.empty()) {
            ASSERT_FALSE(mode.has_value()) << c.error;
            EXPECT_EQ(mode.error(), c.error);
        } else {
            ASSERT_TRUE(mode.has_value()) << mode.error();
            EXPECT_EQ(mode->stdio, c.stdio);
            EXPECT_EQ(mode->socket_path, c.path);
            EXPECT_EQ(mode->token, c.token);
        }
    }
}

TEST(Environment, RenderStallMicros) {
    struct Case {
        std::optional<std::string> value;
        std::uint32_t micros;
    };
    // The value is in milliseconds and the result in microseconds, capped at 100 ms: "0.5" gives
    // 500, while "250" would be 250000 and comes out as 100000. Spaces around the number are
    // accepted, but a unit behind it, a negative, NaN or infinity gives 0, not the cap.
    const Case cases[] = {
        {"250", 100000}, {"0.5", 500}, {" 7 ", 7000}, {"0", 0},       {"-3", 0},  {"NaN", 0},
        {"inf", 0},      {"abc", 0},   {"", 0},       {"1e1", 10000}, {"5ms", 0}, {std::nullopt, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(host::render_stall_micros(c.value), c.micros) << c.value.value_or("<unset>");
}

TEST(Environment, FlagsCountOnlyExactOne) {
    EXPECT_TRUE(host::env_flag("1"));
    for (const char* v : {"", " 1", "1 ", "true", "01"}) EXPECT_FALSE(host::env_flag(std::string(v))) << v;
    EXPECT_FALSE(host::env_flag(std::nullopt));
}

TEST(Logging, LevelFromEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        host::LogLevel level;
    };
    // Case does not matter and "warning" means the same as "warn", but the value is not trimmed,
    // so " warn" falls back to Info like an unknown word.
    const Case cases[] = {
        {nullptr, host::LogLevel::Info},  {"", host::LogLevel::Info},       {"debug", host::LogLevel::Debug},
        {"ERROR", host::LogLevel::Error}, {"Error", host::LogLevel::Error}, {"Warning", host::LogLevel::Warn},
        {"warn", host::LogLevel::Warn},   {" warn", host::LogLevel::Info},  {"verbose", host::LogLevel::Info},
    };
    for (const auto& c : cases) {
        // The level has to be read from the environment at each call for this loop to work; a
        // value kept from the first case would fail later ones.
        if (c.value) ::setenv("ORVO_AUDIO_HOST_LOG", c.value, 1);
        else ::unsetenv("ORVO_AUDIO_HOST_LOG");
        EXPECT_EQ(host::log_level(), c.level) << (c.value ? c.value : "<unset>");
    }
    ::unsetenv("ORVO_AUDIO_HOST_LOG");
}

}  // namespace

namespace {

TEST(ControlThreadMark, WorkOnTheMarkedThreadStopsTheProcess) {
    debug_latch::assert_off_control_thread("plan_prepare");  // unmarked: nothing happens
    // The statement runs in a child process, so neither the mark nor the stop reaches the test
    // process itself. The pattern is a regular expression matched against the child's error
    // output, hence the escaped brackets.
    EXPECT_DEATH(
        {
            debug_latch::CHECKED_CONTROL_THREAD = true;
            debug_latch::assert_off_control_thread("sample_decode");
        },
        "\\[orvo-audio-host\\]\\[error\\] sample_decode ran on the host control thread");
}

}  // namespace

}  // namespace startup_test
