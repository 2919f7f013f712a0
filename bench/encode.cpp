// orvo-encode against the reference tools on one 5-minute stereo 48 kHz input:
// FLAC against the flac tool (same block size, LPC order, precision,
// apodization, stereo and partition settings), MP3 against the lame tool
// (same constant bitrate, quality and joint stereo), and WAV against a plain
// read-and-write copy of the input, which is what the disk allows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "process_harness.h"

namespace {

constexpr std::size_t FRAMES = 48000 * 300;

test_support::TempDir* g_dir = nullptr;
std::map<std::string, double> g_seconds;  // best wall time per benchmark

void run_checked(benchmark::State& state, const std::string& program, std::vector<std::string> args) {
    test_support::SpawnOptions options;
    options.args = std::move(args);
    auto result = test_support::run_process(program, options, {}, std::chrono::minutes(5));
    if (result.status != 0) state.SkipWithError((program + " failed: " + result.out + result.err).c_str());
}

void timed(benchmark::State& state, const std::string& key, const std::string& program,
           const std::vector<std::string>& args) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        run_checked(state, program, args);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto [it, fresh] = g_seconds.emplace(key, seconds);
        if (!fresh) it->second = std::min(it->second, seconds);
    }
    state.counters["MB_in/s"] = benchmark::Counter(static_cast<double>(FRAMES * 8 * state.iterations()),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

std::vector<std::string> encode_args(const std::string& out, std::vector<std::string> format) {
    std::vector<std::string> args = {"--input", g_dir->file("in.raw"), "--output", g_dir->file(out), "--sample-rate",
                                     "48000",   "--channels",          "2"};
    args.insert(args.end(), format.begin(), format.end());
    return args;
}

void BM_orvo_flac16(benchmark::State& state) {
    timed(state, "orvo_flac", ORVO_ENCODE_BIN, encode_args("out.flac", {"--format", "flac", "--bit-depth", "16"}));
}
void BM_flac_tool(benchmark::State& state) {
    timed(state, "flac_tool", "/usr/bin/flac",
          {"-s", "-f", "--no-padding", "--no-seektable", "-b", "4096", "-l", "10", "-q", "15", "-m", "-r", "5", "-A",
           "tukey(0.4)", g_dir->file("ref16.wav"), "-o", g_dir->file("ref.flac")});
}
void BM_orvo_mp3_192(benchmark::State& state) {
    timed(state, "orvo_mp3", ORVO_ENCODE_BIN, encode_args("out.mp3", {"--format", "mp3", "--bitrate", "192"}));
}
void BM_lame_tool(benchmark::State& state) {
    timed(state, "lame_tool", "/usr/bin/lame",
          {"--quiet", "--cbr", "-b", "192", "-q", "2", "-m", "j", g_dir->file("ref16.wav"), g_dir->file("ref.mp3")});
}
void BM_orvo_wav32f(benchmark::State& state) {
    timed(state, "orvo_wav32f", ORVO_ENCODE_BIN, encode_args("out32.wav", {"--format", "wav", "--bit-depth", "32f"}));
}
void BM_orvo_wav16(benchmark::State& state) {
    timed(state, "orvo_wav16", ORVO_ENCODE_BIN, encode_args("out16.wav", {"--format", "wav", "--bit-depth", "16"}));
}
void BM_file_copy(benchmark::State& state) {
    // Plain read and write through user space, as any writer must (cp may copy inside the kernel).
    timed(state, "file_copy", "/bin/dd",
          {"if=" + g_dir->file("in.raw"), "of=" + g_dir->file("copy.raw"), "bs=256K", "status=none"});
}

BENCHMARK(BM_orvo_flac16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_flac_tool)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_orvo_mp3_192)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lame_tool)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_orvo_wav32f)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_orvo_wav16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_file_copy)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two tones with a little seeded noise, like a rendered mix.
void write_input(const std::string& path) {
    std::vector<float> block(2 * 48000);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.03f, 0.03f);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t start = 0; start < FRAMES; start += 48000) {
        for (std::size_t i = 0; i < 48000; ++i) {
            const double t = static_cast<double>(start + i) / 48000.0;
            block[2 * i] =
                static_cast<float>(0.5 * std::sin(2 * M_PI * 220.0 * t) + 0.2 * std::sin(2 * M_PI * 1760.0 * t)) +
                noise(rng);
            block[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 330.0 * t)) + noise(rng);
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof(float)));
    }
}

// CPU time (user and system) of the reaped children so far.
double children_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto sec = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct RunTimes {
    double wall = -1.0;  // negative: the run failed
    double cpu = 0.0;
};

