// The sidecar in socket mode: the socket file, the token handshake and a
// served client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <vector>

#include "e2e_support.h"

namespace socket_e2e_test {

namespace {

using namespace std::chrono_literals;
using e2e::contains;
using e2e::host_options;
using e2e::SocketClient;
using test_support::ChildProcess;

// Shared by nearly every test here. The wrong tokens used below are a variant that differs in the
// last character and a bare prefix, so a comparison that stops early or ignores the length would
// let one of them in.
constexpr const char* TOKEN = "tok-3f9a";
constexpr const char* AUTH_OK = R"({"ok":true,"type":"auth"})";

// The token is pasted in without JSON escaping, so it must hold no quote or backslash. The line
// feed belongs to the message: the handshake is read as one line.
std::string auth_line(const std::string& token) { return R"({"type":"auth","token":")" + token + "\"}\n"; }

// Polls standard error every 10 ms and appends what it gets to the caller's `log`, so text split
// over two reads is still found and nothing read here is lost to later checks. The whole of `log`
// is searched: a needle left over from an earlier call matches at once, and a caller waiting for a
// repeated line must remove the old one first. Returns false when the timeout runs out.
bool wait_for_log(ChildProcess& host, std::string& log, const std::string& needle,
                  std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        log += host.read_stderr();
        if (contains(log, needle)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// One full session from start to exit: file modes first, while the process is known to be up, then
// the handshake and three exchanges, and last the log, which is complete only after the exit.
TEST(SocketSession, ServesTheAuthenticatedClient) {
    test_support::TempDir dir;
    const std::string path = dir.file("nested/deeper/host.sock");
    // Blanks around the path are trimmed; the token comes from the environment.
    ChildProcess host(ORVO_AUDIO_HOST_BIN,
                      host_options({"--socket", "  " + path + " "}, {{"ORVO_AUDIO_HOST_AUTH_TOKEN", TOKEN}}));
    SocketClient client;
    ASSERT_TRUE(client.connect(path));

    // Reused for the socket, both directories and the check after the exit. The mask 0777 drops
    // the file type bits, leaving the permissions: owner only for the socket and for each of the
    // two directories, which did not exist before the sidecar started.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.file("nested").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(dir.file("nested/deeper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Bytes after the handshake line in the same packet are dropped.
    ASSERT_TRUE(client.send(auth_line(TOKEN) + R"({"id":"lost","type":"version"})" + "\n"));
    // If the "lost" request were run after all, its reply would be the next line read and the
    // first exchange below would fail on it.
    EXPECT_EQ(client.read_line(), AUTH_OK);
    // Order matters: "shutdown" ends the process, so it has to be the last entry.
    const std::pair<std::string, std::string> exchanges[] = {
        {R"({"id":"1","type":"nope"})",
         R"({"id":"1","ok":false,"type":"error","error":{"code":"unknown_command","message":"unknown command type: nope","recoverable":true}})"},
        // A NUL does not end the line's JSON: what follows the value makes it malformed.
        {std::string(R"({"id":"n1","type":"version"})") + '\0' + "tail",
         R"({"id":"n1","ok":false,"type":"error","error":{"code":"invalid_request","message":"request line was malformed or exceeded the 64 KiB limit","recoverable":true}})"},
        {R"({"id":"2","type":"shutdown"})", R"({"id":"2","ok":true,"type":"shutdown","payload":{}})"},
    };
    // One request, then its one reply, so a surplus or missing reply shifts the following
    // comparisons and shows up as a failure.
    for (const auto& [request, reply] : exchanges) {
        ASSERT_TRUE(client.send(request + "\n"));
        EXPECT_EQ(client.read_line(), reply) << request;
    }
    // Waiting for the exit comes before the output checks, so that both streams are final when
    // they are searched.
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.read_all_stdout(), "");  // nothing goes to standard output in socket mode
    const std::string err = host.read_stderr(true);
    // The start line shows the argument as given: one blank of the message plus the two leading
    // ones make three after the colon, and the trailing one stands before the bracket. The next
    // line shows the trimmed path.
    EXPECT_TRUE(contains(err, "[orvo-audio-host][info] orvo-audio-host starting (socket:   " + path + " )\n")) << err;
    EXPECT_TRUE(contains(err, "[orvo-audio-host][info] waiting for control connection on " + path + "\n")) << err;
    EXPECT_TRUE(contains(err, "shutdown complete")) << err;
    EXPECT_FALSE(contains(err, TOKEN)) << "the token is never logged";
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << "the socket file stays";
}

// One process goes through all the bad handshakes in turn and must then still serve a good client,
// so any attempt that ends or blocks it makes the later ones fail as well.
TEST(SocketSession, FailedHandshakesKeepWaiting) {
    test_support::TempDir dir;
    const std::string path = dir.file("h.sock");
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--socket", path, "--auth-token", TOKEN}));
    // What a client sends and the reason the log must give for it. Empty `bytes` means that the
    // client closes without sending anything.
    struct Attempt {
        std::string bytes;
        std::string reason;
    };
    // The first entry differs from a right handshake only in the capital letter of its type, so
    // types are compared with case. The last one is 65537 bytes before the line feed, one more
    // than 64 KiB.
    const Attempt attempts[] = {
        {R"({"type":"Auth","token":"tok-3f9a"})"
         "\n",
         "first socket line must be auth"},
        {auth_line("tok-3f9b"), "auth token mismatch"},
        {auth_line("tok"), "auth token mismatch"},
        {"not json\n", "auth line was not valid JSON"},
        // The right auth object, then a NUL and more text on the same line.
        {R"({"type":"auth","token":"tok-3f9a"})" + std::string(1, '\0') + "junk\n", "auth line was not valid JSON"},
        {"\n", "auth line was not valid JSON"},
        {"", "auth read failed: EOF before auth line"},
        {std::string(65537, 'x') + "\n", "auth line exceeded max size"},
    };
    // Carried over all attempts and on to the end of the test, where it is searched for the token.
    std::string log;
    for (const auto& a : attempts) {
        SocketClient client;
        ASSERT_TRUE(client.connect(path));
        if (a.bytes.empty()) {
            client.close();
        } else {
            ASSERT_TRUE(client.send(a.bytes));
        }
        const std::string line =
            "[orvo-audio-host][error] auth failed: " + a.reason + "; waiting for next connection\n";
        // Besides checking the reason, this holds the next client back until the sidecar has
        // finished with the current one.
        ASSERT_TRUE(wait_for_log(host, log, line)) << log;
        // Several attempts give the same reason, for example "auth token mismatch" twice in a row.
        // Without removing the matched line, the wait for the second would succeed on the first
        // one's text.
        log.erase(log.find(line), line.size());
        // The client with empty `bytes` has closed its own end already, so there is no closing by
        // the sidecar left to observe.
        if (!a.bytes.empty()) {
            EXPECT_TRUE(client.closed_by_peer()) << a.reason;  // nothing sent back
        }
    }
    // The array form with the right token is served.
    SocketClient good;
    ASSERT_TRUE(good.connect(path));
    ASSERT_TRUE(good.send(R"(["auth","tok-3f9a"])"
                          "\n"));
    EXPECT_EQ(good.read_line(), AUTH_OK);
    ASSERT_TRUE(good.send(R"({"id":"v","type":"version"})"
                          "\n"));
    const auto version = good.read_line();
    ASSERT_TRUE(version.has_value());
    // Only the start is compared, since the rest of the payload depends on the build. The payload
    // in full is checked by the stdio tests.
    EXPECT_TRUE(version->starts_with(R"({"id":"v","ok":true,"type":"version","payload":{"arch":)")) << *version;

    // A second client is closed unanswered.
    SocketClient second;
    ASSERT_TRUE(second.connect(path));
    // The send fails when the sidecar has closed the connection already.
    (void)second.send(auth_line(TOKEN));
    // The expected value is an optional that holds an empty string: the connection was closed and
    // not one byte came first. An optional without a value would not compare equal.
    EXPECT_EQ(second.received_until_closed(5s), std::optional<std::string>(""));

    // The client going away ends the process normally.
    good.close();
    // Status 0 although no "shutdown" was sent: for a served session, losing the client is a
    // normal end.
    EXPECT_EQ(host.wait(), 0);
    log += host.read_stderr(true);
    EXPECT_TRUE(contains(log, "control input closed; beginning graceful shutdown")) << log;
    EXPECT_FALSE(contains(log, TOKEN));
}

// The documented bound: at most one refusal line a second.
constexpr auto REFUSAL_LOG_INTERVAL = 1s;
// The wording for a single refused connection, without the line feed. Lines that sum up several
// connections read differently and are matched by `refusals_in`.
constexpr const char* REFUSED = "[orvo-audio-host][error] refused control connection: a client is already connected";

// The refusal lines of a log: how many, and how many connections they count.
struct Refusals {
    // The two counts differ once a line sums up several connections. The rate limit is checked
    // against `lines`, completeness against `connections`.
    std::size_t lines = 0;
    std::size_t connections = 0;
};
// Handles both wordings: the number is captured only in the plural one, and a line without it
// counts as one connection. A log with one single line and one "refused 44 control connections"
// line gives 2 lines and 45 connections. The pattern includes the line feed, so a line that has
// been read only in part is not counted until its rest arrives. The expression is static and
// compiled once, as callers run this in a polling loop.
Refusals refusals_in(const std::string& log) {
    static const std::regex LINE(
        R"(\[orvo-audio-host\]\[error\] refused (?:control connection|(\d+) control connections): a client is already connected\n)");
    Refusals found;
    // A default-constructed `sregex_iterator` is the end marker.
    for (std::sregex_iterator it(log.begin(), log.end(), LINE), end; it != end; ++it) {
        ++found.lines;
        found.connections += (*it)[1].matched ? std::stoul((*it)[1].str()) : 1;
    }
    return found;
}

// Refuses 45 connections in all, five one by one and 40 in a burst, while one client stays served.
// After each single refusal and after the burst the served client makes a request, and at the end
// the log must account for exactly 45.
TEST(SocketSession, FurtherConnectionsAreClosedAtOnceWhileAClientIsServed) {
    test_support::TempDir dir;
    const std::string path = dir.file("one.sock");
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--socket", path, "--auth-token", TOKEN}));
    SocketClient served;
    ASSERT_TRUE(served.connect(path));
    ASSERT_TRUE(served.send(auth_line(TOKEN)));
    ASSERT_EQ(served.read_line(), AUTH_OK);

    // One way a further client may behave; `name` labels the failure messages and forms the id of
    // the served client's next request.
    struct Second {
        std::string name;
        std::string bytes;
    };
    // A request that reached the session would end it or be answered.
    const std::string shutdown_request = R"({"id":"intruder","type":"shutdown"})"
                                         "\n";
    const Second seconds[] = {
        {"the right token", auth_line(TOKEN)},
        {"a wrong token", auth_line("tok-3f9b")},
        {"nothing", ""},
        {"the right token and a request", auth_line(TOKEN) + shutdown_request},
        {"a request without a handshake", shutdown_request},
    };
    // Taken before the first refusal, so that the window measured later covers every refusal line.
    const auto first_refused = std::chrono::steady_clock::now();
    // Counts the connections seen closed, and is what the log has to add up to.
    int refused = 0;
    for (const auto& second : seconds) {
        SocketClient client;
        ASSERT_TRUE(client.connect(path)) << second.name;
        // The send fails when the sidecar has closed the connection already.
        if (!second.bytes.empty()) (void)client.send(second.bytes);
        EXPECT_EQ(client.received_until_closed(5s), std::optional<std::string>(""))
            << second.name << ": closed at once, with nothing sent to it";
        ++refused;
        // The served client is still answered, and only on its own connection.
        const std::string id = "after " + second.name;
        // An unknown type is enough here: it is answered with the id and leaves the session as it
        // was.
        ASSERT_TRUE(served.send(R"({"id":")" + id + R"(","type":"nope"})" + "\n"));
        EXPECT_EQ(
            served.read_line(),
            R"({"id":")" + id +
                R"(","ok":false,"type":"error","error":{"code":"unknown_command","message":"unknown command type: nope","recoverable":true}})");
    }

