// Synth voice rendering cost: one 256-frame block at 48 kHz for 16, 64 and 128
// held voices, with one oscillator or with two 8-voice detuned unison
// oscillators, reported as nanoseconds per voice-frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dsp/wavetable_osc.h"
#include "synth/render.h"
#include "synth/voice_alloc.h"
#include "track_lookup.h"
#include "voice_engines.h"

namespace {

constexpr float RATE = 48000.0f;
constexpr std::uint64_t BLOCK = 256;

void synth_block(benchmark::State& state) {
    const auto voices = static_cast<std::uint32_t>(state.range(0));
    const bool unison = state.range(1) != 0;
    (void)dsp::wavetable_osc::classic_table();
    auto engine = voice_engines::VoiceEngines::boxed();
    auto patch = synth::voice_alloc::default_patch(1);
    patch.filter_enabled = 1;
    patch.cutoff_hz = 3000.0f;
    patch.lfo1.enabled = 1;
    patch.lfo1.rate_hz = 5.0f;
    patch.mod_matrix[0 * 41 + 6] = 0.2f;  // LFO 1 -> filter cutoff
    if (unison) {
        patch.osc_a.unison_voices = 8;
        patch.osc_a.unison_detune_cents = 25.0f;
        patch.osc_a.unison_spread = 1.0f;
        patch.osc_b = patch.osc_a;
        patch.osc_b.waveform_position = 3.0f;
        patch.osc_b.level = 0.5f;
    }
    voice_engines::synth_set_track_patch(*engine, 1, patch, RATE, 0.0f);
    for (std::uint32_t i = 0; i < voices; ++i) {
        voice_engines::synth_note_on_scoped(*engine, 1, i, 0, 1, 1, 110.0f + 7.0f * static_cast<float>(i), 0.5f, 0.0f,
                                            0, 5, 0, 1, 200, 0, 3000.0f, 0.7f, 5, 400, 0.5f, 150, 5, 400, 0.5f, 150,
                                            RATE);
    }
    // Give the held voices the patch's oscillators, LFO and routes.
    voice_engines::synth_set_track_patch(*engine, 1, patch, RATE, 0.0f);
    std::vector<float> record(track_lookup::TRACK_RECORD_STRIDE, 0.0f);
    record[track_lookup::RECORD_TRACK_ID] = 1.0f;
    std::vector<float> left(BLOCK), right(BLOCK);
    // Past the crossfades the patch change starts (two blocks): the timed
    // blocks render held voices.
    for (int warm_up = 0; warm_up < 4; ++warm_up) {
        synth::render_into_inputs(engine->synth, engine->sampler_buffers, left.data(), right.data(), BLOCK, BLOCK, RATE,
                                  record.data(), 1);
    }
    for (auto _ : state) {
        synth::render_into_inputs(engine->synth, engine->sampler_buffers, left.data(), right.data(), BLOCK, BLOCK, RATE,
                                  record.data(), 1);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    const double voice_frames = static_cast<double>(voices) * static_cast<double>(BLOCK);
    state.counters["ns_per_voice_frame"] =
        benchmark::Counter(voice_frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["active_voices"] = static_cast<double>(engine->synth.active_voice_count);
}

}  // namespace

BENCHMARK(synth_block)
    ->ArgsProduct({{16, 64, 128}, {0, 1}})
    ->ArgNames({"voices", "unison"})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.2);

BENCHMARK_MAIN();
