// "open_device" through the sidecar on the null device, with 20 registered
// 10 s stereo 44.1 kHz samples on an engine configured at 44.1 kHz. A stream
// at another rate sends every sample again at the stream's rate before its
// first buffers, converting on the host loop as "configure" does, and keeps
// the conversions at that rate only:
// - a start at 48 kHz that converts all 20 (the samples are registered again,
//   untimed, before each start, which drops any conversion);
// - a start at 48 kHz after one at 48 kHz with other buffers (a stream
//   replaced at the rate in use), the conversions kept;
// - a start at 48 kHz after one at 44.1 kHz: the conversions went with the
//   rate left, so all 20 convert again;
// - a start at 48 kHz with no sample registered, for reference.
// Times are wall seconds from the request to its reply.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "beside_sox.h"
#include "engine_setup.h"
#include "process_harness.h"
#include "stdio_sidecar.h"

namespace {

constexpr int SAMPLES = 20;
constexpr double SECONDS = 10.0;

const std::string& sample_file() {
    static test_support::TempDir dir;
    static const std::string path = [] {
        const std::string file = dir.file("ten_seconds.wav");
        bench_files::write_stereo_test_wav(file, SECONDS, 44100, 7);
        return file;
    }();
    return path;
}

struct Sidecar {
    test_support::ChildProcess host{
        ORVO_AUDIO_HOST_BIN, test_support::null_device_sidecar({"ORVO_AUDIO_HOST_LOG", "ORVO_AUDIO_HOST_DEBUG_LATCH",
                                                                "ORVO_AUDIO_HOST_ALLOWED_SAMPLE_ROOTS"})};

    bool ok(const std::string& line) {
        host.write_line(line);
        const auto reply = host.read_line(std::chrono::seconds(120));
        return reply && reply->find("\"ok\":true") != std::string::npos;
    }
    // Registers (again) the 20 samples and waits for every reply.
    bool register_all() {
        for (int i = 1; i <= SAMPLES; ++i) {
            const std::string id = std::to_string(i);
            host.write_line(R"({"id":"r","type":"register_sample_asset","assetId":"s)" + id + R"(","absolutePath":")" +
                            sample_file() + R"(","format":"wav","bufferId":)" + id + R"(,"usage":"clip"})");
        }
        for (int i = 0; i < SAMPLES; ++i) {
            const auto reply = host.read_line(std::chrono::seconds(120));
            if (!reply || reply->find("\"ok\":true") == std::string::npos) return false;
        }
        return true;
    }
    // The wall time of one "open_device" at `rate` (and `buffer_frames`,
    // when not 0); negative when it failed.
    double timed_open(int rate, int buffer_frames = 0) {
        const std::string buffer = buffer_frames != 0 ? R"(,"bufferFrames":)" + std::to_string(buffer_frames) : "";
        const auto start = std::chrono::steady_clock::now();
        if (!ok(R"({"id":"o","type":"open_device","sampleRate":)" + std::to_string(rate) + buffer + "}")) return -1.0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// Configured at 44.1 kHz, a stream open at 44.1 kHz, `samples` registered,
// and with `warm` a stream at 48 kHz started once (its conversions kept).
bool prepare(benchmark::State& state, Sidecar& s, bool samples, bool warm) {
    if (s.ok(test_support::configure_line("c", {.sample_rate = 44100, .block_size = 256, .max_tracks = 8})) &&
        s.timed_open(44100) >= 0.0 && (!samples || s.register_all()) && (!warm || s.timed_open(48000) >= 0.0))
        return true;
    state.SkipWithError("the sidecar did not prepare");
    return false;
}

struct Case {
    bool samples;
    bool register_each_time;
    int rate_before;  // the untimed start before each timed one at 48 kHz
    int buffer_before = 0;
};

void run(benchmark::State& state, const Case& c) {
    Sidecar s;
    if (!prepare(state, s, c.samples, !c.register_each_time)) return;
    for (auto _ : state) {
        if (s.timed_open(c.rate_before, c.buffer_before) < 0.0 || (c.register_each_time && !s.register_all())) {
            state.SkipWithError("the untimed steps failed");
            return;
        }
        const double seconds = s.timed_open(48000);
        if (seconds < 0.0) {
            state.SkipWithError("open_device failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

void BM_StreamStartConvertingTwentySamples(benchmark::State& state) { run(state, {true, true, 44100}); }
void BM_StreamStartWithConversionsKept(benchmark::State& state) { run(state, {true, false, 48000, 128}); }
void BM_StreamStartBackAtARateLeft(benchmark::State& state) { run(state, {true, false, 44100}); }
void BM_StreamStartWithoutSamples(benchmark::State& state) { run(state, {false, false, 44100}); }

BENCHMARK(BM_StreamStartConvertingTwentySamples)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamStartWithConversionsKept)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamStartBackAtARateLeft)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamStartWithoutSamples)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
