#pragma once
// The engine configuration sent by "configure" (and read the same way by the
// offline requests) and its range checks with their fixed texts; its JSON
// reader and reply echo are engine_config_json's.
// Threads: pure, any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "numeric.h"

namespace engine_config {

inline constexpr std::uint32_t ENGINE_ABI_VERSION = 4;
inline constexpr double MIN_SAMPLE_RATE = numeric::MIN_SAMPLE_RATE_HZ;
inline constexpr double MAX_SAMPLE_RATE = numeric::MAX_SAMPLE_RATE_HZ;
inline constexpr std::uint32_t MAX_BLOCK_SIZE = 4096;
inline constexpr std::uint32_t MAX_TRACKS = 256;
inline constexpr std::uint32_t MAX_BUSES = 64;
inline constexpr std::uint32_t MAX_EFFECTS_PER_TRACK = 32;
inline constexpr std::uint32_t MAX_VOICES = 1024;
inline constexpr std::uint32_t MAX_SYNTH_VOICES = 512;

struct EngineConfig {
    std::uint32_t version = ENGINE_ABI_VERSION;
    double sample_rate = 48000.0;
    std::uint32_t block_size = 128;
    std::uint32_t max_tracks = 0;
    std::uint32_t max_buses = 0;
    std::uint32_t max_effects_per_track = 0;
    std::uint32_t max_voices = 1;
    std::optional<std::uint32_t> max_synth_voices;

    friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

struct ConfigValidationError {
    enum class Kind {
        MissingConfig,
        Malformed,
        Version,
        SampleRate,
        BlockSize,
        MaxTracks,
        MaxBuses,
        MaxEffectsPerTrack,
        MaxVoices,
        MaxSynthVoices,
    };
    Kind kind = Kind::Malformed;
    std::uint32_t given_version = 0;  // Version only

    std::string message() const;
    // "unsupported_version" for the version check, "invalid_request" otherwise.
    const char* code() const noexcept;
    bool recoverable() const noexcept { return kind != Kind::Version; }
};

// The range checks in their fixed order; the first failure is returned.
std::optional<ConfigValidationError> validate(const EngineConfig& config);

// The engine rate: the sample rate rounded half away from zero, saturated into u32.
std::uint32_t engine_rate(double sample_rate);

}  // namespace engine_config
