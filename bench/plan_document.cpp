// Reading and validating a large generated plan: 64 tracks, 100 000 events,
// automation on every track. Reports MB/s of plan text and events/s.
//
// A valid plan holds at most 65 536 events, so the 100 000 events are split
// into two plans of 50 000 (64 tracks each), both read and validated in every
// iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/json_text.h"
#include "playback/plan_json.h"
#include "playback/playback_plan.h"

namespace {

using nlohmann::json;

constexpr int kTracks = 64;
constexpr int kEventsPerPlan = 50'000;
constexpr int kPlans = 2;

// A plan of kTracks tracks (sampler, synth and audio in turn) holding
// `events` events spread over them, with two automation lanes per track.
std::string make_plan_text(int plan_index, int events) {
    json plan;
    plan["schemaVersion"] = 3u;
    plan["engineAbiVersion"] = 4u;
    plan["revisionId"] = fmt::format("bench-{}", plan_index);
    plan["tempoMap"] = json::array({json{{"startBeat", 0.0}, {"bpm", 128.0},
                                         {"timeSignatureNumerator", 4u}, {"timeSignatureDenominator", 4u}}});
    json tracks = json::array();
    json lanes = json::array();
    for (int t = 0; t < kTracks; ++t) {
        const std::string track_id = fmt::format("track-{}", t);
        const int kind = t % 3;
        json track{{"trackId", track_id},
                   {"engineTrackId", static_cast<unsigned>(t + 1)},
                   {"gain", 0.8},
                   {"pan", 0.0},
                   {"mute", false},
                   {"solo", false},
                   {"effects", json::array({json{{"kind", "filter"}, {"cutoffHz", 1200.0}},
                                            json{{"kind", "delay"}, {"wet", 0.2}}})},
                   {"latencySamples", nullptr},
                   {"pdcDelaySeconds", 0.002}};
        if (kind == 0)
            track["instrument"] = json{{"kind", "sampler"}, {"presetId", "kit"},
                                       {"sampleHandles", json::array({json{{"assetId", "a1"}, {"bufferId", 1u}}})}};
        else if (kind == 1)
            track["instrument"] = json{{"kind", "synth"}, {"presetId", "lead"},
                                       {"patch", json{{"patchVersion", 2u}, {"oscA", json{{"level", 0.5}}}}}};
        else
            track["instrument"] = json{{"kind", "audio"}};
        const int count = events / kTracks + (t < events % kTracks ? 1 : 0);
        json list = json::array();
        for (int e = 0; e < count; ++e) {
            const std::string id = fmt::format("e{}", e);
            const double beat = 0.25 * e;
            if (kind == 0)
                list.push_back(json{{"kind", "sampler"}, {"eventId", id}, {"key", "k"}, {"pitch", 36u + e % 24},
                                    {"startBeats", beat}, {"durationBeats", 0.25}, {"velocity", 100u},
                                    {"bufferId", 1u}, {"voiceId", static_cast<unsigned>(e + 1)},
                                    {"playbackRate", 1.0}, {"gain", 0.8},
                                    {"envelope", json{{"attackMs", 2.0}, {"releaseMs", 80.0}}}});
            else if (kind == 1)
                list.push_back(json{{"kind", "synth"}, {"eventId", id}, {"key", "n"}, {"pitch", 60u},
                                    {"startBeats", beat}, {"durationBeats", 0.5}, {"velocity", 90u},
                                    {"voiceId", static_cast<unsigned>(e + 1)}, {"frequencyHz", 261.6255653005986}});
            else
                list.push_back(json{{"kind", "audioRegion"}, {"eventId", id}, {"key", "take"}, {"bufferId", 2u},
                                    {"voiceId", static_cast<unsigned>(e + 1)}, {"timelineStartSeconds", 0.1 * e},
                                    {"sourceStartSeconds", 0.0}, {"durationSeconds", 0.1}, {"gain", 1.0},
                                    {"reverse", false}, {"fadeInSeconds", 0.005}, {"fadeOutSeconds", 0.005},
                                    {"crossfadeInSeconds", 0.0}, {"crossfadeOutSeconds", 0.0},
                                    {"allowDeclickIn", true}, {"allowDeclickOut", true}});
        }
        track["eventLanes"] = json::array({json{{"clipId", fmt::format("clip-{}", t)},
                                                {"contentOffsetBeats", 0.0}, {"startBeat", 0.0},
                                                {"lengthBeats", 65536.0}, {"events", std::move(list)}}});
        tracks.push_back(std::move(track));

        json points = json::array();
        for (int p = 0; p < 64; ++p) points.push_back(json{{"timeBeats", 4.0 * p}, {"value", -12.0 + (p % 12)}});
        lanes.push_back(json{{"laneId", fmt::format("vol-{}", t)}, {"trackId", track_id},
                             {"target", json{{"kind", "track"}, {"trackId", track_id}, {"param", "volume"}}},
                             {"points", points}});
        lanes.push_back(json{{"laneId", fmt::format("fx-{}", t)}, {"trackId", track_id},
                             {"target", json{{"kind", "effect"}, {"trackId", track_id}, {"slot", 0u}, {"param", "cutoffHz"}}},
                             {"points", json::array({json{{"timeBeats", 0.0}, {"value", 200.0}},
                                                     json{{"timeBeats", 64.0}, {"value", 8000.0}}})}});
    }
    plan["tracks"] = std::move(tracks);
    plan["automationLanes"] = std::move(lanes);
    return json_text::to_compact(plan);
}

const std::string& plan_text(int index) {
    static const std::string texts[kPlans] = {make_plan_text(0, kEventsPerPlan), make_plan_text(1, kEventsPerPlan)};
    return texts[index];
}

std::size_t text_bytes() {
    std::size_t bytes = 0;
    for (int i = 0; i < kPlans; ++i) bytes += plan_text(i).size();
    return bytes;
}

// Runs `step` on every plan once per iteration.
template <class Step>
void each_plan(benchmark::State& state, Step&& step) {
    for (auto _ : state)
        for (int i = 0; i < kPlans; ++i) step(i);
}

void BM_ReadAndValidatePlanText(benchmark::State& state) {
    const std::size_t bytes = text_bytes();
    each_plan(state, [&state](int i) {
        auto plan = playback_plan::parse_playback_plan_json(plan_text(i));
        if (!plan) state.SkipWithError(plan.error().message().c_str());
        benchmark::DoNotOptimize(plan);
    });
    const double iterations = static_cast<double>(state.iterations());
    state.counters["MB/s"] = benchmark::Counter(iterations * static_cast<double>(bytes) / 1e6,
                                                benchmark::Counter::kIsRate);
    state.counters["events/s"] = benchmark::Counter(iterations * kPlans * kEventsPerPlan,
                                                    benchmark::Counter::kIsRate);
    state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ReadAndValidatePlanText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same plans from an already parsed JSON value (inline plans).
void BM_ReadAndValidatePlanValue(benchmark::State& state) {
    static const json values[kPlans] = {json::parse(plan_text(0)), json::parse(plan_text(1))};
    each_plan(state, [&state](int i) {
        auto plan = playback_plan::parse_playback_plan(values[i]);
        if (!plan) state.SkipWithError(plan.error().message().c_str());
        benchmark::DoNotOptimize(plan);
    });
    state.counters["events/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kPlans * kEventsPerPlan, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadAndValidatePlanValue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The text entry point's JSON parse alone, for comparison with the whole road.
void BM_ParsePlanTextOnly(benchmark::State& state) {
    const std::size_t bytes = text_bytes();
    each_plan(state, [](int i) {
        auto value = plan_json::parse_text(plan_text(i));
        benchmark::DoNotOptimize(value);
    });
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(bytes) / 1e6,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParsePlanTextOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
