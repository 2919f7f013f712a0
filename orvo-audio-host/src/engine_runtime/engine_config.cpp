#include "engine_runtime/engine_config.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "numeric.h"

namespace engine_config {

namespace {

using Json = nlohmann::json;

// A non-negative integer up to 4294967295; a JSON float is refused even when
// its value is integral (128.0).
std::optional<std::uint32_t> read_u32(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

std::expected<EngineConfig, std::string> from_values(const Json* values[8], bool synth_given) {
    EngineConfig config;
    std::uint32_t* fields[] = {&config.version,    nullptr,           &config.block_size,
                               &config.max_tracks, &config.max_buses, &config.max_effects_per_track,
                               &config.max_voices};
    for (int i = 0; i < 7; ++i) {
        if (i == 1) {
            if (!values[1]->is_number()) return std::unexpected(std::string("invalid type for `sampleRate`"));
            config.sample_rate = values[1]->get<double>();
            continue;
        }
        const auto v = read_u32(*values[i]);
        if (!v) return std::unexpected(fmt::format("invalid value for field {}", i));
        *fields[i] = *v;
    }
    if (synth_given && !values[7]->is_null()) {
        const auto v = read_u32(*values[7]);
        if (!v) return std::unexpected(std::string("invalid value for `maxSynthVoices`"));
        config.max_synth_voices = *v;
    }
    return config;
}

constexpr const char* KEYS[8] = {"version",  "sampleRate",         "blockSize", "maxTracks",
                                 "maxBuses", "maxEffectsPerTrack", "maxVoices", "maxSynthVoices"};

}  // namespace

std::expected<EngineConfig, std::string> EngineConfig::deserialize(const Json& value) {
    const Json* values[8] = {};
    if (value.is_object()) {
        for (int i = 0; i < 8; ++i) {
            const auto it = value.find(KEYS[i]);
            if (it == value.end()) {
                if (i < 7) return std::unexpected(fmt::format("missing field `{}`", KEYS[i]));
                continue;
            }
            values[i] = &*it;
        }
        return from_values(values, values[7] != nullptr);
    }
    if (value.is_array()) {
        if (value.size() < 7 || value.size() > 8) return std::unexpected(std::string("invalid length"));
        for (std::size_t i = 0; i < value.size(); ++i) values[i] = &value[i];
        return from_values(values, value.size() == 8);
    }
    return std::unexpected(std::string("invalid type: expected a config object"));
}

Json EngineConfig::to_json() const {
    Json out = Json::object();
    out["blockSize"] = block_size;
    out["maxBuses"] = max_buses;
    out["maxEffectsPerTrack"] = max_effects_per_track;
    out["maxSynthVoices"] = max_synth_voices ? Json(*max_synth_voices) : Json(nullptr);
    out["maxTracks"] = max_tracks;
    out["maxVoices"] = max_voices;
    out["sampleRate"] = sample_rate;
    out["version"] = version;
    return out;
}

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
    return {};
}

const char* ConfigValidationError::code() const noexcept {
    return kind == Kind::Version ? "unsupported_version" : "invalid_request";
}

std::optional<ConfigValidationError> validate(const EngineConfig& c) {
    using K = ConfigValidationError::Kind;
    if (c.version != ENGINE_ABI_VERSION) return ConfigValidationError{K::Version, c.version};
    if (!std::isfinite(c.sample_rate) || c.sample_rate < MIN_SAMPLE_RATE || c.sample_rate > MAX_SAMPLE_RATE)
        return ConfigValidationError{K::SampleRate};
    if (c.block_size < 1 || c.block_size > MAX_BLOCK_SIZE) return ConfigValidationError{K::BlockSize};
    if (c.max_tracks > MAX_TRACKS) return ConfigValidationError{K::MaxTracks};
    if (c.max_buses > MAX_BUSES) return ConfigValidationError{K::MaxBuses};
    if (c.max_effects_per_track > MAX_EFFECTS_PER_TRACK) return ConfigValidationError{K::MaxEffectsPerTrack};
    if (c.max_voices < 1 || c.max_voices > MAX_VOICES) return ConfigValidationError{K::MaxVoices};
    if (c.max_synth_voices && *c.max_synth_voices > MAX_SYNTH_VOICES) return ConfigValidationError{K::MaxSynthVoices};
    return std::nullopt;
}

std::uint32_t engine_rate(double sample_rate) { return numeric::round_half_away<std::uint32_t>(sample_rate); }

}  // namespace engine_config