    // A burst: every connection is closed, and the log stays at a line a second.
    std::vector<SocketClient> burst(40);
    // All 40 are connected before the first one is read from, so the sidecar meets them as a crowd
    // rather than one after another.
    for (auto& client : burst) ASSERT_TRUE(client.connect(path));
    for (auto& client : burst) {
        ASSERT_EQ(client.received_until_closed(5s), std::optional<std::string>(""));
        ++refused;
    }
    ASSERT_TRUE(served.send(R"({"id":"v","type":"version"})"
                            "\n"));
    const auto version = served.read_line();
    ASSERT_TRUE(version.has_value());
    EXPECT_TRUE(version->starts_with(R"({"id":"v","ok":true,"type":"version")")) << *version;

    // Every refusal is logged within the interval, with at most a line per interval.
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Refusals may be logged in a summed line some time after they happened, so the log is polled
    // until the connections add up. The 10 s limit only stops a hopeless wait; the comparison
    // below then fails and prints the log.
    while (refusals_in(log).connections < std::size_t(refused) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        log += host.read_stderr();
    }
    // Measured after the polling, so it also spans the time in which the last summed line was
    // written.
    const auto window =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_refused);
    const Refusals logged = refusals_in(log);
    EXPECT_EQ(logged.connections, std::size_t(refused)) << log;
    // The division drops the fraction: a window of 3400 ms gives 3, plus 1 for the line that may
    // come right at the start, so up to 4 lines are allowed.
    EXPECT_LE(logged.lines, std::size_t(window / REFUSAL_LOG_INTERVAL) + 1)
        << refused << " refusals in " << window.count() << " ms:\n"
        << log;

    ASSERT_TRUE(served.send(R"({"id":"s","type":"shutdown"})"
                            "\n"));
    EXPECT_EQ(served.read_line(), R"({"id":"s","ok":true,"type":"shutdown","payload":{}})");
    EXPECT_EQ(host.wait(), 0);
    log += host.read_stderr(true);
    // Counted again over the complete log: the exit must not write a further refusal line that
    // counts connections twice.
    EXPECT_EQ(refusals_in(log).connections, std::size_t(refused)) << log;
    EXPECT_FALSE(contains(log, "auth failed")) << "a refused connection is never read\n" << log;
    EXPECT_FALSE(contains(log, TOKEN));
}

