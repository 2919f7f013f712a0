/*
 * Checks a configuration against the engine's fixed limits and turns a failure into reply text and
 * an error code. validate reports only the first failure and never MissingConfig or Malformed,
 * which describe input that did not become a configuration.
 */
#include "engine_runtime/engine_config.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "numeric.h"

namespace engine_config {

std::string ConfigValidationError::message() const {
    switch (kind) {
        case Kind::MissingConfig: return "configure request requires a config object";
        case Kind::Malformed: return "config object is malformed";
        case Kind::Version:
            return fmt::format("config.version {} does not match engine ABI {}", given_version, ENGINE_ABI_VERSION);
        case Kind::SampleRate:
            // The bounds are doubles printed without a fraction.
            return fmt::format("sampleRate must be between {} and {}", MIN_SAMPLE_RATE, MAX_SAMPLE_RATE);
        case Kind::BlockSize: return fmt::format("blockSize must be between 1 and {}", MAX_BLOCK_SIZE);
        case Kind::MaxTracks: return fmt::format("maxTracks must be <= {}", MAX_TRACKS);
        case Kind::MaxBuses: return fmt::format("maxBuses must be <= {}", MAX_BUSES);
        case Kind::MaxEffectsPerTrack: return fmt::format("maxEffectsPerTrack must be <= {}", MAX_EFFECTS_PER_TRACK);
        case Kind::MaxVoices: return fmt::format("maxVoices must be between 1 and {}", MAX_VOICES);
        case Kind::MaxSynthVoices: return fmt::format("maxSynthVoices must be <= {}", MAX_SYNTH_VOICES);
    }
    // Reached only if kind holds a value outside the enumeration.
    return {};
}

const char* ConfigValidationError::code() const noexcept {
    return kind == Kind::Version ? "unsupported_version" : "invalid_request";
}

std::optional<ConfigValidationError> validate(const EngineConfig& c) {
    using K = ConfigValidationError::Kind;
    // Comes first, so a version mismatch is reported even when other fields are out of range too.
    if (c.version != ENGINE_ABI_VERSION) return ConfigValidationError{K::Version, c.version};
    // NaN compares false with both bounds, so the finite test is what refuses it.
    if (!std::isfinite(c.sample_rate) || c.sample_rate < MIN_SAMPLE_RATE || c.sample_rate > MAX_SAMPLE_RATE)
        return ConfigValidationError{K::SampleRate};
    // Block size and voices need at least 1; tracks, buses and effects may be 0.
    if (c.block_size < 1 || c.block_size > MAX_BLOCK_SIZE) return ConfigValidationError{K::BlockSize};
    if (c.max_tracks > MAX_TRACKS) return ConfigValidationError{K::MaxTracks};
    if (c.max_buses > MAX_BUSES) return ConfigValidationError{K::MaxBuses};
    if (c.max_effects_per_track > MAX_EFFECTS_PER_TRACK) return ConfigValidationError{K::MaxEffectsPerTrack};
    if (c.max_voices < 1 || c.max_voices > MAX_VOICES) return ConfigValidationError{K::MaxVoices};
    // An absent synth voice limit passes unchecked.
    if (c.max_synth_voices && *c.max_synth_voices > MAX_SYNTH_VOICES) return ConfigValidationError{K::MaxSynthVoices};
    return std::nullopt;
}

// 44100.5 becomes 44101.
std::uint32_t engine_rate(double sample_rate) { return numeric::round_half_away<std::uint32_t>(sample_rate); }

}  // namespace engine_config
