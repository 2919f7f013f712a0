// The system device layer on its own against private PulseAudio daemons
// (scripts/pulseaudio-tests runs this program too): devices by the server's
// names, connections a list costs, a stream dropped while the server is
// stopped, a stream the server moves, a capture's source latency and its
// start when the server dies, the names a stream hands on, and the render
// path's allocations.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_guard.h"
#include "audio/audio.h"
#include "audio/device_layer.h"
#include "audio/devices.h"
#include "audio/pulse_device.h"
#include "process_harness.h"

// A loop thread left behind by a server that never answered keeps what it holds.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

namespace {

namespace dl = device_layer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string tool(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// A daemon of the test's own with the modules given, which this process's
// connections reach (PULSE_SERVER) while it lives.
class Server {
public:
    explicit Server(const std::vector<std::string>& modules) {
        test_support::SpawnOptions o;
        o.env["XDG_RUNTIME_DIR"] = dir_.path();
        o.env["HOME"] = dir_.path();
        o.args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=newfile:" + dir_.file("daemon.log"),
                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_.file("native")};
        for (const auto& m : modules) o.args.push_back("--load=" + m);
        daemon_ = std::make_unique<test_support::ChildProcess>(tool("ORVO_PULSEAUDIO", "/usr/bin/pulseaudio"), o);
        const auto deadline = Clock::now() + 10s;
        while (pactl({"info"}).status != 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
        setenv("PULSE_SERVER", address().c_str(), 1);
    }
    ~Server() {
        unsetenv("PULSE_SERVER");
        daemon_->kill(SIGCONT);
        daemon_->kill(SIGTERM);
        daemon_->wait(10s);
    }
    std::string address() const { return "unix:" + dir_.file("native"); }
    // Loads a module now; returns its index.
    std::string load(const std::string& module) const {
        const std::size_t space = module.find(' ');
        const auto loaded =
            pactl({"load-module", module.substr(0, space), space == std::string::npos ? "" : module.substr(space + 1)});
        EXPECT_EQ(loaded.status, 0) << module << ": " << loaded.err;
        return loaded.out.substr(0, loaded.out.find('\n'));
    }
    void signal(int number) { daemon_->kill(number); }

    test_support::RunResult pactl(std::vector<std::string> args) const {
        args.insert(args.begin(), "--server=" + address());
        test_support::SpawnOptions options;
        options.args = std::move(args);
        return test_support::run_process(tool("ORVO_PACTL", "/usr/bin/pactl"), options, {}, 10s);
    }
    // The sink each of this process's playback streams plays on, by sink name.
    std::vector<std::string> sinks_playing() const {
        std::vector<std::string> out;
        const auto inputs = pactl({"list", "short", "sink-inputs"}).out;
        const auto sinks = pactl({"list", "short", "sinks"}).out;
        std::size_t at = 0;
        while (at < inputs.size()) {
            const std::size_t end = std::min(inputs.find('\n', at), inputs.size());
            const std::string line = inputs.substr(at, end - at);
            at = end + 1;
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            const std::string sink_index = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
            std::size_t s = 0;
            while (s < sinks.size()) {
                const std::size_t e = std::min(sinks.find('\n', s), sinks.size());
                const std::string row = sinks.substr(s, e - s);
                s = e + 1;
                if (row.rfind(sink_index + "\t", 0) == 0) {
                    const std::size_t t = row.find('\t');
                    out.push_back(row.substr(t + 1, row.find('\t', t + 1) - t - 1));
                }
            }
        }
        return out;
    }
    // The index the server gives its next client: one more than the
    // connections made so far (pactl's own included).
    long next_client_index() const {
        const auto clients = pactl({"list", "short", "clients"}).out;
        long highest = -1;
        std::size_t at = 0;
        while (at < clients.size()) {
            highest = std::max(highest, std::strtol(clients.c_str() + at, nullptr, 10));
            const std::size_t end = clients.find('\n', at);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return highest + 1;
    }

private:
    test_support::TempDir dir_;
    std::unique_ptr<test_support::ChildProcess> daemon_;
};

std::string null_sink(const std::string& name, const std::string& description) {
    return "module-null-sink sink_name=" + name + " sink_properties=device.description=" + description;
}

// A null sink whose description may hold spaces, or be blank.
std::string described_sink(const std::string& name, const std::string& description) {
    return "module-null-sink sink_name=" + name + " sink_properties='device.description=\"" + description + "\"'";
}

// The server's name for the sink each listed output id opens, of the sinks
// `ours` (PipeWire shows every server's sinks to each).
std::map<std::string, std::string> sinks_by_id(dl::DeviceLayer& layer, const std::set<std::string>& ours) {
    std::map<std::string, std::string> out;
    const auto listed = devices::list_host_devices(layer, dl::Direction::Output);
    EXPECT_TRUE(listed);
    if (!listed) return out;
    for (const auto& d : *listed) {
        const auto device = devices::find_host_device(layer, dl::Direction::Output, d.id);
        EXPECT_TRUE(device) << d.id;
        const auto key = device ? layer.device_key(device->device) : std::nullopt;
        if (key && ours.contains(*key)) out[d.id] = *key;
    }
    return out;
}

class Silence final : public dl::OutputRenderer {
public:
    void render(float* out, std::size_t samples, std::int64_t) noexcept override {
        std::fill(out, out + samples, 0.0f);
        calls.fetch_add(1);
    }
    std::atomic<int> calls{0};
};

class Reports final : public dl::StreamErrorSink {
public:
    void stream_error(std::string_view) noexcept override { errors.fetch_add(1); }
    void stream_moved() noexcept override { moves.fetch_add(1); }
    std::atomic<int> errors{0};
    std::atomic<int> moves{0};
};

template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::unique_ptr<dl::OutputStream> open_on(dl::DeviceLayer& layer, const devices::ResolvedDevice& device,
                                          std::shared_ptr<dl::OutputRenderer> renderer,
                                          std::shared_ptr<dl::StreamErrorSink> errors) {
    auto opened =
        layer.open_output(device.device, dl::StreamSettings{2, 48000, 256}, std::move(renderer), std::move(errors));
    EXPECT_TRUE(opened) << opened.error().text;
    return opened ? std::move(*opened) : nullptr;
}

// Two sinks of one description are two devices, numbered as ids are, each
// opening its own sink, and the default marked is the server's default.
TEST(PulseDevices, TwoSinksOfOneDescriptionAreTwoDevicesEachOpeningItsOwn) {
    Server server({null_sink("usb_a", "USB_Audio"), null_sink("usb_b", "USB_Audio")});
    ASSERT_EQ(server.pactl({"set-default-sink", "usb_b"}).status, 0);
    const auto layer = dl::make_layer(dl::Backend::System);
    const auto listed = devices::list_host_devices(*layer, dl::Direction::Output);
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    std::optional<std::string> marked;
    for (const auto& d : *listed) {
        ids.push_back(d.id);
        if (d.is_default) marked = d.id;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"USB_Audio", "USB_Audio #2"}));
    EXPECT_EQ(marked, "USB_Audio #2") << "the server's default is the second sink";

    const struct {
        const char* id;
        const char* sink;
    } cases[] = {{"USB_Audio", "usb_a"}, {"USB_Audio #2", "usb_b"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto device = devices::find_host_device(*layer, dl::Direction::Output, std::string(c.id));
        ASSERT_TRUE(device);
        EXPECT_EQ(device->id, c.id);
        auto renderer = std::make_shared<Silence>();
        auto stream = open_on(*layer, *device, renderer, std::make_shared<Reports>());
        ASSERT_TRUE(stream);
        EXPECT_EQ(server.sinks_playing(), std::vector<std::string>{c.sink});
    }
}

// Two units of one description keep their ids whatever order the server
// brought them up in (a restart that loads them the other way round) and
// after one is unplugged and plugged back: the ids number the units in the
// order of the server's names for them, not in the order they appeared.
TEST(PulseDevices, IdsOfOneDescriptionNameTheSameSinksWhateverOrderTheyAppearedIn) {
    const std::map<std::string, std::string> expected{{"USB Audio", "usb_a"}, {"USB Audio #2", "usb_b"}};
    const auto usb = [](const std::string& name) { return described_sink(name, "USB Audio"); };
    for (const auto& order : {std::vector<std::string>{"usb_a", "usb_b"}, std::vector<std::string>{"usb_b", "usb_a"}}) {
        SCOPED_TRACE("loaded " + order[0] + " first");
        Server server({});
        std::map<std::string, std::string> modules;
        for (const auto& sink : order) modules[sink] = server.load(usb(sink));
        const auto layer = dl::make_layer(dl::Backend::System);
        const std::set<std::string> ours{"usb_a", "usb_b"};
        EXPECT_EQ(sinks_by_id(*layer, ours), expected);
        // The first one loaded unplugged and plugged back: now it came last.
        ASSERT_EQ(server.pactl({"unload-module", modules.at(order[0])}).status, 0);
        EXPECT_EQ(sinks_by_id(*layer, ours), (std::map<std::string, std::string>{{"USB Audio", order[1]}}))
            << "one unit left";
        server.load(usb(order[0]));
        EXPECT_EQ(sinks_by_id(*layer, ours), expected) << "after the replug";
    }
}

// A sink described like the number another would get ("X #2" beside two
// "X"), and sinks described by nothing or by white space: every one is
// listed under an id no other has (the blank ones by the server's name for
// them) and that id opens it.
TEST(PulseDevices, EverySinkIsListedUnderAnIdOfItsOwnThatOpensIt) {
    Server server({described_sink("x1", "X"), described_sink("x2", "X"), described_sink("x3", "X #2"),
                   described_sink("blank_empty", ""), described_sink("blank_space", " ")});
    const auto layer = dl::make_layer(dl::Backend::System);
    const std::map<std::string, std::string> expected{
        {"X", "x1"}, {"X #3", "x2"}, {"X #2", "x3"}, {"blank_empty", "blank_empty"}, {"blank_space", "blank_space"}};
    EXPECT_EQ(sinks_by_id(*layer, {"x1", "x2", "x3", "blank_empty", "blank_space"}), expected);
    const auto listed = devices::list_host_devices(*layer, dl::Direction::Output);
    ASSERT_TRUE(listed);
    for (const auto& d : *listed) {
        if (d.id.rfind("blank_", 0) == 0) {
            EXPECT_EQ(d.name, d.id) << "named by the server's name";
        }
    }
    for (const auto& [id, sink] : expected) {
        SCOPED_TRACE(id);
        const auto device = devices::find_host_device(*layer, dl::Direction::Output, id);
        ASSERT_TRUE(device);
        auto stream = open_on(*layer, *device, std::make_shared<Silence>(), std::make_shared<Reports>());
        ASSERT_TRUE(stream);
        EXPECT_EQ(server.sinks_playing(), std::vector<std::string>{sink});
    }
}

// The layer keeps its query connection between lists: ten lists cost at
// most one connection, not one or two each.
TEST(PulseDevices, ListsShareOneConnection) {
    Server server({null_sink("orvo_private", "OrvoPrivate")});
    const auto layer = dl::make_layer(dl::Backend::System);
    const long before = server.next_client_index();
    for (int i = 0; i < 10; ++i) {
        const auto listed =
            devices::list_host_devices(*layer, i % 2 == 0 ? dl::Direction::Output : dl::Direction::Input);
        ASSERT_TRUE(listed);
        ASSERT_FALSE(listed->empty());
    }
    // pactl's own connection counts one.
    EXPECT_LE(server.next_client_index() - before, 2) << "connections made by ten lists";
}

// A server stopped (SIGSTOP) answers nothing: a list gives no device within
// its bound, and dropping a playing stream does not wait for the server.
TEST(PulseDevices, AStoppedServerHoldsNeitherAListNorADrop) {
    Server server({null_sink("orvo_private", "OrvoPrivate")});
    const auto layer = dl::make_layer(dl::Backend::System);
    const auto device = devices::find_host_device(*layer, dl::Direction::Output, std::nullopt);
    ASSERT_TRUE(device);
    auto renderer = std::make_shared<Silence>();
    auto stream = open_on(*layer, *device, renderer, std::make_shared<Reports>());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(within(10s, [&] { return renderer->calls.load() > 20; }));

    server.signal(SIGSTOP);
    // Whatever the test finds, the server runs again in the end (the base
    // layer's drop waits until then).
    std::promise<void> checked;
    std::thread resume([&, done = checked.get_future()] {
        done.wait_for(20s);
        server.signal(SIGCONT);
    });
    std::this_thread::sleep_for(300ms);
    auto started = Clock::now();
    stream.reset();
    EXPECT_LT(Clock::now() - started, 2s) << "dropping the stream waited on the server";
    started = Clock::now();
    const auto listed = layer->devices();
    EXPECT_LT(Clock::now() - started, 5s) << "the list waited on the server";
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty()) << "no server answering: no device";
    checked.set_value();
    resume.join();
    // The server answering again: the next list finds it.
    const auto again = devices::list_host_devices(*layer, dl::Direction::Output);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
}

// The CPU this process has used, all its threads together.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Dropping a stream ends its loop thread, which renders at a real-time
// priority. On one core, a loop that spun on the jobs' lock held by the
// thread it had just preempted (the one dropping the stream) kept that thread
// from running until the kernel's real-time budget ran out: 0.95 s of a core
// spent in each drop, and the request that dropped the stream a second late.
TEST(PulseDevices, DroppingAStreamOnOneCoreSpendsNoTimeSpinning) {
    Server server({null_sink("orvo_private", "OrvoPrivate")});
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    // This thread and the loop threads started from it share one core.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const auto layer = dl::make_layer(dl::Backend::System);
    const auto device = devices::find_host_device(*layer, dl::Direction::Output, std::nullopt);
    ASSERT_TRUE(device);
    constexpr int DROPS = 3;
    double spent = 0.0;
    for (int i = 0; i < DROPS; ++i) {
        auto renderer = std::make_shared<Silence>();
        auto stream = open_on(*layer, *device, renderer, std::make_shared<Reports>());
        ASSERT_TRUE(stream);
        ASSERT_TRUE(within(10s, [&] { return renderer->calls.load() > 20; }));
        const double before = process_cpu_seconds();
        stream.reset();
        spent += process_cpu_seconds() - before;
    }
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_LT(spent, 0.3 * DROPS) << "CPU seconds spent dropping " << DROPS << " streams";
}

// The server moves the stream: the stream tells its sink, and names the
// device it plays on now.
TEST(PulseDevices, AStreamMovedByTheServerSaysWhereItPlays) {
    Server server({null_sink("orvo_a", "OrvoA"), null_sink("orvo_b", "OrvoB")});
    const auto layer = dl::make_layer(dl::Backend::System);
    const auto device = devices::find_host_device(*layer, dl::Direction::Output, std::string("OrvoA"));
    ASSERT_TRUE(device);
    EXPECT_EQ(layer->device_key(device->device), "orvo_a");
    auto renderer = std::make_shared<Silence>();
    auto reports = std::make_shared<Reports>();
    auto stream = open_on(*layer, *device, renderer, reports);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->device_key(), "orvo_a");
    const auto inputs = server.pactl({"list", "short", "sink-inputs"}).out;
    ASSERT_FALSE(inputs.empty());
    const std::string input = inputs.substr(0, inputs.find('\t'));
    ASSERT_EQ(server.pactl({"move-sink-input", input, "orvo_b"}).status, 0);
    EXPECT_TRUE(within(5s, [&] { return reports->moves.load() > 0; })) << "the sink heard of no move";
    EXPECT_EQ(stream->device_key(), "orvo_b");
    EXPECT_EQ(reports->errors.load(), 0);
    const int calls = renderer->calls.load();
    EXPECT_TRUE(within(5s, [&] { return renderer->calls.load() > calls + 20; })) << "the stream plays on";
}