// Runs each way a served session can end, with a fresh sidecar every time, while a refused client
// still holds its socket. All three must lead to status 0.
TEST(SocketSession, TheServedSessionStillEndsWithARefusedConnectionOpen) {
    enum class End { Shutdown, ClientCloses, ParentGone };
    const End ends[] = {End::Shutdown, End::ClientCloses, End::ParentGone};
    for (const End end : ends) {
        // Failures are labelled with the number of the enumerator: 0 is `Shutdown`, 1
        // `ClientCloses`, 2 `ParentGone`.
        SCOPED_TRACE(static_cast<int>(end));
        test_support::TempDir dir;
        const std::string path = dir.file("end.sock");
        // A process that only sleeps plays the parent, so that the test can kill it without ending
        // itself.
        ChildProcess parent("/bin/sleep", test_support::SpawnOptions{{"30"}, {}, false, {}});
        ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--socket", path, "--auth-token", TOKEN, "--parent-pid",
                                                             std::to_string(parent.pid())}));
        SocketClient served;
        ASSERT_TRUE(served.connect(path));
        ASSERT_TRUE(served.send(auth_line(TOKEN)));
        ASSERT_EQ(served.read_line(), AUTH_OK);
        // The refused client keeps its end open; the sidecar must not wait for it.
        SocketClient refused;
        ASSERT_TRUE(refused.connect(path));
        // Reading until the close does not close this end: `refused` lives to the end of the loop
        // body, past the wait for the exit.
        ASSERT_EQ(refused.received_until_closed(5s), std::optional<std::string>(""));
        std::string log;
        // Makes sure that the refusal has been dealt with and logged before the session is ended.
        ASSERT_TRUE(wait_for_log(host, log, REFUSED)) << log;
        switch (end) {
            case End::Shutdown:
                ASSERT_TRUE(served.send(R"({"id":"s","type":"shutdown"})"
                                        "\n"));
                EXPECT_EQ(served.read_line(), R"({"id":"s","ok":true,"type":"shutdown","payload":{}})");
                break;
            case End::ClientCloses: served.close(); break;
            case End::ParentGone:
                parent.kill(SIGKILL);
                // A killed child keeps its process id until it is waited for, so without this the
                // guard would go on seeing a parent.
                ASSERT_TRUE(parent.wait().has_value());
                break;
        }
        EXPECT_EQ(host.wait(60s), 0);
    }
}

