// Offline render and analysis speed, in x realtime: "render_offline" of 10 s
// with 64 tracks x 4 effects (compressor and delay inserts, chorus and
// reverb sends) and 128 held synth voices into a float WAV file; and a
// 5-minute analysis of an eight-source mix (the mix target's taps on the
// private engine) beside libebur128 measuring the rendered blocks. Also a
// render's fixed cost: 0.1 s of one track at 192 kHz, with room for 2 tracks
// and no effects, and with room for 64 tracks of 8 effects each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <ebur128.h>
#include <nlohmann/json.hpp>

#include "engine_runtime/offline_runtime.h"
#include "engine_runtime/engine_config_json.h"
#include "offline/offline_render.h"
#include "process_harness.h"

namespace {

using Json = nlohmann::json;
namespace rt = engine_runtime::offline_runtime;

constexpr double RATE = 48000.0;
// Both the engine configuration and the block loop of the analysis take this value, so the two
// agree on the frames per block. The 300 s analysis at 48 kHz is 14,400,000 frames, which is
// exactly 56,250 blocks.
constexpr std::uint32_t BLOCK = 256;

// The track and effect counts are room, not use: the fixed-cost benchmark fills one track whatever
// it asks for here. The other limits are tied to `session`: its 128 held notes equal
// "maxSynthVoices", and its sends go to buses 0 and 1, the two that "maxBuses" gives.
Json config(std::uint32_t tracks, std::uint32_t effects, double rate = RATE) {
    return Json{{"version", 4},        {"sampleRate", rate},   {"blockSize", BLOCK},
                {"maxTracks", tracks}, {"maxBuses", 2},        {"maxEffectsPerTrack", effects},
                {"maxVoices", 768},    {"maxSynthVoices", 128}};
}

// 64 tracks with four effects each, a synth patch on eight of them and 128
// held notes spread over those, the transport playing.
std::vector<Json> session() {
    // The position in this array becomes the effect's slot on each track, so the two inserts take
    // slots 0 and 1 and the two sends take slots 2 and 3.
    const Json effects[] = {
        Json::parse(R"({"kind":"compressor","enabled":true,"thresholdDb":-20,"ratio":4})"),
        Json::parse(R"({"kind":"delay","enabled":true,"timeSeconds":0.25,"feedback":0.4,"wet":0.3})"),
        Json::parse(R"({"kind":"chorus","enabled":true,"route":"send","sendLevel":0.2,"busId":1})"),
        Json::parse(R"({"kind":"reverb","enabled":true,"route":"send","sendLevel":0.2,"busId":0})"),
    };
    std::vector<Json> commands;
    // Track ids start at 1, and the ids 1 to 64 use up the room that `config(64, 4)` gives. Each
    // track's upsert goes ahead of the commands that name it.
    for (int id = 1; id <= 64; ++id) {
        commands.push_back(Json{{"type", "upsert_track"}, {"track", {{"id", id}}}});
        for (int slot = 0; slot < 4; ++slot)
            commands.push_back(
                Json{{"type", "set_effect"}, {"trackId", id}, {"slot", slot}, {"effect", effects[slot]}});
    }
    const Json patch = Json::parse(
        R"({"patchVersion":2,"oscA":{"enabled":true,"level":0.3,"waveform":"saw"},"oscB":{"enabled":true,"level":0.2,"waveform":"square","fineCents":7},"filter":{"enabled":true,"cutoffHz":2500,"q":1.2},"lfo1":{"enabled":true,"rateHz":5},"modMatrix":[{"source":"lfo1","target":"filterCutoff","depth":0.2}]})");
    for (int track = 1; track <= 8; ++track)
        commands.push_back(Json{{"type", "set_synth_patch"}, {"trackId", track}, {"patch", patch}});
    for (int v = 0; v < 128; ++v) {
        // Each note carries a full copy of the patch, with the track, voice and pitch added as
        // keys beside the patch's own.
        Json layer = patch;
        // Spreads the notes over tracks 1 to 8, the ones given a patch above, 16 notes to a track:
        // voice 0 goes to track 1, voice 7 to track 8, voice 8 to track 1 again.
        layer["trackId"] = 1 + v % 8;
        layer["voiceId"] = v;
        // Gives each voice a pitch of its own, from 110 Hz for voice 0 to 110 + 3 x 127 = 491 Hz
        // for voice 127.
        layer["frequencyHz"] = 110.0 + 3.0 * v;
        commands.push_back(Json{{"type", "synth_note_on"}, {"layer", layer}});
    }
    commands.push_back(Json{{"type", "set_transport"}, {"playing", true}});
    return commands;
}

// The request `params` make; a refusal skips the benchmark.
std::optional<offline_render::OfflineRenderRequest> request_of(benchmark::State& state, const Json& params) {
    // The setup is parsed once, before the timed loop, so the cost of reading the JSON stays out
    // of the measured times. A caller that gets nothing back has to return at once, since the skip
    // is already recorded.
    auto request = offline_render::parse_offline_render_request(params);
    if (!request) {
        state.SkipWithError(request.error().message().c_str());
        return std::nullopt;
    }
    return std::move(*request);
}

void offline_render_session(benchmark::State& state) {
    // Declared ahead of the loop so the directory outlives the renders; each iteration writes to
    // the same path in it.
    test_support::TempDir tmp;
    constexpr double SECONDS = 10.0;
    const Json params = {{"config", config(64, 4)},
                         {"durationSeconds", SECONDS},
                         {"tailPolicy", {{"mode", "hard_cut"}}},
                         {"outputFormat", "wav_f32"},
                         {"outputFilePath", tmp.file("session.wav")},
                         {"setupBatch", {{"version", 4}, {"sequence", 1}, {"commands", session()}}}};
    const auto request = request_of(state, params);
    if (!request) return;
    const offline_render::OfflineRenderContext context;  // standalone, no samples
    double seconds = 0.0;
    double peak = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto payload = offline_render::execute_offline_render(*request, context);
        // Sums the render call alone. The counter below divides the audio made by this sum: three
        // iterations of 10 s that take 1.5 s together give 30 / 1.5 = 20x.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!payload) {
            state.SkipWithError("the render failed");
            return;
        }
        peak = (*payload)["peakOutput"].get<double>();
    }
    state.counters["x_realtime"] = SECONDS * static_cast<double>(state.iterations()) / seconds;
    state.counters["peak_output"] = peak;
}

