// The patch table's sweep over 100,000 patches no one holds any more, in
// steps of the size `tend` takes and, beside it, in one step for the whole
// table (as a sweep was made before it went in steps): the largest single
// step (the whole call, and the part under the table's lock), the longest
// another thread's intern waited meanwhile, and the trim that gives the freed
// pages back afterwards.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "engine_runtime/synth_patch_table.h"

namespace {

namespace spt = synth_patch_table;
using Clock = std::chrono::steady_clock;
using synth::patch::SynthPatchSnapshot;

constexpr std::size_t DEAD_PATCHES = 100'000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

SynthPatchSnapshot patch_of(std::uint64_t seed) {
    SynthPatchSnapshot p;
    p.gain = static_cast<float>(seed % 1'000'000) * 1e-6f;
    p.cutoff_hz = 100.0f + static_cast<float>(seed / 1'000'000);
    p.mod_matrix[seed % p.mod_matrix.size()] = 0.5f;
    return p;
}

// Resident memory of this process, MB.
double resident_mb() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

void BM_SweepOfDeadPatches(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    std::uint64_t seed = 0;
    double largest_step_ms = 0.0, largest_lock_ms = 0.0, longest_intern_wait_ms = 0.0, trim_ms = 0.0;
    double returned_mb = 0.0;
    std::size_t steps = 0;
    for (auto _ : state) {
        std::vector<spt::SharedPatch> made;
        made.reserve(DEAD_PATCHES);
        for (std::size_t i = 0; i < DEAD_PATCHES; ++i) made.push_back(spt::intern(patch_of(++seed)));
        // The pass the interns left under way ends first, so the timed one
        // starts at the table's start and finds every patch.
        while (!spt::sweep_step().pass_done) {}
        const spt::SharedPatch kept = spt::intern(patch_of(++seed));
        made.clear();

        // A request's intern of a patch the table holds, over and over.
        std::atomic<bool> done{false};
        Clock::duration longest_wait{};
        std::thread requests([&] {
            const SynthPatchSnapshot value = *kept;
            while (!done.load(std::memory_order_relaxed)) {
                const auto start = Clock::now();
                benchmark::DoNotOptimize(spt::intern(value));
                longest_wait = std::max(longest_wait, Clock::now() - start);
            }
        });
        std::size_t freed = 0;
        const auto pass_start = Clock::now();
        for (bool pass_done = false; !pass_done;) {
            const auto start = Clock::now();
            const spt::SweepStep step = spt::sweep_step(entries);
            largest_step_ms = std::max(largest_step_ms, ms(Clock::now() - start));
            largest_lock_ms = std::max(largest_lock_ms, ms(step.locked));
            freed += step.freed;
            pass_done = step.pass_done;
            ++steps;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - pass_start).count());
        done.store(true);
        requests.join();
        longest_intern_wait_ms = std::max(longest_intern_wait_ms, ms(longest_wait));
        if (freed != DEAD_PATCHES) state.SkipWithError("the pass missed dead patches");
#if defined(__GLIBC__)
        const double before = resident_mb();
        const auto trim_start = Clock::now();
        malloc_trim(0);
        trim_ms = std::max(trim_ms, ms(Clock::now() - trim_start));
        returned_mb = std::max(returned_mb, before - resident_mb());
#endif
    }
    state.counters["largest_step_ms"] = largest_step_ms;
    state.counters["largest_lock_ms"] = largest_lock_ms;
    state.counters["longest_intern_wait_ms"] = longest_intern_wait_ms;
    state.counters["steps_per_pass"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
    state.counters["trim_ms"] = trim_ms;
    state.counters["trim_returned_mb"] = returned_mb;
}
BENCHMARK(BM_SweepOfDeadPatches)
    ->Arg(static_cast<std::int64_t>(spt::SWEEP_STEP_ENTRIES))
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
