// The preview bus's cost per 256-frame stereo block at 48 kHz: a note
// sequence keeping 64 notes sounding (the bus's ceiling, 64 synth voices),
// a looping sample, and the idle bus (command intake, status, limiter
// check). Each runs the full stage: intake, rendering, mixing and the
// safety limiter.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "audio/preview_bus.h"
#include "audio/preview_control.h"

namespace {

namespace pc = preview_control;

constexpr std::size_t FRAMES = 256;

// 64 notes held for a whole looping bar, restarted each bar.
pc::PreviewCommand sixty_four_notes() {
    auto notes = std::make_unique<pc::PreviewNotes>();
    for (std::uint8_t i = 0; i < 64; ++i) notes->notes.push_back({0.0, 4.0, static_cast<std::uint8_t>(36 + i), 100});
    notes->loop_length_beats = 4.0;
    pc::PreviewStart start{std::move(notes)};
    start.loop = true;
    return start;
}

pc::PreviewCommand looping_sample() {
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.25f * static_cast<float>((i % 97) / 97.0 - 0.5);
    pc::PreviewStart start{std::make_shared<const sample_decode::DecodedSamplePcm>(
        sample_decode::DecodedSamplePcm::from_vecs(tone, tone, 2, 44100))};
    start.loop = true;
    return start;
}

void run(benchmark::State& state, pc::PreviewCommand command, bool has_command) {
    auto shared = std::make_shared<pc::PreviewShared>();
    preview_bus::PreviewBus bus(shared);
    preview_bus::SafetyLimiter limiter;
    std::vector<float> out(FRAMES * 2);
    if (has_command) shared->commands.try_push(std::move(command));
    bus.process(out.data(), out.size(), 2, 48000.0, {}, limiter);
    for (auto _ : state) {
        bus.process(out.data(), out.size(), 2, 48000.0, {}, limiter);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["voices"] = bus.sounding_voices();
    state.SetLabel("budget 5333 us");
}

void BM_PreviewBus64Notes(benchmark::State& state) { run(state, sixty_four_notes(), true); }
void BM_PreviewBusSample(benchmark::State& state) { run(state, looping_sample(), true); }
void BM_PreviewBusIdle(benchmark::State& state) { run(state, pc::PreviewStop{}, false); }

BENCHMARK(BM_PreviewBus64Notes);
BENCHMARK(BM_PreviewBusSample);
BENCHMARK(BM_PreviewBusIdle);

}  // namespace

BENCHMARK_MAIN();
