// Sample requests through the sidecar, each beside the `sox` tool on the same
// file:
// - "register_sample_asset" of a 5-minute 44.1 kHz stereo WAV on an engine
//   configured at 48 kHz, request to reply, against
//   `sox in.wav -r 48000 out.wav rate -v`;
// - "normalize_sound_candidate" with the sample profile, request to reply,
//   against `sox in.wav -e floating-point -b 32 out.wav rate 48000 norm -1`.
//   The sample profile accepts at most 8 MiB and 30 s at 48 kHz, so this one
//   runs on a 30 s 44.1 kHz stereo WAV.
//
// - converting a half-second sample to 48 kHz with its ratio's table shared
//   (as every conversion after the first does), against the same conversion
//   when its table must be built (ratios rotated past the cache).
//
// Times are wall seconds from request to reply (ours) or of the whole sox
// run, and CPU seconds of the process over the same span (user + system);
// x-realtime = seconds of audio / time. Ratios are taken within one run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine_setup.h"
#include "process_harness.h"
#include "beside_sox.h"
#include "samples/sample_resample.h"
#include "samples/sinc_resampler.h"

namespace {

constexpr int RATE = 44100;
constexpr double LONG_SECONDS = 300.0;
constexpr double CANDIDATE_SECONDS = 30.0;

struct Timing {
    double cpu = 0;
    double wall = 0;
};

std::map<std::string, Timing> g_best;  // best iteration per benchmark, by CPU time

void record(const std::string& name, Timing t) {
    auto it = g_best.find(name);
    if (it == g_best.end() || t.cpu < it->second.cpu) g_best[name] = t;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User + system CPU seconds of a running process.
double process_cpu(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Files {
    Files() {
        bench_files::write_stereo_test_wav(long_wav(), LONG_SECONDS, RATE, 7);
        bench_files::write_stereo_test_wav(candidate_wav(), CANDIDATE_SECONDS, RATE, 7);
    }
    std::string long_wav() const { return dir.file("five_minutes.wav"); }
    std::string candidate_wav() const { return dir.file("candidate.wav"); }
    std::string out(const std::string& name) const { return dir.file(name); }
    test_support::TempDir dir;
};

Files& files() {
    static Files f;
    return f;
}

test_support::SpawnOptions host_options() {
    test_support::SpawnOptions options;
    options.args = {"--stdio"};
    for (const char* name : {"ORVO_AUDIO_HOST_LOG", "ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS",
                             "ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS", "ORVO_AUDIO_HOST_DEBUG_LATCH"})
        options.env[name] = std::nullopt;
    options.skip_lines_starting_with = test_support::DIAGNOSTICS_EVENT_PREFIX;
    return options;
}

// One request through a running sidecar, timed from the write to the reply.
bool timed_request(benchmark::State& state, test_support::ChildProcess& host, const std::string& line,
                   const std::string& name) {
    const double cpu0 = process_cpu(host.pid());
    const double wall0 = now_seconds();
    host.write_line(line);
    const auto reply = host.read_line(std::chrono::seconds(120));
    const Timing t{process_cpu(host.pid()) - cpu0, now_seconds() - wall0};
    if (!reply || reply->find("\"ok\":true") == std::string::npos) {
        state.SkipWithError(("request failed: " + reply.value_or("no reply")).c_str());
        return false;
    }
    state.SetIterationTime(t.wall);
    record(name, t);
    return true;
}

void run_sox(benchmark::State& state, std::vector<std::string> args, const std::string& name) {
    const auto run = bench_files::run_sox(std::move(args));
    if (!run) {
        state.SkipWithError("sox failed");
        return;
    }
    state.SetIterationTime(run->wall);
    record(name, Timing{run->cpu, run->wall});
}

void BM_RegisterFiveMinutesAt48k(benchmark::State& state) {
    const auto& f = files();
    test_support::ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options());
    host.write_line(test_support::configure_line("c", {.block_size = 256, .max_tracks = 8, .max_voices = 64}));
    host.read_line();
    int n = 0;
    for (auto _ : state) {
        // A new asset id each time, so every request decodes and converts.
        const std::string id = std::to_string(n++);
        const std::string line = R"({"id":"r","type":"register_sample_asset","assetId":"long)" + id +
                                 R"(","absolutePath":")" + f.long_wav() + R"(","format":"wav","bufferId":)" + id +
                                 R"(,"usage":"clip"})";
        if (!timed_request(state, host, line, "register")) return;
        // Unregistering drops the audio before the next round.
        host.write_line(R"({"id":"u","type":"unregister_sample_asset","assetId":"long)" + id + R"("})");
        host.read_line();
    }
    state.counters["x_realtime"] = LONG_SECONDS / g_best["register"].wall;
}

