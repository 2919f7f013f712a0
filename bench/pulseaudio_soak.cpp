// A PulseAudio soak: the output stream on the system device layer (the
// OrvoCI null sink of a private daemon) drives a 64-track engine while the
// control side sends a command batch every 10 ms, as the event loop would,
// for ORVO_SOAK_SECONDS (default 600). Reports underruns, callback lock
// misses, overloads, commands dropped by batches and commands queued but
// never taken by the render thread (goal: all 0), and the callback's timing.
//
// Run on its own it starts the daemon through scripts/pulseaudio-tests.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "audio/device_layer.h"
#include "command_batch.h"
#include "engine_runtime/engine_config.h"
#include "engine_state.h"

namespace {

namespace rc = engine_runtime::runtime_commands;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t TRACKS = 64;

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
        auto engine = rc::EngineRuntime::create();
        audio::AudioRuntime runtime(device_layer::make_layer(device_layer::Backend::System), engine, {});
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
        const auto send = [&](const json& commands) {
            auto counts = command_batch::run_command_batch(*engine, control, side, batch(++sequence, commands));
            if (counts) dropped += counts->dropped;
            return counts.has_value();
        };
        // Ready once the stream has installed the workspace.
        for (int i = 0; i < 500 && !send(json::array()); ++i) std::this_thread::sleep_for(10ms);
        json tracks = json::array();
        for (std::uint32_t t = 1; t <= TRACKS; ++t)
            tracks.push_back({{"type", "upsert_track"}, {"track", {{"id", t}, {"gain", 0.5}, {"pan", 0.0}}}});
        tracks.push_back({{"type", "set_transport"}, {"playing", true}});
        send(tracks);
        std::this_thread::sleep_for(2s);  // the first second delivers fewer callbacks
        runtime.shared->reset_diagnostics();
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(soak_seconds());
        std::uint64_t tick = 0;
        while (std::chrono::steady_clock::now() < end) {
            json commands = json::array();
            const std::uint32_t track = 1 + static_cast<std::uint32_t>(tick % TRACKS);
            commands.push_back({{"type", "set_track_params"}, {"trackId", track}, {"gain", 0.4 + 0.1 * (tick % 3)}});
            commands.push_back({{"type", "synth_note_on"},
                                {"layer", {{"trackId", track}, {"voiceId", tick}, {"frequencyHz", 220.0 + tick % 200}}}});
            commands.push_back({{"type", "synth_note_off"}, {"trackId", track}, {"voiceId", tick > 8 ? tick - 8 : 0}});
            send(commands);
            engine->pump_command_backlog();
            engine->drain_retired();
            ++tick;
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(200ms);
        engine->pump_command_backlog();
        const audio::SharedAudioState& s = *runtime.shared;
        state.counters["callbacks"] = static_cast<double>(s.process_count.load());
        state.counters["underruns"] = static_cast<double>(s.underrun_count.load());
        state.counters["lock_misses"] = static_cast<double>(s.callback_lock_miss_count.load());
        state.counters["overloads"] = static_cast<double>(s.overload_count.load());
        state.counters["dropped_commands"] = static_cast<double>(dropped);
        state.counters["lost_commands"] =
            static_cast<double>(engine->commands_enqueued.load() - engine->commands_consumed.load());
        state.counters["peak_ms"] = s.peak_process_ms.load();
        state.counters["p99_ms"] = s.p99_process_ms.load();
        state.counters["budget_ms"] = s.render_budget_ms.load();
        state.counters["batches"] = static_cast<double>(sequence);
        runtime.shut_down_output();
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
