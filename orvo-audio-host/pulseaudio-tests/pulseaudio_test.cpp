// The PulseAudio set: the sidecar on the system device layer against a
// private PulseAudio daemon with the null sink "OrvoCI" (scripts/pulseaudio-tests
// starts it and stops it). Sinks are loaded, unloaded and made default with
// pactl; what reaches the sink is recorded from its monitor with parec, or
// by the sidecar itself as an input take.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "audio/device_layer.h"
#include "engine_setup.h"
#include "process_harness.h"
#include "private_server.h"

// A loop thread left behind by a server that never answered keeps what it
// holds; the sidecar's own leak checks run in its own processes.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpulse.so\n"; }

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace private_server;

// A module loaded for one test and unloaded at its end (unless the test did).
class ExtraSink {
public:
    ExtraSink(const std::string& name, const std::string& description) {
        const auto loaded = pactl({"load-module", "module-null-sink", "sink_name=" + name,
                                   "sink_properties=device.description=" + description});
        EXPECT_EQ(loaded.status, 0) << loaded.err;
        module_ = loaded.out.substr(0, loaded.out.find('\n'));
    }
    ~ExtraSink() { unload(); }
    void unload() {
        if (module_.empty()) return;
        EXPECT_EQ(pactl({"unload-module", module_}).status, 0);
        module_.clear();
    }

private:
    std::string module_;
};

class SystemHost : public ::testing::Test {
protected:
    static test_support::SpawnOptions options() { return stdio_host_options(); }
    void SetUp() override { ASSERT_EQ(pactl({"set-default-sink", "orvo_ci"}).status, 0); }
    void TearDown() override {
        if (host_) {
            host_->write_line(R"({"id":"end","type":"shutdown"})");
            EXPECT_EQ(host_->wait(10s), 0) << host_->read_stderr();
        }
        pactl({"set-default-sink", "orvo_ci"});
    }