class Samples final : public dl::InputReceiver {
public:
    void receive(const void*, std::size_t count, std::int64_t) noexcept override { count_.fetch_add(count); }
    std::size_t count() const { return count_.load(); }

private:
    std::atomic<std::size_t> count_{0};
};

// The latency the server configured a source for (its "configured N usec"),
// none when the source is not listed.
std::optional<long> configured_latency_usec(const Server& server, const std::string& source) {
    const std::string text = server.pactl({"list", "sources"}).out;
    const std::size_t at = text.find("Name: " + source + "\n");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = text.find("Source #", at);
    const std::string block = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::size_t configured = block.find("configured ");
    if (configured == std::string::npos) return std::nullopt;
    return std::strtol(block.c_str() + configured + 11, nullptr, 10);
}

// A capture asks the server for a low latency, as an output does: an idle
// null sink's monitor left at its own 2 s delivers a take in 2 s lumps, so
// a short take came back empty or a fraction of its length.
TEST(PulseDevices, ACaptureSetsItsSourceToALowLatency) {
    Server server({null_sink("orvo_private", "OrvoPrivate")});
    const auto layer = dl::make_layer(dl::Backend::System);
    const auto device = devices::find_host_device(*layer, dl::Direction::Input, std::string("Monitor of OrvoPrivate"));
    ASSERT_TRUE(device);
    ASSERT_EQ(layer->device_key(device->device), "orvo_private.monitor");
    auto samples = std::make_shared<Samples>();
    auto opened = layer->open_input(device->device, dl::InputSettings{2, 48000, dl::SampleFormat::F32}, samples,
                                    std::make_shared<Reports>());
    ASSERT_TRUE(opened) << opened.error().text;
    const auto started = (*opened)->start();
    ASSERT_TRUE(started) << started.error().text;
    // The idle source's own latency is 2 s; a capture's asks for its buffer.
    std::optional<long> latency;
    EXPECT_TRUE(within(10s,
                       [&] {
                           latency = configured_latency_usec(server, "orvo_private.monitor");
                           return latency && *latency < 100'000;
                       }))
        << "the source is configured for " << latency.value_or(-1) << " usec";
    EXPECT_TRUE(within(10s, [&] { return samples->count() > 0; })) << "nothing captured";
}

