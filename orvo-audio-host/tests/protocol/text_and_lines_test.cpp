// UTF-8 checks and trimming, the id scan, the line reader's limits and endings,
// the auth line and token, and the socket handshake's bounded wait.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <string>
#include <thread>
#include <vector>

#include "control_reader.h"
#include "control/json_text.h"
#include "control/transport.h"
#include "support/utf8_text.h"

namespace text_and_lines_test {

namespace {

// "Incomplete" is kept for text that ends inside a sequence that was well formed so far; a wrong
// byte makes it "invalid", with the length of the part accepted before that byte. In x E1 80 41
// two bytes fit and 41 does not continue them, so it is 2 bytes from index 1. After E0 the byte 80
// is already out of range, so 1 byte counts.
TEST(Utf8Text, ValidatorDescriptions) {
    struct Case {
        std::string bytes;
        const char* message;  // empty: valid
    };
    const Case cases[] = {
        {"plain ascii", ""},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB5", ""},
        {"\xFF\xFE", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
        {"ab\xE1\x80", "incomplete utf-8 byte sequence from index 2"},
        {"x\xE1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong form
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xF0\x9F\x8E\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        const auto err = utf8_text::validate(c.bytes);
        if (std::string(c.message).empty()) {
            EXPECT_FALSE(err.has_value()) << c.bytes;
        } else {
            ASSERT_TRUE(err.has_value()) << c.message;
            EXPECT_EQ(err->message(), c.message);
        }
    }
}

TEST(Utf8Text, TrimAndLossy) {
    // Trimming covers Unicode white space as well as ASCII: the ideographic space U+3000 and the
    // no-break space U+00A0 go, while a space between characters stays.
    EXPECT_EQ(utf8_text::trim("\u3000\t sock \n\u00A0"), "sock");
    EXPECT_EQ(utf8_text::trim(" \u2028 "), "");
    EXPECT_EQ(utf8_text::trim("a b"), "a b");
    // The literals are split because a hex escape takes in all the hex digits that follow, and "b"
    // is one.
    EXPECT_EQ(utf8_text::to_lossy("a\xFF"
                                  "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A sequence cut off by the end of the text becomes one replacement character, not one for
    // each of its two bytes.
    EXPECT_EQ(utf8_text::to_lossy("ok\xE2\x80"), "ok\xEF\xBF\xBD");
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(Utf8Text, AQuotedPartTakesAtMostItsBytesAsWrittenAndEndsOnACharacter) {
    const std::string mark = "\u2026";
    const std::string e_acute = "\u00e9";  // two bytes
    struct Case {
        std::string name;
        std::string text;
        std::string quoted;
    };
    // The limit is 128 bytes, counted as JSON writes them, and the mark takes three. So 129
    // letters are cut to 125 plus the mark. 64 quotation marks fill 128 and the "b" goes over, so
    // 62 of them (124) stay. 22 control characters would need 132; 20 take 120, and a 21st would
    // make 129 with the mark.
    const std::vector<Case> cases = {
        {"short", "unknown_kind", "unknown_kind"},
        {"exactly_the_limit", std::string(128, 'a'), std::string(128, 'a')},
        {"one_over", std::string(129, 'a'), std::string(125, 'a') + mark},
        // 62 characters of two bytes fill 124; the 63rd would leave no room for the mark.
        {"two_byte_characters", repeat(e_acute, 70), repeat(e_acute, 62) + mark},
        // A quotation mark takes two bytes on the wire and a control character six.
        {"escapes_count_as_written", std::string(64, '"') + "b", std::string(62, '"') + mark},
        {"control_characters", std::string(22, '\x01'), std::string(20, '\x01') + mark},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        const std::string quoted = utf8_text::quote_part(c.text);
        EXPECT_EQ(quoted, c.quoted) << c.name;
        EXPECT_LE(utf8_text::json_string_bytes(quoted), utf8_text::QUOTE_MAX_BYTES) << c.name;
        EXPECT_TRUE(utf8_text::is_valid(quoted)) << c.name;
        std::string written;
        json_text::append_string(written, quoted);
        // The 2 stands for the quotation marks the writer puts around the string, which
        // json_string_bytes leaves out.
        EXPECT_EQ(written.size(), utf8_text::json_string_bytes(quoted) + 2)
            << c.name << ": counted as the writer writes";
    }
}

TEST(IdScan, ExtractJsonStringField) {
    struct Case {
        const char* text;
        std::optional<std::string> id;
    };
    // The scan works on raw text and needs no complete JSON, so the id is still found in a line
    // that is cut off, as in the first case. White space around the colon is skipped, wide spaces
    // included, and the key has to match up to its closing quotation mark, which rules out
    // "ident".
    const Case cases[] = {
        {R"({"id":"x1","type":)", "x1"},
        {R"({"id" :  "r 2"})", "r 2"},
        {"{\"id\"\u3000:\u00A0\"wide\"}", "wide"},
        {R"({"id":"a\"b"})", "a\\"},                      // taken raw up to the first quotation mark
        {R"({"id":7,"x":{"id":"late"}})", std::nullopt},  // only the first occurrence counts
        {R"({"type":"version"})", std::nullopt},
        {R"({"id":"unterminated)", std::nullopt},
        {R"({"id")", std::nullopt},
        {R"({"ident":"no"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(host::extract_json_string_field(c.text, "id"), c.id) << c.text;
}

// Feeds bytes through a pipe (closed afterwards) and collects reader events.
std::vector<transport::LineReader::Event> read_all(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The bytes are written on another thread because a pipe holds only a limited amount:
    // LimitsAndEndings sends over 131000 bytes, and writing them all before the first read could
    // block for good.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    transport::LineReader reader(fds[0]);
    std::vector<transport::LineReader::Event> events;
    for (;;) {
        auto e = reader.next();
        // Judged before the move below, after which `e` can no longer be relied on.
        const bool end = e.kind == transport::LineReader::Kind::End || e.kind == transport::LineReader::Kind::Error;
        events.push_back(std::move(e));
        if (end) break;
    }
    // The thread holds references to `bytes` and `fds`, so it has to finish before they go.
    writer.join();
    ::close(fds[0]);
    return events;
}

TEST(LineReader, LimitsAndEndings) {
    using Kind = transport::LineReader::Kind;
    // 65536 bytes, not counting the line feed, is the longest line still taken whole; one more
    // makes it over-long.
    const std::string exact(65536, 'a');
    const std::string over(65537, 'b');
    auto events = read_all(exact + "\n" + over + "\nnext\r\n\nlast");
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].kind, Kind::Line);
    EXPECT_EQ(events[0].bytes, exact);
    // An over-long line is one event with its first 65536 bytes. The rest up to the line feed is
    // dropped, otherwise the last 'b' would turn up as a line of its own before "next".
    EXPECT_EQ(events[1].kind, Kind::OverLong);
    EXPECT_EQ(events[1].bytes, std::string(65536, 'b'));
    EXPECT_EQ(events[2].kind, Kind::Line);
    EXPECT_EQ(events[2].bytes, "next\r");  // carriage return stays in the line
    EXPECT_EQ(events[3].kind, Kind::Line);
    EXPECT_EQ(events[3].bytes, "");
    EXPECT_EQ(events[4].kind, Kind::Line);  // last line without a line feed
    EXPECT_EQ(events[4].bytes, "last");
    EXPECT_EQ(events[5].kind, Kind::End);
}

TEST(LineReader, OverLongAtEndOfInput) {
    using Kind = transport::LineReader::Kind;
    // With no line feed, the end of input closes the line: 65536 bytes are kept, 4464 are dropped,
    // and only End follows.
    auto events = read_all(std::string(70000, 'c'));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::OverLong);
    EXPECT_EQ(events[0].bytes.size(), 65536u);
    EXPECT_EQ(events[1].kind, Kind::End);
}

TEST(LineReader, NonBlockingInputWaitsForData) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // O_NONBLOCK is added to the flags already set. A read on the still empty pipe then fails at
    // once with EAGAIN, which the reader has to wait out instead of reporting as an error; the
    // writer's 30 ms pause makes that case likely.
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    std::thread late_writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(::write(fds[1], "hello\n", 6), 6);
        ::close(fds[1]);
    });
    transport::LineReader reader(fds[0]);
    auto first = reader.next();
    EXPECT_EQ(first.kind, transport::LineReader::Kind::Line) << first.error;
    EXPECT_EQ(first.bytes, "hello");
    EXPECT_EQ(reader.next().kind, transport::LineReader::Kind::End);
    late_writer.join();
    ::close(fds[0]);
}

TEST(LineReader, ReadErrorIsReported) {
    transport::LineReader reader(-1);
    auto e = reader.next();
    EXPECT_EQ(e.kind, transport::LineReader::Kind::Error);
    EXPECT_FALSE(e.error.empty());
}

TEST(Auth, TokensEqual) {
    EXPECT_TRUE(transport::tokens_equal("s3cret", "s3cret"));
    EXPECT_FALSE(transport::tokens_equal("s3creT", "s3cret"));
    EXPECT_FALSE(transport::tokens_equal("s3cre", "s3cret"));
    EXPECT_FALSE(transport::tokens_equal("s3crett", "s3cret"));
    EXPECT_FALSE(transport::tokens_equal("", "s3cret"));
    // A given token padded with zero bytes must not match a shorter one.
    EXPECT_FALSE(transport::tokens_equal(std::string("ab\0", 3), "ab"));
}

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Auth, ParseAuthRequest) {
    struct Case {
        std::string text;
        bool ok;
        const char* type;
        const char* token;
    };
    // Only the shape is checked: "hello" parses too, and its type is handed back. The array form
    // takes exactly two items; a repeated key, a byte order mark, or a zero byte or junk behind
    // the value is refused. The lengths 29 and 33 keep the zero byte in the text. The object is
    // itself one level, so MAX_NESTING_DEPTH - 1 arrays inside it just fit.
    const Case cases[] = {
        {R"({"type":"auth","token":"t1"})", true, "auth", "t1"},
        {R"({"token":"t1","type":"auth","extra":[1]})", true, "auth", "t1"},
        {R"(["auth","t2"])", true, "auth", "t2"},
        {R"({"type":"hello","token":"t1"})", true, "hello", "t1"},
        {R"(["auth"])", false, "", ""},
        {R"(["auth","t",3])", false, "", ""},
        {R"({"type":"auth"})", false, "", ""},
        {R"({"type":"auth","token":5})", false, "", ""},
        {R"({"type":"auth","token":"a","token":"b"})", false, "", ""},
        {R"({"type":"auth","token":"t1"} junk)", false, "", ""},
        {"", false, "", ""},
        {"\xEF\xBB\xBF[\"auth\",\"t2\"]", false, "", ""},
        {std::string("{\"type\":\"auth\",\"token\":\"t1\"}\0", 29), false, "", ""},
        {std::string("{\"type\":\"auth\",\"token\":\"t1\"}\0junk", 33), false, "", ""},
        // An ignored member still counts towards the line's nesting bound.
        {R"({"type":"auth","token":"t1","extra":)" + nested_arrays(json_text::MAX_NESTING_DEPTH - 1) + "}", true,
         "auth", "t1"},
        {R"({"type":"auth","token":"t1","extra":)" + nested_arrays(json_text::MAX_NESTING_DEPTH) + "}", false, "", ""},
    };
    for (const auto& c : cases) {
        auto r = transport::parse_auth_request(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r->type, c.type);
            EXPECT_EQ(r->token, c.token);
        } else {
            // One message covers wrong shape and wrong syntax alike, so a missing token reads the
            // same as broken JSON.
            EXPECT_EQ(r.error(), "auth line was not valid JSON");
        }
    }
}