// Each path must end the start with status 1 and its own message, and the regular file that two of
// the cases run into must survive.
TEST(SocketSession, SocketPathChecks) {
    test_support::TempDir dir;
    const std::string regular = dir.file("regular");
    std::ofstream(regular) << "keep me";
    std::string long_path = dir.path() + "/";
    // Fills the path up to exactly 105 bytes: with a directory of 30 bytes and the slash, 74
    // letters are added. The directory's path must leave room, as the subtraction is unsigned and
    // would wrap around.
    long_path += std::string(105 - long_path.size(), 'q');
    // At 104 bytes the path passes the sidecar's own length check and fails only at the bind,
    // hence the different message in the table.
    std::string limit_path = long_path.substr(0, 104);
    struct Case {
        std::string path;
        std::string error;
    };
    // The blank path is empty once trimmed. The last path has a regular file where its parent
    // directory should be, so the directory cannot be created.
    const Case cases[] = {
        {"   ", "socket path must be non-empty"},
        {long_path, "socket path exceeds platform limit (104 bytes): " + long_path},
        {limit_path, "failed to bind unix socket: path must be shorter than SUN_LEN"},
        {regular, "socket path exists and is not a socket: " + regular},
        {regular + "/sub.sock", "failed to create socket parent dir: Not a directory"},
    };
    for (const auto& c : cases) {
        auto r =
            test_support::run_process(ORVO_AUDIO_HOST_BIN, host_options({"--socket", c.path, "--auth-token", "t"}));
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_TRUE(contains(r.err, "[orvo-audio-host][error] host loop failed: transport error: " + c.error + "\n"))
            << r.err;
    }
    // Read back only after every case has run, since the file is both a socket path and a parent
    // directory in the table.
    std::ifstream kept(regular);
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me") << "a file at the socket path is never removed";
}

