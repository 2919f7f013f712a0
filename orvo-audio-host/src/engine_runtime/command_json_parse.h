#pragma once
// The one set of readers for engine command, note and patch JSON. Every parser
// of engine commands reads its members through these, so the reading rules hold
// everywhere alike:
// - a number member is any JSON number, read as a double; another JSON type
//   counts as absent (and so takes the caller's default);
// - 32-bit floats are narrowed with numeric::to_f32;
// - unsigned integers (ids, slots, buffer ids) drop the fraction, give 0 for
//   negative values and saturate at 4294967295. They are read from the double
//   itself, not through a 32-bit float, so distinct integer ids never collide;
// - signed integers go through a 32-bit float and saturate to i32;
// - flags count only as JSON true or false;
// - names are compared exactly, case included; unknown keys are ignored.
//
// Threads: pure, any thread (control threads and the plan worker parse;
// never the render thread).
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace command_json_parse {

using Json = nlohmann::json;

// The member under key, or null when the value is not an object or lacks it.
const Json* member(const Json& value, std::string_view key) noexcept;
bool has_member(const Json& value, std::string_view key) noexcept;
// The member when it is a JSON object, else null.
const Json* object_member(const Json& value, std::string_view key) noexcept;

std::optional<double> number(const Json* value) noexcept;
std::optional<double> finite_number(const Json* value) noexcept;
std::optional<double> number_member(const Json& value, std::string_view key) noexcept;
std::optional<double> finite_number_member(const Json& value, std::string_view key) noexcept;

// Any JSON number as f32.
std::optional<float> f32_member(const Json& value, std::string_view key) noexcept;
float f32_or(const Json& value, std::string_view key, float fallback) noexcept;
// Only a finite JSON number as f32.
std::optional<float> finite_f32(const Json* value) noexcept;
std::optional<float> finite_f32_member(const Json& value, std::string_view key) noexcept;
float finite_f32_or(const Json& value, std::string_view key, float fallback) noexcept;

// Unsigned integer of a double (see the header note).
std::uint32_t to_u32(double value) noexcept;
// A finite JSON number as an unsigned integer.
std::optional<std::uint32_t> u32_member(const Json& value, std::string_view key) noexcept;
// A JSON number through a 32-bit float to i32, saturating.
std::optional<std::int32_t> i32_member(const Json& value, std::string_view key) noexcept;

std::optional<bool> flag_member(const Json& value, std::string_view key) noexcept;
bool flag_or(const Json& value, std::string_view key, bool fallback) noexcept;
std::optional<std::string_view> text(const Json* value) noexcept;
std::optional<std::string_view> text_member(const Json& value, std::string_view key) noexcept;

// Engine waveform codes: "saw" 1, "square" 2, "triangle" 3, any other name 0 (sine).
std::uint32_t waveform_code(std::string_view name) noexcept;

// Voice scope codes: "playback" 0, "monitor" 1, "utility" 2; none for any other name.
std::optional<std::int32_t> voice_scope_code(std::string_view name) noexcept;

}  // namespace command_json_parse