    json ask(const std::string& line) {
        if (!host_) host_ = std::make_unique<test_support::ChildProcess>(ORVO_AUDIO_HOST_BIN, options());
        EXPECT_TRUE(host_->write_line(line));
        auto reply = host_->read_line(15s);
        EXPECT_TRUE(reply.has_value()) << line;
        return reply ? json::parse(*reply) : json();
    }
    std::vector<std::string> names(const char* type) {
        std::vector<std::string> out;
        const json reply = ask(std::string(R"({"id":"l","type":")") + type + R"("})");
        for (const auto& d : reply["payload"]["devices"]) out.push_back(d["name"]);
        return out;
    }
    std::string default_output() {
        const json reply = ask(R"({"id":"l","type":"list_output_devices"})");
        for (const auto& d : reply["payload"]["devices"])
            if (d["isDefault"] == true) return d["id"];
        return {};
    }

    std::unique_ptr<test_support::ChildProcess> host_;
};

bool has(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

TEST_F(SystemHost, ListsTheNullSinkAndItsMonitor) {
    const json outputs = ask(R"({"id":"1","type":"list_output_devices"})")["payload"]["devices"];
    ASSERT_FALSE(outputs.empty());
    bool found = false;
    for (const auto& d : outputs) {
        if (d["name"] != "OrvoCI") continue;
        found = true;
        EXPECT_EQ(d["id"], "OrvoCI");
        EXPECT_EQ(d["isDefault"], true);
        EXPECT_EQ(d["supportedSampleRates"], json::parse("[44100,48000,88200,96000]"));
        EXPECT_TRUE(d["currentSampleRate"].is_number());
    }
    EXPECT_TRUE(found) << outputs.dump();
    EXPECT_TRUE(has(names("list_input_devices"), "Monitor of OrvoCI"));
}

TEST_F(SystemHost, ASinkLoadedOrUnloadedShowsInTheNextList) {
    EXPECT_FALSE(has(names("list_output_devices"), "OrvoExtra"));
    ExtraSink extra("orvo_extra", "OrvoExtra");
    EXPECT_TRUE(has(names("list_output_devices"), "OrvoExtra"));
    extra.unload();
    EXPECT_FALSE(has(names("list_output_devices"), "OrvoExtra"));
}

TEST_F(SystemHost, TheDefaultSinkMovesIsDefaultAndAnOpenWithoutIdFollowsIt) {
    ExtraSink extra("orvo_extra", "OrvoExtra");
    EXPECT_EQ(default_output(), "OrvoCI");
    EXPECT_EQ(ask(R"({"id":"o1","type":"open_device"})")["payload"]["deviceId"], "OrvoCI");
    ASSERT_EQ(pactl({"set-default-sink", "orvo_extra"}).status, 0);
    EXPECT_EQ(default_output(), "OrvoExtra");
    // A different request reopens, on the new default.
    EXPECT_EQ(ask(R"({"id":"o2","type":"open_device","bufferFrames":256})")["payload"]["deviceId"], "OrvoExtra");
}

TEST_F(SystemHost, UnloadingTheStreamsSinkIsNoDeviceLoss) {
    ExtraSink extra("orvo_extra", "OrvoExtra");
    const json opened = ask(R"({"id":"o","type":"open_device","deviceId":"OrvoExtra"})");
    ASSERT_EQ(opened["payload"]["deviceId"], "OrvoExtra");
    extra.unload();
    std::this_thread::sleep_for(1s);
    // The server moved the stream to the default sink: it still counts as
    // open, and names the device it plays on now; the request naming a
    // device that is gone names the default, where it plays already.
    EXPECT_EQ(ask(R"({"id":"o","type":"open_device","deviceId":"OrvoExtra"})")["payload"]["deviceId"], "OrvoCI");
    EXPECT_EQ(ask(R"({"id":"c","type":"start_calibration"})")["ok"], true) << "callbacks go on";
}

// The largest "Buffer Latency" (microseconds) the server reports for the
// sidecar's playback stream over a few looks; none when the stream is not found.
std::optional<long> largest_stream_buffer_us() {
    std::optional<long> largest;
    for (int look = 0; look < 5; ++look) {
        const auto listed = pactl({"list", "sink-inputs"});
        EXPECT_EQ(listed.status, 0) << listed.err;
        std::size_t at = 0;
        while ((at = listed.out.find("Sink Input #", at)) != std::string::npos) {
            const std::size_t end = listed.out.find("Sink Input #", at + 1);
            const std::string block = listed.out.substr(at, end == std::string::npos ? end : end - at);
            at = end;
            const std::size_t latency = block.find("Buffer Latency: ");
            if (block.find("application.name = \"orvo-audio-host\"") == std::string::npos ||
                latency == std::string::npos)
                continue;
            const long us = std::strtol(block.c_str() + latency + std::strlen("Buffer Latency: "), nullptr, 10);
            largest = std::max(largest.value_or(0), us);
        }
        std::this_thread::sleep_for(40ms);
    }
    return largest;
}

class StreamBuffer : public SystemHost, public ::testing::WithParamInterface<int> {};

// The server holds four of the stream's own buffers, or as many as make 40 ms
// when they are shorter, and asks for one or two at a time; its default buffer
// (about 125 ms) makes the callbacks come in bursts with long gaps between them.
TEST_P(StreamBuffer, TheServerHoldsOnlyWhatTheStreamAskedFor) {
    const json opened = ask(R"({"id":"o","type":"open_device","bufferFrames":)" + std::to_string(GetParam()) + "}");
    ASSERT_EQ(opened["payload"]["bufferFrames"], GetParam()) << opened.dump();
    const double rate = opened["payload"]["sampleRate"];
    std::this_thread::sleep_for(300ms);
    const auto buffered = largest_stream_buffer_us();
    ASSERT_TRUE(buffered.has_value());
    const double period_us = 1e6 * GetParam() / rate;
    const double buffers = std::max(4.0, std::ceil(40'000.0 / period_us));
    EXPECT_LE(static_cast<double>(*buffered), (buffers + 1.0) * period_us) << "period " << period_us << " us";
    EXPECT_LT(static_cast<double>(*buffered), 100'000.0) << "well short of the server's default";
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamBuffer, ::testing::Values(128, 256, 512),
                         [](const ::testing::TestParamInfo<int>& frames) {
                             return "Frames_" + std::to_string(frames.param);
                         });

struct ToneFigures {
    double frequency = 0.0;
    double amplitude = 0.0;
    std::size_t cycles = 0;
};

// Frequency and amplitude from the whole cycles between rising zero
// crossings (interpolated), on the part of the recording that holds signal.
// Only cycles near the median length count: a loaded machine can leave a
// short gap in the server's stream, which would otherwise read as a flat
// note or a quiet one.
ToneFigures measure(const std::vector<float>& samples, double rate) {
    std::size_t first = 0, last = samples.size();
    while (first < last && std::abs(samples[first]) < 0.01f) ++first;
    while (last > first && std::abs(samples[last - 1]) < 0.01f) --last;
    // Leave the starts and ends of the tone out.
    const std::size_t margin = static_cast<std::size_t>(0.1 * rate);
    if (last - first < 4 * margin) return {};
    first += margin;
    last -= margin;
    std::vector<double> crossings;
    for (std::size_t i = first; i + 1 < last; ++i)
        if (samples[i] < 0.0f && samples[i + 1] >= 0.0f)
            crossings.push_back(static_cast<double>(i) + samples[i] / (samples[i] - samples[i + 1]));
    if (crossings.size() < 2) return {};
    std::vector<double> lengths;
    for (std::size_t c = 1; c < crossings.size(); ++c) lengths.push_back(crossings[c] - crossings[c - 1]);
    std::vector<double> sorted = lengths;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    ToneFigures f;
    double span = 0.0, sum = 0.0, counted = 0.0;
    for (std::size_t c = 0; c < lengths.size(); ++c) {
        if (std::abs(lengths[c] - median) > 0.05 * median) continue;
        ++f.cycles;
        span += lengths[c];
        const auto a = static_cast<std::size_t>(std::ceil(crossings[c]));
        const auto b = static_cast<std::size_t>(std::ceil(crossings[c + 1]));
        for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(samples[i]) * samples[i];
        counted += static_cast<double>(b - a);
    }
    if (f.cycles == 0) return {};
    f.frequency = static_cast<double>(f.cycles) * rate / span;
    f.amplitude = std::sqrt(sum / counted) * std::sqrt(2.0);
    return f;
}

// Records the OrvoCI monitor (48 kHz mono float) while `play` runs, with a
// little silence before and after, and returns the samples. parec starts
// late and writes behind the sink, so the recording starts once data flows
// and stops once the file covers the time `play` took.
template <typename Play>
std::vector<float> record_monitor(Play&& play) {
    constexpr std::uintmax_t BYTES_PER_SECOND = 48000 * sizeof(float);
    test_support::TempDir dir;
    const std::string file = dir.file("monitor.raw");
    test_support::SpawnOptions rec;
    rec.args = {"--device=orvo_ci.monitor", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                "--latency-msec=20",        file};
    const auto recorded = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        return error ? std::uintmax_t{0} : size;
    };
    const auto wait_for_bytes = [&](std::uintmax_t bytes) {
        for (int i = 0; i < 500 && recorded() < bytes; ++i) std::this_thread::sleep_for(10ms);
    };
    {
        test_support::ChildProcess parec(tool("ORVO_PAREC", "/usr/bin/parec"), rec);
        wait_for_bytes(BYTES_PER_SECOND / 5);
        const std::uintmax_t before = recorded();
        const auto start = std::chrono::steady_clock::now();
        play();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        wait_for_bytes(before + static_cast<std::uintmax_t>((took.count() + 0.3) * BYTES_PER_SECOND));
        parec.kill(SIGTERM);
        parec.wait(5s);
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

TEST_F(SystemHost, TheMonitorRecordingHoldsTheCalibrationTone) {
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device"})")["payload"]["deviceId"], "OrvoCI");
    const auto samples = record_monitor([&] {
        ASSERT_EQ(ask(R"({"id":"c","type":"start_calibration"})")["ok"], true);
        std::this_thread::sleep_for(1500ms);
        ask(R"({"id":"s","type":"stop_calibration"})");
    });
    const ToneFigures tone = measure(samples, 48000.0);
    ASSERT_GT(tone.cycles, 200u) << "recorded " << samples.size() << " samples";
    EXPECT_NEAR(tone.frequency, 440.0, 4.4);
    EXPECT_NEAR(tone.amplitude, 0.15, 0.0015);
}

TEST_F(SystemHost, TheMonitorRecordingHoldsACommandBatchNote) {
    ASSERT_EQ(ask(test_support::configure_line("c", {.block_size = 256}))["ok"], true);
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device"})")["payload"]["deviceId"], "OrvoCI");
    const auto samples = record_monitor([&] {
        // Refused until the stream's first buffers have installed the workspace.
        json reply;
        for (int attempt = 0; attempt < 300; ++attempt) {
            reply = ask(R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":1,"commands":[)"
                        R"({"type":"upsert_track","track":{"id":1}},{"type":"set_transport","playing":true},)"
                        R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":1,"frequencyHz":440}}]}})");
            if (reply["ok"] == true) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        EXPECT_EQ(reply["payload"]["executedCommands"], 3) << reply.dump();
        std::this_thread::sleep_for(1500ms);
        ask(R"({"id":"n","type":"command_batch","batch":{"version":4,"sequence":2,"commands":[)"
            R"({"type":"synth_note_off","trackId":1,"voiceId":1}]}})");
    });
    const ToneFigures note = measure(samples, 48000.0);
    ASSERT_GT(note.cycles, 200u) << "recorded " << samples.size() << " samples";
    EXPECT_NEAR(note.frequency, 440.0, 4.4);
    // Silence on the monitor is exactly 0; a sounding voice is far above the
    // 0.01 level that marks where the signal starts.
    EXPECT_GT(note.amplitude, 0.1);
}

TEST_F(SystemHost, ATakeOfTheMonitorHoldsTheSidecarsOwnCalibrationTone) {
    test_support::TempDir dir;
    const std::string path = dir.file("monitor-take.wav");
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device"})")["payload"]["deviceId"], "OrvoCI");
    ASSERT_EQ(ask(R"({"id":"c","type":"start_calibration"})")["ok"], true);
    const json started = ask(R"({"id":"i","type":"start_input_capture","deviceId":"Monitor of OrvoCI"})");
    ASSERT_EQ(started["ok"], true) << started.dump();
    std::this_thread::sleep_for(3500ms);
    const json stopped = ask(R"({"id":"s","type":"stop_input_capture","outputFilePath":")" + path + R"("})");
    ask(R"({"id":"x","type":"stop_calibration"})");
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    // The preferred format, f32, at the monitor's own rate.
    const auto sources = pactl({"list", "short", "sources"}).out;
    const std::size_t row = sources.find("orvo_ci.monitor\t");
    ASSERT_NE(row, std::string::npos) << sources;
    const std::size_t hz = sources.find("Hz", row);
    const std::size_t rate_at = sources.rfind(' ', hz) + 1;
    EXPECT_EQ(stopped["payload"]["sampleRate"], std::stoi(sources.substr(rate_at, hz - rate_at))) << sources;
    EXPECT_EQ(stopped["payload"]["timingAvailable"], false) << "the tone alone moves no transport";

    SF_INFO info{};
    const std::vector<float> left = left_channel(path, info);
    ASSERT_GT(info.channels, 0) << "cannot read " << path;
    EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.frames, stopped["payload"]["frameCount"].get<sf_count_t>());
    const ToneFigures tone = measure(left, info.samplerate);
    ASSERT_GT(tone.cycles, 200u) << "recorded " << info.frames << " frames";
    EXPECT_NEAR(tone.frequency, 440.0, 4.4);
    EXPECT_NEAR(tone.amplitude, 0.15, 0.003);
}