TEST(SocketSession, BindFailureWithAParentGuardStillExits) {
    test_support::TempDir dir;
    const std::string regular = dir.file("taken");
    std::ofstream(regular) << "x";
    // The guard watches a live process (this test) and must not keep the
    // failed start from ending.
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--socket", regular, "--auth-token", TOKEN, "--parent-pid",
                                                         std::to_string(::getpid())}));
    // The guard has no reason to fire, because this test outlives the wait. Status 1 therefore has
    // to come from the failed start itself.
    EXPECT_EQ(host.wait(60s), 1);
    EXPECT_TRUE(host.read_stderr(true).ends_with(
        "[orvo-audio-host][error] host loop failed: transport error: socket path exists and is not a socket: " +
        regular + "\n"));
}

TEST(SocketSession, StaleSocketIsReplaced) {
    test_support::TempDir dir;
    const std::string path = dir.file("stale.sock");
    {
        // The inner block ends the first sidecar and its client before the second is started.
        // `SIGKILL` cannot be caught, so the process has no chance to tidy up.
        ChildProcess first(ORVO_AUDIO_HOST_BIN, host_options({"--socket", path, "--auth-token", TOKEN}));
        SocketClient probe;
        // A successful connect proves that the socket was bound and listening before the kill;
        // killed earlier, the process might leave no file at all.
        ASSERT_TRUE(probe.connect(path));
        first.kill(SIGKILL);
        first.wait();
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << "a killed run leaves its socket file";
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--socket", path, "--auth-token", TOKEN}));
    std::string log;
    // The path existing proves nothing here, as the old file is already there and has no listener
    // behind it. The log line tells that the new sidecar has taken the path over.
    ASSERT_TRUE(wait_for_log(host, log, "waiting for control connection on " + path));
    SocketClient client;
    ASSERT_TRUE(client.connect(path));
    ASSERT_TRUE(client.send(auth_line(TOKEN)));
    EXPECT_EQ(client.read_line(), AUTH_OK);
    ASSERT_TRUE(client.send(R"({"id":"s","type":"shutdown"})"
                            "\n"));
    EXPECT_EQ(client.read_line(), R"({"id":"s","ok":true,"type":"shutdown","payload":{}})");
    EXPECT_EQ(host.wait(), 0);
}

// Without a served session the loss of the parent is an error: status 1 and a transport error,
// where a sidecar that is serving ends with 0.
TEST(SocketSession, ParentGoneBeforeAClientConnects) {
    test_support::TempDir dir;
    const std::string path = dir.file("p.sock");
    ChildProcess parent("/bin/sleep", test_support::SpawnOptions{{"30"}, {}, false, {}});
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--socket", path, "--auth-token", TOKEN, "--parent-pid",
                                                         std::to_string(parent.pid())}));
    std::string log;
    // Ensures that the guard finds the sidecar already waiting for a client, not still starting.
    ASSERT_TRUE(wait_for_log(host, log, "waiting for control connection"));
    parent.kill(SIGKILL);
    ASSERT_TRUE(parent.wait().has_value());
    EXPECT_EQ(host.wait(60s), 1);
    log += host.read_stderr(true);
    EXPECT_TRUE(
        log.ends_with("[orvo-audio-host][error] host loop failed: transport error: shutdown before socket accept\n"))
        << log;
}

