// The engine's block render end to end: one 256-frame block at 48 kHz with
// 64 tracks x 4 effects (compressor and delay inserts, chorus and reverb
// sends) and 128 held synth voices, in ns and as a share of the 5.33 ms
// block budget, with each stage's share of the block; the worst block, a
// first-in-block batch of 2048 commands applied whole before rendering; the
// blocks after soloing one track; and what 16,384 pending scheduled commands
// in 256 groups add to a block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

#include <nlohmann/json.hpp>

#include "bench_engine.h"

namespace {

constexpr double RATE = 48000.0;
constexpr std::size_t BLOCK = 256;
constexpr double BUDGET_NS = BLOCK / RATE * 1e9;  // 5.33 ms

double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Engine : bench_engine::Engine {
    Engine() : bench_engine::Engine(bench_engine::config(RATE, BLOCK, 64, 4)) {}
};

// 64 tracks with four effects each, a synth patch on eight of them and 128
// held notes spread over those.
void build_session(Engine& e) {
    const char* effects[] = {
        R"({"kind":"compressor","enabled":true,"thresholdDb":-20,"ratio":4})",
        R"({"kind":"delay","enabled":true,"timeSeconds":0.25,"feedback":0.4,"wet":0.3})",
        R"({"kind":"chorus","enabled":true,"route":"send","sendLevel":0.2,"busId":1})",
        R"({"kind":"reverb","enabled":true,"route":"send","sendLevel":0.2,"busId":0})",
    };
    for (int id = 1; id <= 64; ++id) {
        std::vector<std::string> commands = {R"({"type":"upsert_track","track":{"id":)" + std::to_string(id) + "}}"};
        for (int slot = 0; slot < 4; ++slot)
            commands.push_back(R"({"type":"set_effect","trackId":)" + std::to_string(id) + R"(,"slot":)" +
                               std::to_string(slot) + R"(,"effect":)" + effects[slot] + "}");
        e.send(commands);
        e.render();
        e.housekeeping();
    }
    const std::string patch =
        R"("patchVersion":2,"oscA":{"enabled":true,"level":0.3,"waveform":"saw"},"oscB":{"enabled":true,"level":0.2,"waveform":"square","fineCents":7},"filter":{"enabled":true,"cutoffHz":2500,"q":1.2},"lfo1":{"enabled":true,"rateHz":5},"modMatrix":[{"source":"lfo1","target":"filterCutoff","depth":0.2}])";
    for (int track = 1; track <= 8; ++track)
        e.send({R"({"type":"set_synth_patch","trackId":)" + std::to_string(track) + R"(,"patch":{)" + patch + "}}"});
    std::vector<std::string> notes;
    for (int v = 0; v < 128; ++v)
        notes.push_back(R"({"type":"synth_note_on","layer":{"trackId":)" + std::to_string(1 + v % 8) +
                        R"(,"voiceId":)" + std::to_string(v) + R"(,"frequencyHz":)" + std::to_string(110.0 + 3.0 * v) +
                        "," + patch + "}}");
    e.send(notes);
    e.send({R"({"type":"set_transport","playing":true})"});
    for (int i = 0; i < 20; ++i) {
        e.render();
        e.housekeeping();
    }
}

void session_block(benchmark::State& state) {
    Engine e;
    build_session(e);
    constexpr int STAGES = 6;
    const char* names[STAGES] = {"share_synth",    "share_sampler_region", "share_effects",
                                 "share_spectrum", "share_buses",          "share_commands"};
    double total_ns = 0.0;
    double total_cpu_ns = 0.0;
    double fastest_ns = 1e30;
    double stage_ns[STAGES] = {};
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        const double cpu0 = thread_cpu_ns();
        const auto t0 = std::chrono::steady_clock::now();
        e.render();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        total_cpu_ns += thread_cpu_ns() - cpu0;
        total_ns += ns;
        fastest_ns = std::min(fastest_ns, ns);
        benchmark::DoNotOptimize(e.out.data());
        const auto& p = e.live->profile;
        stage_ns[0] += static_cast<double>(p.synth_ns);
        stage_ns[1] += static_cast<double>(p.sampler_ns + p.region_ns);
        stage_ns[2] += static_cast<double>(p.effect_ns);
        stage_ns[3] += static_cast<double>(p.spectrum_ns);
        stage_ns[4] += static_cast<double>(p.bus_ns);
        stage_ns[5] += static_cast<double>(e.live->command_phase_ns);
        ++blocks;
    }
    const double mean = total_ns / static_cast<double>(std::max<std::uint64_t>(blocks, 1));
    state.counters["block_ns"] = mean;
    state.counters["budget_share"] = mean / BUDGET_NS;
    // The same on this thread's CPU clock: the time the thread was scheduled
    // out (a busy machine) left aside.
    state.counters["cpu_budget_share"] =
        total_cpu_ns / static_cast<double>(std::max<std::uint64_t>(blocks, 1)) / BUDGET_NS;
    // The least disturbed block: a figure less bent by a busy machine.
    state.counters["fastest_block_ns"] = fastest_ns;
    double staged = 0.0;
    for (int i = 0; i < STAGES; ++i) {
        state.counters[names[i]] = stage_ns[i] / total_ns;
        staged += stage_ns[i];
    }
    // Mix preparation, sources, fader, pan, sends, meters and publication.
    state.counters["share_rest"] = 1.0 - staged / total_ns;
    state.counters["tracks"] = static_cast<double>(e.live->track_order.size());
    state.counters["synth_voices"] = static_cast<double>(e.runtime->active_synth_voices.load());
}