RunTimes run_times(const std::string& program, const std::vector<std::string>& args) {
    test_support::SpawnOptions options;
    options.args = args;
    const double cpu0 = children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto result = test_support::run_process(program, options, {}, std::chrono::minutes(5));
    RunTimes t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = children_cpu_seconds() - cpu0;
    if (result.status != 0) t.wall = -1.0;
    return t;
}

// Ours against a reference tool in alternating rounds (ours, theirs, ours,
// ...), medians: a loaded machine moves both the same way. Wall time is what
// the goal names (ours may overlap reading with encoding on a second core);
// CPU time shows the work done, whatever the machine's load.
void compare_alternating(const char* what, int rounds, const std::vector<std::string>& ours_args,
                         const std::string& tool, const std::vector<std::string>& tool_args, const char* goal) {
    std::vector<double> ours_wall, theirs_wall, ours_cpu, theirs_cpu;
    for (int round = 0; round < rounds; ++round) {
        const RunTimes a = run_times(ORVO_ENCODE_BIN, ours_args);
        const RunTimes b = run_times(tool, tool_args);
        if (a.wall < 0 || b.wall < 0) {
            std::printf("%s: alternating comparison failed to run\n", what);
            return;
        }
        ours_wall.push_back(a.wall);
        theirs_wall.push_back(b.wall);
        ours_cpu.push_back(a.cpu);
        theirs_cpu.push_back(b.cpu);
    }
    auto median = [](std::vector<double> v) {
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    const double a = median(ours_wall);
    const double b = median(theirs_wall);
    std::printf("%s, %d alternating rounds, medians: %.3f s vs %.3f s  ratio %.3f (%s)\n", what, rounds, a, b, a / b,
                goal);
    std::printf("  CPU time of the same runs, medians: %.3f s vs %.3f s  ratio %.3f\n", median(ours_cpu),
                median(theirs_cpu), median(ours_cpu) / median(theirs_cpu));
}

void print_ratio(const char* what, const std::string& ours, const std::string& reference, const char* goal) {
    if (!g_seconds.contains(ours) || !g_seconds.contains(reference)) return;
    std::printf("%-34s %8.3f s vs %8.3f s  ratio %.3f (%s)\n", what, g_seconds[ours], g_seconds[reference],
                g_seconds[ours] / g_seconds[reference], goal);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    test_support::TempDir dir;
    g_dir = &dir;
    write_input(dir.file("in.raw"));
    // The reference tools read integers: give them our 16-bit WAV of the same input.
    {
        test_support::SpawnOptions options;
        options.args = {
            "--input", dir.file("in.raw"), "--output", dir.file("ref16.wav"), "--format", "wav", "--bit-depth",
            "16",      "--sample-rate",    "48000",    "--channels",          "2"};
        if (test_support::run_process(ORVO_ENCODE_BIN, options, {}, std::chrono::minutes(2)).status != 0) {
            std::fprintf(stderr, "could not prepare the reference input\n");
            return 1;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nBest wall times, orvo-encode vs reference (ratio = ours / reference):\n");
    print_ratio("FLAC 16-bit vs flac tool", "orvo_flac", "flac_tool", "goal <= 1.0");
    print_ratio("MP3 192k CBR vs lame tool", "orvo_mp3", "lame_tool", "goal <= 1.1");
    print_ratio("WAV 32f vs copying the input", "orvo_wav32f", "file_copy", "disk-bound when near 1");
    print_ratio("WAV 16 (dithered) vs copying input", "orvo_wav16", "file_copy", "half the bytes written");
    compare_alternating("FLAC 16-bit vs flac tool", 5,
                        encode_args("alt.flac", {"--format", "flac", "--bit-depth", "16"}), "/usr/bin/flac",
                        {"-s", "-f", "--no-padding", "--no-seektable", "-b", "4096", "-l", "10", "-q", "15", "-m", "-r",
                         "5", "-A", "tukey(0.4)", dir.file("ref16.wav"), "-o", dir.file("alt_ref.flac")},
                        "goal <= 1.0");
    // One run of each takes seconds: the single runs above are as noisy as
    // the machine's load.
    compare_alternating(
        "MP3 192k CBR vs lame tool", 3, encode_args("alt.mp3", {"--format", "mp3", "--bitrate", "192"}),
        "/usr/bin/lame",
        {"--quiet", "--cbr", "-b", "192", "-q", "2", "-m", "j", dir.file("ref16.wav"), dir.file("alt_ref.mp3")},
        "goal <= 1.1");
    return 0;
}
