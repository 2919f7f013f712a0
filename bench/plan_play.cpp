// A dense plan playing on the render road (64 tracks of sampler, synth and
// audio-region events, two automation lanes per track, 50 000 events): the
// cost of one 256-frame block at 48 kHz through the whole render entry, as
// ns and as a share of the 5.33 ms block budget; and the plan install and
// replace that the render thread's mailbox step performs, its worst case
// reported as planInstallPeakMs beside that budget. No peer renders these
// documents.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_engine.h"
#include "dense_plan.h"
#include "plans/plan_fence.h"
#include "plans/playback_plan.h"

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
using Json = nlohmann::json;
using RC = rc::RuntimeCommand;

constexpr double RATE = 48000.0;
constexpr std::size_t BLOCK = 256;
constexpr double BUDGET_MS = BLOCK / RATE * 1e3;  // 5.33 ms
constexpr int EVENTS = 50'000;

struct Engine : bench_engine::Engine {
    std::uint64_t generation = 0;

    Engine() : bench_engine::Engine(bench_engine::config(RATE, BLOCK, 64, 2)) {
        // Buffer 1 plays the sampler notes, buffer 2 the regions: 2 s of a
        // quiet constant level each.
        auto samples = std::make_shared<const std::vector<float>>(static_cast<std::size_t>(2 * RATE), 0.05f);
        for (std::uint32_t id : {1u, 2u})
            (void)runtime->push_runtime_command(
                RC::register_owned_buffer(id, samples, samples, RATE, RATE, -1.0f, -1.0f, false));
        step();
    }
    // Prepared and published as the plan-prepare worker does it.
    void publish(hub::PlanKind kind, const playback_plan::PlaybackPlan* plan) {
        const hub::PlanAdmission admission = runtime->plan_admission();
        auto prepared = hub::PreparedFencedPlan::prepare(hub::FencedPlan{kind, plan}, admission);
        const plan_fence::PlanEnvelope envelope{"bench", "session", ++generation};
        (void)runtime->publish_prepared_plan(envelope, std::move(prepared), admission.configure_generation);
    }
    void step() {
        render();
        housekeeping();
    }
};

const playback_plan::PlaybackPlan& dense() {
    static const playback_plan::PlaybackPlan plan =
        *playback_plan::PlaybackPlan::deserialize(Json::parse(dense_plan::make_plan_text(0, EVENTS)));
    return plan;
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One block of the plan playing, looped over its busiest minute. Beside the
// wall time, the render thread's own CPU time per block (what a loaded
// machine does not inflate by preemption) and its share of the budget.
void BM_DensePlanBlock(benchmark::State& state) {
    Engine e;
    e.publish(hub::PlanKind::Install, &dense());
    e.send({R"({"type":"set_loop_region","enabled":true,"startSeconds":0.0,"endSeconds":60.0})",
            R"({"type":"set_transport","positionSeconds":0.0,"playing":true})"});
    e.step();
    double cpu_ms = 0.0;
    for (auto _ : state) {
        const double before = thread_cpu_ms();
        e.render();
        cpu_ms += thread_cpu_ms() - before;
        state.PauseTiming();
        e.housekeeping();
        state.ResumeTiming();
        benchmark::DoNotOptimize(e.out.data());
    }
    const double per_block = cpu_ms / static_cast<double>(state.iterations());
    state.counters["blockCpuMs"] = per_block;
    state.counters["blockBudgetShare"] = per_block / BUDGET_MS;
}
BENCHMARK(BM_DensePlanBlock)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The block that installs or replaces the plan while it plays (alternating,
// so every other one carries voices across). planInstallPeakMs is the worst
// mailbox step as the render thread reports it (wall time, so preemption on
// a loaded machine lands in it, and the first install counts too); beside
// it the median and worst of the timed ones, and the thread CPU time of the
// whole installing block.
void BM_InstallOnTheRenderThread(benchmark::State& state) {
    Engine e;
    e.publish(hub::PlanKind::Install, &dense());
    e.send({R"({"type":"set_transport","positionSeconds":20.0,"playing":true})"});
    for (int i = 0; i < 40; ++i) e.step();
    bool replace = true;
    std::vector<double> install_ms;
    std::vector<double> block_cpu_ms;
    for (auto _ : state) {
        state.PauseTiming();
        e.publish(replace ? hub::PlanKind::Replace : hub::PlanKind::Install, &dense());
        replace = !replace;
        state.ResumeTiming();
        const double before = thread_cpu_ms();
        e.render();
        block_cpu_ms.push_back(thread_cpu_ms() - before);
        state.PauseTiming();
        install_ms.push_back(e.runtime->plan_install_last_ms.load());
        for (int i = 0; i < 4; ++i) e.step();  // the old plan is freed on this side
        state.ResumeTiming();
    }
    state.counters["planInstallPeakMs"] = e.runtime->plan_install_peak_ms.load();
    state.counters["planInstallMedianMs"] = median(install_ms);
    state.counters["planInstallRunMaxMs"] = *std::max_element(install_ms.begin(), install_ms.end());
    state.counters["installBlockCpuMedianMs"] = median(block_cpu_ms);
    state.counters["installBlockCpuMaxMs"] = *std::max_element(block_cpu_ms.begin(), block_cpu_ms.end());
    state.counters["budgetMs"] = BUDGET_MS;
}
BENCHMARK(BM_InstallOnTheRenderThread)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