// ---- a server of a test's own: stripped of its devices, killed, started again ----

// Every device request a client may send when its devices change, on a
// server with no output: no list shows one, and every open fails as with no
// device. `inputs`: the names the input list must show.
void ask_every_device_request(PrivateHost& host, const std::vector<std::string>& inputs = {}) {
    const json outputs = host.ask(R"({"id":"lo","type":"list_output_devices"})");
    EXPECT_EQ(outputs["ok"], true) << outputs.dump();
    EXPECT_EQ(outputs["payload"]["devices"], json::array()) << outputs.dump();
    const json listed = host.ask(R"({"id":"li","type":"list_input_devices"})");
    EXPECT_EQ(listed["ok"], true) << listed.dump();
    std::vector<std::string> names;
    for (const auto& d : listed["payload"]["devices"]) names.push_back(d["name"]);
    EXPECT_EQ(names, inputs) << listed.dump();
    for (const char* line :
         {R"({"id":"o","type":"open_device"})", R"({"id":"i","type":"start_input_capture"})",
          R"({"id":"c","type":"start_calibration"})", R"({"id":"n","type":"open_device","deviceId":"OrvoPrivate"})"}) {
        const json reply = host.ask(line);
        EXPECT_EQ(reply["ok"], false) << line;
        EXPECT_EQ(reply["error"]["code"], "device_open_failed") << reply.dump();
        EXPECT_EQ(reply["error"]["message"], "no default audio device available") << reply.dump();
    }
    EXPECT_EQ(host.ask(R"({"id":"v","type":"version"})")["ok"], true) << "still serving";
}

