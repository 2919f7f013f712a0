// Cost of the effect kinds per 256-frame stereo block at 48 kHz, of a 64-track
// chain with 4 effects per track, and a side-by-side of every kind with the
// nearest effect of the sox tool on the same signal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include "effects/effect_block.h"
#include "effects/effect_slot.h"
#include "engine_runtime/arena_layout.h"
#include "process_harness.h"

namespace {

using effect_slot::EffectKind;
constexpr float SR = 48000.0f;
constexpr std::size_t BLOCK = 256;

// One slot with its own header, bank, state and rings.
struct Slot {
    std::uint32_t kind;
    std::vector<float> header = std::vector<float>(effect_slot::HEADER_VALUES, 0.0f);
    std::vector<float> bank;
    std::vector<float> state;
    std::vector<float> ring_l, ring_r;
    float smoothing;

    // The enum value is kept as a plain integer for the effect_block calls and is also written to
    // the header as a float. The parameter list must not be longer than PARAM_VALUES, since the
    // resize below would cut it off.
    Slot(EffectKind k, std::vector<float> params) : kind(static_cast<std::uint32_t>(k)), bank(std::move(params)) {
        header[effect_slot::H_KIND] = static_cast<float>(kind);
        header[effect_slot::H_ENABLED] = 1.0f;
        // Taken before the bank is padded with zeros, so it counts the parameters really given: 5
        // for the filter in make, not PARAM_VALUES.
        header[effect_slot::H_PARAM_COUNT] = static_cast<float>(bank.size());
        header[effect_slot::H_RAMP_MS] = 10.0f;
        bank.resize(effect_slot::PARAM_VALUES, 0.0f);
        state.assign(effect_block::state_floats(kind), 0.0f);
        ring_l.assign(engine_runtime::arena_layout::kind_line_frames(kind, SR), 0.0f);
        // Sized from ring_l, which therefore has to be assigned first.
        ring_r.assign(ring_l.size(), 0.0f);
        // The same 10 ms as H_RAMP_MS above; change the two together.
        smoothing = effect_block::slot_smoothing_coefficient(10.0f, SR);
    }
    // Works on the caller's buffers directly. State and rings stay in the slot between calls, so
    // successive calls must pass successive blocks of one signal; use a new Slot to start from
    // silence.
    void process(float* l, float* r, std::size_t n) {
        effect_block::process_effect_block(kind, header, bank, state, ring_l, ring_r, SR, smoothing,
                                           std::span<float>(l, n), std::span<float>(r, n));
    }
};

// The argument is this benchmark's own numbering, not an EffectKind value: 9 is the distortion
// again with its last parameter set to 1, and 10 the limiter with a lower first parameter. Each
// call returns a fresh slot with zeroed state.
Slot make(int which) {
    switch (which) {
        case 1: return Slot(EffectKind::Filter, {1, 1200, 0.8f, 1, 24});
        case 2: return Slot(EffectKind::Eq, {6, -4, 3});
        case 3: return Slot(EffectKind::Compressor, {-20, 4, 10, 100, 6, 0, 1, 80, 0});
        case 4: return Slot(EffectKind::Limiter, {-6, 50, -1, 2, 1});
        case 5: return Slot(EffectKind::Delay, {0.25f, 0.4f, 0.3f, 6000, 0, 0, 0});
        case 6: return Slot(EffectKind::Chorus, {0.5f, 20, 0.5f, 0.5f, 3, 90, 0.3f});
        case 7: return Slot(EffectKind::Reverb, {2, 0.3f, 10, 1, 6000, 160, 1});
        case 8: return Slot(EffectKind::Distortion, {0.5f, 0.5f, 0, 8000, 0, 0});
        case 9:
            return Slot(EffectKind::Distortion, {0.5f, 0.5f, 0, 8000, 0, 1});  // oversampled
        // Held at -20 dB: the test signal's peaks (about -8 dB) are reduced all the time.
        case 10: return Slot(EffectKind::Limiter, {-20, 50, -1, 2, 1});
        default: break;
    }
    // Reached for a number without a case: a filter with a parameter count of 0 and an all-zero
    // bank.
    return Slot(EffectKind::Filter, {});
}

// A 220 Hz tone plus seeded noise. The tone is the same for every seed and only the noise differs,
// and a given seed repeats exactly, so runs can be compared.
std::vector<float> test_signal(std::size_t frames, std::uint32_t seed) {
    std::vector<float> v(frames);
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < frames; ++i) {
        // A linear congruential generator that relies on unsigned arithmetic wrapping at 32 bits.
        s = s * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly. Dividing by 2^23 gives 0
        // up to just under 2, and subtracting 1 centres that on zero.
        const float noise = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
        const float tone = std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * static_cast<float>(i) / SR);
        // The weights bound the sum at 0.4 in magnitude, so the signal stays clear of full scale.
        v[i] = 0.3f * tone + 0.1f * noise;
    }
    return v;
}

