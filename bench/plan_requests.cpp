// Plan requests through the real sidecar over stdio: from writing an
// "install_playback_plan" line to reading its "prepared" reply, for a 60 KB
// inline plan, a 64 MB plan file and a one-track plan. Items per second are
// plans per second, one request at a time (each waits for its reply).
// Also how long the control channel goes without answering while the 64 MB
// file is read: "version" requests one after another on the same channel,
// and the longest gap between two of their replies.
//
// Every request carries the next audio generation of one renderer epoch, so
// each is prepared and published (nothing is superseded).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine_setup.h"
#include "sidecar_driver.h"
#include "stdio_sidecar.h"

namespace {

using nlohmann::json;

// A sampler plan of `tracks` tracks with `events` events spread over them;
// each event's envelope carries `envelope_keys` extra numbers (read and
// written back with the plan), which sets the bytes per event.
json make_plan(int tracks, int events, int envelope_keys) {
    json plan = {
        {"schemaVersion", 3u},
        {"engineAbiVersion", 4u},
        {"revisionId", "bench"},
        {"tempoMap",
         json::array({json{
             {"startBeat", 0.0}, {"bpm", 128.0}, {"timeSignatureNumerator", 4u}, {"timeSignatureDenominator", 4u}}})},
        {"automationLanes", json::array()}};
    json envelope = {{"attackMs", 2.0}, {"releaseMs", 80.0}};
    for (int k = 0; k < envelope_keys; ++k) envelope[fmt::format("p{}", k)] = 0.125 * k;
    json list = json::array();
    for (int t = 0; t < tracks; ++t) {
        json lane_events = json::array();
        const int count = events / tracks + (t < events % tracks ? 1 : 0);
        for (int e = 0; e < count; ++e)
            lane_events.push_back(json{{"kind", "sampler"},
                                       {"eventId", fmt::format("e{}", e)},
                                       {"key", "k"},
                                       {"pitch", 36u + e % 24},
                                       {"startBeats", 0.25 * e},
                                       {"durationBeats", 0.25},
                                       {"velocity", 100u},
                                       {"bufferId", 1u},
                                       {"voiceId", static_cast<unsigned>(e + 1)},
                                       {"playbackRate", 1.0},
                                       {"gain", 0.8},
                                       {"envelope", envelope}});
        list.push_back(
            json{{"trackId", fmt::format("track-{}", t)},
                 {"engineTrackId", static_cast<unsigned>(t + 1)},
                 {"gain", 0.8},
                 {"pan", 0.0},
                 {"mute", false},
                 {"solo", false},
                 {"effects", json::array({json{{"kind", "delay"}, {"wet", 0.2}}})},
                 {"instrument", json{{"kind", "sampler"},
                                     {"presetId", "kit"},
                                     {"sampleHandles", json::array({json{{"assetId", "a1"}, {"bufferId", 1u}}})}}},
                 {"eventLanes", json::array({json{{"clipId", "clip"},
                                                  {"contentOffsetBeats", 0.0},
                                                  {"startBeat", 0.0},
                                                  {"lengthBeats", 65536.0},
                                                  {"events", lane_events}}})}});
    }
    plan["tracks"] = list;
    return plan;
}

class Sidecar {
public:
    Sidecar() : driver_(ORVO_AUDIO_HOST_BIN, options()) {
        send_and_wait(
            test_support::configure_line(
                "cfg",
                {.block_size = 256, .max_tracks = 64, .max_buses = 4, .max_effects_per_track = 8, .max_voices = 256}),
            "cfg");
    }
    // Writes one line and reads its reply; the reply must be a success.
    void send_and_wait(const std::string& line, const std::string& id) {
        if (!driver_.send(line)) throw std::runtime_error("sidecar input closed");
        check(driver_.reply(id, std::chrono::seconds(60)));
    }
    static void check(const std::optional<std::string>& reply) {
        if (!reply || reply->find("\"ok\":true") == std::string::npos || reply->find("superseded") != std::string::npos)
            throw std::runtime_error("unexpected reply: " + reply.value_or("(none)").substr(0, 300));
    }
    test_support::SidecarDriver& driver() { return driver_; }
    // The next plan request's id and line.
    std::pair<std::string, std::string> next_request(const std::string& source) {
        ++generation_;
        return {
            fmt::format("p{}", generation_),
            fmt::format(
                R"({{"id":"p{0}","type":"install_playback_plan","rendererEpoch":"bench","sessionId":"s","audioGeneration":{0},{1}}})",
                generation_, source)};
    }

private:
    static test_support::SpawnOptions options() {
        return test_support::stdio_sidecar(
            {"ORVO_AUDIO_HOST_DEBUG_LATCH", "ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS"});
    }
    test_support::SidecarDriver driver_;
    std::uint64_t generation_ = 0;
};

void run(benchmark::State& state, const std::string& source, std::size_t plan_bytes) {
    Sidecar sidecar;
    for (auto _ : state) {
        state.PauseTiming();
        const auto [id, line] = sidecar.next_request(source);
        state.ResumeTiming();
        sidecar.send_and_wait(line, id);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plan_bytes));
    state.counters["plan_bytes"] = static_cast<double>(plan_bytes);
}