// The client connects and sends nothing, so the sidecar can be in the middle of a handshake when
// the parent goes. The outcome is the same as with no client at all.
TEST(SocketSession, ParentGoneWhileASilentClientHoldsTheHandshake) {
    test_support::TempDir dir;
    const std::string path = dir.file("silent.sock");
    ChildProcess parent("/bin/sleep", test_support::SpawnOptions{{"30"}, {}, false, {}});
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--socket", path, "--auth-token", TOKEN, "--parent-pid",
                                                         std::to_string(parent.pid())}));
    SocketClient silent;
    ASSERT_TRUE(silent.connect(path));
    parent.kill(SIGKILL);
    ASSERT_TRUE(parent.wait().has_value());
    // The handshake's own time limit is 5 s; the guard must end it well before.
    EXPECT_EQ(host.wait(4s), 1);
    const std::string log = host.read_stderr(true);
    EXPECT_TRUE(
        log.ends_with("[orvo-audio-host][error] host loop failed: transport error: shutdown before socket accept\n"))
        << log;
    // The interrupted handshake must not be reported as a failed one.
    EXPECT_FALSE(contains(log, "auth failed")) << log;
}

// A client that stays silent must not block the path for good: it is dropped, and the next client
// on the same process is served.
TEST(SocketSession, ASilentClientIsDroppedAfterTheHandshakeLimit) {
    test_support::TempDir dir;
    const std::string path = dir.file("slow.sock");
    ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--socket", path, "--auth-token", TOKEN}));
    SocketClient silent;
    ASSERT_TRUE(silent.connect(path));
    std::string log;
    // Waits up to 30 s instead of the usual 10 s, as the line can appear only after the 5000 ms
    // limit has passed.
    ASSERT_TRUE(wait_for_log(host, log,
                             "[orvo-audio-host][error] auth failed: auth read failed: no auth line within 5000 ms; "
                             "waiting for next connection\n",
                             30s))
        << log;
    EXPECT_TRUE(silent.closed_by_peer());
    SocketClient good;
    ASSERT_TRUE(good.connect(path));
    ASSERT_TRUE(good.send(auth_line(TOKEN)));
    EXPECT_EQ(good.read_line(), AUTH_OK);
    ASSERT_TRUE(good.send(R"({"id":"s","type":"shutdown"})"
                          "\n"));
    EXPECT_EQ(good.read_line(), R"({"id":"s","ok":true,"type":"shutdown","payload":{}})");
    EXPECT_EQ(host.wait(), 0);
}

// A served session: the handshake, then "shutdown" and its reply.
void serve_and_shut_down(const std::string& path) {
    SocketClient client;
    ASSERT_TRUE(client.connect(path));
    ASSERT_TRUE(client.send(auth_line(TOKEN)));
    ASSERT_EQ(client.read_line(), AUTH_OK);
    ASSERT_TRUE(client.send(R"({"id":"s","type":"shutdown"})"
                            "\n"));
    EXPECT_EQ(client.read_line(), R"({"id":"s","ok":true,"type":"shutdown","payload":{}})");
}

// The complete line with its line feed, so that callers can demand it as the very end of the log.
std::string in_use(const std::string& path) {
    return "[orvo-audio-host][error] host loop failed: transport error: socket path is in use: another process "
           "accepts connections on " +
           path + "\n";
}