// Percent of one 256-frame block's real-time budget (5.33 ms at 48 kHz) used
// per iteration: time / (iterations * budget / 100).
benchmark::Counter budget_percent(const benchmark::State& st) {
    const double budget_s = static_cast<double>(BLOCK) / SR;
    // kIsRate divides the value by the elapsed time and kInvert turns the result over, which
    // yields the percentage. For example, 1000 iterations in 0.0533 s: the value is 0.0533, the
    // rate 1, and the counter shows 1 percent.
    return benchmark::Counter(static_cast<double>(st.iterations()) * budget_s / 100.0,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Indexed by the numbers make takes, with an unused entry at 0. A new case there needs a name here
// as well as a wider range in the BM_EffectBlock registration, or the label lookup runs past the
// end.
const char* const KIND_NAMES[] = {"",       "filter", "eq",         "compressor",    "limiter",         "delay",
                                  "chorus", "reverb", "distortion", "distortion_hq", "limiter_reducing"};

void BM_EffectBlock(benchmark::State& st) {
    const int which = static_cast<int>(st.range(0));
    Slot slot = make(which);
    const auto src_l = test_signal(BLOCK * 64, 1);
    const auto src_r = test_signal(BLOCK * 64, 2);
    std::vector<float> l(BLOCK), r(BLOCK);
    std::size_t block = 0;
    for (auto _ : st) {
        // Cycles through 64 prepared blocks, about 0.34 s of audio, so the effect sees changing
        // input without the signal being generated inside the timed loop. The slot is not reset
        // when the cycle wraps.
        const std::size_t at = (block++ % 64) * BLOCK;
        // The buffers are refilled every time because process overwrites them; without this the
        // effect would be fed its own output. The copy is part of the measured time.
        std::copy_n(src_l.data() + at, BLOCK, l.data());
        std::copy_n(src_r.data() + at, BLOCK, r.data());
        slot.process(l.data(), r.data(), BLOCK);
        benchmark::DoNotOptimize(l.data());
        benchmark::ClobberMemory();
    }
    st.SetLabel(KIND_NAMES[which]);
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * BLOCK));
    st.counters["budget_pct"] = budget_percent(st);
}
BENCHMARK(BM_EffectBlock)->DenseRange(1, 10)->Unit(benchmark::kMicrosecond);

// 64 tracks, 4 effects each: filter, eq, compressor and one of the other kinds in turn.
void BM_Chain64Tracks4Effects(benchmark::State& st) {
    constexpr int TRACKS = 64;
    std::vector<Slot> slots;
    slots.reserve(TRACKS * 4);
    // Numbers for make. Spread over 64 tracks, limiter, delay, chorus and reverb occur 13 times
    // each and distortion 12 times.
    const int fourth[] = {4, 5, 6, 7, 8};
    for (int t = 0; t < TRACKS; ++t) {
        slots.push_back(make(1));
        slots.push_back(make(2));
        slots.push_back(make(3));
        slots.push_back(make(fourth[t % 5]));
    }
    // Holds one block per track, so each track gets its own stretch of the signal, the same one in
    // every iteration and on both channels.
    const auto src = test_signal(BLOCK * TRACKS, 3);
    std::vector<float> l(BLOCK * TRACKS), r(BLOCK * TRACKS);
    for (auto _ : st) {
        std::copy(src.begin(), src.end(), l.begin());
        std::copy(src.begin(), src.end(), r.begin());
        for (int t = 0; t < TRACKS; ++t) {
            // A track's four slots lie next to each other and run in series on the same block.
            // Track 2, effect 3 is slot 11, the chorus. One iteration covers all tracks, so
            // budget_pct is the share of a block period that the whole set needs.
            for (int e = 0; e < 4; ++e)
                slots[static_cast<std::size_t>(t * 4 + e)].process(l.data() + t * BLOCK, r.data() + t * BLOCK, BLOCK);
        }
        benchmark::DoNotOptimize(l.data());
        benchmark::ClobberMemory();
    }
    st.counters["budget_pct"] = budget_percent(st);
}
BENCHMARK(BM_Chain64Tracks4Effects)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- sox side by side

