// A PulseAudio soak: the output stream on the system device layer (the
// OrvoCI null sink of a private daemon) drives a 64-track engine while the
// control side sends a command batch every 10 ms, as the event loop would,
// for ORVO_SOAK_SECONDS (default 600). Reports underruns, callback lock
// misses, overloads, commands dropped by batches, batches refused and
// commands queued but never taken by the render thread (goal: all 0), and the
// callback's timing. It also prints how the gaps between callbacks spread, in
// periods, so an underrun figure can be told apart from the stream's pacing.
//
// Run on its own it starts the daemon through scripts/pulseaudio-tests.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "audio/device_layer.h"
#include "command_batch.h"
#include "engine_runtime/engine_config.h"
#include "engine_runtime/engine_state.h"

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t TRACKS = 64;

// Upper bounds (in periods) of the gap classes; the last class is open.
constexpr std::array<double, 7> GAP_BOUNDS = {0.25, 0.75, 1.25, 1.5, 2.5, 4.5, 8.5};

// Callback gaps measured on the audio thread: one relaxed counter per class,
// so recording neither allocates nor locks.
struct GapHistogram {
    std::array<std::atomic<std::uint64_t>, GAP_BOUNDS.size() + 1> counts{};
    std::atomic<std::int64_t> longest_ns{0};
    // How far the stream clock's instants ran ahead of the callbacks: the
    // time the server had left when a buffer was asked for.
    std::atomic<std::int64_t> lead_min_ns{INT64_MAX};
    std::atomic<std::int64_t> lead_max_ns{INT64_MIN};
    std::atomic<double> period_s{0.0};
    std::atomic<bool> armed{false};

    void record(std::int64_t gap_ns, double period) noexcept {
        if (!armed.load(std::memory_order_relaxed) || period <= 0.0) return;
        period_s.store(period, std::memory_order_relaxed);
        const double periods = static_cast<double>(gap_ns) * 1e-9 / period;
        std::size_t c = 0;
        while (c < GAP_BOUNDS.size() && periods >= GAP_BOUNDS[c]) ++c;
        counts[c].fetch_add(1, std::memory_order_relaxed);
        if (gap_ns > longest_ns.load(std::memory_order_relaxed)) longest_ns.store(gap_ns, std::memory_order_relaxed);
    }

    void record_lead(std::int64_t lead_ns) noexcept {
        if (!armed.load(std::memory_order_relaxed)) return;
        if (lead_ns < lead_min_ns.load(std::memory_order_relaxed))
            lead_min_ns.store(lead_ns, std::memory_order_relaxed);
        if (lead_ns > lead_max_ns.load(std::memory_order_relaxed))
            lead_max_ns.store(lead_ns, std::memory_order_relaxed);
    }

    void print() const {
        std::printf("stream clock ahead of the callbacks by %.2f to %.2f ms\n",
                    static_cast<double>(lead_min_ns.load()) * 1e-6, static_cast<double>(lead_max_ns.load()) * 1e-6);
        std::printf("callback gaps in periods of %.3f ms (longest %.2f ms):\n", period_s.load() * 1e3,
                    static_cast<double>(longest_ns.load()) * 1e-6);
        for (std::size_t c = 0; c < counts.size(); ++c) {
            const double low = c == 0 ? 0.0 : GAP_BOUNDS[c - 1];
            if (c < GAP_BOUNDS.size()) std::printf("  [%5.2f, %5.2f) %10llu\n", low, GAP_BOUNDS[c], counts_at(c));
            else std::printf("  [%5.2f,  inf) %10llu\n", low, counts_at(c));
        }
        std::fflush(stdout);
    }

    unsigned long long counts_at(std::size_t c) const { return static_cast<unsigned long long>(counts[c].load()); }
};

// Passes every buffer on to the stream's renderer after noting the gap since
// the previous buffer.
class GapRecorder final : public device_layer::OutputRenderer {
public:
    GapRecorder(std::shared_ptr<device_layer::OutputRenderer> inner, GapHistogram& gaps, std::uint16_t channels,
                std::uint32_t rate)
        : inner_(std::move(inner)), gaps_(gaps), channels_(channels), rate_(rate) {}