// A first-in-block batch of 2048 commands: the whole batch is applied before
// the block renders. The batch is built outside the timing.
void batch_block(benchmark::State& state) {
    const auto kind = state.range(0);
    Engine e;
    build_session(e);
    double worst_ns = 0.0;
    double worst_cpu_ns = 0.0;
    std::vector<double> block_ns;
    // Means over the batch blocks: what the block spends where.
    double command_sum_ns = 0.0, synth_sum_ns = 0.0, effect_sum_ns = 0.0;
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> commands;
        for (int i = 0; i < 2048; ++i) {
            const int track = 1 + i % 64;
            if (kind == 0) {
                commands.push_back(R"({"type":"set_param","target":{"kind":"track","trackId":)" +
                                   std::to_string(track) + R"(,"param":"gain"},"value":0.8,"rampMs":5})");
            } else if (kind == 1) {
                commands.push_back(R"({"type":"set_effect","trackId":)" + std::to_string(track) +
                                   R"(,"slot":1,"effect":{"kind":"delay","enabled":true,"timeSeconds":)" +
                                   std::to_string(0.1 + 0.0001 * i) + "}}");
            } else {
                commands.push_back(R"({"type":"synth_note_on","layer":{"trackId":)" + std::to_string(1 + i % 8) +
                                   R"(,"voiceId":)" + std::to_string(1000 + i) +
                                   R"(,"patchVersion":2,"oscA":{"enabled":true,"level":0.1}}})");
            }
        }
        e.send(commands);
        state.ResumeTiming();
        const double cpu0 = thread_cpu_ns();
        const auto t0 = std::chrono::steady_clock::now();
        e.render();
        const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        worst_ns = std::max(worst_ns, ns);
        worst_cpu_ns = std::max(worst_cpu_ns, thread_cpu_ns() - cpu0);
        block_ns.push_back(ns);
        command_sum_ns += static_cast<double>(e.live->command_phase_ns);
        synth_sum_ns += static_cast<double>(e.live->profile.synth_ns);
        effect_sum_ns += static_cast<double>(e.live->profile.effect_ns);
        ++blocks;
        state.PauseTiming();
        e.housekeeping();
        state.ResumeTiming();
    }
    state.counters["worst_block_ns"] = worst_ns;
    state.counters["worst_budget_share"] = worst_ns / BUDGET_NS;
    // The typical batch block beside the worst: how far one disturbed block stands out.
    if (!block_ns.empty()) {
        std::nth_element(block_ns.begin(), block_ns.begin() + static_cast<std::ptrdiff_t>(block_ns.size() / 2),
                         block_ns.end());
        state.counters["median_block_ns"] = block_ns[block_ns.size() / 2];
    }
    // The same on this thread's CPU clock: a busy machine's preemptions left aside.
    state.counters["worst_cpu_block_ns"] = worst_cpu_ns;
    state.counters["worst_cpu_budget_share"] = worst_cpu_ns / BUDGET_NS;
    state.counters["command_phase_ns"] = static_cast<double>(e.live->command_phase_ns);
    const double n = static_cast<double>(std::max<std::uint64_t>(blocks, 1));
    state.counters["mean_command_phase_ns"] = command_sum_ns / n;
    state.counters["mean_synth_ns"] = synth_sum_ns / n;
    state.counters["mean_effect_ns"] = effect_sum_ns / n;
}

