#include "plans/plan_json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "control/json_text.h"

namespace plan_json {

std::optional<json> parse_text(std::string_view text) {
    // White space around the value is dropped here in bulk rather than byte
    // by byte by the parser (a plan file may be padded up to its size bound).
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    // The parser would skip a byte-order mark; the plan text allows only
    // white space around the value.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return std::nullopt;
    // The parser takes a NUL byte for the end of its input, which would let
    // anything after one pass unread; JSON holds no raw NUL anywhere.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    auto root = json_text::read_tree(
        text, json_text::TreeRules{.max_depth = MAX_NESTING_DEPTH, .negative_zero_as_double = true});
    if (!root) return std::nullopt;
    return std::move(*root);
}

bool within_nesting_limit(const json& value) {
    if (!value.is_structured()) return true;
    // One iterator per open container; the stack never outgrows the bound.
    std::vector<std::pair<json::const_iterator, json::const_iterator>> open;
    open.reserve(MAX_NESTING_DEPTH);
    open.emplace_back(value.cbegin(), value.cend());
    while (!open.empty()) {
        auto& [it, end] = open.back();
        if (it == end) {
            open.pop_back();
            continue;
        }
        const json& child = *it;
        ++it;
        if (!child.is_structured()) continue;
        if (open.size() >= MAX_NESTING_DEPTH) return false;
        open.emplace_back(child.cbegin(), child.cend());
    }
    return true;
}

std::optional<RecordFields> RecordFields::open(const json& value, std::size_t field_count, std::size_t required_count) {
    RecordFields f;
    if (value.is_object()) {
        f.object_ = &value.get_ref<const json::object_t&>();
        return f;
    }
    if (value.is_array()) {
        f.array_ = &value.get_ref<const json::array_t&>();
        const std::size_t n = f.array_->size();
        if (n < required_count || n > field_count) return std::nullopt;
        return f;
    }
    return std::nullopt;
}

const json* RecordFields::get(std::string_view key, std::size_t index) const {
    if (object_ != nullptr) {
        auto it = object_->find(key);
        return it == object_->end() ? nullptr : &it->second;
    }
    const std::size_t at = index + offset_;
    return at < array_->size() ? &(*array_)[at] : nullptr;
}

std::optional<TaggedRecord> TaggedRecord::open(const json& value) {
    TaggedRecord r;
    r.value_ = &value;
    const json* tag = nullptr;
    if (value.is_object()) {
        const auto& map = value.get_ref<const json::object_t&>();
        auto it = map.find(std::string_view("kind"));
        if (it != map.end()) tag = &it->second;
    } else if (value.is_array()) {
        const auto& arr = value.get_ref<const json::array_t&>();
        if (!arr.empty()) tag = &arr.front();
    } else {
        return std::nullopt;
    }
    if (tag == nullptr || !tag->is_string()) return std::nullopt;
    r.tag_ = &tag->get_ref<const std::string&>();
    return r;
}

std::optional<RecordFields> TaggedRecord::fields(std::size_t field_count, std::size_t required_count) const {
    if (value_->is_object()) return RecordFields::open(*value_, field_count, required_count);
    RecordFields f;
    f.array_ = &value_->get_ref<const json::array_t&>();
    f.offset_ = 1;
    const std::size_t n = f.array_->size() - 1;
    if (n < required_count || n > field_count) return std::nullopt;
    return f;
}

namespace {

// A JSON integer within 0..max. The parser gives every non-negative integer
// literal the unsigned type; a signed integer is a negative literal or "-0"
// (as the plain JSON parser reads it), so only a positive one (a value built
// in code) is taken.
bool read_unsigned(const json& v, std::uint64_t max, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<json::number_unsigned_t>();
    } else if (v.is_number_integer()) {
        const auto n = v.get<json::number_integer_t>();
        if (n <= 0) return false;
        out = static_cast<std::uint64_t>(n);
    } else {
        return false;
    }
    return out <= max;
}

}  // namespace

bool read(const json& v, std::uint32_t& out) {
    std::uint64_t n = 0;
    if (!read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), n)) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
}

bool read(const json& v, std::uint8_t& out) {
    std::uint64_t n = 0;
    if (!read_unsigned(v, std::numeric_limits<std::uint8_t>::max(), n)) return false;
    out = static_cast<std::uint8_t>(n);
    return true;
}

bool read(const json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
}

bool read(const json& v, float& out) {
    double d = 0.0;
    if (!read(v, d)) return false;
    out = nearest_float(d);
    return true;
}

float nearest_float(double d) noexcept {
    // Round to nearest: a finite double beyond the largest float by half a
    // float step or more rounds to an infinity (halfway rounds to even, which
    // for the largest float is upward).
    constexpr double MAX_F = static_cast<double>(std::numeric_limits<float>::max());
    constexpr double OVERFLOW_AT = MAX_F + 0x1p103;
    if (std::isfinite(d) && std::fabs(d) >= OVERFLOW_AT)
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return d > MAX_F    ? std::numeric_limits<float>::max()
           : d < -MAX_F ? -std::numeric_limits<float>::max()
                        : static_cast<float>(d);
}

bool read(const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
}

bool read(const json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

bool read(const json& v, json& out) {
    out = v;
    return true;
}

void append_key(std::string& out, std::string_view key, bool first) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out += "\":";
}

void append_u32(std::string& out, std::uint32_t value) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace plan_json
