#pragma once
// The "command_batch" request: its envelope, the shape check of every
// command, and the run of an accepted batch (one command unit for all engine
// commands, then the host-side and preview commands) with its counts.
// Validation reports the first failing check and changes nothing.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine_runtime/runtime_commands.h"
#include "engine_state.h"

namespace command_batch {

using Json = nlohmann::json;
using ShapeResult = std::expected<void, std::string>;

inline constexpr std::size_t MAX_COMMANDS = 2048;

struct CommandBatchEnvelope {
    std::uint32_t version = 0;
    std::uint64_t sequence = 0;
    Json commands = Json::array();

    // An object with "version", "sequence" and "commands" (unknown keys
    // ignored) or a positional array of the three. The text is for logs only.
    static std::expected<CommandBatchEnvelope, std::string> deserialize(const Json& value);
};

struct BatchValidationError {
    enum class Kind { NotReady, MissingBatch, Malformed, Version, Sequence, Length, Command };
    Kind kind = Kind::Malformed;
    std::uint64_t first = 0;   // version, sequence, length or index
    std::uint64_t second = 0;  // last accepted sequence, or the length limit
    std::string shape;         // Command: the shape message

    std::string message() const;
    const char* code() const noexcept;
    bool recoverable() const noexcept { return kind != Kind::Version; }
};

ShapeResult require_bool(const Json& object, const char* key);
ShapeResult require_number(const Json& object, const char* key);
ShapeResult require_object(const Json& object, const char* key);
ShapeResult require_voice_scope(const Json& object);
ShapeResult validate_effect_field(const Json& object);
ShapeResult validate_plan_fence(const Json& value);
ShapeResult validate_command_shape(const Json& command);

// What a batch's calibration command asks of the audio side: frequency
// clamped to [20, 12000] Hz and gain to [0, 1] when given.
struct CalibrationAction {
    bool enabled = false;
    std::optional<float> frequency_hz;
    std::optional<float> gain;
};

// The audio side's services a batch uses. An unset service means the work
// cannot be done: its command is counted as dropped.
struct AudioSide {
    std::function<void(const std::string& code, const std::string& message, bool recoverable)> set_last_error;
    std::function<void()> clear_last_error;
    std::function<void(const CalibrationAction&)> calibrate;
    // Zeroes the audio state's process and output statistics.
    std::function<void()> reset_audio_diagnostics;
    // "preview_start" / "preview_stop": true when the preview player took it.
    std::function<bool(const Json& command)> preview_command;
    std::function<void(float gain)> set_preview_gain;
};

struct BatchCounts {
    std::uint64_t accepted = 0;
    std::uint64_t executed = 0;
    std::uint64_t dropped = 0;
    std::uint64_t sequence = 0;

    // {"acceptedCommands","droppedCommands","executedCommands","sequence"};
    // executed and dropped as 32-bit sums.
    Json payload() const;
};

// Readiness: configured, and the render thread has installed its workspace.
bool engine_ready(const engine_state::EngineControlState& state,
                  const engine_runtime::runtime_commands::EngineRuntime& runtime);

// The whole request after dispatch: the checks, the unit, the host-side
// commands and the bookkeeping. An error changes nothing.
std::expected<BatchCounts, BatchValidationError> run_command_batch(
    engine_runtime::runtime_commands::EngineRuntime& runtime, engine_state::EngineControlState& state,
    const AudioSide& audio, const Json& params);

// The diagnostics reset of the engine runtime's own counters.
void reset_runtime_diagnostics(engine_runtime::runtime_commands::EngineRuntime& runtime);

}  // namespace command_batch
