// Preparing a dense plan for the render thread (64 tracks, automation on
// every track): the scheduler's build alone and the whole preparation, in ms,
// for 50 000 events (a plan that passes validation) and for 100 000 events
// (beyond the 65 536 a valid plan may hold: the records are read without
// validation, as an upper bound). Also the scheduler and automation work of
// one 256-frame block while that plan plays (no mixing). At the end, how
// much longer 100 000 events take than 50 000 (2.0 for work that grows with
// the event count, a little more for n log n): from the runs above, and from
// the two sizes timed in alternation, which a busy machine moves far less.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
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
    constexpr float RATE = 48000.0f;
    constexpr std::uint64_t BLOCK = 256;
    auto prepared = PreparedPlaybackPlan::prepare(dense(static_cast<int>(state.range(0))), CAPACITIES);
    auto& scheduler = *prepared.plan.scheduler;
    const auto& automation = *prepared.plan.automation;
    auto& actions = prepared.plan.actions;
    std::vector<std::uint64_t> offsets;
    offsets.reserve(engine_runtime::render_workspace::SUBDIVISION_CAPACITY);
    std::vector<engine_runtime::runtime_commands::RuntimeCommand> commands;
    commands.reserve(engine_runtime::render_workspace::GENERATED_COMMAND_CAPACITY);
    std::uint64_t frame = 0;
    const std::uint64_t end = static_cast<std::uint64_t>(180.0 * RATE);
    for (auto _ : state) {
        if (frame >= end) {
            frame = 0;
            scheduler.cursor = 0;
            scheduler.live_notes.clear();
            scheduler.live_regions.clear();
        }
        const double start = static_cast<double>(frame) / RATE;
        actions.clear();
        scheduler.collect_segment_actions(BLOCK, 0, actions, start, static_cast<double>(frame + BLOCK) / RATE, RATE);
        for (const auto& action : actions) benchmark::DoNotOptimize(scheduler.resolve_action(action));
        automation.collect_subdivision_offsets_into(start, RATE, BLOCK, offsets);
        for (std::uint64_t offset : offsets) {
            automation.runtime_commands_at_seconds_into(start + static_cast<double>(offset) / RATE, commands);
            benchmark::DoNotOptimize(commands.data());
        }
        frame += BLOCK;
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

// The two sizes measured back to back, pair after pair, so that both meet
// the same machine: a busy spell that falls on one size's whole run above
// moves that ratio, here it moves a few pairs. The median of the pairs'
// ratios and the ratio of the fastest runs of each size.
template <class Build>
void print_paired_ratio(const char* name, Build build) {
    using Clock = std::chrono::steady_clock;
    const auto time_one = [&](int events) {
        const auto start = Clock::now();
        auto built = build(dense(events));
        benchmark::DoNotOptimize(built);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    time_one(50'000);  // warm both plans and the heap
    time_one(100'000);
    std::vector<double> ratios;
    double best_half = 1e9, best_full = 1e9;
    const auto end = Clock::now() + std::chrono::seconds(6);
    while (Clock::now() < end || ratios.size() < 10) {
        const double half = time_one(50'000);
        const double full = time_one(100'000);
        best_half = std::min(best_half, half);
        best_full = std::min(best_full, full);
        ratios.push_back(full / half);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "%s, %zu pairs back to back: 100000 events take %.2fx the time of 50000 (median of pairs), "
        "%.2fx (fastest of each)\n",
        name, ratios.size(), ratios[ratios.size() / 2], best_full / best_half);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    print_paired_ratio("from_plan", [](const PlaybackPlan& plan) { return PlaybackPlanScheduler::from_plan(plan); });
    print_paired_ratio("prepare",
                       [](const PlaybackPlan& plan) { return PreparedPlaybackPlan::prepare(plan, CAPACITIES); });
    benchmark::Shutdown();
    return 0;
}