// Waiting for its client or serving one, a sidecar keeps its path: a second
// one started there ends with an error and the first stays reachable.
TEST(SocketPath, APathWhereASidecarAnswersIsRefused) {
    // Both states are tried, as a sidecar that waits and one that already serves a client have to
    // notice the newcomer's check without being disturbed.
    for (const bool serving : {false, true}) {
        test_support::TempDir dir;
        const std::string path = dir.file("busy.sock");
        ChildProcess first(ORVO_AUDIO_HOST_BIN, host_options({"--socket", path, "--auth-token", TOKEN}));
        std::string log;
        // The first sidecar must hold the path before the second starts; otherwise the two would
        // race and either could be the one refused.
        ASSERT_TRUE(wait_for_log(first, log, "waiting for control connection on " + path));
        SocketClient served;
        if (serving) {
            ASSERT_TRUE(served.connect(path));
            ASSERT_TRUE(served.send(auth_line(TOKEN)));
            ASSERT_EQ(served.read_line(), AUTH_OK);
        }
        const auto second =
            test_support::run_process(ORVO_AUDIO_HOST_BIN, host_options({"--socket", path, "--auth-token", TOKEN}));
        EXPECT_EQ(second.status, 1) << "serving " << serving;
        EXPECT_TRUE(second.err.ends_with(in_use(path))) << second.err;
        // Shows that the first sidecar is unharmed: the session in progress still answers, or, if
        // there was none, a new client gets through the whole handshake.
        if (serving) {
            ASSERT_TRUE(served.send(R"({"id":"s","type":"shutdown"})"
                                    "\n"));
            EXPECT_EQ(served.read_line(), R"({"id":"s","ok":true,"type":"shutdown","payload":{}})");
        } else {
            serve_and_shut_down(path);
        }
        EXPECT_EQ(first.wait(), 0) << "serving " << serving;
    }
}

// Two sidecars started together on one path: one serves it, the other ends
// with the error, whichever comes first.
TEST(SocketPath, TwoSidecarsRacingForOnePath) {
    for (int round = 0; round < 10; ++round) {
        test_support::TempDir dir;
        const std::string path = dir.file("race.sock");
        std::vector<std::unique_ptr<ChildProcess>> hosts;
        for (int i = 0; i < 2; ++i)
            hosts.push_back(std::make_unique<ChildProcess>(ORVO_AUDIO_HOST_BIN,
                                                           host_options({"--socket", path, "--auth-token", TOKEN})));
        std::optional<std::size_t> refused;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Waits on the two in turn, 10 ms each, until one has exited, and keeps its index. If both
        // go on running, the deadline ends the loop with `refused` empty.
        while (!refused && std::chrono::steady_clock::now() < deadline) {
            for (std::size_t i = 0; i < hosts.size() && !refused; ++i)
                if (hosts[i]->wait(10ms).has_value()) refused = i;
        }
        ASSERT_TRUE(refused.has_value()) << "round " << round << ": both sidecars run on one path";
        EXPECT_EQ(hosts[*refused]->wait(), 1);
        EXPECT_TRUE(hosts[*refused]->read_stderr(true).ends_with(in_use(path))) << "round " << round;
        // Turns index 0 into 1 and 1 into 0, which works only because there are exactly two hosts.
        ChildProcess& winner = *hosts[1 - *refused];
        serve_and_shut_down(path);
        EXPECT_EQ(winner.wait(), 0) << "round " << round;
    }
}

// The socket file appears only once connections are accepted: a client
// connecting the moment it appears is served.
TEST(SocketPath, AClientConnectingAsTheFileAppearsIsNeverRefused) {
    for (int round = 0; round < 30; ++round) {
        test_support::TempDir dir;
        const std::string path = dir.file("fresh.sock");
        ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options({"--socket", path, "--auth-token", TOKEN}));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure is zeroed and one byte less than the array is copied, so the path stays
        // terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        int fd = -1;
        // Starts as `ENOENT` so that the loop is entered; afterwards it holds the result of the
        // latest connect, with 0 for success.
        int error = ENOENT;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Connect as fast as the system allows until the path exists.
        while (error == ENOENT && std::chrono::steady_clock::now() < deadline) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            // The error is saved at once, because the close that follows may change `errno`.
            error = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
            // Each attempt takes a new descriptor, so a failed one is closed here. The successful
            // one stays open for the code after the loop.
            if (error != 0) ::close(fd);
        }
        // Also catches the deadline, which leaves `ENOENT` behind.
        ASSERT_EQ(error, 0) << "round " << round << ": " << std::strerror(error);
        ::close(fd);
        // A connection closed unauthenticated; the next is served.
        serve_and_shut_down(path);
        EXPECT_EQ(host.wait(), 0);
    }
}

}  // namespace

}  // namespace socket_e2e_test
