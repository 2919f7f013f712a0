#include "synth/voice.h"

namespace synth::voice {
namespace {

float release_level(std::uint32_t position, std::uint32_t release_start, float start_level,
                    std::uint32_t release) noexcept {
    const std::uint32_t e = position > release_start ? position - release_start : 0;
    if (e < release) return start_level * (1.0f - static_cast<float>(e) / static_cast<float>(release));
    return 0.0f;
}

}  // namespace

float AmpEnvelope::level() const noexcept {
    if (released()) return release_level(position, release_start, release_start_level, release);
    if (position < delay) return 0.0f;
    const std::uint32_t d = position - delay;
    if (d < attack) return attack_start_level + (1.0f - attack_start_level) * static_cast<float>(d) / static_cast<float>(attack);
    if (d - attack < decay) {
        return decay_start_level +
               (sustain - decay_start_level) * static_cast<float>(d - attack) / static_cast<float>(decay);
    }
    return sustain;
}

bool AmpEnvelope::finished() const noexcept {
    if (released()) {
        const std::uint32_t e = position > release_start ? position - release_start : 0;
        return e >= release || level() <= FINISHED_LEVEL;
    }
    if (sustain > FINISHED_LEVEL) return false;
    std::uint64_t end = static_cast<std::uint64_t>(delay) + attack + decay;
    return position >= end;
}

float ModEnvelope::level() const noexcept {
    if (released()) return release_level(position, release_start, release_start_level, release);
    if (attack > 0 && position < attack) return static_cast<float>(position) / static_cast<float>(attack);
    const std::uint32_t d = position > attack ? position - attack : 0;
    if (d < decay) return 1.0f + (sustain - 1.0f) * static_cast<float>(d) / static_cast<float>(decay);
    return sustain;
}

SynthVoice idle_voice() noexcept { return SynthVoice{}; }

}  // namespace synth::voice
