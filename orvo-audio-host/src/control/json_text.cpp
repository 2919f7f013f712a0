#include "control/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace json_text {
namespace {

// Longest text a number can take: sign, "0.", four zeros and 17 digits, or
// 17 digits with a point and a four-character exponent.
constexpr std::size_t NUMBER_TEXT_MAX = 32;

// Lays out shortest round-trip digits (from scientific to_chars output,
// "[-]d[.ddd]e(+|-)xx") in the notation the wire uses, into `to`; returns the
// end. Payloads carry thousands of numbers, so texts are laid out in a plain
// buffer rather than appended piece by piece.
char* lay_out_shortest(char* to, const char* sci, const char* end) {
    const char* p = sci;
    if (*p == '-') {
        *to++ = '-';
        ++p;
    }
    char digits[20];
    int n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    ++p;
    const bool exponent_negative = *p++ == '-';
    int exponent = 0;
    for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
    if (exponent_negative) exponent = -exponent;

    const auto put = [&to](const char* from, int count) {
        std::memcpy(to, from, static_cast<std::size_t>(count));
        to += count;
    };
    const auto zeros = [&to](int count) {
        std::memset(to, '0', static_cast<std::size_t>(count));
        to += count;
    };
    const bool is_zero = n == 1 && digits[0] == '0';
    if (is_zero) {
        put("0.0", 3);
    } else if (exponent >= -5 && exponent < 16) {
        if (exponent < 0) {
            put("0.", 2);
            zeros(-exponent - 1);
            put(digits, n);
        } else if (exponent + 1 >= n) {
            put(digits, n);
            zeros(exponent + 1 - n);
            put(".0", 2);
        } else {
            put(digits, exponent + 1);
            *to++ = '.';
            put(digits + exponent + 1, n - exponent - 1);
        }
    } else {
        *to++ = digits[0];
        if (n > 1) {
            *to++ = '.';
            put(digits + 1, n - 1);
        }
        *to++ = 'e';
        to = std::to_chars(to, to + 8, exponent).ptr;
    }
    return to;
}

// Shortest round-trip digits of a finite float or double (each at its own
// precision), laid out for the wire.
template <typename Float>
char* write_shortest(char* to, Float value) {
    char sci[NUMBER_TEXT_MAX];
    const auto end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    return lay_out_shortest(to, sci, end);
}

// Doubles that are a whole number of tenths (decibel and spectrum values are
// rounded to one decimal) are written from that integer: "-12.3", "0.5",
// "48000.0", "-0.0". Why the bytes are the shortest form's: the value is the
// double nearest k/10 (checked below), so the decimal k/10 reads back to it;
// every decimal with fewer significant digits is a whole number or a tenth
// other than k/10 (or far smaller), at least 0.1 from k/10, while below 2^49
// a double's spacing is at most 1/16, so none of them reads back to it and
// k/10 is the shortest form. Below 2^49 it is also inside the fixed notation
// range, and a non-zero k gives at least 0.1, far above 1e-5. Returns nullptr
// for any other value.
constexpr double TENTHS_LIMIT = 0x1p49;

char* write_tenths(char* to, double value) {
    if (!(std::fabs(value) < TENTHS_LIMIT)) return nullptr;
    const double tenths = std::nearbyint(value * 10.0);
    if (tenths / 10.0 != value) return nullptr;
    const auto k = static_cast<std::uint64_t>(std::fabs(tenths));
    if (std::signbit(value)) *to++ = '-';
    // Written backwards from the end, which is known once the whole part's
    // digits are counted.
    std::uint64_t whole = k / 10;
    int whole_digits = 1;
    for (std::uint64_t rest = whole; rest >= 10; rest /= 10) ++whole_digits;
    char* const end = to + whole_digits + 2;
    char* p = end;
    *--p = static_cast<char>('0' + k % 10);
    *--p = '.';
    do {
        *--p = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    return end;
}

template <typename Float>
char* write_number(char* to, Float value) {
    if (!std::isfinite(value)) {
        std::memcpy(to, "null", 4);
        return to + 4;
    }
    if constexpr (std::is_same_v<Float, double>) {
        if (char* end = write_tenths(to, value)) return end;
    }
    return write_shortest(to, value);
}

template <typename Float>
void append_floating(std::string& out, Float value) {
    char buf[NUMBER_TEXT_MAX];
    out.append(buf, write_number(buf, value));
}

}  // namespace

void append_f64(std::string& out, double value) { append_floating(out, value); }

void append_f64_general(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[NUMBER_TEXT_MAX];
    out.append(buf, write_shortest(buf, value));
}

void append_f32(std::string& out, float value) { append_floating(out, value); }

void append_f64_array(std::string& out, std::span<const double> values) {
    // Written in place into room for the longest texts, then cut to size:
    // one resize instead of an append per number.
    const std::size_t start = out.size();
    out.resize_and_overwrite(start + 2 + values.size() * (NUMBER_TEXT_MAX + 1), [&](char* data, std::size_t) {
        char* p = data + start;
        *p++ = '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i != 0) *p++ = ',';
            p = write_number(p, values[i]);
        }
        *p++ = ']';
        return static_cast<std::size_t>(p - data);
    });
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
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
                out.push_back(HEX[c >> 4]);
                out.push_back(HEX[c & 0xF]);
        }
    }
    out.append(text, run_start, text.size() - run_start);
    out.push_back('"');
}

