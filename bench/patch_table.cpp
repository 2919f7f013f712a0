// The patch table's sweep over 100,000 patches no one holds any more, in
// steps of the size `tend` takes and, beside it, in one step for the whole
// table (as a sweep was made before it went in steps): the largest single
// step (the whole call, and the part under the table's lock), the longest
// another thread's intern waited meanwhile, and the page returns that give
// the freed memory back afterwards.
//
// The same over a fragmented table (one patch kept after every four
// dropped), with the longest wait of a thread that allocates from the heap
// meanwhile; beside it, the whole-heap trim the table used to make over a
// heap fragmented the same way. And the render block that clears 16,000
// scheduled note-ons, each with a patch of its own against one shared
// patch.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bench_engine.h"
#include "engine_runtime/patch_storage.h"
#include "engine_runtime/synth_patch_table.h"

namespace {

namespace spt = synth_patch_table;
using Clock = std::chrono::steady_clock;
using synth::patch::SynthPatchSnapshot;

constexpr std::size_t DEAD_PATCHES = 100'000;
// Pages one `tend` gives back.
constexpr std::size_t RETURN_STEP_PAGES = 512;
// A patch and its counts, as the heap held them before the table had cells.
constexpr std::size_t PATCH_BLOCK_BYTES = 1776;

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

// Another thread doing one thing over and over until told to stop, and the
// longest one of them took.
class Contender {
public:
    explicit Contender(std::function<void()> work)
        : thread_([this, work = std::move(work)] {
              while (!done_.load(std::memory_order_relaxed)) {
                  const auto start = Clock::now();
                  work();
                  longest_ = std::max(longest_, Clock::now() - start);
              }
          }) {}
    Clock::duration stop() {
        done_.store(true);
        thread_.join();
        return longest_;
    }

private:
    std::atomic<bool> done_{false};
    Clock::duration longest_{};
    std::thread thread_;
};

// A thread that allocates and frees patch-sized blocks from the heap.
Contender heap_user() {
    return Contender([] {
        void* p = std::malloc(PATCH_BLOCK_BYTES);
        benchmark::DoNotOptimize(p);
        std::free(p);
    });
}

// A thread that interns a patch the table holds.
Contender requests(const SynthPatchSnapshot& value) {
    return Contender([value] { benchmark::DoNotOptimize(spt::intern(value)); });
}

void BM_SweepOfDeadPatches(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    std::uint64_t seed = 0;
    double largest_step_ms = 0.0, largest_lock_ms = 0.0, longest_intern_wait_ms = 0.0, returns_ms = 0.0;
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
        Contender interns = requests(*kept);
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
        longest_intern_wait_ms = std::max(longest_intern_wait_ms, ms(interns.stop()));
        if (freed != DEAD_PATCHES) state.SkipWithError("the pass missed dead patches");
        const double before = resident_mb();
        const auto return_start = Clock::now();
        while (patch_storage::return_free_pages(RETURN_STEP_PAGES).pages > 0) {}
        returns_ms = std::max(returns_ms, ms(Clock::now() - return_start));
        returned_mb = std::max(returned_mb, before - resident_mb());
    }
    state.counters["largest_step_ms"] = largest_step_ms;
    state.counters["largest_lock_ms"] = largest_lock_ms;
    state.counters["longest_intern_wait_ms"] = longest_intern_wait_ms;
    state.counters["steps_per_pass"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
    state.counters["page_returns_ms"] = returns_ms;
    state.counters["returned_mb"] = returned_mb;
}
BENCHMARK(BM_SweepOfDeadPatches)
    ->Arg(static_cast<std::int64_t>(spt::SWEEP_STEP_ENTRIES))
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// 100,000 patches, one kept after every four dropped: the pass frees the
// dropped ones in steps, then the freed pages go back in the steps `tend`
// takes. The longest waits of a thread interning and of a thread using the
// heap cover the pass and the returns.
void BM_FragmentedTableSweepAndReturn(benchmark::State& state) {
    std::uint64_t seed = 500'000'000;
    double largest_step_ms = 0.0, largest_return_ms = 0.0, largest_return_lock_ms = 0.0;
    double longest_intern_wait_ms = 0.0, longest_heap_wait_ms = 0.0, returned_mb = 0.0;
    for (auto _ : state) {
        std::vector<spt::SharedPatch> made;
        std::vector<spt::SharedPatch> kept;
        made.reserve(DEAD_PATCHES);
        for (std::size_t i = 0; i < DEAD_PATCHES; ++i) made.push_back(spt::intern(patch_of(++seed)));
        while (!spt::sweep_step().pass_done) {}
        for (std::size_t i = 0; i < made.size(); i += 5) kept.push_back(made[i]);
        const double loaded = resident_mb();
        made.clear();

        Contender interns = requests(*kept.front());
        Contender heap = heap_user();
        const auto pass_start = Clock::now();
        for (bool pass_done = false; !pass_done;) {
            const auto start = Clock::now();
            pass_done = spt::sweep_step().pass_done;
            largest_step_ms = std::max(largest_step_ms, ms(Clock::now() - start));
        }
        for (;;) {
            const auto start = Clock::now();
            const patch_storage::ReturnStep step = patch_storage::return_free_pages(RETURN_STEP_PAGES);
            largest_return_ms = std::max(largest_return_ms, ms(Clock::now() - start));
            largest_return_lock_ms = std::max(largest_return_lock_ms, ms(step.locked));
            if (step.pages == 0) break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - pass_start).count());
        longest_intern_wait_ms = std::max(longest_intern_wait_ms, ms(interns.stop()));
        longest_heap_wait_ms = std::max(longest_heap_wait_ms, ms(heap.stop()));
        returned_mb = std::max(returned_mb, loaded - resident_mb());
        kept.clear();
        while (!spt::sweep_step().pass_done) {}
        while (patch_storage::return_free_pages(RETURN_STEP_PAGES).pages > 0) {}
    }
    state.counters["largest_step_ms"] = largest_step_ms;
    state.counters["largest_return_ms"] = largest_return_ms;
    state.counters["largest_return_lock_ms"] = largest_return_lock_ms;
    state.counters["longest_intern_wait_ms"] = longest_intern_wait_ms;
    state.counters["longest_heap_wait_ms"] = longest_heap_wait_ms;
    state.counters["returned_mb"] = returned_mb;
}
BENCHMARK(BM_FragmentedTableSweepAndReturn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The design before the table had cells of its own: patch-sized blocks in
// the heap, one kept after every four freed, then a trim of the whole heap,
// while another thread allocates.
void BM_WholeHeapTrimOfFragmentedHeap(benchmark::State& state) {
    double trim_ms = 0.0, longest_heap_wait_ms = 0.0, returned_mb = 0.0;
    for (auto _ : state) {
        std::vector<void*> blocks(DEAD_PATCHES);
        for (void*& b : blocks) {
            b = std::malloc(PATCH_BLOCK_BYTES);
            std::memset(b, 1, PATCH_BLOCK_BYTES);
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (i % 5 != 0) std::free(std::exchange(blocks[i], nullptr));
        }
        const double before = resident_mb();
        Contender heap = heap_user();
        const auto start = Clock::now();
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
        const auto took = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        trim_ms = std::max(trim_ms, ms(took));
        longest_heap_wait_ms = std::max(longest_heap_wait_ms, ms(heap.stop()));
        returned_mb = std::max(returned_mb, before - resident_mb());
        for (void* b : blocks) std::free(b);
    }
    state.counters["trim_ms"] = trim_ms;
    state.counters["longest_heap_wait_ms"] = longest_heap_wait_ms;
    state.counters["returned_mb"] = returned_mb;
}
BENCHMARK(BM_WholeHeapTrimOfFragmentedHeap)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Render blocks of 256 frames at 48 kHz: the block that applies
// "clear_scheduled_commands" to 16,000 scheduled synth note-ons, each with a
// patch of its own, against the same with one shared patch; runs of both
// alternate. The patches are out of the cache, as they are once the notes
// have waited a while.
constexpr int SCHEDULED_NOTES = 16'000;
constexpr int NOTES_PER_UNIT = 250;

std::string scheduled_note(int i, bool own_patch) {
    char gain[32];
    std::snprintf(gain, sizeof gain, "%.7f", own_patch ? 0.25 + i * 1e-6 : 0.25);
    return R"({"type":"synth_note_on","timeSeconds":1000,"scheduleGroupId":"g","layer":{"trackId":1,"voiceId":)" +
           std::to_string(i) + R"(,"patchVersion":2,"pitchMidi":60,"velocity":0.5,"gain":)" + gain + "}}";
}

double clear_block_ms(bench_engine::Engine& engine, bool own_patch, std::vector<char>& evict) {
    for (int first = 0; first < SCHEDULED_NOTES; first += NOTES_PER_UNIT) {
        std::vector<std::string> notes;
        for (int i = first; i < first + NOTES_PER_UNIT; ++i) notes.push_back(scheduled_note(i, own_patch));
        engine.send(notes);
        engine.render();
        engine.housekeeping();
    }
    if (engine.live->scheduled_index.size() != static_cast<std::size_t>(SCHEDULED_NOTES)) return -1.0;
    for (std::size_t i = 0; i < evict.size(); i += 64) evict[i] = static_cast<char>(evict[i] + 1);
    engine.send({R"({"type":"clear_scheduled_commands"})"});
    const auto start = Clock::now();
    engine.render();
    const double took = ms(Clock::now() - start);
    engine.housekeeping();
    while (spt::collect_handed_back() > 0) {}
    while (!spt::sweep_step().pass_done) {}
    return engine.live->scheduled_index.empty() ? took : -1.0;
}

void BM_ClearOfScheduledNoteOns(benchmark::State& state) {
    bench_engine::Engine engine(bench_engine::config(48000.0, 256, 4, 2));
    engine.send({R"({"type":"upsert_track","track":{"id":1}})"});
    engine.render();
    engine.housekeeping();
    std::vector<char> evict(std::size_t{64} << 20, 0);
    std::vector<double> shared, own;
    for (auto _ : state) {
        shared.push_back(clear_block_ms(engine, false, evict));
        own.push_back(clear_block_ms(engine, true, evict));
        state.SetIterationTime(own.back() / 1000.0);
        if (shared.back() < 0.0 || own.back() < 0.0) state.SkipWithError("the store did not fill or clear");
    }
    std::sort(shared.begin(), shared.end());
    std::sort(own.begin(), own.end());
    state.counters["shared_median_ms"] = shared[shared.size() / 2];
    state.counters["shared_max_ms"] = shared.back();
    state.counters["own_median_ms"] = own[own.size() / 2];
    state.counters["own_max_ms"] = own.back();
    state.counters["median_ratio"] = own[own.size() / 2] / shared[shared.size() / 2];
    state.counters["max_ratio"] = own.back() / shared.back();
}
BENCHMARK(BM_ClearOfScheduledNoteOns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