// ---- the socket handshake's bounded wait ----

// A connected pair: the handshake reads and answers on `server`.
struct HandshakePair {
    int server = -1;
    int client = -1;
    HandshakePair() {
        int fds[2];
        // Both ends of the pair can be read and written, which is why the tests pass `server` as
        // input and output alike.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server = fds[0];
        client = fds[1];
    }
    // Each test declares its pair before the future, so the future is destroyed first, and one
    // from std::async waits for its task: the handshake is over before its socket is closed.
    ~HandshakePair() {
        ::close(server);
        ::close(client);
    }
};

TEST(SocketHandshake, ASilentOrUnfinishedClientTimesOut) {
    using namespace std::chrono_literals;
    // Sending nothing and sending a line without its end come to the same: bytes that arrive do
    // not help until the line is whole.
    const std::string partial_cases[] = {"", R"({"type":"auth","tok)"};
    for (const auto& partial : partial_cases) {
        HandshakePair pair;
        if (!partial.empty()) {
            ASSERT_EQ(::write(pair.client, partial.data(), partial.size()), ssize_t(partial.size()));
        }
        std::atomic<bool> stop{false};
        auto done = std::async(std::launch::async, [&] {
            return transport::authenticate_connection(pair.server, pair.server, "tok", stop, 150ms);
        });
        // 30 s only bounds the test itself; the limit being tested is the 150 ms, which the error
        // text names.
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the handshake never gave up";
        const auto result = done.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "auth read failed: no auth line within 150 ms") << partial;
    }
}

