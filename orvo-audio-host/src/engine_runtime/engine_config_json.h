#pragma once
// The engine configuration read from the JSON of "configure" and the offline
// requests, and its echo in the "configure" reply.
// Threads: pure, any thread.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_runtime/engine_config.h"

namespace engine_config_json {

// An object with the seven required keys (unknown keys ignored,
// "maxSynthVoices" absent or null meaning none) or a positional array of
// 7 or 8 values. The error text is for logs only.
std::expected<engine_config::EngineConfig, std::string> deserialize(const nlohmann::json& value);

// The reply echo: eight keys, u32 values as integers, "sampleRate" as a
// double, "maxSynthVoices" null when none.
nlohmann::json to_json(const engine_config::EngineConfig& config);

}  // namespace engine_config_json
