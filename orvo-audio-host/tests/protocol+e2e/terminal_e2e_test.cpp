// Standard input a terminal: in its default (canonical) mode the line
// discipline keeps 4095 bytes of a line and drops the rest, and the refusal
// of such a line names the terminal's limit rather than the 64 KiB one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "e2e_support.h"

namespace terminal_e2e_test {

namespace {

using namespace std::chrono_literals;
using e2e::host_options;
using test_support::ChildProcess;

constexpr const char* CUT_BY_TERMINAL =
    "request line was cut at the terminal's 4095-byte line limit; send longer lines through a pipe or after stty "
    "-icanon";
constexpr const char* MALFORMED = "request line was malformed or exceeded the 64 KiB limit";

std::string refusal(const std::string& id, const std::string& message) {
    return R"({"id":")" + id + R"(","ok":false,"type":"error","error":{"code":"invalid_request","message":")" +
           message + R"(","recoverable":true}})";
}

// A version request padded to `size` bytes.
std::string padded(const std::string& id, std::size_t size) {
    const std::string head = R"({"id":")" + id + R"(","type":"version","pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct Case {
    const char* what;
    bool canonical;
    std::string line;
    std::string reply_start;
};

TEST(TerminalInput, ACutLineIsRefusedNamingTheTerminalLimit) {
    const Case cases[] = {
        // A pasted 10 KB request keeps its first 4095 bytes.
        {"pasted 10 KB, canonical", true, padded("long", 10000), refusal("long", CUT_BY_TERMINAL)},
        // Only a line of exactly the terminal's length can have been cut.
        {"malformed, canonical", true, R"({"id":"bad","type":"version",})", refusal("bad", MALFORMED)},
        {"4094 bytes, canonical", true, padded("x", 4094).substr(0, 4093) + "\"", refusal("x", MALFORMED)},
        // Without canonical mode the whole line arrives.
        {"pasted 10 KB, raw", false, padded("whole", 10000), R"({"id":"whole","ok":true,"type":"version",)"},
    };
    for (const Case& c : cases) {
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(terminal, 0);
        ASSERT_EQ(::grantpt(terminal), 0);
        ASSERT_EQ(::unlockpt(terminal), 0);
        const int input = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(input, 0);
        termios mode{};
        ASSERT_EQ(::tcgetattr(input, &mode), 0);
        ASSERT_NE(mode.c_lflag & ICANON, 0u) << "a new terminal starts in canonical mode";
        // No echo: nobody reads it back.
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (!c.canonical) mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        ASSERT_EQ(::tcsetattr(input, TCSANOW, &mode), 0);

        test_support::SpawnOptions options = host_options({"--stdio"});
        options.stdin_fd = input;
        ChildProcess host(ORVO_AUDIO_HOST_BIN, options);
        ::close(input);
        ASSERT_TRUE(write_all(terminal, c.line + "\n")) << c.what;
        const auto reply = host.read_line(20s);
        ASSERT_TRUE(reply.has_value()) << c.what;
        EXPECT_TRUE(reply->starts_with(c.reply_start)) << c.what << ": " << *reply;
        ASSERT_TRUE(write_all(terminal, std::string(R"({"id":"s","type":"shutdown"})") + "\n"));
        EXPECT_EQ(host.read_line(20s), R"({"id":"s","ok":true,"type":"shutdown","payload":{}})") << c.what;
        EXPECT_EQ(host.wait(20s), 0) << c.what;
        ::close(terminal);
    }
}

}  // namespace

}  // namespace terminal_e2e_test
