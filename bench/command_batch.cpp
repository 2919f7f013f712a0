// A 2048-command "command_batch" from request line to reply bytes, in process
// (request parse, envelope and shape checks, one command unit, bookkeeping,
// reply encoding), the cost of the command queue's push and pop, and the
// render thread's worst block when a 2048-command batch of tail resets
// arrives at 256 tracks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include <time.h>

#include "engine_runtime/bounded_queue.h"
#include "command_batch.h"
#include "engine_runtime/engine_config.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/workspace_commands.h"
#include "engine_runtime/engine_state.h"
#include "control/protocol.h"
#include "voice_engines.h"
#include "bench_engine.h"

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
namespace wc = engine_runtime::workspace_commands;
using RC = rc::RuntimeCommand;

std::string batch_line(std::uint64_t sequence) {
    std::string line = R"({"id":"b","type":"command_batch","batch":{"version":4,"sequence":)" +
                       std::to_string(sequence) + R"(,"commands":[)";
    for (int i = 0; i < 2048; ++i) {
        if (i) line += ',';
        if (i % 2 == 0) {
            line += R"({"type":"note_on","layer":{"trackId":1,"voiceId":)" + std::to_string(i) +
                    R"(,"bufferId":3,"gain":0.8,"envelope":{"attackMs":5,"releaseMs":120}}})";
        } else {
            line += R"({"type":"set_track_params","trackId":1,"gain":0.5,"pan":-0.25})";
        }
    }
    return line + "]}}";
}

