#pragma once
// Compact JSON text for everything the sidecar writes: reply, event and plan
// bytes must match exactly, so number and string formatting is ours rather
// than the JSON library's. Also the one strict reader of the control lines
// (requests and the socket's auth line).
//
// - Objects are written in their map order (ascending byte order of keys).
// - Integers in decimal.
// - A double in the shortest form that reads back to the same value, always
//   with a decimal point or an exponent: 48000.0, 0.1, 1e16, 1.5e-7. Fixed
//   notation for magnitudes in [1e-5, 1e16), exponent form (no "+", no leading
//   zeros) outside it; a non-finite double is written null.
// - Strings: '"' and '\\' escaped, control characters below 0x20 as \b \t \n
//   \f \r or \u00xx (lower-case hex); every other byte as itself.
//
// Threads: pure, any thread.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json_text {

// The value as compact JSON text.
std::string to_compact(const nlohmann::json& value);

void append_value(std::string& out, const nlohmann::json& value);
void append_string(std::string& out, std::string_view text);
void append_f64(std::string& out, double value);
// append_f64 without its shortcut for whole tenths: always the scientific
// digits laid out. The same bytes for every value; tests hold the shortcut
// to it.
void append_f64_general(std::string& out, double value);
// A JSON array of doubles, each as append_f64 writes it.
void append_f64_array(std::string& out, std::span<const double> values);
// Shortest text that reads back to the same 32-bit float (for records kept at
// single precision); same notation rules as doubles.
void append_f32(std::string& out, float value);

// Why a text cannot be handed to the JSON library as it is, or none. The
// library skips a leading byte-order mark and takes a NUL byte for the end of
// its input, so `{"id":"a","type":"version"}` followed by a NUL and anything
// at all would read as that object alone. Neither byte may stand outside a
// JSON string, and inside one a NUL must be escaped, so both are refused.
std::optional<std::string> misread_bytes(std::string_view text);

// Deepest nesting of arrays and objects in a control line (its value is level 1).
// A request needs at most 129 (a plan's 128 levels one below the request object); 256 leaves room for that and
// keeps every recursive copy or walk of a line's value far from a stack's end.
inline constexpr std::size_t MAX_NESTING_DEPTH = 256;

// What a tree read holds a text to beyond JSON itself. A number beyond the
// double range (1e400) fails every read: the parser refuses it.
struct TreeRules {
    std::size_t max_depth = MAX_NESTING_DEPTH;  // deepest nesting read (the value is level 1)
    bool negative_zero_as_double = false;       // "-0" is the double -0.0, not the integer 0
};

// Builds one JSON value from the parser's events, never recursing on the
// thread's stack, and stops at the first container deeper than the rules
// allow, before any value is built. A key repeated in one object keeps its
// last value; `on_top_level_key`, when given, sees every key of a top-level
// object as it is read, a repeated one each time. The text is handed to the
// parser as it is (see misread_bytes). The error is the reader's
// description, for the log.
std::expected<nlohmann::json, std::string> read_tree(
    std::string_view text, const TreeRules& rules,
    const std::function<void(const std::string&)>& on_top_level_key = {});

// Reads one JSON value with only JSON white space around it (space, tab, line
// feed, carriage return), at most MAX_NESTING_DEPTH levels deep: the read
// stops at the first deeper container, before any value is built.
// `on_top_level_key`, when given, sees every key of a top-level object as it
// is read, a repeated one each time (the value keeps only the last). The
// error is the reader's description; it reaches only the log.
std::expected<nlohmann::json, std::string> read_value(
    std::string_view text, const std::function<void(const std::string&)>& on_top_level_key = {});

}  // namespace json_text