void append_value(std::string& out, const nlohmann::json& value) {
    using json = nlohmann::json;
    using value_t = json::value_t;
    switch (value.type()) {
        case value_t::null:
        case value_t::discarded: out += "null"; break;
        case value_t::boolean: out += value.get_ref<const json::boolean_t&>() ? "true" : "false"; break;
        case value_t::number_integer: {
            char buf[24];
            out.append(buf, std::to_chars(buf, buf + sizeof buf, value.get_ref<const json::number_integer_t&>()).ptr);
            break;
        }
        case value_t::number_unsigned: {
            char buf[24];
            out.append(buf, std::to_chars(buf, buf + sizeof buf, value.get_ref<const json::number_unsigned_t&>()).ptr);
            break;
        }
        case value_t::number_float: append_f64(out, value.get_ref<const json::number_float_t&>()); break;
        case value_t::string: append_string(out, value.get_ref<const json::string_t&>()); break;
        case value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const json& item : value.get_ref<const json::array_t&>()) {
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
            for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_string(out, key);
                out.push_back(':');
                append_value(out, item);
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

namespace {

// Builds the value tree from the parser's events (the parser keeps its own
// stack, not the thread's) and stops the read at the first container beyond
// the depth bound, so no deeper value ever exists for a copy or a walk to
// recurse through.
class BoundedTreeBuilder {
public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    BoundedTreeBuilder(json& root, const TreeRules& rules,
                       const std::function<void(const std::string&)>& on_top_level_key)
        : root_(root), rules_(rules), on_top_level_key_(on_top_level_key) {}

    const std::string& error() const { return error_; }

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool v) { return scalar(json(v)); }
    bool number_integer(number_integer_t v) {
        // The parser gives non-negative integers the unsigned type, so a
        // signed zero can only be "-0".
        if (v == 0 && rules_.negative_zero_as_double) return scalar(json(-0.0));
        return scalar(json(v));
    }
    bool number_unsigned(number_unsigned_t v) { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) { return scalar(json(v)); }
    bool string(string_t& v) { return scalar(json(std::move(v))); }
    bool binary(binary_t&) { return false; }  // never reported for JSON text

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool key(string_t& k) {
        if (open_.size() == 1 && on_top_level_key_) on_top_level_key_(k);
        // A repeated key keeps its last value: the slot is overwritten.
        pending_ = &open_.back()->get_ref<json::object_t&>()[std::move(k)];
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error_ = e.what();
        return false;
    }

private:
    bool open(json::value_t type) {
        if (open_.size() >= rules_.max_depth) {
            error_ = "nesting deeper than " + std::to_string(rules_.max_depth) + " levels";
            return false;
        }
        open_.push_back(put(json(type)));
        return true;
    }

    bool scalar(json&& v) {
        put(std::move(v));
        return true;
    }

    json* put(json&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        if (json* top = open_.back(); top->is_array()) {
            auto& items = top->get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *pending_ = std::move(v);
        return pending_;
    }

    json& root_;
    const TreeRules& rules_;
    const std::function<void(const std::string&)>& on_top_level_key_;
    std::vector<json*> open_;  // the containers open around the parser, outermost first
    json* pending_ = nullptr;  // the slot of the last key read
    std::string error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> read_tree(std::string_view text, const TreeRules& rules,
                                                     const std::function<void(const std::string&)>& on_top_level_key) {
    using nlohmann::json;
    json value;
    BoundedTreeBuilder builder(value, rules, on_top_level_key);
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false))
        return std::unexpected(builder.error());
    return value;
}

std::expected<nlohmann::json, std::string> read_value(std::string_view text,
                                                      const std::function<void(const std::string&)>& on_top_level_key) {
    if (auto bad = misread_bytes(text)) return std::unexpected(std::move(*bad));
    return read_tree(text, TreeRules{}, on_top_level_key);
}

}  // namespace json_text