    void render(float* out, std::size_t samples, std::int64_t instant_ns) noexcept override {
        // The callback's own time, not the stream clock's instant: how the
        // server paces its requests.
        const std::int64_t now = device_layer::monotonic_ns();
        if (last_ns_ != 0 && now >= last_ns_ && channels_ != 0 && rate_ != 0)
            gaps_.record(now - last_ns_, static_cast<double>(samples / channels_) / rate_);
        last_ns_ = now;
        gaps_.record_lead(instant_ns - now);
        inner_->render(out, samples, instant_ns);
    }

private:
    std::shared_ptr<device_layer::OutputRenderer> inner_;
    GapHistogram& gaps_;
    std::uint16_t channels_;
    std::uint32_t rate_;
    std::int64_t last_ns_ = 0;
};

// The system layer, with every output stream's renderer wrapped in a GapRecorder.
class GapMeasuringLayer final : public device_layer::DeviceLayer {
public:
    GapMeasuringLayer(std::shared_ptr<device_layer::DeviceLayer> inner, GapHistogram& gaps)
        : inner_(std::move(inner)), gaps_(gaps) {}

    std::expected<std::vector<device_layer::DeviceHandle>, device_layer::LayerError> devices() override {
        return inner_->devices();
    }
    bool supports(device_layer::DeviceHandle device, device_layer::Direction direction) override {
        return inner_->supports(device, direction);
    }
    std::expected<std::string, device_layer::LayerError> device_name(device_layer::DeviceHandle device) override {
        return inner_->device_name(device);
    }
    std::expected<device_layer::DeviceHandle, device_layer::LayerError> default_device(
        device_layer::Direction direction) override {
        return inner_->default_device(direction);
    }
    std::expected<std::vector<device_layer::ConfigRange>, device_layer::LayerError> output_ranges(
        device_layer::DeviceHandle device) override {
        return inner_->output_ranges(device);
    }
    std::expected<std::uint32_t, device_layer::LayerError> default_output_rate(
        device_layer::DeviceHandle device) override {
        return inner_->default_output_rate(device);
    }
    std::expected<std::unique_ptr<device_layer::OutputStream>, device_layer::LayerError> open_output(
        device_layer::DeviceHandle device, const device_layer::StreamSettings& settings,
        std::shared_ptr<device_layer::OutputRenderer> renderer,
        std::shared_ptr<device_layer::StreamErrorSink> errors) override {
        auto recorder =
            std::make_shared<GapRecorder>(std::move(renderer), gaps_, settings.channels, settings.sample_rate);
        return inner_->open_output(device, settings, std::move(recorder), std::move(errors));
    }
    std::expected<std::vector<device_layer::InputConfigRange>, device_layer::LayerError> input_ranges(
        device_layer::DeviceHandle device) override {
        return inner_->input_ranges(device);
    }
    std::expected<std::unique_ptr<device_layer::InputStream>, device_layer::LayerError> open_input(
        device_layer::DeviceHandle device, const device_layer::InputSettings& settings,
        std::shared_ptr<device_layer::InputReceiver> receiver,
        std::shared_ptr<device_layer::StreamErrorSink> errors) override {
        return inner_->open_input(device, settings, std::move(receiver), std::move(errors));
    }
    std::optional<double> nominal_rate(device_layer::DeviceHandle device) override {
        return inner_->nominal_rate(device);
    }
    std::optional<std::uint32_t> stream_latency_frames(device_layer::DeviceHandle device,
                                                       device_layer::Direction direction) override {
        return inner_->stream_latency_frames(device, direction);
    }

private:
    std::shared_ptr<device_layer::DeviceLayer> inner_;
    GapHistogram& gaps_;
};

double soak_seconds() {
    const char* text = std::getenv("ORVO_SOAK_SECONDS");
    if (text == nullptr) return 600.0;
    const double value = std::strtod(text, nullptr);
    return value > 0.0 ? value : 600.0;
}

json batch(std::uint64_t sequence, const json& commands) {
    json params;
    params["batch"] = {{"version", 4}, {"sequence", sequence}, {"commands", commands}};
    return params;
}

