/*
 * Converts the engine configuration from JSON and back. The object and array forms are both
 * reduced to eight pointers in one fixed order, and a single reader then checks types and fills
 * the configuration. Only types and the 32-bit range are checked here; the engine's limits belong
 * to engine_config::validate.
 */
#include "engine_runtime/engine_config_json.h"

#include <limits>

#include <fmt/format.h>

namespace engine_config_json {

using engine_config::EngineConfig;

namespace {

using Json = nlohmann::json;

// A non-negative integer up to 4294967295; a JSON float is refused even when
// its value is integral (128.0).
std::optional<std::uint32_t> read_u32(const Json& value) {
    // Tested first because is_number_integer() is also true for unsigned values. The signed branch
    // then handles the rest, refusing -1 but accepting a non-negative value stored as signed.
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

// The first seven pointers must be set; the eighth is read only when synth_given is true.
std::expected<EngineConfig, std::string> from_values(const Json* values[8], bool synth_given) {
    EngineConfig config;
    // Same order as KEYS. The sample rate's entry is null because it is a double, and the loop
    // handles it before using this array.
    std::uint32_t* fields[] = {&config.version,    nullptr,           &config.block_size,
                               &config.max_tracks, &config.max_buses, &config.max_effects_per_track,
                               &config.max_voices};
    for (int i = 0; i < 7; ++i) {
        if (i == 1) {
            // Unlike the u32 fields, this takes integers and floats alike: 48000 and 48000.0 both
            // pass.
            if (!values[1]->is_number()) return std::unexpected(std::string("invalid type for `sampleRate`"));
            config.sample_rate = values[1]->get<double>();
            continue;
        }
        const auto v = read_u32(*values[i]);
        // The field is named by position, so 2 means blockSize.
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

// This order is also the meaning of the positional array form.
constexpr const char* KEYS[8] = {"version",  "sampleRate",         "blockSize", "maxTracks",
                                 "maxBuses", "maxEffectsPerTrack", "maxVoices", "maxSynthVoices"};

}  // namespace

std::expected<EngineConfig, std::string> deserialize(const Json& value) {
    // These point into the caller's value, which outlives the read, so nothing is copied.
    const Json* values[8] = {};
    if (value.is_object()) {
        for (int i = 0; i < 8; ++i) {
            const auto it = value.find(KEYS[i]);
            if (it == value.end()) {
                // Only the eighth key may be absent; its pointer then stays null.
                if (i < 7) return std::unexpected(fmt::format("missing field `{}`", KEYS[i]));
                continue;
            }
            values[i] = &*it;
        }
        return from_values(values, values[7] != nullptr);
    }
    if (value.is_array()) {
        // Extra array elements are refused, whereas extra object keys are ignored.
        if (value.size() < 7 || value.size() > 8) return std::unexpected(std::string("invalid length"));
        for (std::size_t i = 0; i < value.size(); ++i) values[i] = &value[i];
        return from_values(values, value.size() == 8);
    }
    return std::unexpected(std::string("invalid type: expected a config object"));
}

Json to_json(const EngineConfig& config) {
    Json out = Json::object();
    out["blockSize"] = config.block_size;
    out["maxBuses"] = config.max_buses;
    out["maxEffectsPerTrack"] = config.max_effects_per_track;
    // Null keeps the key present, and deserialize reads it back as none.
    out["maxSynthVoices"] = config.max_synth_voices ? Json(*config.max_synth_voices) : Json(nullptr);
    out["maxTracks"] = config.max_tracks;
    out["maxVoices"] = config.max_voices;
    out["sampleRate"] = config.sample_rate;
    out["version"] = config.version;
    return out;
}

}  // namespace engine_config_json
