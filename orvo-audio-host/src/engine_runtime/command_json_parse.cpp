/*
 * Reads typed values out of JSON members and reports an absent key or a wrong type as an empty
 * result. The member readers look the key up with member(), test the JSON type, then narrow the
 * number, and an empty result at one step passes through the next. The _or forms put in the
 * caller's fallback at the end. Text and objects are not copied: the pointers and string views
 * point into the JSON passed in, so it must outlive them unchanged.
 */
#include "engine_runtime/command_json_parse.h"

#include <cmath>

#include "numeric.h"
#include "voice_engines.h"

namespace command_json_parse {

const Json* member(const Json& value, std::string_view key) noexcept {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// A key holding JSON null still counts as present, since member() looks for the key and not at its
// value.
bool has_member(const Json& value, std::string_view key) noexcept { return member(value, key) != nullptr; }

const Json* object_member(const Json& value, std::string_view key) noexcept {
    const Json* m = member(value, key);
    return m != nullptr && m->is_object() ? m : nullptr;
}

std::optional<double> number(const Json* value) noexcept {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<double> finite_number(const Json* value) noexcept {
    const auto v = number(value);
    if (v && std::isfinite(*v)) return v;
    return std::nullopt;
}

std::optional<double> number_member(const Json& value, std::string_view key) noexcept {
    return number(member(value, key));
}

std::optional<double> finite_number_member(const Json& value, std::string_view key) noexcept {
    return finite_number(member(value, key));
}

// The double may be non-finite here; finite_f32_member is the reader that turns that into an
// absent value.
std::optional<float> f32_member(const Json& value, std::string_view key) noexcept {
    const auto v = number_member(value, key);
    if (!v) return std::nullopt;
    return numeric::to_f32(*v);
}

float f32_or(const Json& value, std::string_view key, float fallback) noexcept {
    return f32_member(value, key).value_or(fallback);
}

std::optional<float> finite_f32(const Json* value) noexcept {
    const auto v = finite_number(value);
    if (!v) return std::nullopt;
    return numeric::to_f32(*v);
}

std::optional<float> finite_f32_member(const Json& value, std::string_view key) noexcept {
    return finite_f32(member(value, key));
}

float finite_f32_or(const Json& value, std::string_view key, float fallback) noexcept {
    return finite_f32_member(value, key).value_or(fallback);
}

std::uint32_t to_u32(double value) noexcept { return numeric::saturating_cast<std::uint32_t>(value); }

// An infinity or NaN counts as absent, so it does not reach the cast and come out as an id.
std::optional<std::uint32_t> u32_member(const Json& value, std::string_view key) noexcept {
    const auto v = finite_number_member(value, key);
    if (!v) return std::nullopt;
    return to_u32(*v);
}

// The 32-bit float holds integers exactly only up to 2^24: 16777217 is read as 16777216.
std::optional<std::int32_t> i32_member(const Json& value, std::string_view key) noexcept {
    const auto v = number_member(value, key);
    if (!v) return std::nullopt;
    return numeric::saturating_cast<std::int32_t>(numeric::to_f32(*v));
}

std::optional<bool> flag_member(const Json& value, std::string_view key) noexcept {
    const Json* m = member(value, key);
    if (m == nullptr || !m->is_boolean()) return std::nullopt;
    return m->get<bool>();
}

bool flag_or(const Json& value, std::string_view key, bool fallback) noexcept {
    return flag_member(value, key).value_or(fallback);
}

std::optional<std::string_view> text(const Json* value) noexcept {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::string_view> text_member(const Json& value, std::string_view key) noexcept {
    return text(member(value, key));
}

std::uint32_t waveform_code(std::string_view name) noexcept {
    if (name == "saw") return 1;
    if (name == "square") return 2;
    if (name == "triangle") return 3;
    return 0;
}

// An unknown name gives no code at all, unlike waveform_code, so a caller can tell a misspelt
// scope from playback, whose code is 0.
std::optional<std::int32_t> voice_scope_code(std::string_view name) noexcept {
    if (name == "playback") return voice_engines::PLAYBACK_SCOPE;
    if (name == "monitor") return voice_engines::MONITOR_SCOPE;
    if (name == "utility") return voice_engines::UTILITY_SCOPE;
    return std::nullopt;
}

}  // namespace command_json_parse