struct BareServer {
    const char* name;
    std::vector<std::string> modules;
    std::vector<std::string> inputs;  // what the input list shows
};
void PrintTo(const BareServer& server, std::ostream* out) { *out << server.name; }

class WithoutDevices : public ::testing::TestWithParam<BareServer> {};

// The device library reads the server's default sink and source names
// without a check: a server lacking either lists what it has and opens no
// output, and does not take the sidecar down.
TEST_P(WithoutDevices, EveryDeviceRequestIsAnsweredAsWithNoDevice) {
    PrivateServer server(GetParam().modules);
    PrivateHost host(server);
    ask_every_device_request(host, GetParam().inputs);
}

INSTANTIATE_TEST_SUITE_P(Servers, WithoutDevices,
                         ::testing::Values(BareServer{"NeitherSinkNorSource", {}, {}},
                                           BareServer{"NoSink",
                                                      {"module-null-source source_name=orvo_mic description=OrvoMic"},
                                                      {"OrvoMic"}}),
                         [](const ::testing::TestParamInfo<BareServer>& server) { return server.param.name; });

// A take on the private sink's monitor with the stream playing the tone.
// Returns when the take has run `for_how_long` (measured from its reply).
std::chrono::steady_clock::time_point start_take(PrivateHost& host) {
    const json opened = host.ask(R"({"id":"o","type":"open_device"})");
    EXPECT_EQ(opened["payload"]["deviceId"], "OrvoPrivate") << opened.dump();
    EXPECT_EQ(host.ask(R"({"id":"c","type":"start_calibration"})")["ok"], true);
    const json started = host.ask(R"({"id":"i","type":"start_input_capture","deviceId":"Monitor of OrvoPrivate"})");
    EXPECT_EQ(started["ok"], true) << started.dump();
    return std::chrono::steady_clock::now();
}