void BM_PulseAudioSoak64Tracks(benchmark::State& state) {
    for (auto _ : state) {
        auto engine = hub::EngineRuntime::create();
        GapHistogram gaps;
        audio::AudioRuntime runtime(
            std::make_shared<GapMeasuringLayer>(device_layer::make_layer(device_layer::Backend::System), gaps), engine,
            {});
        engine_state::EngineControlState control;
        engine_config::EngineConfig config;
        config.sample_rate = 48000.0;
        config.block_size = 256;
        config.max_tracks = TRACKS;
        config.max_effects_per_track = 4;
        config.max_voices = 256;
        engine_state::install_configuration(*engine, config);
        control.store_config(config);
        devices::OpenDeviceRequest request;
        request.sample_rate = 48000.0f;
        request.fixed_buffer_frames = 256;
        if (auto opened = runtime.open_device(request); !opened) {
            state.SkipWithError(opened.error().message().c_str());
            return;
        }
        const auto side = runtime.batch_audio_side();
        std::uint64_t sequence = 0;
        std::uint64_t dropped = 0;
        std::uint64_t refused = 0;  // whole batches answered with an error: their commands never ran
        const auto send = [&](const json& commands) {
            auto counts = command_batch::run_command_batch(*engine, control, side, batch(++sequence, commands));
            if (counts) dropped += counts->dropped;
            else refused += 1;
            return counts.has_value();
        };
        // Ready once the stream has installed the workspace.
        for (int i = 0; i < 500 && !send(json::array()); ++i) std::this_thread::sleep_for(10ms);
        refused = 0;
        json tracks = json::array();
        for (std::uint32_t t = 1; t <= TRACKS; ++t)
            tracks.push_back({{"type", "upsert_track"}, {"track", {{"id", t}, {"gain", 0.5}, {"pan", 0.0}}}});
        tracks.push_back({{"type", "set_transport"}, {"playing", true}});
        send(tracks);
        std::this_thread::sleep_for(2s);  // the first second delivers fewer callbacks
        runtime.shared->reset_diagnostics();
        gaps.armed.store(true);
        const auto measured_from = std::chrono::steady_clock::now();
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(soak_seconds());
        std::uint64_t tick = 0;
        while (std::chrono::steady_clock::now() < end) {
            json commands = json::array();
            const std::uint32_t track = 1 + static_cast<std::uint32_t>(tick % TRACKS);
            commands.push_back({{"type", "set_track_params"}, {"trackId", track}, {"gain", 0.4 + 0.1 * (tick % 3)}});
            commands.push_back(
                {{"type", "synth_note_on"},
                 {"layer", {{"trackId", track}, {"voiceId", tick}, {"frequencyHz", 220.0 + tick % 200}}}});
            // Releases the note of eight ticks ago, on its own track.
            const std::uint32_t earlier_track = 1 + static_cast<std::uint32_t>((tick + TRACKS - 8) % TRACKS);
            commands.push_back(
                {{"type", "synth_note_off"}, {"trackId", earlier_track}, {"voiceId", tick > 8 ? tick - 8 : 0}});
            send(commands);
            engine->pump_command_backlog();
            engine->drain_retired();
            ++tick;
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(200ms);
        engine->pump_command_backlog();
        const audio::SharedAudioState& s = *runtime.shared;
        const std::chrono::duration<double> measured = std::chrono::steady_clock::now() - measured_from;
        state.counters["callbacks"] = static_cast<double>(s.process_count.load());
        // What the device consumed meanwhile: fewer callbacks than this mean
        // the server played silence for the stream.
        if (gaps.period_s.load() > 0.0)
            state.counters["nominal_callbacks"] = std::floor(measured.count() / gaps.period_s.load());
        state.counters["underruns"] = static_cast<double>(s.underrun_count.load());
        state.counters["lock_misses"] = static_cast<double>(s.callback_lock_miss_count.load());
        state.counters["overloads"] = static_cast<double>(s.overload_count.load());
        state.counters["dropped_commands"] = static_cast<double>(dropped);
        state.counters["refused_batches"] = static_cast<double>(refused);
        state.counters["lost_commands"] =
            static_cast<double>(engine->commands_enqueued.load() - engine->commands_consumed.load());
        state.counters["peak_ms"] = s.peak_process_ms.load();
        state.counters["p99_ms"] = s.p99_process_ms.load();
        state.counters["budget_ms"] = s.render_budget_ms.load();
        state.counters["batches"] = static_cast<double>(sequence);
        runtime.shut_down_output();
        gaps.print();
    }
}

BENCHMARK(BM_PulseAudioSoak64Tracks)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // Without a daemon of our own, run again under the script that provides one.
    if (std::getenv("ORVO_SOAK_UNDER_DAEMON") == nullptr) {
        ::setenv("ORVO_SOAK_UNDER_DAEMON", "1", 1);
        std::string self = argv[0];
        std::vector<char*> args;
        std::string script = ORVO_SOURCE_DIR "/scripts/pulseaudio-tests";
        args.push_back(script.data());
        args.push_back(self.data());
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(script.c_str(), args.data());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
