// One diagnostics emitter pass (housekeeping, the shared state's snapshot,
// the engine's figures gathered from the hub, the payload built and written
// as one event line) with 8, 64 and 129 published tracks, every track
// audible with render times in every slot and the focus on track 1. Beside
// it the payload tree alone serialised by our writer and by nlohmann-json's
// own dump, for the writer's ratio, and the payload written straight from the
// snapshot as the emitter does.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "control/json_text.h"
#include "control/outbound_writer.h"

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;

class DiscardSink final : public host::ByteSink {
public:
    std::expected<void, std::string> write_all(std::string_view bytes) override {
        written += bytes.size();
        return {};
    }
    std::expected<void, std::string> flush() override { return {}; }
    std::size_t written = 0;
};

struct Busy {
    std::shared_ptr<audio::SharedAudioState> shared = std::make_shared<audio::SharedAudioState>();
    std::shared_ptr<hub::EngineRuntime> engine = hub::EngineRuntime::create();

    explicit Busy(std::size_t tracks) {
        shared->device_open = true;
        shared->sample_rate = 48000.0f;
        shared->buffer_frames = 256;
        shared->channels = 2;
        std::lock_guard lock(engine->track_diagnostics_lock);
        engine->track_diagnostics.assign(tracks, diagnostics::TrackDiagnosticsSnapshot::silent());
        for (std::size_t i = 0; i < tracks; ++i) {
            auto& t = engine->track_diagnostics[i];
            t.trackId = static_cast<std::uint32_t>(i + 1);
            t.peak = 0.001f * static_cast<float>(i + 1);
            t.rms = t.peak * 0.5f;
            t.renderMs = 0.01f * static_cast<float>(i % 7 + 1);
            t.voiceRenderMs = t.effectRenderMs = t.spectrumRenderMs = t.renderMs / 3.0f;
            for (std::size_t slot = 0; slot < diagnostics::TRACK_SLOT_ENTRIES; ++slot) {
                t.effectSlotKinds[slot] = static_cast<std::int32_t>(slot % 9 + 1);
                t.effectSlotRenderMs[slot] = 0.001f * static_cast<float>((i + slot) % 11 + 1);
            }
            for (auto& spectrum : t.effectSpectrumDb)
                for (std::size_t bin = 0; bin < spectrum.size(); ++bin)
                    spectrum[bin] = -6.0f - 0.37f * static_cast<float>(bin);
        }
        engine->diagnostics_focus_track = 1;
        std::lock_guard telemetry(engine->synth_mod_telemetry_lock);
        engine->synth_mod_telemetry.emplace();
    }
};

void BM_EmitterPass(benchmark::State& state) {
    Busy busy(static_cast<std::size_t>(state.range(0)));
    auto sink = std::make_unique<DiscardSink>();
    DiscardSink& bytes = *sink;
    audio::DiagnosticsEmitter emitter{std::make_shared<std::atomic<bool>>(false), host::OutboundWriter(std::move(sink)),
                                      busy.shared, busy.engine};
    for (auto _ : state) emitter.run_pass();
    state.counters["line_bytes"] = static_cast<double>(bytes.written) / static_cast<double>(state.iterations());
}

nlohmann::json payload_of(std::size_t tracks) {
    Busy busy(tracks);
    return audio::engine_report(*busy.shared, *busy.engine)
        .to_json_with_playback_plan(busy.engine->playback_plan_diagnostics());
}

void BM_PayloadOurWriter(benchmark::State& state) {
    const nlohmann::json payload = payload_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(json_text::to_compact(payload));
}

// The emitter's way: the snapshot written straight to text (the track list
// without JSON values), into a buffer kept between passes.
void BM_PayloadFromSnapshot(benchmark::State& state) {
    Busy busy(static_cast<std::size_t>(state.range(0)));
    const auto snapshot = audio::engine_report(*busy.shared, *busy.engine);
    const auto plan = busy.engine->playback_plan_diagnostics();
    std::string text;
    for (auto _ : state) {
        text.clear();
        snapshot.append_payload(text, plan);
        benchmark::DoNotOptimize(text.data());
    }
}

// The payload as a JSON tree, fitted to the line (a request writes the text
// of BM_PayloadFromSnapshot instead).
void BM_RequestPayloadTree(benchmark::State& state) {
    Busy busy(static_cast<std::size_t>(state.range(0)));
    const auto snapshot = audio::engine_report(*busy.shared, *busy.engine);
    const auto plan = busy.engine->playback_plan_diagnostics();
    for (auto _ : state) benchmark::DoNotOptimize(snapshot.to_json_with_playback_plan(plan));
}

void BM_PayloadNlohmannDump(benchmark::State& state) {
    const nlohmann::json payload = payload_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(payload.dump());
}

BENCHMARK(BM_EmitterPass)->Arg(8)->Arg(64)->Arg(129)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PayloadOurWriter)->Arg(8)->Arg(64)->Arg(129)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PayloadFromSnapshot)->Arg(8)->Arg(64)->Arg(129)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestPayloadTree)->Arg(8)->Arg(64)->Arg(129)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PayloadNlohmannDump)->Arg(8)->Arg(64)->Arg(129)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