// Best time of a short render by its room: [0] 2 tracks, no effects; [1] 64 x 8.
double g_fixed_ms[2] = {0.0, 0.0};

// Both arguments render the same 0.1 s of one track, 19,200 frames or 75 blocks, so a difference
// between the two times comes from the room configured.
void offline_render_fixed_cost(benchmark::State& state) {
    const bool large = state.range(0) != 0;
    test_support::TempDir tmp;
    const Json commands =
        Json::array({Json{{"type", "upsert_track"}, {"track", {{"id", 1}}}},
                     Json{{"type", "set_synthetic_source"}, {"trackId", 1}, {"enabled", true}, {"gain", 0.5}}});
    const Json params = {{"config", large ? config(64, 8, 192000.0) : config(2, 0, 192000.0)},
                         {"durationSeconds", 0.1},
                         {"tailPolicy", {{"mode", "hard_cut"}}},
                         {"outputFilePath", tmp.file("short.wav")},
                         {"setupBatch", {{"version", 4}, {"sequence", 1}, {"commands", commands}}}};
    const auto request = request_of(state, params);
    if (!request) return;
    const offline_render::OfflineRenderContext context;  // standalone, no samples
    // Larger than any real time, so the first render replaces it. The smallest time is kept
    // because other load on the machine can only lengthen a run.
    double best = 1e300;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto payload = offline_render::execute_offline_render(*request, context);
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!payload) {
            state.SkipWithError("the render failed");
            return;
        }
    }
    // Reached only when every render succeeded; otherwise the entry stays 0 and `main` leaves out
    // the comparison.
    g_fixed_ms[large ? 1 : 0] = best;
    state.counters["best_ms"] = best;
}

// Speeds in x realtime, left by the two analysis benchmarks for `main` to print side by side. Zero
// means that the benchmark did not run to its end.
double g_ours = 0.0;
double g_reference = 0.0;

// Eight sine sources, panned across the field.
std::vector<Json> eight_sources() {
    std::vector<Json> commands;
    for (int id = 1; id <= 8; ++id) {
        // Odd ids are sines and even ids saws, at multiples of 110 Hz up to 880 Hz.
        commands.push_back(Json{{"type", "set_synthetic_source"},
                                {"trackId", id},
                                {"enabled", true},
                                {"gain", 0.1},
                                {"frequencyHz", 110.0 * id},
                                {"waveform", id % 2 == 0 ? "saw" : "sine"}});
        // Spaces the pans evenly from -1 for id 1 to +1 for id 8, a step of 2/7: id 4 lands at
        // about -0.14.
        commands.push_back(Json{{"type", "set_track_params"}, {"trackId", id}, {"pan", -1.0 + 2.0 * (id - 1) / 7.0}});
    }
    return commands;
}

