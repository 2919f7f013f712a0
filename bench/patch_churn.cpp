// Synth note-on churn through the sidecar on the null device (blocks of 256
// frames): 400 command batches of 250 note-ons sent back to back, every 8th
// note scheduled far ahead (so live patches sit between dead ones), then
// "clear_scheduled_commands". Each note has a patch of its own, against the
// same traffic with one shared patch: the largest gap between two
// "diagnostics" events (due every 16 ms) from the first batch to two seconds
// after the clear, the slowest batch reply, and the resident memory before,
// loaded, and after ten seconds of idling. A second run schedules 16,000
// note-ons and clears them: "peakProcessMs", started again just before the
// clear, before and after it, so the clear's block shows when it is the
// slowest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "engine_setup.h"
#include "process_harness.h"
#include "stdio_sidecar.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double resident_mb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

// The sidecar, every line of its output read as it comes: the events'
// arrival times and the latest "peakProcessMs".
class Sidecar {
public:
    Sidecar() : host_(ORVO_AUDIO_HOST_BIN, options()) {}

    int pid() const { return host_.pid(); }
    // Gaps between events count from now until `stop_gaps`.
    void start_gaps() {
        gaps_ = true;
        last_event_.reset();
        largest_gap_ms_ = 0.0;
    }
    double stop_gaps() {
        gaps_ = false;
        return largest_gap_ms_;
    }
    double peak_process_ms() const { return peak_process_ms_; }

    // The reply line of a request; none when it does not come in 30 s.
    std::optional<std::string> ask(const std::string& id, const std::string& line) {
        if (!host_.write_line(line)) return std::nullopt;
        const auto end = Clock::now() + 30s;
        while (Clock::now() < end) {
            auto next = host_.read_line(1000ms);
            if (!next) continue;
            if (seen(*next)) continue;
            if (next->starts_with(reply_start(id))) return next;
        }
        return std::nullopt;
    }
    // A command batch, sent again while the engine is not ready or its queue
    // is full; the time from the accepted send to its reply.
    std::optional<double> batch(const std::string& commands) {
        ++sequence_;
        for (int attempt = 0; attempt < 500; ++attempt) {
            std::string id = "b";
            id.append(std::to_string(sequence_)).append("_").append(std::to_string(attempt));
            std::string line = R"({"id":")";
            line.append(id).append(R"(","type":"command_batch","batch":{"version":4,"sequence":)");
            line.append(std::to_string(sequence_)).append(R"(,"commands":[)").append(commands).append("]}}");
            const auto start = Clock::now();
            auto reply = ask(id, line);
            const double took = ms(Clock::now() - start);
            if (!reply) return std::nullopt;
            if (reply->find(R"("ok":true)") != std::string::npos) return took;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    // Reads the output for `span`.
    void idle(Clock::duration span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            if (auto next = host_.read_line(50ms)) seen(*next);
        }
    }

private:
    static std::string reply_start(const std::string& id) {
        std::string start = R"({"id":")";
        start.append(id).append("\"");
        return start;
    }
    static test_support::SpawnOptions options() {
        test_support::SpawnOptions o = test_support::null_device_sidecar();
        o.skip_lines_starting_with.clear();
        return o;
    }
    // True for an event line, its arrival noted.
    bool seen(const std::string& line) {
        if (!line.starts_with(test_support::DIAGNOSTICS_EVENT_PREFIX)) return !line.starts_with(R"({"id")");
        const auto now = Clock::now();
        if (gaps_ && last_event_) largest_gap_ms_ = std::max(largest_gap_ms_, ms(now - *last_event_));
        last_event_ = now;
        const std::string key = R"("peakProcessMs":)";
        if (const auto at = line.find(key); at != std::string::npos)
            peak_process_ms_ = std::strtod(line.c_str() + at + key.size(), nullptr);
        return true;
    }

    test_support::ChildProcess host_;
    std::uint64_t sequence_ = 0;
    bool gaps_ = false;
    std::optional<Clock::time_point> last_event_;
    double largest_gap_ms_ = 0.0;
    double peak_process_ms_ = 0.0;
};

bool open_on_null_device(Sidecar& sidecar) {
    if (!sidecar.ask("c", test_support::configure_line("c", {.block_size = 256}))) return false;
    if (!sidecar.ask("o", R"({"id":"o","type":"open_device","bufferFrames":256})")) return false;
    return sidecar.batch(R"({"type":"upsert_track","track":{"id":1}})").has_value();
}