// The server lost while a capture starts: the start is answered with the
// loss when the connection fails, not at its deadline (the server drops the
// question unanswered), and nothing of it is left behind (LeakSanitizer).
TEST(PulseDevices, AServerLostDuringACaptureStartIsAnsweredWithTheLoss) {
    Server server({null_sink("orvo_private", "OrvoPrivate")});
    const auto layer = dl::make_layer(dl::Backend::System);
    const auto device = devices::find_host_device(*layer, dl::Direction::Input, std::string("Monitor of OrvoPrivate"));
    ASSERT_TRUE(device);
    auto reports = std::make_shared<Reports>();
    auto opened = layer->open_input(device->device, dl::InputSettings{2, 48000, dl::SampleFormat::F32},
                                    std::make_shared<Samples>(), reports);
    ASSERT_TRUE(opened) << opened.error().text;
    // The start is asked of a stopped server, which then dies with it unanswered.
    server.signal(SIGSTOP);
    layer->set_request_deadline(Clock::now() + 4500ms);
    auto started = std::async(std::launch::async, [&] { return (*opened)->start(); });
    std::this_thread::sleep_for(300ms);
    server.signal(SIGKILL);
    const auto killed = Clock::now();
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    const auto answered = Clock::now() - killed;
    const auto result = started.get();
    ASSERT_FALSE(result) << "a start the server never answered succeeded";
    EXPECT_EQ(result.error().text, dl::platform_failure("Connection terminated").text);
    EXPECT_LT(answered, 2s) << "the start waited for its deadline";
    layer->set_request_deadline(std::nullopt);
}