// What a lost server must leave: the stream reported lost, callbacks no
// longer running, one log line for the take's stream, and a take that holds
// what came before the loss and nothing after it.
void expect_a_clean_loss(PrivateHost& host, std::chrono::steady_clock::time_point take_started,
                         std::chrono::steady_clock::time_point lost_at, long resident_before_kib,
                         const std::string& take_path) {
    ASSERT_TRUE(host.lost()) << host.diagnostics().dump();
    // Back to idle within two seconds of the loss showing, then stays there.
    // A take that went on after the loss would hold these 3.5 s too.
    std::this_thread::sleep_for(2s);
    const double cores = host.cores_over(1500ms);
    EXPECT_LT(cores, 0.5) << "the failed streams' callbacks still run";
    EXPECT_EQ(count_of(host.log(), "input stream error on"), 1u) << host.log().substr(0, 2000);
    EXPECT_LT(resident_kib(host.pid()) - resident_before_kib, 64 * 1024) << "resident memory grew";
    const json d = host.diagnostics();
    EXPECT_EQ(d["deviceOpen"], false);
    EXPECT_EQ(d["lastError"]["code"], "device_lost");

    const json stopped = host.ask(R"({"id":"s","type":"stop_input_capture","outputFilePath":")" + take_path + R"("})");
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_EQ(count_of(host.log(), "input stream error on"), 1u) << "the loss reported again as the take ended";
    const double ran = std::chrono::duration<double>(lost_at - take_started).count();
    const double held = stopped["payload"]["durationSeconds"];
    // A new record stream takes up to two seconds before its first data, the
    // null sink's clock runs a little apart from ours, and a loaded server
    // hands over what it owes in bursts: a take that went on after the loss
    // holds the 3.5 s waited since, which this bound leaves out.
    EXPECT_LE(held, ran * 1.2 + 1.5) << "the take holds time after the loss";
    EXPECT_GT(held, ran - 2.5) << "the take lost what came before the loss";
}