TEST(SocketHandshake, TheStopFlagEndsAWaitingHandshake) {
    using namespace std::chrono_literals;
    HandshakePair pair;
    std::atomic<bool> stop{false};
    auto done = std::async(std::launch::async, [&] {
        // An hour is far beyond the 30 s the test waits, so an end in time can only come from the
        // flag.
        return transport::authenticate_connection(pair.server, pair.server, "tok", stop, std::chrono::hours(1));
    });
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "nothing ends it before the flag";
    stop.store(true);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the flag did not end the wait";
    const auto result = done.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), transport::SHUTDOWN_BEFORE_ACCEPT);
}

TEST(SocketHandshake, ALineThatArrivesInTimeIsAnswered) {
    using namespace std::chrono_literals;
    HandshakePair pair;
    std::atomic<bool> stop{false};
    auto done = std::async(std::launch::async, [&] {
        return transport::authenticate_connection(pair.server, pair.server, "tok", stop, 30s);
    });
    // The pause gives the handshake time to start waiting, so that the line comes in during the
    // wait.
    std::this_thread::sleep_for(50ms);
    const std::string line = R"({"type":"auth","token":"tok"})"
                             "\n";
    ASSERT_EQ(::write(pair.client, line.data(), line.size()), ssize_t(line.size()));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    char reply[64] = {};
    const ssize_t n = ::read(pair.client, reply, sizeof reply - 1);
    // read gives -1 on failure, which as a size would be enormous; that case is compared as an
    // empty string instead.
    EXPECT_EQ(std::string(reply, n > 0 ? std::size_t(n) : 0), R"({"ok":true,"type":"auth"})"
                                                              "\n");
}

}  // namespace

}  // namespace text_and_lines_test