// A stream names the sink it plays on whole, however long the name
// (PipeWire allows names over PulseAudio's 128 bytes: a name cut there made
// the same open reopen each time, and a move back go unnoticed); a name too
// long to hand on is a key no device has, never a prefix that could match
// another, nor "not known", which let the same open change nothing.
TEST(PulseDevices, AStreamsDeviceNameIsHandedOnWholeOrNotAtAll) {
    const std::string room_less_one(pulse_device::KeyText::ROOM - 1, 'x');
    const struct {
        const char* what;
        std::string name;
        std::string handed_on;
    } cases[] = {
        {"a short name", "orvo_private", "orvo_private"},
        {"a name over 128 bytes", "orvo_" + std::string(145, 'x'), "orvo_" + std::string(145, 'x')},
        {"the longest that fits", room_less_one, room_less_one},
        {"one byte too long", room_less_one + "y", pulse_device::KeyText::TOO_LONG},
        {"far too long", std::string(3 * pulse_device::KeyText::ROOM, 'z'), pulse_device::KeyText::TOO_LONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pulse_device::KeyText::of(c.name.c_str()).text(), c.handed_on);
    }
    EXPECT_EQ(pulse_device::KeyText::of(nullptr).text(), "") << "a stream that names no device";
    EXPECT_EQ(pulse_device::KeyText::TOO_LONG.find('\0'), 0u) << "a key that no device name (a C string) equals";
}