void BM_CommandBatch2048(benchmark::State& state) {
    auto runtime = hub::EngineRuntime::create();
    engine_state::EngineControlState control;
    engine_config::EngineConfig config;
    config.max_tracks = 8;
    config.max_voices = 64;
    engine_state::install_configuration(*runtime, config);
    control.store_config(config);
    wc::WorkspaceSlot live;
    wc::VoiceSlot parked = rc::Owned<voice_engines::VoiceEngines>::adopt(voice_engines::VoiceEngines::boxed());
    auto install = runtime->command_queue.try_pop();
    wc::install_workspace(*runtime, live, parked, std::get<RC::InstallWorkspace>(install->value));

    std::uint64_t sequence = 0;
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string line = batch_line(++sequence);
        state.ResumeTiming();
        auto request = protocol::parse_request(line);
        auto counts = command_batch::run_command_batch(*runtime, control, {}, request->payload);
        protocol::SuccessResponse reply{request->id, true, request->type, counts->payload()};
        const std::string bytes = reply.to_json();
        reply_bytes = bytes.size();
        state.PauseTiming();
        // The render thread's part and the control side's freeing, off the clock.
        while (auto item = runtime->command_queue.try_pop()) wc::retire_unapplied(*runtime, std::move(*item));
        runtime->drain_retired();
        state.ResumeTiming();
    }
    state.counters["commands_per_s"] =
        benchmark::Counter(2048.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(BM_CommandBatch2048)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_CommandQueuePushPop(benchmark::State& state) {
    bounded_queue::BoundedQueue<RC> queue(hub::COMMAND_QUEUE_CAPACITY);
    const auto burst = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        for (std::size_t i = 0; i < burst; ++i) {
            if (!queue.try_push(RC(RC::NoteOff{1, static_cast<std::uint32_t>(i), 0}))) state.SkipWithError("full");
        }
        for (std::size_t i = 0; i < burst; ++i) benchmark::DoNotOptimize(queue.try_pop());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
    state.counters["command_bytes"] = static_cast<double>(sizeof(RC));
}
BENCHMARK(BM_CommandQueuePushPop)->Arg(1)->Arg(64)->Arg(4096);

// The block that applies a 2048-command batch of tail resets (all_notes_off,
// a stopping set_transport or kill_synth_voices, each asking for the tails to
// go), the worst block of such a batch, at 256 tracks (maxEffectsPerTrack 32,
// 32 arena segments), in ns and as a share of the 5.33 ms budget of 256
// frames at 48 kHz; beside it the plain block of the same session. Eight tracks play a
// source through a delay insert and send to the reverb and delay buses, so
// their effect memory and the buses hold sound when the batch arrives, and
// sixteen synth notes sound on them; the other 248 tracks hold no effect.
void BM_TailResetBatchWorstBlock(benchmark::State& state) {
    constexpr double RATE = 48000.0;
    constexpr std::uint32_t BLOCK = 256;
    constexpr double BUDGET_NS = BLOCK / RATE * 1e9;
    constexpr int TRACKS = 256;
    const auto kind = state.range(0);
    bench_engine::Engine e(bench_engine::config(RATE, BLOCK, TRACKS, 32));
    for (int id = 1; id <= TRACKS; ++id) {
        const std::string track = std::to_string(id);
        std::vector<std::string> commands = {R"({"type":"upsert_track","track":{"id":)" + track + "}}"};
        if (id <= 8) {
            commands.push_back(R"({"type":"set_synthetic_source","trackId":)" + track +
                               R"(,"enabled":true,"gain":0.1,"frequencyHz":)" + std::to_string(110 * id) + "}");
            commands.push_back(
                R"({"type":"set_effect","trackId":)" + track +
                R"(,"slot":0,"effect":{"kind":"delay","enabled":true,"timeSeconds":0.3,"feedback":0.5,"wet":0.3}})");
            commands.push_back(
                R"({"type":"set_effect","trackId":)" + track +
                R"(,"slot":1,"effect":{"kind":"reverb","enabled":true,"route":"send","sendLevel":0.3,"busId":0}})");
            commands.push_back(
                R"({"type":"set_effect","trackId":)" + track +
                R"(,"slot":2,"effect":{"kind":"delay","enabled":true,"route":"send","sendLevel":0.3,"busId":2,"feedback":0.6}})");
        }
        e.send(commands);
        e.render();
        e.housekeeping();
    }
    // Sixteen held synth notes on the sounding tracks.
    std::vector<std::string> notes;
    for (int v = 0; v < 16; ++v)
        notes.push_back(R"({"type":"synth_note_on","layer":{"trackId":)" + std::to_string(1 + v % 8) +
                        R"(,"voiceId":)" + std::to_string(v) + R"(,"frequencyHz":)" + std::to_string(220 + 20 * v) +
                        R"(,"patchVersion":2,"oscA":{"enabled":true,"level":0.1,"waveform":"saw"}}})");
    const char* resets[] = {R"({"type":"all_notes_off"})", R"({"type":"set_transport","playing":false})",
                            R"({"type":"kill_synth_voices"})"};
    const std::vector<std::string> batch(2048, resets[kind]);
    // One render call on the wall clock and on this thread's CPU clock (the
    // latter leaves out the time a busy machine had the thread wait).
    struct Span {
        double wall = 0.0;
        double cpu = 0.0;
    };
    const auto timed_render = [&e] {
        const auto cpu_now = [] {
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
        };
        const double c0 = cpu_now();
        const auto t0 = std::chrono::steady_clock::now();
        e.render();
        return Span{std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count(),
                    cpu_now() - c0};
    };
    std::vector<Span> batch_blocks;
    std::vector<Span> plain_blocks;
    for (auto _ : state) {
        state.PauseTiming();
        // The notes again and the tails back in the memory: a few blocks of them.
        e.send(notes);
        for (int i = 0; i < 4; ++i) {
            plain_blocks.push_back(timed_render());
            e.housekeeping();
        }
        e.send(batch);
        state.ResumeTiming();
        const Span s = timed_render();
        state.PauseTiming();
        batch_blocks.push_back(s);
        e.housekeeping();
        state.ResumeTiming();
    }
    // Medians, which a loaded machine bends least; the slowest batch block too.
    const auto median = [](std::vector<Span> spans, double Span::*part) {
        if (spans.empty()) return 0.0;
        std::sort(spans.begin(), spans.end(), [&](const Span& a, const Span& b) { return a.*part < b.*part; });
        return spans[spans.size() / 2].*part;
    };
    double slowest = 0.0;
    for (const Span& s : batch_blocks) slowest = std::max(slowest, s.wall);
    const double batch_ns = median(batch_blocks, &Span::wall);
    const double plain_ns = median(plain_blocks, &Span::wall);
    state.counters["batch_block_ns"] = batch_ns;
    state.counters["batch_block_budget_share"] = batch_ns / BUDGET_NS;
    state.counters["batch_block_cpu_budget_share"] = median(batch_blocks, &Span::cpu) / BUDGET_NS;
    state.counters["slowest_batch_block_budget_share"] = slowest / BUDGET_NS;
    state.counters["plain_block_budget_share"] = plain_ns / BUDGET_NS;
    state.counters["batch_extra_ns"] = batch_ns - plain_ns;
    state.counters["arena_segments"] = static_cast<double>(e.live->arena_segments.size());
    // For comparison, one clear of the whole arena and bus segment: what each
    // such command cost when every one of them cleared everything.
    const auto t0 = std::chrono::steady_clock::now();
    const auto zero = [](auto& segment) {
        for (std::span<float> v :
             {std::span<float>(segment.state), std::span<float>(segment.left), std::span<float>(segment.right)})
            std::fill(v.begin(), v.end(), 0.0f);
    };
    zero(*e.live->bus_segment);
    for (auto& segment : e.live->arena_segments) zero(*segment);
    benchmark::DoNotOptimize(e.live->arena_segments.back()->left.data());
    state.counters["whole_arena_clear_ns"] =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}
BENCHMARK(BM_TailResetBatchWorstBlock)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("all_notes_off0_stop1_kill_synth_voices2")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
