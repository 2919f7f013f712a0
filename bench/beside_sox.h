#pragma once
// What the benchmarks that run beside the `sox` tool share: the test WAV (a
// 16-bit stereo file of two tones per channel under seeded noise, so that sox
// and our code read the very same bytes) and one timed sox run.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sndfile.h>

extern char** environ;

namespace bench_files {

inline void write_stereo_test_wav(const std::string& path, double seconds, int rate, unsigned seed) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<short> pcm(frames * 2);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.02);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double l = 0.4 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 5000 * t) + noise(rng);
        const double r = 0.4 * std::sin(2 * M_PI * 660 * t) + 0.2 * std::sin(2 * M_PI * 9000 * t) + noise(rng);
        pcm[2 * i] = static_cast<short>(std::lround(std::clamp(l, -1.0, 1.0) * 32767));
        pcm[2 * i + 1] = static_cast<short>(std::lround(std::clamp(r, -1.0, 1.0) * 32767));
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_short(f, pcm.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

struct SoxRun {
    double cpu = 0;   // user + system seconds of the sox process
    double wall = 0;  // seconds from start to exit
};

// Runs `sox` with the arguments; none when it cannot start or fails.
inline std::optional<SoxRun> run_sox(std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("sox"));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return SoxRun{cpu, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

}  // namespace bench_files
