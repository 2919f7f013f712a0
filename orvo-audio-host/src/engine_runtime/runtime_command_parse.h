#pragma once
// Engine commands from JSON: one engine command of a "command_batch" (a JSON
// object with a "type") to a RuntimeCommand, and the field readers other
// command parsers share. Batch requests, command units and offline setup
// batches all parse through here.
//
// Threads: control threads and the plan worker; never the render thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_runtime/runtime_commands.h"

namespace engine_runtime::runtime_hub {
class EngineRuntime;
}

namespace engine_runtime::runtime_command_parse {

using Json = nlohmann::json;
using runtime_commands::ParamTarget;
using runtime_commands::RuntimeCommand;
using runtime_commands::RuntimeCommandError;
using runtime_commands::SamplerNoteOnCommand;
using runtime_commands::ScheduleMetadata;
using runtime_commands::SharedSamples;
using runtime_commands::VoiceScope;

std::expected<RuntimeCommand, RuntimeCommandError> parse_runtime_command_at(const Json& command,
                                                                            double default_position_seconds);

// Due time of a schedulable command (one whose kind ScheduledAction holds:
// "note_on", "note_off", "set_transport", "synth_note_on", "synth_note_off",
// "set_synthetic_source") with a finite "timeSeconds".
std::optional<double> scheduled_time_seconds(const Json& command);

// Whether a wire type is an engine command this reader parses.
bool is_engine_command(std::string_view type);
// Every engine command type the parser table knows, in its order.
std::vector<std::string_view> engine_command_types();

std::expected<ScheduleMetadata, RuntimeCommandError> parse_schedule_metadata(const Json& command);
std::expected<std::optional<std::string>, RuntimeCommandError> parse_schedule_metadata_field(const Json& command,
                                                                                             std::string_view key);

std::expected<SamplerNoteOnCommand, RuntimeCommandError> parse_sampler_note_on_command(const Json& layer);

// Field readers.
std::expected<std::uint32_t, RuntimeCommandError> parse_u32_field(const Json& object, std::string_view key);
std::optional<float> parse_optional_f32_field(const Json& object, std::string_view key);  // finite only
float parse_loop_frame(const Json& object, std::string_view key);
std::expected<std::optional<VoiceScope>, RuntimeCommandError> parse_voice_scope(const Json& object);
ParamTarget parse_param_target(const Json& target);
std::expected<std::pair<SharedSamples, SharedSamples>, RuntimeCommandError> parse_pcm_channels(const Json& buffer);
std::expected<std::vector<float>, RuntimeCommandError> parse_f32_array(const Json& array);
std::expected<effect_slot_record::EffectSlot, RuntimeCommandError> encode_effect_payload(const Json& command,
                                                                                         std::uint32_t slot_index);

// One command as a command unit or an offline batch parses it: like
// parse_runtime_command_at, but "clear_scheduled_commands" with ids resolves
// them through the runtime's schedule keys (an unknown id matches nothing).
std::expected<RuntimeCommand, RuntimeCommandError> parse_command_at(runtime_hub::EngineRuntime& runtime,
                                                                    const Json& command, double position_seconds);

}  // namespace engine_runtime::runtime_command_parse