class Recorded final : public dl::InputReceiver {
public:
    void receive(const void*, std::size_t, std::int64_t) noexcept override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

// A take asks for the latencies of both streams as soon as its input stream
// started, to place what it records against what played: each stream has
// one to give then, not only once its loop has noted a buffer's. At the
// rates a take records at, each time afresh.
TEST(PulseDevices, AStreamsLatencyIsKnownAsSoonAsItStarted) {
    Server server({null_sink("orvo_private", "OrvoPrivate")});
    const auto layer = dl::make_layer(dl::Backend::System);
    for (const std::uint32_t rate : {48000u, 192000u}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, round " + std::to_string(round));
            const auto output = devices::find_host_device(*layer, dl::Direction::Output, std::nullopt);
            ASSERT_TRUE(output);
            auto played = open_on(*layer, *output, std::make_shared<Silence>(), std::make_shared<Reports>());
            ASSERT_TRUE(played);
            EXPECT_TRUE(layer->stream_latency_frames(output->device, dl::Direction::Output)) << "output";

            const auto input =
                devices::find_host_device(*layer, dl::Direction::Input, std::string("Monitor of OrvoPrivate"));
            ASSERT_TRUE(input);
            auto recorded = layer->open_input(input->device, {2, rate, dl::SampleFormat::F32},
                                              std::make_shared<Recorded>(), std::make_shared<Reports>());
            ASSERT_TRUE(recorded) << recorded.error().text;
            ASSERT_TRUE((*recorded)->start());
            const auto frames = layer->stream_latency_frames(input->device, dl::Direction::Input);
            EXPECT_TRUE(frames) << "input";
        }
    }
}

