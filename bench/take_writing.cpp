// Writing a finished take: our float WAV writer (68-byte header, 8192-byte
// write buffer) against libsndfile writing the same 32-bit float
// WAVE_FORMAT_EXTENSIBLE file from the same one-second chunks, for a stereo
// take of 10 s at 48 kHz. Both write to a file in the system's temporary
// folder, each time new (page cache; no sync), so the figures compare the
// writers' own work. Throughput in MB/s of audio data, on wall time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <sndfile.h>

#include "audio/input_capture.h"
#include "support/file_io.h"

namespace {

constexpr std::uint32_t RATE = 48000;
constexpr std::uint16_t CHANNELS = 2;
constexpr std::uint64_t FRAMES = 10 * RATE;

input_capture::CaptureBuffer take() {
    input_capture::CaptureBuffer b;
    b.sample_rate = RATE;
    b.channels = CHANNELS;
    b.chunk_samples = static_cast<std::uint64_t>(RATE) * CHANNELS;
    for (std::uint64_t i = 0; i < FRAMES * CHANNELS; ++i) {
        if (b.chunks.empty() || b.chunks.back().size() == b.chunk_samples) b.chunks.emplace_back();
        b.chunks.back().push_back(0.25f * std::sin(0.0131f * static_cast<float>(i)));
        ++b.total_samples;
    }
    return b;
}

std::string path(const char* name) { return "/tmp/orvo-bench-" + std::to_string(::getpid()) + "-" + name; }

void BM_TakeWriterOurs(benchmark::State& state) {
    const auto buffer = take();
    const std::string file_path = path("ours.wav");
    for (auto _ : state) {
        ::unlink(file_path.c_str());
        auto file = file_io::TemporaryFile::create_exclusive(file_path);
        if (!file || !input_capture::write_take_wav(*file, buffer, FRAMES) || !file->close()) {
            state.SkipWithError("write failed");
            break;
        }
        file->release();
    }
    ::unlink(file_path.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FRAMES * CHANNELS * sizeof(float)));
}

void BM_TakeWriterLibsndfile(benchmark::State& state) {
    const auto buffer = take();
    const std::string file_path = path("sndfile.wav");
    for (auto _ : state) {
        ::unlink(file_path.c_str());
        SF_INFO info{};
        info.samplerate = RATE;
        info.channels = CHANNELS;
        info.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
        SNDFILE* snd = sf_open(file_path.c_str(), SFM_WRITE, &info);
        if (snd == nullptr) {
            state.SkipWithError("sf_open failed");
            break;
        }
        for (const auto& chunk : buffer.chunks)
            sf_write_float(snd, chunk.data(), static_cast<sf_count_t>(chunk.size()));
        sf_close(snd);
    }
    ::unlink(file_path.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FRAMES * CHANNELS * sizeof(float)));
}

BENCHMARK(BM_TakeWriterOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TakeWriterLibsndfile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
