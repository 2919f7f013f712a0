// Decoding and resampling a 5-minute 44.1 kHz stereo WAV to 48 kHz, beside
// `sox in.wav -r 48000 out.wav rate -v`; and our WAV reader beside libsndfile
// reading the same file.
//
// Times are CPU seconds (user + system; for sox those of the child process),
// so that a busy machine does not distort the comparison; wall times are
// printed too. x-realtime = 300 s of audio / time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <sndfile.h>
#include <sys/wait.h>
#include <time.h>

#include "process_harness.h"
#include "beside_sox.h"
#include "samples/sample_decode.h"
#include "samples/sample_resample.h"

namespace {

// Compares CPU time on one generated WAV file: our decoding plus resampling against a sox process,
// and our reader against libsndfile. Work inside this process goes through one timing helper,
// while sox is measured from the resource usage of its child process. Both routes hand the CPU
// time to the benchmark library and keep the best run by name in a shared map. After the
// benchmarks, main looks up those names to print the ratios, so the strings must match in both
// places.
constexpr double AUDIO_SECONDS = 300.0;
constexpr int RATE = 44100;

struct Timing {
    double cpu = 0;
    double wall = 0;
};

std::map<std::string, Timing> g_best;  // best iteration per benchmark

// The lowest CPU time wins, and the wall time stays with that run: after 0.9 s CPU / 1.2 s wall
// and 0.8 / 1.5, the entry is 0.8 / 1.5.
void record(const std::string& name, Timing t) {
    auto it = g_best.find(name);
    if (it == g_best.end() || t.cpu < it->second.cpu) g_best[name] = t;
}

// This clock adds up all threads of the process, so spreading work over threads does not make it
// look cheaper. It does not include child processes.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The clock's starting point is arbitrary, so only differences between two calls mean anything.
double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes the input once for all benchmarks: 13,230,000 frames of 4 bytes, about 53 MB of samples.
// The directory is declared first because the paths are made from it.
class Fixture {
public:
    Fixture() {
        input_ = dir_.file("in.wav");
        output_ = dir_.file("out.wav");
        bench_files::write_stereo_test_wav(input_, AUDIO_SECONDS, RATE, 1);
    }
    const std::string& input() const { return input_; }
    const std::string& output() const { return output_; }

private:
    test_support::TempDir dir_;
    std::string input_;
    std::string output_;
};

// Built on first use; the benchmarks call it ahead of their loops, so writing the file is not
// timed.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Runs the work once per iteration and reports its CPU time as the iteration time, so a benchmark
// using this must be registered with UseManualTime. The x_realtime counter comes from the best
// iteration, not the average: 0.5 s gives 600.
template <typename Work>
void timed(benchmark::State& state, const std::string& name, Work work) {
    for (auto _ : state) {
        const double cpu0 = process_cpu_seconds();
        const double wall0 = wall_seconds();
        work();
        const Timing t{process_cpu_seconds() - cpu0, wall_seconds() - wall0};
        state.SetIterationTime(t.cpu);
        record(name, t);
    }
    state.counters["x_realtime"] = AUDIO_SECONDS / g_best[name].cpu;
}

void BM_OursDecodeResampleTo48k(benchmark::State& state) {
    const auto& f = fixture();
    timed(state, "ours_decode_resample", [&] {
        auto decoded = sample_decode::decode_sample_file(f.input(), "wav");
        if (!decoded) state.SkipWithError(decoded.error().message().c_str());
        auto out = sample_resample::resample_pcm_to_rate_cancellable(decoded->pcm, 48000, {});
        if (!out) state.SkipWithError(out.error().message().c_str());
        benchmark::DoNotOptimize(out->left()->data());
    });
}

void BM_SoxRateV(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        // Covers the whole sox process, including its start and writing the output file, whereas
        // our side keeps its result in memory.
        const auto run = bench_files::run_sox({f.input(), "-r", "48000", f.output(), "rate", "-v"});
        if (!run) {
            state.SkipWithError("sox failed");
            return;
        }
        const Timing t{run->cpu, run->wall};
        state.SetIterationTime(t.cpu);
        record("sox", t);
    }
    state.counters["x_realtime"] = AUDIO_SECONDS / g_best["sox"].cpu;
}

void BM_OursWavReader(benchmark::State& state) {
    const auto& f = fixture();
    timed(state, "ours_wav_read", [&] {
        // The same decode call as in the resampling benchmark, so the gap between the two is
        // roughly the resampler's share.
        auto decoded = sample_decode::decode_sample_file(f.input(), "wav");
        if (!decoded) state.SkipWithError(decoded.error().message().c_str());
        benchmark::DoNotOptimize(decoded->pcm.left()->data());
    });
}

void BM_LibsndfileRead(benchmark::State& state) {
    const auto& f = fixture();
    timed(state, "libsndfile_read", [&] {
        SF_INFO info{};
        SNDFILE* sf = sf_open(f.input().c_str(), SFM_READ, &info);
        // The same huge-page backed buffer as our reader gets, so only the reading differs.
        std::vector<float> interleaved;
        // Samples over both channels, 26,460,000 here; the read call below counts in frames
        // instead.
        const auto samples = static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels);
        sample_decode::reserve_samples(interleaved, samples);
        interleaved.resize(samples);
        sf_readf_float(sf, interleaved.data(), info.frames);
        sf_close(sf);
        benchmark::DoNotOptimize(interleaved.data());
    });
}

BENCHMARK(BM_OursDecodeResampleTo48k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxRateV)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursWavReader)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibsndfileRead)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void print_ratio(const char* what, const char* ours, const char* peer) {
    // Checked first because operator[] would insert a zero entry for a benchmark that was filtered
    // out or failed, and the divisions need real times. The ratio compares times, so below 1 means
    // ours used less CPU: 0.5 s against 2 s prints 0.25.
    if (!g_best.contains(ours) || !g_best.contains(peer)) return;
    const Timing a = g_best[ours];
    const Timing b = g_best[peer];
    std::printf(
        "%s: ours %.3f s CPU (%.0fx realtime, %.3f s wall), %s %.3f s CPU (%.0fx realtime, %.3f s wall), "
        "time ratio ours/%s = %.2f\n",
        what, a.cpu, AUDIO_SECONDS / a.cpu, a.wall, peer, b.cpu, AUDIO_SECONDS / b.cpu, b.wall, peer, a.cpu / b.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratio("5 min 44.1 kHz stereo WAV -> 48 kHz", "ours_decode_resample", "sox");
    print_ratio("reading the same WAV", "ours_wav_read", "libsndfile_read");
    return 0;
}