std::optional<std::string> find_sox() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/usr/local/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string p = dir + "/sox";
        // Directories are tried in PATH order and the first file that opens wins.
        if (std::ifstream(p).good()) return p;
    }
    return std::nullopt;
}

// 32-bit float stereo WAV.
void write_wav(const std::string& path, const std::vector<float>& l, const std::vector<float>& r) {
    // Both channels must have the same length, because the loop at the end indexes r by the size
    // of l. Integers and samples are written in the machine's byte order, which matches WAV's on a
    // little-endian host.
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const auto data_bytes = static_cast<std::uint32_t>(l.size() * 2 * 4);
    f.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte chunk header: 4 bytes for WAVE, 24 for the fmt chunk
    // and 8 for the data chunk's header make 36.
    u32(36 + data_bytes);
    f.write("WAVEfmt ", 8);
    // The fmt chunk: 16 bytes long, format 3 (IEEE float), 2 channels, sample rate, bytes per
    // second, 8 bytes per frame and 32 bits per sample.
    u32(16);
    u16(3);
    u16(2);
    u32(static_cast<std::uint32_t>(SR));
    u32(static_cast<std::uint32_t>(SR) * 8);
    u16(8);
    u16(32);
    f.write("data", 4);
    u32(data_bytes);
    for (std::size_t i = 0; i < l.size(); ++i) {
        f.write(reinterpret_cast<const char*>(&l[i]), 4);
        f.write(reinterpret_cast<const char*>(&r[i]), 4);
    }
}

// CPU seconds, so a loaded machine does not distort the comparison: this
// thread's for our effects, the reaped children's for sox.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double children_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto sec = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The clock has to be the one the work is charged to: the children's clock counts a process only
// after it has ended and been waited for, so fn must not return before that.
double cpu_time(double (*clock)(), const std::function<void()>& fn) {
    const double t0 = clock();
    fn();
    return clock() - t0;
}

// Takes a copy, so the caller's values keep their round order, which the per-round ratios depend
// on.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One sox run over the file with an effect chain (empty: the null run);
// negative when sox failed.
double time_sox(const std::string& sox, const std::string& wav, const std::vector<std::string>& effect) {
    test_support::SpawnOptions opt;
    // The null output -n makes sox read and process the file without writing a result.
    opt.args = {"-q", wav, "-n"};
    opt.args.insert(opt.args.end(), effect.begin(), effect.end());
    bool ok = true;
    const double t = cpu_time(children_cpu_seconds, [&] {
        const auto res = test_support::run_process(sox, opt, {}, std::chrono::seconds(60));
        ok = ok && res.status == 0;
    });
    return ok ? t : -1.0;
}

double time_ours(int which, const std::vector<float>& src_l, const std::vector<float>& src_r) {
    // Copying the input and building the slot happen before the clock starts, so only the
    // processing is counted.
    std::vector<float> l = src_l, r = src_r;
    Slot slot = make(which);
    return cpu_time(thread_cpu_seconds, [&] {
        for (std::size_t at = 0; at < l.size(); at += BLOCK) {
            // Allows for a short last block. The 20 s input has 960000 frames, exactly 3750
            // blocks, so there it is always full.
            const std::size_t n = std::min(BLOCK, l.size() - at);
            slot.process(l.data() + at, r.data() + at, n);
        }
        benchmark::DoNotOptimize(l.data());
    });
}

