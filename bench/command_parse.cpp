// Parsing one full "command_batch" worth of engine commands (2048, the batch
// limit) of mixed note and parameter commands into runtime commands.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_runtime/runtime_command_parse.h"

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace rcp = engine_runtime::runtime_command_parse;
// Times the command parser on one batch in two ways: from JSON values read beforehand, and from
// text with the JSON reading inside the timed loop. Both take their input from the same generator,
// so the difference between them is roughly the cost of reading the JSON. Each reports items and
// commands per second, counting single commands rather than batches.
constexpr std::size_t BATCH = 2048;

// Cycles through the ten templates and fills in track and voice numbers. Command 23 uses template
// 3 with track 23 % 16 = 7 and voice 23. As 2048 is 204 rounds of ten plus 8, the first eight
// templates occur 205 times and the last two 204 times.
std::vector<std::string> batch_texts() {
    const char* templates[] = {
        R"({"type":"note_on","layer":{"trackId":%T,"voiceId":%V,"bufferId":3,"gain":0.8,"pan":-0.2,"playbackRate":1.5,"envelope":{"attackMs":3,"releaseMs":120},"filter":{"enabled":true,"frequencyHz":900}}})",
        R"({"type":"note_off","trackId":%T,"voiceId":%V,"voiceScope":"playback"})",
        R"({"type":"synth_note_on","layer":{"trackId":%T,"voiceId":%V,"waveform":"saw","frequencyHz":220,"gain":0.5,"ampEnvelope":{"attackMs":5,"releaseMs":200},"filter":{"enabled":true,"mode":"bandpass","cutoffHz":1200}}})",
        R"({"type":"synth_note_on","layer":{"trackId":%T,"voiceId":%V,"patchVersion":2,"pitchMidi":64,"velocity":0.7,"oscA":{"enabled":true,"level":0.8,"source":{"waveform":"saw"},"unison":{"voices":3,"detuneCents":12}},"filter":{"enabled":true,"cutoffHz":3000,"q":1.5},"lfo1":{"enabled":true,"rateHz":5},"modMatrix":[{"source":"lfo1","target":"filterCutoff","depth":0.3},{"source":"velocity","target":"ampAttack","depth":0.2}]}})",
        R"({"type":"synth_note_off","trackId":%T,"voiceId":%V})",
        R"({"type":"set_param","target":{"kind":"track","param":"gain","trackId":%T},"value":0.7,"rampMs":10})",
        R"({"type":"set_param","target":{"kind":"effect","param":"wet","trackId":%T,"slot":1},"value":0.3})",
        R"({"type":"set_track_params","trackId":%T,"gain":0.9,"pan":0.1,"rampMs":20})",
        R"({"type":"set_synth_mod_wheel","trackId":%T,"value":0.4})",
        R"({"type":"set_effect","trackId":%T,"slot":0,"effect":{"kind":"filter","enabled":true,"mode":"lowpass","frequencyHz":2000,"q":0.7}})",
    };
    std::vector<std::string> out;
    out.reserve(BATCH);
    for (std::size_t i = 0; i < BATCH; ++i) {
        std::string text = templates[i % std::size(templates)];
        for (auto [key, value] : {std::pair{"%T", std::to_string(i % 16)}, std::pair{"%V", std::to_string(i)}}) {
            // Only the first occurrence is replaced, so a template may hold each placeholder once.
            // Templates without a voice number simply keep their text.
            const auto at = text.find(key);
            if (at != std::string::npos) text.replace(at, 2, value);
        }
        out.push_back(std::move(text));
    }
    return out;
}

// From JSON values already read by the request reader.
void BM_ParseBatchValues(benchmark::State& state) {
    // Filled before the loop, so the JSON reading is not measured here.
    std::vector<nlohmann::json> values;
    for (const auto& text : batch_texts()) values.push_back(nlohmann::json::parse(text));
    // Counts over all iterations and is checked after the loop. A refused command would leave
    // parsing early and distort the timing, so a single one turns the whole result into an error.
    std::size_t refused = 0;
    for (auto _ : state) {
        for (const auto& value : values) {
            auto command = rcp::parse_runtime_command_at(value, 0.0);
            if (!command) ++refused;
            benchmark::DoNotOptimize(command);
        }
    }
    if (refused != 0) state.SkipWithError("a benchmark command was refused");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
    // The value is for one iteration; this flag multiplies it by the iteration count before
    // dividing by the time.
    state.counters["commands_per_second"] =
        benchmark::Counter(static_cast<double>(values.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseBatchValues)->Unit(benchmark::kMicrosecond);

// From the command texts, JSON reading included.
void BM_ParseBatchText(benchmark::State& state) {
    const auto texts = batch_texts();
    for (auto _ : state) {
        for (const auto& text : texts) {
            // The JSON value is a temporary, so freeing it is part of the measured time as well as
            // building it.
            auto command = rcp::parse_runtime_command_at(nlohmann::json::parse(text), 0.0);
            benchmark::DoNotOptimize(command);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
    state.counters["commands_per_second"] =
        benchmark::Counter(static_cast<double>(texts.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ParseBatchText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
