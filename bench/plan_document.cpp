// Reading and validating a large generated plan: 64 tracks, 100 000 events,
// automation on every track. Reports MB/s of plan text and events/s.
//
// A valid plan holds at most 65 536 events, so the 100 000 events are split
// into two plans of 50 000 (64 tracks each), both read and validated in every
// iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "dense_plan.h"
#include "plans/plan_json.h"
#include "plans/plan_text_reader.h"
#include "plans/playback_plan.h"

namespace {

using nlohmann::json;

using dense_plan::make_plan_text;
constexpr int EVENTS_PER_PLAN = 50'000;
constexpr int PLANS = 2;

const std::string& plan_text(int index) {
    static const std::string texts[PLANS] = {make_plan_text(0, EVENTS_PER_PLAN), make_plan_text(1, EVENTS_PER_PLAN)};
    return texts[index];
}

std::size_t text_bytes() {
    std::size_t bytes = 0;
    for (int i = 0; i < PLANS; ++i) bytes += plan_text(i).size();
    return bytes;
}

// Runs `step` on every plan once per iteration.
template <class Step>
void each_plan(benchmark::State& state, Step&& step) {
    for (auto _ : state)
        for (int i = 0; i < PLANS; ++i) step(i);
}

void BM_ReadAndValidatePlanText(benchmark::State& state) {
    const std::size_t bytes = text_bytes();
    each_plan(state, [&state](int i) {
        auto plan = playback_plan::parse_playback_plan_json(plan_text(i));
        if (!plan) state.SkipWithError(plan.error().message().c_str());
        benchmark::DoNotOptimize(plan);
    });
    const double iterations = static_cast<double>(state.iterations());
    state.counters["MB/s"] =
        benchmark::Counter(iterations * static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["events/s"] = benchmark::Counter(iterations * PLANS * EVENTS_PER_PLAN, benchmark::Counter::kIsRate);
    state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ReadAndValidatePlanText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same plans from an already parsed JSON value (inline plans).
void BM_ReadAndValidatePlanValue(benchmark::State& state) {
    static const json values[PLANS] = {json::parse(plan_text(0)), json::parse(plan_text(1))};
    each_plan(state, [&state](int i) {
        auto plan = playback_plan::parse_playback_plan(values[i]);
        if (!plan) state.SkipWithError(plan.error().message().c_str());
        benchmark::DoNotOptimize(plan);
    });
    state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * PLANS * EVENTS_PER_PLAN,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadAndValidatePlanValue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The text read into the plan's records alone (no validation, no measuring):
// the plan text parse.
void BM_ReadPlanTextRecords(benchmark::State& state) {
    const std::size_t bytes = text_bytes();
    each_plan(state, [&state](int i) {
        auto plan = plan_text_reader::read_plan_text(plan_text(i));
        if (!plan) state.SkipWithError("plan text not read");
        benchmark::DoNotOptimize(plan);
    });
    state.counters["MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadPlanTextRecords)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The road the reader replaced, for comparison: the text parsed into a JSON
// value under the plan rules, then the records read from the value.
void BM_ReadPlanTextThroughValue(benchmark::State& state) {
    const std::size_t bytes = text_bytes();
    each_plan(state, [](int i) {
        auto value = plan_json::parse_text(plan_text(i));
        auto plan = playback_plan::PlaybackPlan::deserialize(*value);
        benchmark::DoNotOptimize(plan);
    });
    state.counters["MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadPlanTextThroughValue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