// Each kind against sox's nearest effect on the same 20 s of stereo audio,
// in ns per stereo frame: five alternating rounds, medians. sox's figure is
// net of a run with no effect (start-up, reading the WAV, the null output).
void compare_with_sox() {
    const auto sox = find_sox();
    if (!sox) {
        std::printf("sox not found on PATH: side-by-side skipped\n");
        return;
    }
    // Ours runs on this thread and sox in child processes: held to this
    // thread's CPU (children inherit it), both sides run on the same core,
    // which on a shared machine can be much slower than its neighbours.
    if (const int cpu = sched_getcpu(); cpu >= 0) {
        // The pin is not undone afterwards. main calls this function after the benchmarks have
        // finished, so it does not affect their figures.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    constexpr std::size_t SECONDS = 20;
    constexpr int ROUNDS = 5;
    const auto l = test_signal(static_cast<std::size_t>(SR) * SECONDS, 11);
    const auto r = test_signal(static_cast<std::size_t>(SR) * SECONDS, 12);
    test_support::TempDir dir;
    const std::string wav = dir.file("signal.wav");
    write_wav(wav, l, r);
    struct Row {
        const char* name;
        // The number passed to make, also used by ours_of below to find a row.
        int ours;
        std::vector<std::string> effect;
    };
    const Row rows[] = {
        {"filter/lowpass", 1, {"lowpass", "1200", "0.8q"}},
        {"eq/equalizer x3",
         2,
         {"equalizer", "200", "1q", "6", "equalizer", "1000", "1.4q", "-4", "equalizer", "4000", "1q", "3"}},
        {"compressor/compand", 3, {"compand", "0.01,0.1", "6:-20,-20,0,-15", "0", "-90", "0"}},
        // Held at -6 dB, 5 dB of makeup to the -1 dB ceiling, 2 ms of lookahead.
        {"limiter/compand", 4, {"compand", "0.002,0.05", "-6,-6,0,-6", "5", "-90", "0.002"}},
        {"delay/echos", 5, {"echos", "0.8", "0.7", "250", "0.4"}},
        {"chorus/chorus x3",
         6,
         {"chorus", "0.7", "0.9", "20", "0.4", "0.5", "2", "-t", "25", "0.3", "0.6", "2", "-s", "30", "0.3", "0.4", "2",
          "-t"}},
        {"reverb/reverb", 7, {"reverb", "50", "50", "100"}},
        {"distortion/overdrive", 8, {"overdrive", "20"}},
        {"distortion 4x/overdrive", 9, {"overdrive", "20"}},
    };
    const double frames = static_cast<double>(l.size());
    // Entry k of each list belongs to round k; the per-round ratios below pair them by that index.
    std::vector<double> base;
    std::vector<std::vector<double>> ours(std::size(rows)), theirs(std::size(rows));
    bool sox_ok = true;
    for (int round = 0; round < ROUNDS; ++round) {
        base.push_back(time_sox(*sox, wav, {}));
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            ours[i].push_back(time_ours(rows[i].ours, l, r));
            const double t = time_sox(*sox, wav, rows[i].effect);
            // A failed effect run is stored as -1, which would spoil the medians, so one failure
            // drops the whole table after the rounds.
            sox_ok = sox_ok && t >= 0.0;
            theirs[i].push_back(t);
        }
    }
    if (!sox_ok) {
        std::printf("sox failed: side-by-side skipped\n");
        return;
    }
    const double null_run = median(base);
    std::printf(
        "\nEach kind against sox on %zu s of 48 kHz stereo: CPU time, %d alternating rounds, medians;\n"
        "sox net of a run with no effect (%.1f ms). ns per stereo frame. The last column is the\n"
        "median of each round's own ratio (both sides measured moments apart, so it shifts less\n"
        "with the machine's load).\n",
        SECONDS, ROUNDS, null_run * 1e3);
    std::printf("%-26s %10s %10s %12s %12s\n", "ours/sox", "ours", "sox net", "ours/sox", "per round");
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const double o = median(ours[i]) * 1e9 / frames;
        // The floor of 1 ns keeps the net time positive when noise makes the null run the slower
        // one, so the ratio never divides by zero. Example: 60 ms less a 12 ms null run is 48 ms,
        // or 50 ns per frame over 960000 frames.
        const double t = std::max(median(theirs[i]) - null_run, 1e-9) * 1e9 / frames;
        std::vector<double> round_ratios;
        for (int round = 0; round < ROUNDS; ++round) {
            const auto k = static_cast<std::size_t>(round);
            // Subtracts the null run of the same round, not the median one, so load that lasted
            // through a round affects both figures.
            round_ratios.push_back(ours[i][k] / std::max(theirs[i][k] - base[k], 1e-9));
        }
        std::printf("%-26s %10.2f %10.2f %12.2f %12.2f\n", rows[i].name, o, t, o / t, median(round_ratios));
    }
    auto ours_of = [&](int kind) {
        for (std::size_t i = 0; i < std::size(rows); ++i)
            if (rows[i].ours == kind) return median(ours[i]);
        return 0.0;
    };
    const double plain = ours_of(8);
    const double four_x = ours_of(9);
    // The goal is only printed; missing it does not change the exit code.
    std::printf("oversampled distortion / plain: %.2f (goal <= 3)\n", four_x / plain);
}

}  // namespace

int main(int argc, char** argv) {
    // The sox comparison belongs to a full run; a filtered run measures only what it names.
    bool filtered = false;
    // Has to run before Initialize, which removes the flags it recognises from argv.
    for (int i = 1; i < argc; ++i) filtered = filtered || std::string(argv[i]).starts_with("--benchmark_filter");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!filtered) compare_with_sox();
    return 0;
}