// Soloing one track of the session: the other 63 stop being heard and their
// effect memory (a 2 s delay line each) is cleared over the next blocks. The
// worst of the 32 blocks after the solo, as a share of the block budget.
void solo_blocks(benchmark::State& state) {
    Engine e;
    build_session(e);
    double worst_ns = 0.0, total_ns = 0.0;
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        e.send({R"({"type":"set_track_params","trackId":1,"solo":true})"});
        state.ResumeTiming();
        for (int i = 0; i < 32; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            e.render();
            const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
            worst_ns = std::max(worst_ns, ns);
            total_ns += ns;
            ++blocks;
        }
        state.PauseTiming();
        e.housekeeping();
        // Everyone heard again for a while, so the memory fills once more.
        e.send({R"({"type":"set_track_params","trackId":1,"solo":false})"});
        for (int i = 0; i < 32; ++i) e.render();
        e.housekeeping();
        state.ResumeTiming();
    }
    state.counters["worst_block_ns"] = worst_ns;
    state.counters["worst_budget_share"] = worst_ns / BUDGET_NS;
    state.counters["mean_budget_share"] =
        total_ns / static_cast<double>(std::max<std::uint64_t>(blocks, 1)) / BUDGET_NS;
}

// What pending scheduled commands add to a block: 16,384 (the store's
// capacity) in 256 groups, due long after the run, against the same small
// session with none pending. Blocks of the two engines alternate, so a busy
// machine bends both alike; the figure compares their fastest blocks.
void scheduled_groups_block(benchmark::State& state) {
    constexpr std::size_t PENDING = 16384;
    constexpr std::uint64_t GROUPS = 256;
    const auto light = [] { return bench_engine::config(RATE, BLOCK, 4, 1); };
    bench_engine::Engine idle(light()), loaded(light());
    for (bench_engine::Engine* e : {&idle, &loaded}) {
        e->send({R"({"type":"upsert_track","track":{"id":1}})",
                 R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":0.5,"frequencyHz":440})"});
        e->render();
        e->housekeeping();
    }
    for (std::uint64_t i = 0; i < PENDING; ++i) {
        const auto slot = loaded.live->store_scheduled_action(bench_engine::rc::RuntimeCommand::NoteOff{});
        // Handles no key table knows: releasing them changes nothing.
        const std::uint64_t group = (std::uint64_t{0xABCD} << 32) | (1 + i % GROUPS);
        if (!slot ||
            !loaded.live->insert_scheduled_command({1, group, 0, 0, 3600.0 + static_cast<double>(i), i, *slot})) {
            state.SkipWithError("the store did not take the commands");
            return;
        }
    }
    double idle_fastest = 1e300, loaded_fastest = 1e300, idle_total = 0.0, loaded_total = 0.0;
    std::uint64_t blocks = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        idle.render();
        const double a = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        t0 = std::chrono::steady_clock::now();
        loaded.render();
        const double b = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        idle_fastest = std::min(idle_fastest, a);
        loaded_fastest = std::min(loaded_fastest, b);
        idle_total += a;
        loaded_total += b;
        ++blocks;
    }
    const double n = static_cast<double>(std::max<std::uint64_t>(blocks, 1));
    state.counters["pending"] = static_cast<double>(loaded.live->scheduled_index.size());
    state.counters["scheduled_cost_ms"] = (loaded_fastest - idle_fastest) / 1e6;  // goal < 0.05
    state.counters["scheduled_cost_mean_ms"] = (loaded_total - idle_total) / n / 1e6;
    state.counters["idle_block_ms"] = idle_fastest / 1e6;
}

}  // namespace

BENCHMARK(scheduled_groups_block)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(solo_blocks)->Unit(benchmark::kMicrosecond)->Iterations(10);
BENCHMARK(session_block)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(batch_block)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("set_param0_set_effect1_synth_note_on2")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(40);

BENCHMARK_MAIN();
