// Our full tap analyser (levels, loudness, range, true peak, spectrum, pitch,
// key, tempo, activity) against libebur128 doing integrated loudness, loudness
// range and true peak, on the same 5-minute stereo 48 kHz signal.
#include "analysis/audio_analyzer.h"

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace {

// Builds one synthetic stereo signal and times two analysers over it in equal blocks of 512
// frames. The signal is made once and then shared read-only, with main asking for it before the
// benchmarks run so that its cost stays out of the timings. Each benchmark keeps its own clock
// around a complete analysis, from creating the analyser to reading its results, and leaves its
// speed in a global. Once both have run, main prints the two speeds and their ratio.
constexpr double RATE = 48000.0;
constexpr double SECONDS = 300.0;
constexpr std::size_t BLOCK = 512;

// The same samples in two layouts: separate channels for our analyser and interleaved pairs for
// libebur128, so neither timed loop pays for a conversion.
struct Program {
    std::vector<float> left, right, interleaved;
};

// Music-like: chords of harmonic tones, a bass line, a kick on the beat and noisy
// hats, with quiet and loud sections.
const Program& program() {
    // A function-local static is built on the first call only; the fixed seed below makes repeated
    // runs analyse the same noise.
    static const Program p = [] {
        Program out;
        const auto frames = static_cast<std::size_t>(RATE * SECONDS);
        out.left.resize(frames);
        out.right.resize(frames);
        out.interleaved.resize(2 * frames);
        std::mt19937 rng(2024);
        std::uniform_real_distribution<double> uni(-1.0, 1.0);
        const double beat = 60.0 / 124.0;
        const double roots[] = {110.0, 87.31, 130.81, 98.0};
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / RATE;
            // The root changes every four beats, about 1.94 s at 124 beats per minute, and wraps
            // after four roots: t = 5 s gives 5 / 1.935 = 2.58, so index 2, 130.81 Hz.
            const double root = roots[static_cast<std::size_t>(t / (4 * beat)) % 4];
            const double in_beat = std::fmod(t, beat);
            // Sections last 16 s and start quiet: 0 to 16 s at 0.4, 16 to 32 s at full level. The
            // kick is added after this gain and keeps its level throughout.
            const double section = (static_cast<int>(t / 16.0) % 2 == 0) ? 0.4 : 1.0;
            double chord = 0.0;
            for (double ratio : {1.0, 1.25, 1.5}) {
                for (int h = 1; h <= 3; ++h)
                    chord += std::sin(2.0 * std::numbers::pi * root * 2.0 * ratio * h * t) / (h * h);
            }
            chord *= 0.06 * std::exp(-in_beat * 1.5);
            // Without the factor 2 in the sine, the bass sounds at half the root: 55 Hz for a root
            // of 110.
            const double bass = 0.2 * std::sin(std::numbers::pi * root * t) * std::exp(-in_beat * 3.0);
            const double kick = 0.6 * std::sin(2.0 * std::numbers::pi * 55.0 * in_beat) * std::exp(-in_beat * 25.0);
            // The half-beat shift puts the hat's peak midway between kicks: at t = beat / 2 the
            // remainder is 0 and the decay factor is 1.
            const double hat = 0.08 * uni(rng) * std::exp(-std::fmod(t + beat / 2, beat) * 60.0);
            const double mono = section * (chord + bass) + kick;
            out.left[i] = static_cast<float>(mono + hat);
            // The right channel gets the hat at half level and inverted, so the channels differ in
            // more than gain.
            out.right[i] = static_cast<float>(0.9 * mono - 0.5 * hat);
            out.interleaved[2 * i] = out.left[i];
            out.interleaved[2 * i + 1] = out.right[i];
        }
        return out;
    }();
    return p;
}

// These stay 0 until their benchmark has run, which main uses to tell whether a comparison is
// possible.
double g_ours_x_realtime = 0.0;
double g_ebur128_x_realtime = 0.0;

void BM_OurFullAnalyzer(benchmark::State& state) {
    const Program& p = program();
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto analyzer = analysis::AudioAnalyzer::create(static_cast<float>(RATE));
        for (std::size_t pos = 0; pos < p.left.size(); pos += BLOCK) {
            const std::size_t n = std::min(BLOCK, p.left.size() - pos);
            (void)analyzer->push_block(std::span(p.left).subspan(pos, n), std::span(p.right).subspan(pos, n));
        }
        // Finishing consumes the analyser through the move, which is why each iteration creates a
        // new one.
        auto result = std::move(*analyzer).finish_with_options(false);
        benchmark::DoNotOptimize(result);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Audio analysed divided by time spent: 3 iterations taking 1.5 s in total give 900 / 1.5 =
    // 600x realtime.
    g_ours_x_realtime = SECONDS * static_cast<double>(state.iterations()) / seconds;
    state.counters["x_realtime"] = g_ours_x_realtime;
}

void BM_Libebur128_I_LRA_TP(benchmark::State& state) {
    const Program& p = program();
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(RATE),
                                         EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
        const std::size_t frames = p.left.size();
        for (std::size_t pos = 0; pos < frames; pos += BLOCK) {
            const std::size_t n = std::min(BLOCK, frames - pos);
            // The offset is doubled because a frame is two floats, while n counts frames, not
            // samples.
            ebur128_add_frames_float(st, p.interleaved.data() + 2 * pos, n);
        }
        double integrated = 0.0, range = 0.0, tp_l = 0.0, tp_r = 0.0;
        ebur128_loudness_global(st, &integrated);
        ebur128_loudness_range(st, &range);
        ebur128_true_peak(st, 0, &tp_l);
        ebur128_true_peak(st, 1, &tp_r);
        // The sum makes all four measures count as used, so the compiler cannot drop them.
        benchmark::DoNotOptimize(integrated + range + tp_l + tp_r);
        ebur128_destroy(&st);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    g_ebur128_x_realtime = SECONDS * static_cast<double>(state.iterations()) / seconds;
    state.counters["x_realtime"] = g_ebur128_x_realtime;
}

BENCHMARK(BM_OurFullAnalyzer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Libebur128_I_LRA_TP)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    program();  // build the signal outside the timed runs
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // With a benchmark filter one speed may still be 0; the check then skips the line and avoids
    // dividing by zero. The ratio compares speeds, so above 1 means ours is faster.
    if (g_ours_x_realtime > 0.0 && g_ebur128_x_realtime > 0.0) {
        std::printf(
            "analysis: ours (all measures) %.1fx realtime, libebur128 (I+LRA+TP) %.1fx realtime, ratio ours/libebur128 %.2f\n",
            g_ours_x_realtime, g_ebur128_x_realtime, g_ours_x_realtime / g_ebur128_x_realtime);
    }
    return 0;
}
