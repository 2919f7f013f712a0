// "version" request to reply round trips over stdio against the real sidecar:
// round trips per second and the median latency of one round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "process_harness.h"

namespace {

// Starts the sidecar as a child process and sends it one request at a time, waiting for each reply
// before the next, so the figures show latency and not pipelined throughput. Diagnostics lines are
// skipped so that they are not taken for replies. Google Benchmark may call this function several
// times while it looks for an iteration count, and each call starts its own process.
void BM_VersionRoundTrip(benchmark::State& state) {
    test_support::SpawnOptions options;
    options.args = {"--stdio"};
    options.env["ORVO_AUDIO_HOST_LOG"] = "error";
    options.skip_lines_starting_with = test_support::DIAGNOSTICS_EVENT_PREFIX;
    test_support::ChildProcess host(ORVO_AUDIO_HOST_BIN, options);
    const std::string request = R"({"id":"b","type":"version"})";
    // Warm up: the first reply also waits for start-up.
    if (!host.write_line(request) || !host.read_line()) {
        state.SkipWithError("sidecar did not answer");
        return;
    }
    std::vector<double> micros;
    // Reserved up front so that the vector does not reallocate between round trips until 200000
    // are stored.
    micros.reserve(200000);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        host.write_line(request);
        auto reply = host.read_line();
        // Taken before the reply is checked and stored, so that work is not in the latency.
        const auto took = std::chrono::steady_clock::now() - start;
        if (!reply) {
            state.SkipWithError("reply missing");
            break;
        }
        benchmark::DoNotOptimize(reply);
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    state.SetItemsProcessed(state.iterations());
    if (!micros.empty()) {
        // Only the middle element is put in its sorted place, which is enough for a median. With
        // an even count it is the upper of the two middle values: index 2 of 4.
        auto mid = micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2);
        std::nth_element(micros.begin(), mid, micros.end());
        state.counters["median_latency_us"] = *mid;
        // A rate divides by the benchmark's time, here wall time through UseRealTime; CPU time
        // would leave out the waiting for the sidecar.
        state.counters["round_trips_per_s"] =
            benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
    }
    // Also reached after a missing reply; the shutdown request goes out before the wait, so that
    // the child is told to exit.
    host.write_line(R"({"id":"end","type":"shutdown"})");
    host.wait();
}
BENCHMARK(BM_VersionRoundTrip)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