// The server loses its only sink while lists are asked for, again and again:
// the server may lose it between any two of the library's questions.
TEST(ServerChanges, ASinkComingAndGoingWhileListsAreAskedNeverTakesTheSidecarDown) {
    PrivateServer server({});
    PrivateHost host(server);
    constexpr int LISTS = 240;
    std::string lines;
    for (int i = 0; i < LISTS; ++i)
        lines += std::string(R"({"id":"l","type":")") + (i % 2 == 0 ? "list_output_devices" : "list_input_devices") +
                 "\"}\n";
    ASSERT_TRUE(host.write(lines));
    for (int cycle = 0; cycle < 20; ++cycle) {
        const std::string sink = server.load(
            {"module-null-sink", "sink_name=orvo_private", "sink_properties=device.description=OrvoPrivate"});
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (cycle % 4)));
        ASSERT_EQ(server.pactl({"unload-module", sink}).status, 0);
    }
    for (int i = 0; i < LISTS; ++i) {
        const json reply = host.read_reply();
        ASSERT_EQ(reply["ok"], true) << "list " << i << ": " << reply.dump() << host.log();
    }
}

class LostServer : public ::testing::Test {
protected:
    test_support::TempDir dir_;
};

TEST_F(LostServer, TheOnlySinkUnloadedStopsTheStreamsAndEveryRequestIsStillAnswered) {
    PrivateServer server({});
    const std::string sink =
        server.load({"module-null-sink", "sink_name=orvo_private", "sink_properties=device.description=OrvoPrivate"});
    PrivateHost host(server);
    const auto take_started = start_take(host);
    std::this_thread::sleep_for(3s);
    const long resident = resident_kib(host.pid());
    const auto lost_at = std::chrono::steady_clock::now();
    ASSERT_EQ(server.pactl({"unload-module", sink}).status, 0);
    expect_a_clean_loss(host, take_started, lost_at, resident, dir_.file("take.wav"));
    ask_every_device_request(host);
    const json d = host.diagnostics();
    EXPECT_EQ(d["deviceOpen"], false) << "a failed request does not undo the loss";
    EXPECT_EQ(d["lastError"]["code"], "device_open_failed");
    // The whole session's log: one line for the one loss.
    EXPECT_EQ(host.shut_down_within(20s), 0);
    EXPECT_EQ(count_of(host.log(), "input stream error on"), 1u) << host.log().substr(0, 2000);
}

