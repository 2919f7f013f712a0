#pragma once
// The "command_batch" request: the run of an accepted batch (one command unit
// for all engine commands, then the host-side and preview commands) with its
// counts. The envelope and shape checks are the engine runtime's
// (command_shape); validation reports the first failing check and changes
// nothing. Threads: the event loop.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/audio_side.h"
#include "engine_runtime/command_shape.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/engine_state.h"

namespace command_batch {

using Json = nlohmann::json;
using audio_side::AudioSide;
using audio_side::CalibrationAction;
using engine_runtime::command_shape::CommandBatchEnvelope;
using engine_runtime::command_shape::ENGINE_ABI;
using engine_runtime::command_shape::MAX_COMMANDS;
using engine_runtime::command_shape::require_bool;
using engine_runtime::command_shape::require_number;
using engine_runtime::command_shape::require_object;
using engine_runtime::command_shape::require_voice_scope;
using engine_runtime::command_shape::ShapeResult;
using engine_runtime::command_shape::validate_command_shape;
using engine_runtime::command_shape::validate_effect_field;
using engine_runtime::command_shape::validate_plan_fence;

struct BatchValidationError {
    enum class Kind { NotReady, MissingBatch, Malformed, Version, Sequence, Length, Command };
    Kind kind = Kind::Malformed;
    std::uint64_t first = 0;   // version, sequence, length or index
    std::uint64_t second = 0;  // last accepted sequence, or the length limit
    std::string shape;         // Command: the shape message

    std::string message() const;
    const char* code() const noexcept;
    bool recoverable() const noexcept { return kind != Kind::Version; }
    // Whether the refusal becomes the last error: not the one a client is
    // told to answer by sending the batch again once the engine is installed.
    bool kept_as_last_error() const noexcept { return kind != Kind::NotReady; }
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
                  const engine_runtime::runtime_hub::EngineRuntime& runtime);

// The whole request after dispatch: the checks, the unit, the host-side
// commands and the bookkeeping. An error changes nothing.
std::expected<BatchCounts, BatchValidationError> run_command_batch(engine_runtime::runtime_hub::EngineRuntime& runtime,
                                                                   engine_state::EngineControlState& state,
                                                                   const AudioSide& audio, const Json& params);

// The diagnostics reset of the engine runtime's own counters.
void reset_runtime_diagnostics(engine_runtime::runtime_hub::EngineRuntime& runtime);

}  // namespace command_batch
