#include "synth/voice_alloc.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "numeric.h"
#include "synth/util.h"
#include "synth/voice_build.h"
#include "voice_engines.h"

namespace synth::voice_alloc {

bool usable_sample_rate(float sample_rate) noexcept { return std::isfinite(sample_rate) && sample_rate > 0.0f; }

std::uint32_t voice_seed(std::uint32_t track, std::uint32_t voice_id, std::uint32_t counter) noexcept {
    return util::lowbias(util::lowbias(track ^ 0x85EBCA6Bu) ^ (voice_id * 0x9E3779B9u) ^ util::lowbias(counter));
}

std::uint32_t note_number_for(float frequency_hz) noexcept {
    const double n = 12.0 * std::log2(static_cast<double>(frequency_hz) / 440.0) + 69.0;
    return std::clamp<std::uint32_t>(numeric::round_half_away<std::uint32_t>(n), 0, 127);
}

voice::SynthVoice begin_voice(engine::SynthEngine& engine, std::uint32_t track, std::uint32_t voice_id,
                              std::int32_t scope) noexcept {
    voice::SynthVoice v = voice::idle_voice();
    engine.note_on_counter += 1;
    v.track_id = track;
    v.voice_id = voice_id;
    v.seed = voice_seed(track, voice_id, engine.note_on_counter);
    v.note_on_sequence = engine.note_on_counter;
    v.scope = scope;
    v.active = true;
    return v;
}

SlotChoice allocate_voice_slot(engine::SynthEngine& engine, std::uint32_t track, std::uint32_t voice_id,
                               std::int32_t scope, float sample_rate) noexcept {
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(engine.voice_limit, engine.voices.size()));
    // A retriggered identity fades its earlier notes out over 3 ms.
    const std::uint32_t retrigger_release = std::max<std::uint32_t>(
        1, numeric::round_half_away<std::uint32_t>(0.003 * static_cast<double>(sample_rate)));
    for (std::size_t i = 0; i < limit; ++i) {
        auto& v = engine.voices[i];
        if (!v.active || v.track_id != track || v.voice_id != voice_id || v.scope != scope || v.amp_env.released()) {
            continue;
        }
        v.amp_env.release_now();
        v.amp_env.release = retrigger_release;
        v.env2.release_now();
        v.env3.release_now();
    }
    if (limit == 0) return {};
    for (std::size_t i = 0; i < limit; ++i) {
        if (!engine.voices[i].active) return {static_cast<std::uint32_t>(i), kOutcomeFree};
    }
    // Steal: released before held, then the largest envelope position, then the oldest.
    auto pick = [&](auto&& candidate) -> std::int64_t {
        std::int64_t chosen = -1;
        std::int64_t best_key = 0;
        std::uint32_t best_age = 0;
        for (std::size_t i = 0; i < limit; ++i) {
            const auto& v = engine.voices[i];
            if (!v.active || !candidate(v)) continue;
            const std::int64_t key =
                static_cast<std::int64_t>(v.amp_env.position) + (v.amp_env.released() ? 1'000'000'000 : 0);
            const std::uint32_t age = engine.note_on_counter - v.note_on_sequence;
            if (chosen < 0 || key > best_key || (key == best_key && age > best_age)) {
                chosen = static_cast<std::int64_t>(i);
                best_key = key;
                best_age = age;
            }
        }
        return chosen;
    };
    constexpr std::int32_t kMonitor = voice_engines::scope_code(voice_engines::VoiceScope::Monitor);
    std::int64_t chosen = pick([&](const voice::SynthVoice& v) { return v.scope == scope; });
    if (chosen < 0) {
        chosen = pick([&](const voice::SynthVoice& v) { return scope == kMonitor || v.scope != kMonitor; });
    }
    if (chosen < 0) return {};
    engine.steal_count += 1;
    return {static_cast<std::uint32_t>(chosen), kOutcomeStolen};
}

patch::SynthPatchSnapshot default_patch(std::uint32_t waveform) noexcept {
    patch::SynthPatchSnapshot p;
    p.lfo1_route.reset();
    p.mod_matrix.fill(0.0f);
    p.lfo1 = patch::LfoPatch{};
    p.lfo2 = patch::LfoPatch{};
    p.osc_a = patch::OscillatorPatch{};
    p.osc_a.enabled = 1;
    switch (waveform) {
        case 1: p.osc_a.waveform_position = 2.0f; break;
        case 2: p.osc_a.waveform_position = 3.0f; break;
        case 3: p.osc_a.waveform_position = 1.0f; break;
        default: p.osc_a.waveform_position = 0.0f; break;
    }
    p.osc_a.level = 1.0f;
    p.osc_a.root_midi_note = 69;
    p.osc_b = patch::OscillatorPatch{};
    p.osc_b.root_midi_note = 60;
    p.note_number = 69;
    p.velocity = 1.0f;
    p.gain = 1.0f;
    p.velocity_to_amp = 1.0f;
    p.amp_envelope = patch::AmpEnvelope{0.0f, 2.0f, 0.0f, 1.0f, 80.0f};
    p.env2 = patch::ModEnvelope{5.0f, 400.0f, 0.5f, 150.0f};
    p.env3 = p.env2;
    p.master_level = 1.0f;
    p.keytrack = 0.0f;
    p.velocity_to_filter = 0.0f;
    p.sub_waveform = 0;
    p.sub_octave = -1;
    p.sub_level = 0.0f;
    p.noise_level = 0.0f;
    p.filter_mode = 0;
    p.cutoff_hz = 20000.0f;
    p.q = 0.7f;
    p.sub_enabled = 0;
    p.noise_enabled = 0;
    p.filter_enabled = 0;
    return p;
}

void set_filter_coefficients(voice::SynthVoice& v, float cutoff_hz, float q, float sample_rate) noexcept {
    v.filter_k = 1.0f / std::clamp(q, 0.001f, 24.0f);
    const float fc = std::min(0.45f * sample_rate, std::max(cutoff_hz, 20.0f));
    const float g = std::tan(std::numbers::pi_v<float> * fc / sample_rate);
    v.filter_a1 = 1.0f / (1.0f + g * (g + v.filter_k));
    v.filter_a2 = g * v.filter_a1;
    v.filter_a3 = g * v.filter_a2;
    v.last_cutoff_hz = cutoff_hz;
    v.last_q = q;
    v.coefficients_valid = 1;
}

void apply_envelope_and_filter_fields(voice::SynthVoice& v, std::uint32_t filter_enabled, std::uint32_t filter_mode,
                                      float amplitude, float pan, float amp_delay_ms, float amp_attack_ms,
                                      float amp_decay_ms, float amp_sustain, float amp_release_ms, float cutoff_hz,
                                      float q, float env2_attack_ms, float env2_decay_ms, float env2_sustain,
                                      float env2_release_ms, float env3_attack_ms, float env3_decay_ms,
                                      float env3_sustain, float env3_release_ms, float sample_rate) noexcept {
    using sampler_voices::ms_to_samples;
    const float top = 0.45f * sample_rate;
    v.filter_enabled = (filter_enabled != 0 && cutoff_hz > 0.0f) ? 1 : 0;
    v.filter_mode = filter_mode < 4 ? static_cast<std::uint8_t>(filter_mode) : 0;
    v.amplitude = std::clamp(amplitude, 0.0f, 4.0f);
    v.pan = std::clamp(pan, -1.0f, 1.0f);
    v.amp_env = voice::AmpEnvelope{};
    v.amp_env.delay = ms_to_samples(amp_delay_ms, sample_rate);
    v.amp_env.attack = util::ms_to_samples_min1(amp_attack_ms, sample_rate);
    v.amp_env.decay = ms_to_samples(amp_decay_ms, sample_rate);
    v.amp_env.sustain = std::clamp(amp_sustain, 0.0f, 1.0f);
    v.amp_env.release = util::ms_to_samples_min1(amp_release_ms, sample_rate);
    v.cutoff_hz = std::clamp(cutoff_hz, 20.0f, top);
    v.q = std::clamp(q, 0.5f, 12.0f);
    auto mod_env = [&](voice::ModEnvelope& e, float a, float d, float s, float r) {
        e = voice::ModEnvelope{};
        e.attack = ms_to_samples(a, sample_rate);
        e.decay = ms_to_samples(d, sample_rate);
        e.sustain = std::clamp(s, 0.0f, 1.0f);
        e.release = util::ms_to_samples_min1(r, sample_rate);
    };
    mod_env(v.env2, env2_attack_ms, env2_decay_ms, env2_sustain, env2_release_ms);
    mod_env(v.env3, env3_attack_ms, env3_decay_ms, env3_sustain, env3_release_ms);
    set_filter_coefficients(v, v.cutoff_hz, v.q, sample_rate);
    const std::array<float, synth_params::kParamCount> values = {
        v.master_level,        v.osc_a.level,      v.osc_b.level, v.osc_a.morph_position, v.osc_b.morph_position,
        v.sub.level,           v.noise.level,      v.cutoff_hz,   v.q};
    for (std::size_t i = 0; i < values.size(); ++i) v.smoothers.smoothers[i] = {values[i], values[i], 0.0f};
    for (std::size_t i = 0; i < v.route_count; ++i) {
        auto& r = v.routes[i];
        r.coefficient = 0.0f;
        r.current = r.amount;
        r.target = r.amount;
    }
}

}  // namespace synth::voice_alloc