TEST_F(LostServer, AKilledDaemonStopsTheStreamsAndANewOneServesAnOpenAndATake) {
    PrivateServer server({PRIVATE_SINK});
    PrivateHost host(server);
    const auto take_started = start_take(host);
    std::this_thread::sleep_for(3s);
    const long resident = resident_kib(host.pid());
    const auto lost_at = std::chrono::steady_clock::now();
    server.stop();
    expect_a_clean_loss(host, take_started, lost_at, resident, dir_.file("take.wav"));
    // No server: no device, not the devices it had.
    ask_every_device_request(host);

    // The server back: the same requests work again.
    server.start();
    const auto again = start_take(host);
    std::this_thread::sleep_for(3s);
    const json stopped =
        host.ask(R"({"id":"s","type":"stop_input_capture","outputFilePath":")" + dir_.file("again.wav") + R"("})");
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count();
    ASSERT_EQ(stopped["ok"], true) << stopped.dump();
    EXPECT_GT(stopped["payload"]["frameCount"].get<double>(), 0.0);
    EXPECT_LE(stopped["payload"]["durationSeconds"].get<double>(), ran * 1.2 + 0.5);
    const json d = host.diagnostics();
    EXPECT_EQ(d["deviceOpen"], true) << d.dump();
    // The whole session's log: one line for the one loss, none for the new
    // streams.
    EXPECT_EQ(host.shut_down_within(20s), 0);
    EXPECT_EQ(count_of(host.log(), "input stream error on"), 1u) << host.log().substr(0, 2000);
}

// ---- the system layer's streams, without the sidecar ----

namespace dl = device_layer;

// Counts what a stream's callbacks ask of it, and those asked once its own
// destructor has begun, which takes a while: a stream being destroyed must
// not call what it is letting go of.
struct Calls {
    std::atomic<int> made{0};
    std::atomic<int> late{0};
};

class SlowToGo {
public:
    explicit SlowToGo(Calls& calls) : calls_(calls) {}
    ~SlowToGo() {
        going_.store(true);
        std::this_thread::sleep_for(150ms);
    }
    void called() {
        calls_.made.fetch_add(1);
        if (going_.load()) calls_.late.fetch_add(1);
    }

private:
    Calls& calls_;
    std::atomic<bool> going_{false};
};

class SlowToGoRenderer final : public dl::OutputRenderer {
public:
    explicit SlowToGoRenderer(Calls& calls) : slow_(calls) {}
    void render(float* out, std::size_t samples, std::int64_t) noexcept override {
        std::fill(out, out + samples, 0.0f);
        slow_.called();
    }

private:
    SlowToGo slow_;
};

class SlowToGoReceiver final : public dl::InputReceiver {
public:
    explicit SlowToGoReceiver(Calls& calls) : slow_(calls) {}
    void receive(const void*, std::size_t, std::int64_t) noexcept override { slow_.called(); }

private:
    SlowToGo slow_;
};

class NoErrors final : public dl::StreamErrorSink {
public:
    void stream_error(std::string_view) noexcept override {}
};

// Callbacks flowing steadily: a new output stream is asked for a few
// buffers, then for none until the server starts playing it.
bool calls_come(const Calls& calls) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (calls.made.load() < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return calls.made.load() >= 50;
}

TEST(SystemStreams, NoCallbackReachesWhatADestroyedStreamLetsGo) {
    const auto system = dl::make_layer(dl::Backend::System);
    dl::DeviceLayer& layer = *system;
    ASSERT_TRUE(layer.devices());  // the enumeration the default is taken from
    {
        SCOPED_TRACE("output");
        const auto device = layer.default_device(dl::Direction::Output);
        ASSERT_TRUE(device);
        Calls calls;
        auto stream = layer.open_output(*device, dl::StreamSettings{2, 48000, 256},
                                        std::make_shared<SlowToGoRenderer>(calls), std::make_shared<NoErrors>());
        ASSERT_TRUE(stream) << stream.error().text;
        ASSERT_TRUE(calls_come(calls));
        stream->reset();  // the renderer's last holder
        EXPECT_EQ(calls.late.load(), 0) << calls.made.load() << " buffers in all";
    }
    {
        SCOPED_TRACE("input");
        const auto device = layer.default_device(dl::Direction::Input);
        ASSERT_TRUE(device);
        Calls calls;
        auto stream = layer.open_input(*device, dl::InputSettings{2, 48000, dl::SampleFormat::F32},
                                       std::make_shared<SlowToGoReceiver>(calls), std::make_shared<NoErrors>());
        ASSERT_TRUE(stream) << stream.error().text;
        ASSERT_TRUE((*stream)->start()) << "started";
        ASSERT_TRUE(calls_come(calls));
        stream->reset();
        EXPECT_EQ(calls.late.load(), 0) << calls.made.load() << " buffers in all";
    }
}

