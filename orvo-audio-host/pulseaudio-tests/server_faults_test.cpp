// The sidecar against PulseAudio servers that die, stop and change under it,
// each test on daemons of its own: every request is answered within 5 s
// whatever the server does, every device it has can be opened, and the
// diagnostics name the sink the server plays the stream on (and follow the
// ids when another device goes), every rate an output offers opens as asked,
// and a take runs at its source's own rate.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "private_server.h"

namespace server_faults {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace private_server;

// Replies are kept as non-const json: a key a reply lacks then reads as null
// and fails the case, where a const lookup would abort the whole program.

// How long any request may take, whatever the server does.
constexpr std::chrono::milliseconds ANSWER_BOUND = 5s;

// A seed printed with every failure, so that a failing run can be replayed
// (ORVO_FAULT_SEED).
unsigned fault_seed() {
    if (const char* given = std::getenv("ORVO_FAULT_SEED"))
        return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

std::string open_line(const std::string& fields = {}) {
    return R"({"id":"o","type":"open_device")" + (fields.empty() ? "" : "," + fields) + "}";
}

// ---- where the server plays the sidecar's stream ----

struct PlayingStream {
    std::string index;  // the sink input's
    std::string sink;   // the sink's name
};

std::map<std::string, std::string> sink_names_by_index(const PrivateServer& server) {
    std::map<std::string, std::string> names;
    std::istringstream lines(server.pactl({"list", "short", "sinks"}).out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name;
        if (fields >> index >> name) names[index] = name;
    }
    return names;
}

// The playback streams of process `pid` as the server shows them.
std::vector<PlayingStream> streams_of(const PrivateServer& server, int pid) {
    const auto listed = server.pactl({"list", "sink-inputs"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const auto sinks = sink_names_by_index(server);
    const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
    std::vector<PlayingStream> out;
    const std::string& text = listed.out;
    for (std::size_t at = text.find("Sink Input #"); at != std::string::npos;) {
        const std::size_t end = text.find("Sink Input #", at + 1);
        const std::string block = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end;
        if (block.find(owner) == std::string::npos) continue;
        PlayingStream stream;
        stream.index = block.substr(12, block.find('\n') - 12);
        const std::size_t sink = block.find("\tSink: ");
        if (sink != std::string::npos) {
            const std::string index = block.substr(sink + 7, block.find('\n', sink) - sink - 7);
            stream.sink = sinks.contains(index) ? sinks.at(index) : "#" + index;
        }
        out.push_back(stream);
    }
    return out;
}

// The sidecar's one playback stream once the server shows it (and, when
// `on` is given, shows it on that sink), within a generous deadline.
std::optional<PlayingStream> stream_of(const PrivateServer& server, int pid, const std::string& on = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<PlayingStream> streams;
    do {
        streams = streams_of(server, pid);
        if (streams.size() == 1 && (on.empty() || streams[0].sink == on)) return streams[0];
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return streams.size() == 1 ? std::optional(streams[0]) : std::nullopt;
}

// ---- the server killed at random moments ----

int crash_or_restart(int kill) { return kill % 4 == 3 ? SIGTERM : SIGKILL; }

// Each kill lands after a random wait, and a new server starts at once:
// three in four with SIGKILL (a crash, which meets the client library's
// spin: SIGTERM alone did not in 160 kills here), the fourth with SIGTERM (a
// restart). Owns `server` while it runs.
class Killer {
public:
    Killer(PrivateServer& server, int kills, std::chrono::milliseconds longest_wait, unsigned seed)
        : thread_([this, &server, kills, longest_wait, seed] {
              std::mt19937 random(seed);
              std::uniform_int_distribution<int> wait(0, static_cast<int>(longest_wait.count()));
              for (int k = 0; k < kills && !stop_.load(); ++k) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(wait(random)));
                  server.stop(crash_or_restart(k));
                  done_.store(k + 1);
                  server.start();
              }
              finished_.store(true);
          }) {}
    ~Killer() { finish(); }
    void finish() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool finished() const { return finished_.load(); }
    int kills() const { return done_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<int> done_{0};
    std::thread thread_;
};

// What a sidecar that came through the kills must still do, with a server
// running: keep no core busy, open the new server's sink, and end at
// "shutdown".
void expect_a_sidecar_that_serves(PrivateServer& server, std::unique_ptr<PrivateHost>& host) {
    // A thread left spinning inside the client library would keep most of a
    // core busy; a stream that is gone uses nothing.
    std::this_thread::sleep_for(1s);
    EXPECT_LT(host->cores_over(2s), 0.5) << "a thread keeps a core busy";
    ASSERT_TRUE(host->write(open_line(R"("deviceId":"OrvoPrivate","sampleRate":48000)") + "\n"));
    auto opened = host->reply_within(ANSWER_BOUND);
    if (opened) {
        EXPECT_EQ((*opened)["ok"], true) << opened->dump();
        EXPECT_EQ((*opened)["payload"]["deviceId"], "OrvoPrivate") << opened->dump();
        EXPECT_TRUE(stream_of(server, host->pid(), "orvo_private")) << "the stream does not play on the new server";
    } else {
        ADD_FAILURE() << "an open on a new server went unanswered";
    }
    EXPECT_EQ(host->shut_down_within(ANSWER_BOUND), 0)
        << "\"shutdown\" did not end the session: " << host->log().substr(0, 2000);
}

// Lists back to back (one always in flight) while the server is killed 0 to
// 300 ms after each start: kills land in every part of a list. On the device
// library's PulseAudio path a crash at the wrong moment of its enumeration
// leaves the request thread spinning inside the client library: that list
// and every request after it go unanswered, and a core stays busy. Here it
// came at kill 53 and 66 of these 100, and with crashes alone at kill 13, 53
// and 70 of 80 (none in a fourth run); the kills take most of the case's
// time (about a minute and a half).
TEST(KilledServer, ListsBackToBackAreAnsweredThroughKillsAtRandomMoments) {
    constexpr int KILLS = 100;
    const unsigned seed = fault_seed();
    SCOPED_TRACE("ORVO_FAULT_SEED=" + std::to_string(seed));
    PrivateServer server({PRIVATE_SINK});
    auto host = std::make_unique<PrivateHost>(server);
    int answered = 0;
    {
        Killer killer(server, KILLS, 300ms, seed);
        while (!killer.finished()) {
            ASSERT_TRUE(host->write(R"({"id":"l","type":"list_output_devices"})"
                                    "\n"));
            auto reply = host->reply_within(ANSWER_BOUND);
            if (!reply) {
                ADD_FAILURE() << "list " << answered + 1 << " went unanswered, after kill " << killer.kills();
                break;
            }
            EXPECT_EQ((*reply)["ok"], true) << reply->dump();
            ++answered;
        }
        killer.finish();
    }
    if (!server.running()) server.start();
    EXPECT_GT(answered, KILLS) << "lists answered";
    expect_a_sidecar_that_serves(server, host);
}

// An open sent, and the server killed 0 to 150 ms later: the open lands in
// the enumeration, the stream's opening or its first buffers. On the device
// library's PulseAudio path a kill inside its enumeration leaves the open
// unanswered for good, and a core busy: rarer than in lists (here at try 25
// in one run of three).
TEST(KilledServer, AnOpenIsAnsweredWhenTheServerIsKilledDuringIt) {
    constexpr int TRIES = 120;
    const unsigned seed = fault_seed();
    SCOPED_TRACE("ORVO_FAULT_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> wait_ms(0, 150);
    PrivateServer server({PRIVATE_SINK});
    auto host = std::make_unique<PrivateHost>(server);
    for (int t = 0; t < TRIES; ++t) {
        // Another rate each time, so that each open is a new stream.
        ASSERT_TRUE(host->write(open_line(t % 2 == 0 ? R"("deviceId":"OrvoPrivate","sampleRate":44100)"
                                                     : R"("deviceId":"OrvoPrivate","sampleRate":48000)") +
                                "\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(random)));
        server.stop(crash_or_restart(t));
        auto reply = host->reply_within(ANSWER_BOUND);
        if (!reply) {
            ADD_FAILURE() << "the open of try " << t + 1 << " went unanswered";
            break;
        }
        server.start();
    }
    if (!server.running()) server.start();
    expect_a_sidecar_that_serves(server, host);
}

// ---- the server stopped ----

// Opens a stream on the private sink at 48 kHz, which the server then plays.
void open_playing(const PrivateServer& server, PrivateHost& host) {
    json opened = host.ask(open_line(R"("deviceId":"OrvoPrivate","sampleRate":48000)"));
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    ASSERT_TRUE(stream_of(server, host.pid(), "orvo_private"));
}

// The requests sent behind an open at another rate on a running stream.
struct Behind {
    const char* name;
    std::vector<std::string> lines;
    bool ends_the_session;
};
void PrintTo(const Behind& behind, std::ostream* out) { *out << behind.name; }

class StoppedServer : public ::testing::TestWithParam<Behind> {};

// The server stopped (SIGSTOP: stuck, or held in a debugger) while a stream
// runs, and an open at another rate sent: on the device library's path the
// open waits as long as the server is stopped (dropping the stream waits on
// a write to the server), and every request behind it waits with it.
TEST_P(StoppedServer, AnOpenAndEveryRequestBehindItAreAnswered) {
    PrivateServer server({PRIVATE_SINK});
    auto host = std::make_unique<PrivateHost>(server);
    ASSERT_NO_FATAL_FAILURE(open_playing(server, *host));
    std::this_thread::sleep_for(500ms);

    server.signal(SIGSTOP);
    std::string lines = open_line(R"("deviceId":"OrvoPrivate","sampleRate":44100)") + "\n";
    for (const auto& line : GetParam().lines) lines += line + "\n";
    ASSERT_TRUE(host->write(lines));
    bool answered = true;
    if (!host->reply_within(ANSWER_BOUND)) {
        ADD_FAILURE() << "the open went unanswered while the server was stopped";
        answered = false;
    }
    if (GetParam().ends_the_session) {
        // Bounded whether or not the open was answered.
        const auto status = host->shut_down_within(answered ? ANSWER_BOUND : 1s);
        EXPECT_EQ(status, 0) << "\"shutdown\" did not end the session while the server was stopped";
        server.signal(SIGCONT);
        return;
    }
    for (const auto& line : GetParam().lines) {
        if (!answered) break;
        auto reply = host->reply_within(ANSWER_BOUND);
        EXPECT_TRUE(reply) << line << " went unanswered while the server was stopped";
        answered = reply.has_value();
    }
    server.signal(SIGCONT);
    if (!answered) {
        // Whatever was held comes once the server goes on.
        for (std::size_t i = 0; i <= GetParam().lines.size(); ++i) host->reply_within(10s);
    }

    // The server going on: the sidecar serves and opens on it again.
    ASSERT_TRUE(host->write(R"({"id":"v","type":"version"})"
                            "\n"));
    auto version = host->reply_within(ANSWER_BOUND);
    ASSERT_TRUE(version) << "the sidecar no longer serves";
    EXPECT_EQ((*version)["ok"], true);
    ASSERT_TRUE(host->write(open_line(R"("deviceId":"OrvoPrivate","sampleRate":48000,"bufferFrames":256)") + "\n"));
    auto again = host->reply_within(ANSWER_BOUND);
    ASSERT_TRUE(again) << "a later open went unanswered";
    EXPECT_EQ((*again)["ok"], true) << again->dump();
    EXPECT_TRUE(stream_of(server, host->pid(), "orvo_private")) << "no stream on the server";
    EXPECT_EQ(host->shut_down_within(ANSWER_BOUND), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, StoppedServer,
                         ::testing::Values(Behind{"VersionAndDiagnostics",
                                                  {R"({"id":"v","type":"version"})",
                                                   R"({"id":"d","type":"diagnostics"})"},
                                                  false},
                                           Behind{"Shutdown", {}, true}),
                         [](const ::testing::TestParamInfo<Behind>& behind) { return behind.param.name; });

// The server stopped while a stream runs, and an open at another rate, two
// lists and the diagnostics sent together: each is answered within the bound
// of its own send (the open's wait for the server is not paid again by each
// list queued behind it: they were answered 4.5, 7.5, 10.5 and 10.5 s after
// their send). The server continued is used by the next request; one killed
// while stopped and started again too.
TEST(StoppedServerGroup, RequestsSentTogetherAreEachAnsweredWithinTheBound) {
    PrivateServer server({PRIVATE_SINK});
    auto host = std::make_unique<PrivateHost>(server);
    ASSERT_NO_FATAL_FAILURE(open_playing(server, *host));
    const auto lists_private_sink = [&] {
        json listed = host->ask(R"({"id":"l","type":"list_output_devices"})");
        for (auto& device : listed["payload"]["devices"])
            if (device["id"] == "OrvoPrivate") return true;
        return false;
    };

    server.signal(SIGSTOP);
    const std::vector<std::string> group = {
        open_line(R"("deviceId":"OrvoPrivate","sampleRate":44100)"), R"({"id":"lo","type":"list_output_devices"})",
        R"({"id":"li","type":"list_input_devices"})", R"({"id":"d","type":"diagnostics"})"};
    std::string lines;
    for (const auto& line : group) lines += line + "\n";
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(host->write(lines));
    for (const auto& line : group) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sent + ANSWER_BOUND -
                                                                                std::chrono::steady_clock::now());
        auto reply = host->reply_within(std::max(left, 0ms));
        EXPECT_TRUE(reply) << line << " was not answered within 5 s of its send";
        if (!reply) host->reply_within(20s);
    }
    server.signal(SIGCONT);
    ASSERT_EQ(server.pactl({"info"}).status, 0);
    EXPECT_TRUE(lists_private_sink()) << "the server continued is not used by the next request";

    // Stopped again, waited for in vain, then killed and started again.
    server.signal(SIGSTOP);
    host->ask(R"({"id":"l","type":"list_output_devices"})");
    server.stop(SIGKILL);
    server.start();
    EXPECT_TRUE(lists_private_sink()) << "the server started again is not used by the next request";
    json again = host->ask(open_line(R"("deviceId":"OrvoPrivate","sampleRate":48000)"));
    EXPECT_EQ(again["ok"], true) << again.dump();
    EXPECT_EQ(host->shut_down_within(ANSWER_BOUND), 0);
}

// ---- no server answering ----

// What keeps a server from answering an open.
struct Silence {
    const char* name;
    bool stopped;  // stopped (SIGSTOP) rather than gone
};
void PrintTo(const Silence& silence, std::ostream* out) { *out << silence.name; }

class NoServerAnswers : public ::testing::TestWithParam<Silence> {};

// An open with no server answering, the first request that reaches the
// server (no list before it): answered within 5 s with the no-device error,
// by the server check before the open as well as the list's.
TEST_P(NoServerAnswers, AnOpenIsAnsweredPromptlyWithTheNoDeviceError) {
    PrivateServer server({PRIVATE_SINK});
    auto host = std::make_unique<PrivateHost>(server);
    if (GetParam().stopped) server.signal(SIGSTOP);
    else server.stop(SIGKILL);
    for (const std::string& line : {open_line(), open_line(R"("deviceId":"OrvoPrivate","bufferFrames":256)")}) {
        ASSERT_TRUE(host->write(line + "\n"));
        auto reply = host->reply_within(ANSWER_BOUND);
        ASSERT_TRUE(reply) << line << " went unanswered";
        EXPECT_EQ((*reply)["ok"], false) << reply->dump();
        EXPECT_EQ((*reply)["error"]["code"], "device_open_failed") << reply->dump();
        EXPECT_EQ((*reply)["error"]["message"], "no default audio device available") << reply->dump();
    }
    server.signal(SIGCONT);
    EXPECT_EQ(host->shut_down_within(ANSWER_BOUND), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, NoServerAnswers, ::testing::Values(Silence{"Gone", false}, Silence{"Stopped", true}),
                         [](const ::testing::TestParamInfo<Silence>& silence) { return silence.param.name; });

// ---- devices of one description ----

// A null sink's module and arguments, as pactl loads it.
std::vector<std::string> null_sink(const std::string& name, const std::string& description) {
    return {"module-null-sink", "sink_name=" + name, "sink_properties='device.description=\"" + description + "\"'"};
}
// The same, as the daemon loads it at its start.
std::string at_start(const std::vector<std::string>& module) {
    std::string line;
    for (const auto& part : module) line += (line.empty() ? "" : " ") + part;
    return line;
}

// Two identical interfaces: two sinks described "USB Audio", and the default
// another one. The device library's path makes one device of the two: one
// listed, the other unreachable, and "USB Audio #2" opening the default.
TEST(OneDescription, TwoSinksAreListedNumberedAndEachOpensItsOwn) {
    PrivateServer server(
        {PRIVATE_SINK, at_start(null_sink("usb_one", "USB Audio")), at_start(null_sink("usb_two", "USB Audio"))});
    ASSERT_EQ(server.pactl({"set-default-sink", "orvo_private"}).status, 0);
    auto host = std::make_unique<PrivateHost>(server);

    json listed = host->ask(R"({"id":"l","type":"list_output_devices"})");
    std::vector<std::string> ids;
    for (const auto& d : listed["payload"]["devices"])
        if (d["name"] == "USB Audio") ids.push_back(d["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"USB Audio", "USB Audio #2"})) << listed.dump();

    std::vector<std::string> sinks;
    for (const std::string id : {"USB Audio", "USB Audio #2", "USB Audio"}) {
        SCOPED_TRACE(id);
        // Another buffer size each time, so that each open is a new stream.
        json opened = host->ask(
            open_line(R"("deviceId":")" + id + R"(","bufferFrames":)" + (sinks.size() % 2 == 0 ? "256" : "512")));
        ASSERT_EQ(opened["ok"], true) << opened.dump();
        EXPECT_EQ(opened["payload"]["deviceId"], id) << opened.dump();
        EXPECT_EQ(opened["payload"]["deviceName"], std::string("USB Audio")) << opened.dump();
        const auto stream = stream_of(server, host->pid());
        ASSERT_TRUE(stream);
        EXPECT_NE(stream->sink, "orvo_private") << "the default opened in its place";
        sinks.push_back(stream->sink);
        json d = host->diagnostics();
        EXPECT_EQ(d["deviceId"], id);
    }
    EXPECT_NE(sinks[0], sinks[1]) << "both ids open one sink";
    EXPECT_EQ(sinks[0], sinks[2]) << "an id opens another sink the second time";
}

// ---- takes placed against what played ----

// A take of `input` held for 3.5 s: the stop's reply. A new record stream
// may take up to two seconds before its first data arrives.
json record_take(PrivateHost& host, const std::string& input, const test_support::TempDir& dir) {
    json started = host.ask(R"({"id":"i","type":"start_input_capture","deviceId":")" + input + R"("})");
    EXPECT_EQ(started["ok"], true) << started.dump();
    std::this_thread::sleep_for(3500ms);
    json stopped =
        host.ask(R"({"id":"s","type":"stop_input_capture","outputFilePath":")" + dir.file("take.wav") + R"("})");
    EXPECT_EQ(stopped["ok"], true) << stopped.dump();
    return stopped;
}

// A take of `input` from its start to its stop: the placement offset the
// stop reports. No transport moves, so the offset is minus the latency the
// take was corrected by (the input's and the output's).
std::optional<double> take_offset(PrivateHost& host, const std::string& input, const test_support::TempDir& dir) {
    json stopped = record_take(host, input, dir);
    EXPECT_EQ(stopped["payload"]["timingAvailable"], false) << stopped.dump();
    if (stopped["ok"] != true || !stopped["payload"]["placementOffsetSeconds"].is_number()) return std::nullopt;
    return stopped["payload"]["placementOffsetSeconds"].get<double>();
}

// A take of the monitor of the sink the output plays on, on either of two
// sinks of one description, is corrected by the latencies of both streams:
// "USB Audio #2" and its monitor are devices of their own, not the first of
// their names, on which no stream runs to report a latency. The null sink's
// latencies swing between buffers, so only their presence is compared.
TEST(TakePlacement, ATakeWithEitherSinkOfOneDescriptionIsCorrected) {
    PrivateServer server(
        {PRIVATE_SINK, at_start(null_sink("usb_one", "USB Audio")), at_start(null_sink("usb_two", "USB Audio"))});
    ASSERT_EQ(server.pactl({"set-default-sink", "orvo_private"}).status, 0);
    PrivateHost host(server);
    test_support::TempDir dir;
    for (const std::string id : {"USB Audio", "USB Audio #2", "USB Audio"}) {
        SCOPED_TRACE(id);
        json opened = host.ask(open_line(R"("deviceId":")" + id + R"(")"));
        ASSERT_EQ(opened["ok"], true) << opened.dump();
        const auto offset = take_offset(host, "Monitor of " + id, dir);
        ASSERT_TRUE(offset);
        EXPECT_LT(*offset, 0.0) << "the take was placed without a latency";
    }
}

// The first take after an open starts before either stream has rendered a
// buffer past its first: it is corrected all the same.
TEST(TakePlacement, ATakeRightAfterAnOpenIsCorrected) {
    PrivateServer server({PRIVATE_SINK});
    PrivateHost host(server);
    test_support::TempDir dir;
    for (const char* frames : {"256", "512"}) {
        SCOPED_TRACE(frames);
        json opened = host.ask(open_line(R"("deviceId":"OrvoPrivate","bufferFrames":)" + std::string(frames)));
        ASSERT_EQ(opened["ok"], true) << opened.dump();
        const auto offset = take_offset(host, "Monitor of OrvoPrivate", dir);
        ASSERT_TRUE(offset);
        EXPECT_LT(*offset, 0.0) << "the take was placed without a latency";
    }
}

// ---- the stream moved by the server ----

const std::map<std::string, std::string> DESCRIPTIONS{{"orvo_a", "OrvoA"}, {"orvo_b", "OrvoB"}};
// The sink's description, as the sidecar names it (another server's sink by
// its own name).
std::string description_of(const std::string& sink) {
    return DESCRIPTIONS.contains(sink) ? DESCRIPTIONS.at(sink) : sink;
}

struct Move {
    const char* name;
    const char* default_sink;
    std::string open;  // the first open's fields
    // Moves the stream (sink input `index`); `modules` holds each sink's module.
    void (*move)(PrivateServer& server, int pid, const std::string& index, std::map<std::string, std::string>& modules);
    // The sink the server moved the stream to, when the server decides it.
    const char* moved_to;
    std::string reselect;  // an open that names where the stream should play
    const char* reselected_on;
};
void PrintTo(const Move& move, std::ostream* out) { *out << move.name; }

class MovedStream : public ::testing::TestWithParam<Move> {};

// Waits until the diagnostics name the sink the server shows the stream
// on, within the bound every request has; returns what they named last.
json diagnostics_naming(PrivateHost& host, const std::string& description) {
    const auto deadline = std::chrono::steady_clock::now() + ANSWER_BOUND;
    json d;
    do {
        d = host.diagnostics();
        if (d["deviceId"] == description && d["deviceName"] == description) break;
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return d;
}

// After the server moves the stream, the diagnostics name the sink it plays
// on; an open naming a sink the stream does not play on puts it there, and
// the same open again changes nothing (the same sink input plays on). On the
// device library's path the sidecar never learns of the move: the
// diagnostics name the old sink, and an open naming it, the user selecting
// it again, answers ok and leaves the sound where the server put it.
TEST_P(MovedStream, TheDiagnosticsFollowAndAnOpenNamingAnotherSinkMovesItThere) {
    const Move& move = GetParam();
    PrivateServer server({});
    std::map<std::string, std::string> modules;
    for (const auto& [name, description] : DESCRIPTIONS) modules[name] = server.load(null_sink(name, description));
    ASSERT_EQ(server.pactl({"set-default-sink", move.default_sink}).status, 0);
    auto host = std::make_unique<PrivateHost>(server);

    json opened = host->ask(open_line(move.open));
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    ASSERT_EQ(opened["payload"]["deviceId"], "OrvoA") << opened.dump();
    const auto before = stream_of(server, host->pid(), "orvo_a");
    ASSERT_TRUE(before);

    move.move(server, host->pid(), before->index, modules);
    std::this_thread::sleep_for(500ms);
    const auto moved = stream_of(server, host->pid());
    ASSERT_TRUE(moved) << "the stream is gone";
    if (move.moved_to != nullptr) {
        ASSERT_EQ(moved->sink, move.moved_to) << "the server did not move the stream";
    }
    json d = diagnostics_naming(*host, description_of(moved->sink));
    EXPECT_EQ(d["deviceId"], description_of(moved->sink)) << "the stream plays on " << moved->sink;
    EXPECT_EQ(d["deviceName"], description_of(moved->sink)) << "the stream plays on " << moved->sink;
    EXPECT_EQ(d["deviceOpen"], true);

    // The user selects where the stream should play.
    json reselected = host->ask(open_line(move.reselect));
    ASSERT_EQ(reselected["ok"], true) << reselected.dump();
    EXPECT_EQ(reselected["payload"]["deviceId"], description_of(move.reselected_on)) << reselected.dump();
    const auto there = stream_of(server, host->pid(), move.reselected_on);
    ASSERT_TRUE(there);
    EXPECT_EQ(there->sink, move.reselected_on) << "the open left the stream where the server put it";
    if (moved->sink == move.reselected_on) {
        EXPECT_EQ(there->index, moved->index) << "reopened where it played";
    }
    json after = diagnostics_naming(*host, description_of(move.reselected_on));
    EXPECT_EQ(after["deviceId"], description_of(move.reselected_on));

    // The same request on a stream that plays where it asks.
    EXPECT_EQ(host->ask(open_line(move.reselect))["ok"], true);
    const auto same = stream_of(server, host->pid());
    ASSERT_TRUE(same);
    EXPECT_EQ(same->index, there->index) << "the stream was reopened";
    EXPECT_EQ(same->sink, move.reselected_on);
    EXPECT_EQ(host->shut_down_within(ANSWER_BOUND), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, MovedStream,
    ::testing::Values(
        Move{"MovedByTheUser", "orvo_a", R"("deviceId":"OrvoA")",
             [](PrivateServer& server, int, const std::string& index, std::map<std::string, std::string>&) {
                 ASSERT_EQ(server.pactl({"move-sink-input", index, "orvo_b"}).status, 0);
             },
             "orvo_b", R"("deviceId":"OrvoA")", "orvo_a"},
        // The interface unplugged while the default remains, and plugged
        // back: the server plays the stream on the default.
        Move{"SinkUnpluggedAndPluggedBack", "orvo_b", R"("deviceId":"OrvoA")",
             [](PrivateServer& server, int pid, const std::string&, std::map<std::string, std::string>& modules) {
                 ASSERT_EQ(server.pactl({"unload-module", modules.at("orvo_a")}).status, 0);
                 const auto moved = stream_of(server, pid, "orvo_b");
                 ASSERT_TRUE(moved && moved->sink == "orvo_b") << "the server did not move the stream";
                 modules["orvo_a"] = server.load(null_sink("orvo_a", "OrvoA"));
             },
             nullptr, R"("deviceId":"OrvoA")", "orvo_a"},
        // A stream opened without a device asks for the default: wherever
        // the server leaves it when the default changes, the same open puts
        // it on the new default.
        Move{"TheDefaultChanged", "orvo_a", "",
             [](PrivateServer& server, int, const std::string&, std::map<std::string, std::string>&) {
                 ASSERT_EQ(server.pactl({"set-default-sink", "orvo_b"}).status, 0);
             },
             nullptr, "", "orvo_b"}),
    [](const ::testing::TestParamInfo<Move>& move) { return move.param.name; });

// Two sinks described "USB Audio" beside the default one: the first one's
// module, to unplug it.
std::string load_two_units(PrivateServer& server) {
    EXPECT_EQ(server.pactl({"set-default-sink", "orvo_private"}).status, 0);
    const std::string first = server.load(null_sink("usb_a", "USB Audio"));
    server.load(null_sink("usb_b", "USB Audio"));
    return first;
}

// Another unit of the stream's description unplugged: the stream plays on
// where it was, and the diagnostics name it by the id the list gives it now
// ("USB Audio", no longer "USB Audio #2"), which opens it again. Named by its
// old id, the user's next pick would fall back to the default.
TEST(DeviceChanges, TheDiagnosticsFollowTheIdsWhenAnotherUnitOfTheDescriptionGoes) {
    PrivateServer server({PRIVATE_SINK});
    const std::string first = load_two_units(server);
    PrivateHost host(server);
    json opened = host.ask(open_line(R"("deviceId":"USB Audio #2")"));
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    const auto before = stream_of(server, host.pid(), "usb_b");
    ASSERT_TRUE(before && before->sink == "usb_b") << "the id opened another sink";

    ASSERT_EQ(server.pactl({"unload-module", first}).status, 0);
    json d = diagnostics_naming(host, "USB Audio");
    EXPECT_EQ(d["deviceId"], "USB Audio") << "the diagnostics name an id the list no longer has";
    EXPECT_EQ(d["deviceName"], "USB Audio");
    EXPECT_EQ(d["deviceOpen"], true);
    const auto after = stream_of(server, host.pid());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->index, before->index) << "the stream was reopened";

    // The id the diagnostics show opens the sink the stream plays on.
    json reopened = host.ask(open_line(R"("deviceId":"USB Audio","bufferFrames":256)"));
    ASSERT_EQ(reopened["ok"], true) << reopened.dump();
    const auto there = stream_of(server, host.pid(), "usb_b");
    ASSERT_TRUE(there);
    EXPECT_EQ(there->sink, "usb_b");
}

// Requests that keep the sidecar busy, one always waiting behind the other,
// still see the diagnostics follow: the listing waits for a pause in the
// requests only so long.
TEST(DeviceChanges, TheDiagnosticsFollowWhileRequestsKeepComing) {
    PrivateServer server({PRIVATE_SINK});
    const std::string first = load_two_units(server);
    PrivateHost host(server);
    json opened = host.ask(open_line(R"("deviceId":"USB Audio #2")"));
    ASSERT_EQ(opened["ok"], true) << opened.dump();

    ASSERT_EQ(server.pactl({"unload-module", first}).status, 0);
    constexpr int REQUESTS = 4000;
    std::thread writer([&] {
        std::string lines;
        for (int i = 0; i < REQUESTS; ++i)
            lines += R"({"id":"d)" + std::to_string(i) +
                     R"(","type":"diagnostics"})"
                     "\n";
        EXPECT_TRUE(host.write(lines));
    });
    int following = 0;
    json last;
    for (int i = 0; i < REQUESTS; ++i) {
        last = host.read_reply();
        if (last["payload"]["deviceId"] == "USB Audio") ++following;
    }
    writer.join();
    EXPECT_GT(following, 0) << "none of " << REQUESTS << " replies named the id the list gives now";
    EXPECT_EQ(last["payload"]["deviceId"], "USB Audio");
    EXPECT_EQ(last["payload"]["deviceName"], "USB Audio");
}

// A stream moved onto a sink whose name is longer than the 1023 bytes a
// stream's thread hands on (PipeWire allows it; PulseAudio keeps names to
// 128 bytes and refuses the sink): the diagnostics name that sink, found by
// its index, not the one the stream left.
TEST(DeviceChanges, TheDiagnosticsNameASinkWhoseNameIsTooLongToHandOn) {
    PrivateServer server({});
    const std::string long_name = "orvo_" + std::string(1100, 'l');
    server.load(null_sink("orvo_a", "OrvoA"));
    const auto loaded = server.pactl({"load-module", "module-null-sink", "sink_name=" + long_name,
                                      "sink_properties='device.description=\"OrvoLong\"'"});
    if (loaded.status != 0) GTEST_SKIP() << "the server refuses a sink name of 1105 bytes: " << loaded.err;
    ASSERT_EQ(server.pactl({"set-default-sink", "orvo_a"}).status, 0);
    PrivateHost host(server);
    json opened = host.ask(open_line(R"("deviceId":"OrvoA")"));
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    const auto stream = stream_of(server, host.pid(), "orvo_a");
    ASSERT_TRUE(stream);
    ASSERT_EQ(server.pactl({"move-sink-input", stream->index, long_name}).status, 0);
    // PipeWire's layer may answer the move and leave the stream where it was.
    const auto moved = stream_of(server, host.pid(), long_name);
    ASSERT_TRUE(moved && moved->sink == long_name) << "the server did not move the stream";
    json d = diagnostics_naming(host, "OrvoLong");
    EXPECT_EQ(d["deviceId"], "OrvoLong");
    EXPECT_EQ(d["deviceName"], "OrvoLong");
    EXPECT_EQ(d["deviceOpen"], true);
}

// ---- rates ----

// An output offers every rate from 8000 to 192000 Hz (the server converts
// each to the sink's own) and lists the standard ones among them: each rate
// listed or offered opens as asked, none falls back to the sink's rate.
TEST(OutputRates, EveryRateListedOrOfferedOpensAsAsked) {
    PrivateServer server({PRIVATE_SINK});
    PrivateHost host(server);
    json listed = host.ask(R"({"id":"l","type":"list_output_devices"})");
    json ours;
    for (const auto& d : listed["payload"]["devices"])
        if (d["id"] == "OrvoPrivate") ours = d;
    ASSERT_TRUE(ours.is_object()) << listed.dump();
    EXPECT_EQ(ours["supportedSampleRates"], json::array({44100, 48000, 88200, 96000})) << listed.dump();
    // The listed rates, and rates of the whole range the server converts.
    std::set<int> rates{8000, 11025, 22050, 32000, 88200, 176400, 192000};
    for (const auto& rate : ours["supportedSampleRates"]) rates.insert(rate.get<int>());
    for (const int rate : rates) {
        SCOPED_TRACE(rate);
        json opened = host.ask(open_line(R"("deviceId":"OrvoPrivate","sampleRate":)" + std::to_string(rate)));
        ASSERT_EQ(opened["ok"], true) << opened.dump();
        EXPECT_EQ(opened["payload"]["sampleRate"], rate) << opened.dump();
        EXPECT_EQ(host.diagnostics()["sampleRate"], static_cast<double>(rate));
    }
}

// The rate the server shows a source running at.
std::optional<int> source_rate(const PrivateServer& server, const std::string& source) {
    std::istringstream lines(server.pactl({"list", "short", "sources"}).out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, name, driver, format, channels, rate;
        if (fields >> index >> name >> driver >> format >> channels >> rate && name == source)
            return std::atoi(rate.c_str());
    }
    return std::nullopt;
}

// A take runs at its source's own rate: from a 48000 Hz monitor it is not
// upsampled by the server to the highest rate the layer could ask for, and
// its file is not several times its size for nothing.
TEST(TakeRates, ATakeRunsAtItsSourcesOwnRate) {
    PrivateServer server({PRIVATE_SINK, at_start(null_sink("mic_48k", "Mic48")) + " rate=48000",
                          at_start(null_sink("mic_32k", "Mic32")) + " rate=32000"});
    ASSERT_EQ(server.pactl({"set-default-sink", "orvo_private"}).status, 0);
    PrivateHost host(server);
    test_support::TempDir dir;
    for (const auto& [id, source] :
         {std::pair{"Monitor of Mic48", "mic_48k.monitor"}, std::pair{"Monitor of Mic32", "mic_32k.monitor"}}) {
        SCOPED_TRACE(id);
        const auto own = source_rate(server, source);
        ASSERT_TRUE(own) << "the server shows no " << source;
        json stopped = record_take(host, id, dir);
        ASSERT_EQ(stopped["ok"], true) << stopped.dump();
        EXPECT_EQ(stopped["payload"]["sampleRate"], *own) << stopped.dump();
        EXPECT_GT(stopped["payload"]["frameCount"].get<long>(), 0) << stopped.dump();
    }
}

}  // namespace
}  // namespace server_faults