void BM_SoxRateV(benchmark::State& state) {
    const auto& f = files();
    for (auto _ : state)
        run_sox(state, {f.long_wav(), "-r", "48000", f.out("sox_rate.wav"), "rate", "-v"}, "sox_rate_v");
    state.counters["x_realtime"] = LONG_SECONDS / g_best["sox_rate_v"].wall;
}

void BM_NormalizeSampleProfile(benchmark::State& state) {
    const auto& f = files();
    test_support::ChildProcess host(ORVO_AUDIO_HOST_BIN, host_options());
    int n = 0;
    for (auto _ : state) {
        const std::string out = f.out("normalized" + std::to_string(n++) + ".wav");
        const std::string line = R"({"id":"n","type":"normalize_sound_candidate","inputFilePath":")" +
                                 f.candidate_wav() + R"(","outputFilePath":")" + out +
                                 R"(","profileId":"orvo.generated-sample.v1","profileVersion":"1"})";
        if (!timed_request(state, host, line, "normalize")) return;
        std::remove(out.c_str());
    }
    state.counters["x_realtime"] = CANDIDATE_SECONDS / g_best["normalize"].wall;
}

void BM_SoxRateNorm(benchmark::State& state) {
    const auto& f = files();
    for (auto _ : state) {
        run_sox(state,
                {f.candidate_wav(), "-e", "floating-point", "-b", "32", f.out("sox_norm.wav"), "rate", "48000", "norm",
                 "-1"},
                "sox_rate_norm");
    }
    state.counters["x_realtime"] = CANDIDATE_SECONDS / g_best["sox_rate_norm"].wall;
}

sample_decode::DecodedSamplePcm half_second(std::uint32_t rate) {
    std::vector<float> tone(rate / 2);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    return sample_decode::DecodedSamplePcm::from_vecs(tone, tone, 2, rate);
}

void BM_ConvertHalfSecondSharedTable(benchmark::State& state) {
    const auto input = half_second(44100);
    for (auto _ : state) benchmark::DoNotOptimize(sample_resample::resample_pcm_to_rate_cancellable(input, 48000, {}));
}

void BM_ConvertHalfSecondBuildingTheTable(benchmark::State& state) {
    const auto input = half_second(44100);
    for (auto _ : state) {
        // Other ratios, used in between (not timed), push this one's table out of the cache.
        state.PauseTiming();
        for (std::uint32_t rate = 8001; rate < 8001 + 2 * 9; rate += 2)
            (void)sinc_resampler::kernel_tables_for(rate, 48000);
        state.ResumeTiming();
        benchmark::DoNotOptimize(sample_resample::resample_pcm_to_rate_cancellable(input, 48000, {}));
    }
}

BENCHMARK(BM_ConvertHalfSecondSharedTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertHalfSecondBuildingTheTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterFiveMinutesAt48k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxRateV)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeSampleProfile)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxRateNorm)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void print_ratio(const char* what, double seconds, const char* ours, const char* peer) {
    if (!g_best.contains(ours) || !g_best.contains(peer)) return;
    const Timing a = g_best[ours];
    const Timing b = g_best[peer];
    std::printf(
        "%s: ours %.3f s wall (%.1fx realtime), %.3f s CPU; sox %.3f s wall (%.1fx realtime), %.3f s CPU; "
        "wall ratio ours/sox = %.2f, CPU ratio ours/sox = %.2f\n",
        what, a.wall, seconds / a.wall, a.cpu, b.wall, seconds / b.wall, b.cpu, a.wall / b.wall, a.cpu / b.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratio("register 5 min 44.1 kHz stereo WAV at 48 kHz", LONG_SECONDS, "register", "sox_rate_v");
    print_ratio("normalise 30 s 44.1 kHz stereo WAV, sample profile", CANDIDATE_SECONDS, "normalize", "sox_rate_norm");
    return 0;
}
