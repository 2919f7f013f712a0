#pragma once
// The shape of a command batch: its envelope and the check of every command
// "type" and the members it needs. Shared by the "command_batch" request and
// the setup commands of an offline render. Validation reports the first
// failing check. Threads: any control thread; pure functions.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine_runtime::command_shape {

using Json = nlohmann::json;
using ShapeResult = std::expected<void, std::string>;

inline constexpr std::size_t MAX_COMMANDS = 2048;
// The engine ABI a batch and "negotiate_version" must name.
inline constexpr std::uint32_t ENGINE_ABI = 4;

struct CommandBatchEnvelope {
    std::uint32_t version = 0;
    std::uint64_t sequence = 0;
    Json commands = Json::array();

    // An object with "version", "sequence" and "commands" (unknown keys
    // ignored) or a positional array of the three. The text is for logs only.
    static std::expected<CommandBatchEnvelope, std::string> deserialize(const Json& value);
};

ShapeResult require_bool(const Json& object, const char* key);
ShapeResult require_number(const Json& object, const char* key);
ShapeResult require_object(const Json& object, const char* key);
ShapeResult require_voice_scope(const Json& object);
ShapeResult validate_effect_field(const Json& object);
ShapeResult validate_plan_fence(const Json& value);
ShapeResult validate_command_shape(const Json& command);
// Every command type a batch may hold, in the shape table's order.
std::vector<std::string_view> command_types();

}  // namespace engine_runtime::command_shape