// Counts what the stream's thread allocates from its first buffer to its
// `span`-th: everything the thread did between, not only the renders.
class GuardedRenderer final : public dl::OutputRenderer {
public:
    static constexpr int SPAN = 200;
    void render(float* out, std::size_t samples, std::int64_t) noexcept override {
        std::fill(out, out + samples, 0.0f);
        const int n = calls.fetch_add(1);
        if (n == 0) guard_.emplace();
        if (n == SPAN && guard_) {
            allocations.store(static_cast<int>(guard_->allocations() + guard_->frees()));
            guard_.reset();
            done.store(true);
        }
    }
    std::atomic<int> calls{0};
    std::atomic<int> allocations{-1};
    std::atomic<bool> done{false};

private:
    std::optional<test_support::AllocGuard> guard_;
};

TEST(PulseDevices, TheStreamThreadAllocatesNothingWhileItRenders) {
    Server server({null_sink("orvo_private", "OrvoPrivate")});
    const auto layer = dl::make_layer(dl::Backend::System);
    const auto device = devices::find_host_device(*layer, dl::Direction::Output, std::nullopt);
    ASSERT_TRUE(device);
    auto renderer = std::make_shared<GuardedRenderer>();
    auto stream = open_on(*layer, *device, renderer, std::make_shared<Reports>());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(within(30s, [&] { return renderer->done.load(); }));
    EXPECT_EQ(renderer->allocations.load(), 0);
}

}  // namespace

