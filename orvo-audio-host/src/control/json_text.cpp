#include "control/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace json_text {
namespace {

// Lays out shortest round-trip digits (from scientific to_chars output) in the
// notation the wire uses.
void append_shortest(std::string& out, const char* sci, std::size_t len) {
    std::string_view s(sci, len);
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    const auto e_pos = s.find('e');
    std::string_view mantissa = s.substr(0, e_pos);
    int exponent = 0;
    std::from_chars(s.data() + e_pos + 1, s.data() + s.size(), exponent);  // accepts "-07"; skip '+'
    if (s[e_pos + 1] == '+') std::from_chars(s.data() + e_pos + 2, s.data() + s.size(), exponent);

    std::string digits;
    digits.reserve(mantissa.size());
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);

    if (negative) out.push_back('-');
    const bool is_zero = digits == "0";
    if (is_zero || (exponent >= -5 && exponent < 16)) {
        const int n = static_cast<int>(digits.size());
        if (is_zero) {
            out += "0.0";
        } else if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (exponent + 1 >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        }
        return;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, exponent);
    (void)ec;
    out.append(buf, end);
}

// Shortest round-trip digits of a float or a double (each at its own precision).
template <typename Float>
void append_floating(std::string& out, Float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    append_shortest(out, buf, static_cast<std::size_t>(end - buf));
}

}  // namespace

void append_f64(std::string& out, double value) { append_floating(out, value); }

void append_f32(std::string& out, float value) { append_floating(out, value); }

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Plain bytes go out in one piece; only escapes are built by hand.
        out.append(text, run_start, i - run_start);
        run_start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(text, run_start, text.size() - run_start);
    out.push_back('"');
}

void append_value(std::string& out, const nlohmann::json& value) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
        case value_t::null:
        case value_t::discarded:
            out += "null";
            break;
        case value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case value_t::number_integer: {
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
            (void)ec;
            out.append(buf, end);
            break;
        }
        case value_t::number_unsigned: {
            char buf[24];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
            (void)ec;
            out.append(buf, end);
            break;
        }
        case value_t::number_float:
            append_f64(out, value.get<double>());
            break;
        case value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            break;
        case value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out.push_back(',');
                first = false;
                append_value(out, item);
            }
            out.push_back(']');
            break;
        }
        case value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, it.key());
                out.push_back(':');
                append_value(out, it.value());
            }
            out.push_back('}');
            break;
        }
        case value_t::binary:
            // Never built by the sidecar; written as null rather than as bytes.
            out += "null";
            break;
    }
}

std::string to_compact(const nlohmann::json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::optional<std::string> misread_bytes(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::string("byte-order mark at column 1: expected a value");
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return "NUL byte at column " + std::to_string(nul + 1) + ": not allowed in JSON text";
    return std::nullopt;
}

std::expected<nlohmann::json, std::string> read_value(std::string_view text,
                                                      const std::function<void(const std::string&)>& on_top_level_key) {
    using nlohmann::json;
    if (auto bad = misread_bytes(text)) return std::unexpected(std::move(*bad));
    const json::parser_callback_t see_keys = [&](int depth, json::parse_event_t event, json& parsed) {
        if (on_top_level_key && event == json::parse_event_t::key && depth == 1 && parsed.is_string())
            on_top_level_key(parsed.get_ref<const std::string&>());
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), see_keys);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace json_text