// Note-ons first..last-1; `own_patch` gives each a patch of its own (the
// gain is the note's number); every `scheduled_every`th is scheduled far
// ahead (0: none, 1: all).
std::string note_ons(int first, int last, bool own_patch, int scheduled_every) {
    std::string out;
    for (int i = first; i < last; ++i) {
        char gain[32];
        std::snprintf(gain, sizeof gain, "%.7f", own_patch ? 0.25 + i * 1e-6 : 0.25);
        if (!out.empty()) out += ',';
        out += R"({"type":"synth_note_on",)";
        if (scheduled_every > 0 && i % scheduled_every == 0) out += R"("timeSeconds":100000,"scheduleGroupId":"g",)";
        out += R"("layer":{"trackId":1,"voiceId":)" + std::to_string(i) +
               R"(,"patchVersion":2,"pitchMidi":60,"velocity":0.5,"gain":)" + gain + "}}";
    }
    return out;
}

constexpr int BATCHES = 400;
constexpr int NOTES_PER_BATCH = 250;

void BM_NoteOnChurnThroughTheSidecar(benchmark::State& state) {
    const bool own_patch = state.range(0) != 0;
    double largest_gap_ms = 0.0, slowest_reply_ms = 0.0, start_mb = 0.0, loaded_mb = 0.0, idle_mb = 0.0;
    for (auto _ : state) {
        Sidecar sidecar;
        if (!open_on_null_device(sidecar)) {
            state.SkipWithError("the sidecar did not open the null device");
            return;
        }
        sidecar.idle(1s);
        start_mb = resident_mb(sidecar.pid());
        const auto churn_start = Clock::now();
        sidecar.start_gaps();
        for (int b = 0; b < BATCHES; ++b) {
            const auto took = sidecar.batch(note_ons(b * NOTES_PER_BATCH, (b + 1) * NOTES_PER_BATCH, own_patch, 8));
            if (!took) {
                state.SkipWithError("a batch had no reply");
                return;
            }
            slowest_reply_ms = std::max(slowest_reply_ms, *took);
        }
        loaded_mb = resident_mb(sidecar.pid());
        const auto clear = sidecar.batch(R"({"type":"clear_scheduled_commands"})");
        if (!clear) {
            state.SkipWithError("the clear had no reply");
            return;
        }
        slowest_reply_ms = std::max(slowest_reply_ms, *clear);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - churn_start).count());
        sidecar.idle(2s);
        largest_gap_ms = std::max(largest_gap_ms, sidecar.stop_gaps());
        sidecar.idle(8s);
        idle_mb = resident_mb(sidecar.pid());
    }
    state.counters["largest_event_gap_ms"] = largest_gap_ms;
    state.counters["slowest_reply_ms"] = slowest_reply_ms;
    state.counters["start_mb"] = start_mb;
    state.counters["loaded_mb"] = loaded_mb;
    state.counters["idle_10s_mb"] = idle_mb;
    state.counters["idle_growth_mb"] = idle_mb - start_mb;
}
BENCHMARK(BM_NoteOnChurnThroughTheSidecar)
    ->ArgName("own_patch")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

constexpr int SCHEDULED_NOTES = 16'000;

void BM_ClearOfScheduledNoteOnsThroughTheSidecar(benchmark::State& state) {
    const bool own_patch = state.range(0) != 0;
    double before_ms = 0.0, after_ms = 0.0;
    for (auto _ : state) {
        Sidecar sidecar;
        if (!open_on_null_device(sidecar)) {
            state.SkipWithError("the sidecar did not open the null device");
            return;
        }
        for (int first = 0; first < SCHEDULED_NOTES; first += NOTES_PER_BATCH) {
            if (!sidecar.batch(note_ons(first, first + NOTES_PER_BATCH, own_patch, 1))) {
                state.SkipWithError("a batch had no reply");
                return;
            }
        }
        // The scheduled notes wait a while, as they would, their patches
        // leaving the cache. The peak starts again from the blocks just
        // before the clear, so the one after it is the clear's block or its
        // neighbours', not a block that filed the notes.
        sidecar.idle(1s);
        if (!sidecar.batch(R"({"type":"reset_diagnostics"})")) {
            state.SkipWithError("the diagnostics reset had no reply");
            return;
        }
        sidecar.idle(300ms);
        before_ms = sidecar.peak_process_ms();
        const auto start = Clock::now();
        if (!sidecar.batch(R"({"type":"clear_scheduled_commands"})")) {
            state.SkipWithError("the clear had no reply");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        sidecar.idle(500ms);
        after_ms = sidecar.peak_process_ms();
    }
    state.counters["peak_process_before_clear_ms"] = before_ms;
    state.counters["peak_process_after_clear_ms"] = after_ms;
}
BENCHMARK(BM_ClearOfScheduledNoteOnsThroughTheSidecar)
    ->ArgName("own_patch")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