void BM_InlinePlan60KB(benchmark::State& state) {
    // About 60 KB: 8 tracks, 265 events.
    const std::string plan = make_plan(8, 265, 0).dump();
    run(state, "\"plan\":" + plan, plan.size());
}
BENCHMARK(BM_InlinePlan60KB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InlinePlanOneTrack(benchmark::State& state) {
    const std::string plan = make_plan(1, 4, 0).dump();
    run(state, "\"plan\":" + plan, plan.size());
}
BENCHMARK(BM_InlinePlanOneTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 tracks, 65 536 events (the plan maximum) with envelopes sized so the
// plan as written back (the form the 64 MiB bound applies to, larger than the
// file) is just under the bound: a file of about 61 MB. Its path and size.
std::pair<std::string, std::size_t> size_bound_plan_file() {
    static test_support::TempDir dir;
    static const std::string path = dir.file("plan.json");
    static const std::size_t bytes = [] {
        const std::string text = make_plan(64, 65'536, 65).dump();
        std::ofstream(path, std::ios::binary) << text;
        return text.size();
    }();
    return {path, bytes};
}

void BM_PlanFile64MB(benchmark::State& state) {
    const auto [path, bytes] = size_bound_plan_file();
    run(state, fmt::format(R"("planFilePath":"{}")", path), bytes);
}
BENCHMARK(BM_PlanFile64MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_VersionRepliesDuringPlanFile64MB(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const auto [path, bytes] = size_bound_plan_file();
    Sidecar sidecar;
    auto& driver = sidecar.driver();
    double longest_ms = 0.0;
    std::uint64_t replies = 0;
    for (auto _ : state) {
        const auto [plan_id, plan_line] = sidecar.next_request(fmt::format(R"("planFilePath":"{}")", path));
        if (!driver.send(plan_line)) throw std::runtime_error("sidecar input closed");
        auto last = clock::now();
        bool plan_answered = false;
        for (std::uint64_t n = 0; !plan_answered; ++n) {
            const std::string version_id = fmt::format("v{}", n);
            if (!driver.send(fmt::format(R"({{"id":"{}","type":"version"}})", version_id)))
                throw std::runtime_error("sidecar input closed");
            if (!driver.reply(version_id, std::chrono::seconds(60))) throw std::runtime_error("no reply");
            const auto now = clock::now();
            longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            ++replies;
            // The plan's reply may have come before this one.
            if (const auto plan_reply = driver.reply(plan_id, std::chrono::milliseconds(0))) {
                Sidecar::check(plan_reply);
                plan_answered = true;
            }
        }
    }
    state.counters["longest_gap_ms"] = longest_ms;
    state.counters["version_replies"] = static_cast<double>(replies);
    state.counters["plan_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_VersionRepliesDuringPlanFile64MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