// Counts calls and reports, from the stream's threads.
struct Failure {
    std::atomic<int> calls{0};
    std::atomic<int> reports{0};
};

class CountingRenderer final : public dl::OutputRenderer {
public:
    explicit CountingRenderer(Failure& seen) : seen_(seen) {}
    void render(float* out, std::size_t samples, std::int64_t) noexcept override {
        std::fill(out, out + samples, 0.0f);
        seen_.calls.fetch_add(1);
    }

private:
    Failure& seen_;
};

class CountingReceiver final : public dl::InputReceiver {
public:
    explicit CountingReceiver(Failure& seen) : seen_(seen) {}
    void receive(const void*, std::size_t, std::int64_t) noexcept override { seen_.calls.fetch_add(1); }

private:
    Failure& seen_;
};

class CountingErrors final : public dl::StreamErrorSink {
public:
    explicit CountingErrors(Failure& seen) : seen_(seen) {}
    void stream_error(std::string_view) noexcept override { seen_.reports.fetch_add(1); }

private:
    Failure& seen_;
};

// This process's own connections go to a private server while it lives.
class ServerOfThisProcess {
public:
    explicit ServerOfThisProcess(const PrivateServer& server) { setenv("PULSE_SERVER", server.address().c_str(), 1); }
    ~ServerOfThisProcess() { unsetenv("PULSE_SERVER"); }
};

// A server gone fails every write and read at once: a stream that went on
// calling back would spin through buffers, and an input stream fill a take
// with them. Once failed, a stream reports once and calls nothing more.
TEST(SystemStreams, AStreamWhoseServerIsGoneReportsOnceAndCallsNothingMore) {
    for (const dl::Direction direction : {dl::Direction::Output, dl::Direction::Input}) {
        SCOPED_TRACE(direction == dl::Direction::Output ? "output" : "input");
        PrivateServer server({PRIVATE_SINK});
        ServerOfThisProcess here(server);
        const auto system = dl::make_layer(dl::Backend::System);
        dl::DeviceLayer& layer = *system;
        ASSERT_TRUE(layer.devices());
        const auto device = layer.default_device(direction);
        ASSERT_TRUE(device);
        Failure seen;
        std::unique_ptr<dl::OutputStream> output;
        std::unique_ptr<dl::InputStream> input;
        if (direction == dl::Direction::Output) {
            auto opened =
                layer.open_output(*device, dl::StreamSettings{2, 48000, 256}, std::make_shared<CountingRenderer>(seen),
                                  std::make_shared<CountingErrors>(seen));
            ASSERT_TRUE(opened) << opened.error().text;
            output = std::move(*opened);
        } else {
            auto opened =
                layer.open_input(*device, dl::InputSettings{2, 48000, dl::SampleFormat::F32},
                                 std::make_shared<CountingReceiver>(seen), std::make_shared<CountingErrors>(seen));
            ASSERT_TRUE(opened) << opened.error().text;
            input = std::move(*opened);
            ASSERT_TRUE(input->start());
        }
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (seen.calls.load() < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_GE(seen.calls.load(), 20);

        server.stop();
        while (seen.reports.load() == 0 && std::chrono::steady_clock::now() < deadline + 10s)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(seen.reports.load(), 1) << "the loss was never reported";
        const int calls_at_report = seen.calls.load();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(seen.calls.load(), calls_at_report) << "callbacks after the failure";
        EXPECT_EQ(seen.reports.load(), 1);
        // Dropping a failed stream ends it as any other.
        output.reset();
        input.reset();
    }
}

}  // namespace