constexpr double ANALYSIS_SECONDS = 300.0;
// Interleaved stereo samples of the latest analysis run, kept after it for libebur128 to measure:
// 28,800,000 floats, about 115 MB.
std::vector<float> g_rendered;

void offline_analysis_five_minute_mix(benchmark::State& state) {
    const auto cfg = engine_config_json::deserialize(config(8, 2));
    if (!cfg) {
        state.SkipWithError("bad config");
        return;
    }
    const auto frames = offline_render::frames_for(ANALYSIS_SECONDS, RATE);
    double seconds = 0.0;
    for (auto _ : state) {
        // Emptied and given its room before the clock starts, so appending the expected number of
        // samples does not reallocate inside the timed part.
        g_rendered.clear();
        g_rendered.reserve(frames * 2);
        const auto t0 = std::chrono::steady_clock::now();
        // The timed part covers the whole job: installing the engine, applying the commands,
        // starting the analysis, rendering, and finishing the report. The commands go in before
        // the analysis begins, and the engine is destroyed after the clock is read.
        rt::OfflineWorkspace engine = rt::install_offline_workspace(*cfg, nullptr);
        const std::vector<Json> commands = eight_sources();
        rt::apply_offline_commands(*engine.workspace, *engine.runtime, commands, static_cast<float>(RATE));
        (void)engine.workspace->begin_offline_analysis(2, 0, 0, frames, static_cast<float>(RATE));
        offline_render::WorkspaceEngine blocks(engine, static_cast<float>(RATE));
        // Copying the samples out is counted in the measured time too.
        offline_render::render_blocks(blocks, frames, BLOCK, 2, [](std::span<const float> samples, std::uint64_t) {
            g_rendered.insert(g_rendered.end(), samples.begin(), samples.end());
            return true;
        });
        const auto report = engine.workspace->finish_offline_analysis(false);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!report || !report->master) {
            state.SkipWithError("no master analysis");
            return;
        }
        benchmark::DoNotOptimize(report->master->levels.integrated_loudness);
    }
    g_ours = ANALYSIS_SECONDS * static_cast<double>(state.iterations()) / seconds;
    state.counters["x_realtime"] = g_ours;
}

// libebur128 measuring the same rendered mix: integrated loudness and true peak.
void libebur128_five_minute_mix(benchmark::State& state) {
    // Relies on `offline_analysis_five_minute_mix` having run earlier in the same process; a
    // filter that leaves it out ends up here.
    if (g_rendered.empty()) {
        state.SkipWithError("run after the analysis");
        return;
    }
    double seconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(RATE), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
        // The library counts frames, not samples, hence the division by the two channels.
        ebur128_add_frames_float(st, g_rendered.data(), g_rendered.size() / 2);
        double integrated = 0.0;
        double tp_left = 0.0;
        double tp_right = 0.0;
        ebur128_loudness_global(st, &integrated);
        ebur128_true_peak(st, 0, &tp_left);
        ebur128_true_peak(st, 1, &tp_right);
        ebur128_destroy(&st);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(integrated);
    }
    // Uses the same audio length as `g_ours`, which makes the two figures directly comparable
    // although the iteration counts differ.
    g_reference = ANALYSIS_SECONDS * static_cast<double>(state.iterations()) / seconds;
    state.counters["x_realtime"] = g_reference;
}

}  // namespace

BENCHMARK(offline_render_session)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(offline_render_fixed_cost)
    ->ArgName("room_64x8")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
// Has to be registered before the libebur128 benchmark: benchmarks run in the order of
// registration, and that one reads the samples this one leaves.
BENCHMARK(offline_analysis_five_minute_mix)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(libebur128_five_minute_mix)->Unit(benchmark::kMillisecond)->Iterations(3);

// Written out in place of the library's macro because the summary lines need results from several
// benchmarks, which exist only once all have run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both times must be present, which also keeps the ratio from dividing by zero. Times of 2.0
    // ms and 5.0 ms print as 2.50x.
    if (g_fixed_ms[0] > 0.0 && g_fixed_ms[1] > 0.0) {
        std::printf("0.1 s render at 192 kHz, best: %.1f ms with room for 2 tracks, %.1f ms for 64 x 8 (%.2fx)\n",
                    g_fixed_ms[0], g_fixed_ms[1], g_fixed_ms[1] / g_fixed_ms[0]);
    }
    if (g_ours > 0.0 && g_reference > 0.0) {
        std::printf(
            "offline analysis (render + all measures) %.1fx realtime, libebur128 (I+TP on the rendered file) %.1fx realtime\n",
            g_ours, g_reference);
    }
    return 0;
}
