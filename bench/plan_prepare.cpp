// Preparing a dense plan for the render thread (64 tracks, automation on
// every track): the scheduler's build alone and the whole preparation, in ms,
// for 50 000 events (a plan that passes validation) and for 100 000 events
// (beyond the 65 536 a valid plan may hold: the records are read without
// validation, as an upper bound). Also the scheduler and automation work of
// one 256-frame block while that plan plays (no mixing). At the end, how
// much longer 100 000 events take than 50 000 (2.0 for work that grows with
// the event count, a little more for n log n).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dense_plan.h"
#include "engine_runtime/engine_playback_plan.h"
#include "engine_runtime/render_workspace.h"
#include "plans/playback_plan.h"
#include "engine_runtime/playback_plan_scheduler.h"

namespace {

using engine_runtime::engine_playback_plan::PreparedPlaybackPlan;
using playback_plan::PlaybackPlan;
using playback_plan_scheduler::PlaybackPlanScheduler;

constexpr playback_plan_scheduler::StartCapacities CAPACITIES{256, 128, 256};

const PlaybackPlan& dense(int events) {
    static std::map<int, PlaybackPlan> plans;
    auto it = plans.find(events);
    if (it == plans.end()) {
        auto plan = PlaybackPlan::deserialize(nlohmann::json::parse(dense_plan::make_plan_text(0, events)));
        it = plans.emplace(events, std::move(*plan)).first;
    }
    return it->second;
}

void BM_SchedulerFromPlan(benchmark::State& state) {
    const PlaybackPlan& plan = dense(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto scheduler = PlaybackPlanScheduler::from_plan(plan);
        benchmark::DoNotOptimize(scheduler);
    }
}
BENCHMARK(BM_SchedulerFromPlan)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_PreparePlan(benchmark::State& state) {
    const PlaybackPlan& plan = dense(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto prepared = PreparedPlaybackPlan::prepare(plan, CAPACITIES);
        benchmark::DoNotOptimize(prepared);
    }
}
BENCHMARK(BM_PreparePlan)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Per 256-frame block at 48 kHz: due actions collected and resolved, the
// automation split points found and the automation commands at each.
void BM_PlanWorkPerBlock(benchmark::State& state) {
    constexpr float rate = 48000.0f;
    constexpr std::uint64_t block = 256;
    auto prepared = PreparedPlaybackPlan::prepare(dense(static_cast<int>(state.range(0))), CAPACITIES);
    auto& scheduler = *prepared.plan.scheduler;
    const auto& automation = *prepared.plan.automation;
    auto& actions = prepared.plan.actions;
    std::vector<std::uint64_t> offsets;
    offsets.reserve(engine_runtime::render_workspace::SUBDIVISION_CAPACITY);
    std::vector<engine_runtime::runtime_commands::RuntimeCommand> commands;
    commands.reserve(engine_runtime::render_workspace::GENERATED_COMMAND_CAPACITY);
    std::uint64_t frame = 0;
    const std::uint64_t end = static_cast<std::uint64_t>(180.0 * rate);
    for (auto _ : state) {
        if (frame >= end) {
            frame = 0;
            scheduler.cursor = 0;
            scheduler.live_notes.clear();
            scheduler.live_regions.clear();
        }
        const double start = static_cast<double>(frame) / rate;
        actions.clear();
        scheduler.collect_segment_actions(block, 0, actions, start, static_cast<double>(frame + block) / rate, rate);
        for (const auto& action : actions) benchmark::DoNotOptimize(scheduler.resolve_action(action));
        automation.collect_subdivision_offsets_into(start, rate, block, offsets);
        for (std::uint64_t offset : offsets) {
            automation.runtime_commands_at_seconds_into(start + static_cast<double>(offset) / rate, commands);
            benchmark::DoNotOptimize(commands.data());
        }
        frame += block;
    }
}
BENCHMARK(BM_PlanWorkPerBlock)->Arg(50'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// Keeps the real and CPU time per iteration of every run beside printing
// them. Both ratios are printed: on a busy machine the real time also holds
// the time the benchmark waited for a processor.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                const double n = static_cast<double>(run.iterations);
                seconds_[run.benchmark_name()] = {run.real_accumulated_time / n, run.cpu_accumulated_time / n};
            }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const {
        for (const char* name : {"BM_SchedulerFromPlan", "BM_PreparePlan"}) {
            const auto at = [&](const char* events) {
                const auto it = seconds_.find(std::string(name) + "/" + events + "/min_time:2.000");
                return it == seconds_.end() ? Times{} : it->second;
            };
            const Times half = at("50000");
            const Times full = at("100000");
            if (half.real > 0.0 && full.real > 0.0 && half.cpu > 0.0)
                std::printf("%s: 100000 events take %.2fx the time of 50000 (CPU time %.2fx)\n", name,
                            full.real / half.real, full.cpu / half.cpu);
        }
    }

private:
    struct Times {
        double real = 0.0;
        double cpu = 0.0;
    };
    std::map<std::string, Times> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
