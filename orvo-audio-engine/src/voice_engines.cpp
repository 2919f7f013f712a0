#include "voice_engines.h"

#include <algorithm>

namespace voice_engines {

void StolenVoiceRing::push(const VoiceIdentity& id) noexcept {
    if (contains(id)) return;
    entries[head] = id;
    head = (head + 1) % kStolenRingCapacity;
    length = std::min<std::uint64_t>(length + 1, kStolenRingCapacity);
}

bool StolenVoiceRing::contains(const VoiceIdentity& id) const noexcept {
    const std::uint64_t n = std::min<std::uint64_t>(length, kStolenRingCapacity);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (entries[i] == id) return true;
    }
    return false;
}

void StolenVoiceRing::erase(const VoiceIdentity& id) noexcept {
    for (auto& e : entries) {
        if (e == id) e = VoiceIdentity::erased();
    }
}

std::unique_ptr<VoiceEngines> VoiceEngines::boxed() { return std::make_unique<VoiceEngines>(); }

void VoiceEngines::set_sampler_voice_limit(std::uint64_t limit) noexcept {
    sampler_voice_limit = std::clamp<std::uint64_t>(limit, 1, sampler_voices::kSamplerVoiceCapacity);
}

void synth_reset(VoiceEngines& engine) noexcept {
    auto& s = engine.synth;
    s.configure(synth::engine::kSynthVoiceCapacity);
    for (auto& p : s.track_patches) p = synth::track_patch::default_patch();
    s.reset_controllers();
    s.note_on_counter = 0;
}

void sampler_reset(VoiceEngines& engine) noexcept {
    for (auto& slot : engine.sampler_buffers) slot.registered = false;
    for (auto& v : engine.sampler_voices) v = sampler_voices::SamplerVoice{};
    engine.stolen_ring.head = 0;
    engine.stolen_ring.length = 0;
    engine.sampler_counters = SamplerCounters{};
}

void region_reset(VoiceEngines& engine) noexcept { engine.regions.reset(); }

void engine_reset(VoiceEngines& engine) noexcept {
    sampler_reset(engine);
    synth_reset(engine);
    region_reset(engine);
}

std::uint32_t remove_sample_buffer(VoiceEngines& engine, std::uint32_t id) noexcept {
    if (id == 0) return 0;
    const std::int32_t evicted = sampler_voices::sampler_remove_buffer(engine, id);
    region_player::region_remove_buffer(engine, id);
    return evicted > 0 ? static_cast<std::uint32_t>(evicted) : 0u;
}

}  // namespace voice_engines