// ---- a drop while a render is held ----

// What a held renderer and its test share; it outlives the renderer.
struct Hold {
    std::atomic<int> calls{0};
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
};

// Holds its callback from its HOLD_AT-th buffer until let go, as a renderer
// stuck on a page fault or in a debugger would.
class HeldRenderer final : public dl::OutputRenderer {
public:
    static constexpr int HOLD_AT = 20;
    explicit HeldRenderer(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
    void render(float* out, std::size_t samples, std::int64_t) noexcept override {
        std::fill(out, out + samples, 0.0f);
        if (hold_->calls.fetch_add(1) != HOLD_AT) return;
        hold_->held.store(true);
        while (!hold_->released.load()) std::this_thread::sleep_for(1ms);
    }

private:
    std::shared_ptr<Hold> hold_;
};

// Dropping a stream whose render is held returns within its bound (it waited
// for the render without limit: unanswered for 30 s, a core busy). What the
// held callback uses stays alive until it returns, and goes then; no buffer
// is rendered after the drop.
TEST(PulseDevices, ADropWhileARenderIsHeldIsBoundedAndFreesNothingUnderIt) {
    Server server({null_sink("orvo_private", "OrvoPrivate")});
    const auto layer = dl::make_layer(dl::Backend::System);
    const auto device = devices::find_host_device(*layer, dl::Direction::Output, std::nullopt);
    ASSERT_TRUE(device);
    const auto hold = std::make_shared<Hold>();
    // Let go whatever happens below, so that a failing case still ends.
    struct Release {
        std::shared_ptr<Hold> hold;
        ~Release() { hold->released.store(true); }
    } release{hold};
    auto renderer = std::make_shared<HeldRenderer>(hold);
    const std::weak_ptr<HeldRenderer> watched = renderer;
    auto stream = open_on(*layer, *device, renderer, std::make_shared<Reports>());
    ASSERT_TRUE(stream);
    ASSERT_TRUE(within(10s, [&] { return hold->held.load(); }));

    auto dropped = std::async(std::launch::async, [&] { stream.reset(); });
    const bool bounded = dropped.wait_for(3s) == std::future_status::ready;
    EXPECT_TRUE(bounded) << "the drop waited for the held render";
    renderer.reset();
    if (bounded) {
        EXPECT_FALSE(watched.expired()) << "the renderer was let go while its callback ran";
    }
    hold->released.store(true);
    dropped.wait();
    EXPECT_TRUE(within(5s, [&] { return watched.expired(); })) << "the renderer outlived its callback";
    EXPECT_EQ(hold->calls.load(), HeldRenderer::HOLD_AT + 1) << "buffers were rendered after the drop";
}
