// The output render callback's own work at 128, 256 and 512 frames (stereo,
// 48 kHz): underrun check, the try-lock, metering and sanitising, timing
// figures. "idle" has no workspace (the command drain finds nothing);
// "engine" calls the live workspace's render, whose cost is the engine's,
// so engine minus idle bounds what the workspace call itself adds; "tone"
// renders the standalone calibration tone.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/audio.h"
#include "audio/null_device.h"
#include "audio/output_callback.h"
#include "engine_runtime/engine_config.h"
#include "engine_runtime/engine_state.h"

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;

enum class Mode { Idle, Engine, Tone };

void run(benchmark::State& state, Mode mode) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    audio::AudioRuntime runtime(std::make_shared<null_device::NullDeviceLayer>(), hub::EngineRuntime::create(), {});
    output_callback::RenderCallback callback(runtime.shared, runtime.callback_state, runtime.engine, {2, 48000, false});
    std::vector<float> buffer(frames * 2);
    const std::int64_t period_ns = static_cast<std::int64_t>(frames) * 1'000'000'000 / 48000;
    std::int64_t instant = 0;
    if (mode == Mode::Engine) {
        engine_config::EngineConfig config;
        config.sample_rate = 48000.0;
        config.block_size = static_cast<std::uint32_t>(frames);
        config.max_tracks = 64;
        config.max_effects_per_track = 4;
        engine_state::install_configuration(*runtime.engine, config);
        callback.render(buffer.data(), buffer.size(), instant);  // installs the workspace
    }
    if (mode == Mode::Tone) {
        runtime.shared->calibration_on();
    }
    for (auto _ : state) {
        instant += period_ns;
        callback.render(buffer.data(), buffer.size(), instant);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetLabel("budget " + std::to_string(period_ns / 1000) + " us");
}

void BM_CallbackIdle(benchmark::State& state) { run(state, Mode::Idle); }
void BM_CallbackEngine(benchmark::State& state) { run(state, Mode::Engine); }
void BM_CallbackTone(benchmark::State& state) { run(state, Mode::Tone); }

BENCHMARK(BM_CallbackIdle)->Arg(128)->Arg(256)->Arg(512);
BENCHMARK(BM_CallbackEngine)->Arg(128)->Arg(256)->Arg(512);
BENCHMARK(BM_CallbackTone)->Arg(128)->Arg(256)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
