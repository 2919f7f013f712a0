// The PulseAudio set: the sidecar on the system device layer against a
// private PulseAudio daemon with the null sink "OrvoCI" (scripts/pulseaudio-tests
// starts it and stops it). Sinks are loaded, unloaded and made default with
// pactl; what reaches the sink is recorded from its monitor with parec.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_harness.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string tool(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : fallback;
}

test_support::RunResult pactl(std::vector<std::string> args) {
    test_support::SpawnOptions options;
    options.args = std::move(args);
    return test_support::run_process(tool("ORVO_PACTL", "/usr/bin/pactl"), options, {}, 10s);
}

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
    static test_support::SpawnOptions options() {
        test_support::SpawnOptions o;
        o.args = {"--stdio"};
        for (const char* name : {"ORVO_AUDIO_HOST_LOG", "ORVO_AUDIO_HOST_USE_STDIO", "ORVO_AUDIO_HOST_AUTH_TOKEN",
                                 "ORVO_AUDIO_HOST_DEBUG_LATCH", "ORVO_AUDIO_HOST_OUTPUT_MUTED",
                                 "ORVO_AUDIO_HOST_DEBUG_RENDER_STALL_MS", "ORVO_AUDIO_HOST_AUDIO_BACKEND"})
            o.env[name] = std::nullopt;
        return o;
    }
    void SetUp() override { ASSERT_EQ(pactl({"set-default-sink", "orvo_ci"}).status, 0); }
    void TearDown() override {
        if (host_) {
            host_->write_line(R"({"id":"end","type":"shutdown"})");
            EXPECT_EQ(host_->wait(10s), 0);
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
        EXPECT_EQ(d["supportedSampleRates"], json::parse("[44100,48000,96000]"));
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
    // The server moved the stream: it still counts as open, so the identical
    // request returns it unchanged instead of reopening elsewhere.
    EXPECT_EQ(ask(R"({"id":"o","type":"open_device","deviceId":"OrvoExtra"})")["payload"]["deviceId"], "OrvoExtra");
    EXPECT_EQ(ask(R"({"id":"c","type":"start_calibration"})")["ok"], true) << "callbacks go on";
}

struct ToneFigures {
    double frequency = 0.0;
    double amplitude = 0.0;
    std::size_t cycles = 0;
};

// Frequency from the rising zero crossings (interpolated) and amplitude from
// the RMS over whole cycles, on the part of the recording that holds signal.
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
    ToneFigures f;
    f.cycles = crossings.size() - 1;
    f.frequency = static_cast<double>(f.cycles) * rate / (crossings.back() - crossings.front());
    const auto a = static_cast<std::size_t>(std::ceil(crossings.front()));
    const auto b = static_cast<std::size_t>(std::floor(crossings.back()));
    double sum = 0.0;
    for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    f.amplitude = std::sqrt(sum / static_cast<double>(b - a)) * std::sqrt(2.0);
    return f;
}

TEST_F(SystemHost, TheMonitorRecordingHoldsTheCalibrationTone) {
    test_support::TempDir dir;
    const std::string file = dir.file("monitor.raw");
    ASSERT_EQ(ask(R"({"id":"o","type":"open_device"})")["payload"]["deviceId"], "OrvoCI");
    test_support::SpawnOptions rec;
    rec.args = {"--device=orvo_ci.monitor", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                "--latency-msec=20", file};
    {
        test_support::ChildProcess parec(tool("ORVO_PAREC", "/usr/bin/parec"), rec);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(ask(R"({"id":"c","type":"start_calibration"})")["ok"], true);
        std::this_thread::sleep_for(1500ms);
        ask(R"({"id":"s","type":"stop_calibration"})");
        std::this_thread::sleep_for(300ms);
        parec.kill(SIGTERM);
        parec.wait(5s);
    }
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    const ToneFigures tone = measure(samples, 48000.0);
    ASSERT_GT(tone.cycles, 200u) << "recorded " << samples.size() << " samples";
    EXPECT_NEAR(tone.frequency, 440.0, 4.4);
    EXPECT_NEAR(tone.amplitude, 0.15, 0.0015);
}

}  // namespace
