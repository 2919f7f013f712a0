#pragma once
// Reading and writing helpers shared by the plan document's records.
//
// Reading: every record is given either as a JSON object (fields by key,
// unknown keys ignored) or positionally as a JSON array of its field values in
// declaration order. Every reader returns false on the first mismatch and the
// caller refuses the whole plan; nothing reports which field failed.
//
// Integers: only JSON integers within the field's width are accepted, so 3.0,
// 1e3, -1 and -0 all fail. The JSON parser reads "-0" as a signed zero, so a
// signed zero is refused: values built in code should use unsigned literals
// for zeros.
//
// Threads: pure, any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plan_json {

using json = nlohmann::json;

// Deepest nesting of arrays and objects a plan text may have (the top-level
// value is level 1).
inline constexpr std::size_t MAX_NESTING_DEPTH = 128;

// Parses one JSON text under the plan rules: only space, tab, line feed and
// carriage return around the value (no byte-order mark, no comments), valid
// UTF-8, at most MAX_NESTING_DEPTH levels, numbers within the double range.
// A key repeated in one object keeps its last value. "-0" is kept as the
// double -0.0 (it is not an unsigned integer). None on any failure.
std::optional<json> parse_text(std::string_view text);

// True when the value holds at most MAX_NESTING_DEPTH levels of arrays and
// objects (the value itself is level 1). Walks without recursion, so that a
// value built elsewhere is measured before anything copies or writes it
// level by level.
bool within_nesting_limit(const json& value);

// Where a record's fields come from: an object (by key) or a positional array
// (by index, after the tag for tagged records).
class RecordFields {
public:
    // field_count: fields of the record; required_count: how many leading
    // fields a positional form must give (trailing fields with a default may
    // be left off). None when the value is neither an object nor an array of
    // an accepted length.
    static std::optional<RecordFields> open(const json& value, std::size_t field_count, std::size_t required_count);

    // The field's value, or nullptr when the record does not give it.
    const json* get(std::string_view key, std::size_t index) const;

private:
    const json::object_t* object_ = nullptr;
    const json::array_t* array_ = nullptr;
    std::size_t offset_ = 0;
    friend class TaggedRecord;
};

// A tagged record: the tag ("kind" of an object, the first element of an
// array) is taken out first; the variant's fields are then opened.
class TaggedRecord {
public:
    // None when the value is neither object nor array, or the tag is missing
    // or not a string.
    static std::optional<TaggedRecord> open(const json& value);
    const std::string& tag() const { return *tag_; }
    // The variant's fields (field_count and required_count as above, not
    // counting the tag).
    std::optional<RecordFields> fields(std::size_t field_count, std::size_t required_count) const;

private:
    const json* value_ = nullptr;
    const std::string* tag_ = nullptr;
};

// Scalar readers: true when the value has the field's type.
bool read(const json& v, std::uint32_t& out);
bool read(const json& v, std::uint8_t& out);
bool read(const json& v, double& out);
// The nearest single-precision value; beyond the float range an infinity.
bool read(const json& v, float& out);
// That conversion alone.
float nearest_float(double value) noexcept;
bool read(const json& v, std::string& out);
bool read(const json& v, bool& out);
bool read(const json& v, json& out);

// The helpers below read a record's values with a reader given by name (for
// records kept apart from the plan document: the tempo map and automation
// records, whose own headers hold no JSON) or found by lookup.
template <typename T, typename Reader>
bool read_array_with(const json& v, std::vector<T>& out, Reader&& read_one) {
    if (!v.is_array()) return false;
    const auto& arr = v.get_ref<const json::array_t&>();
    out.clear();
    out.resize(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i)
        if (!read_one(arr[i], out[i])) return false;
    return true;
}

// Required field: must be given and read as T (null only where T is a JSON value).
template <typename T, typename Reader>
bool required_with(const RecordFields& f, std::string_view key, std::size_t index, T& out, Reader&& read_one) {
    const json* v = f.get(key, index);
    return v != nullptr && read_one(*v, out);
}

// Optional field: missing or null is absent.
template <typename T, typename Reader>
bool optional_with(const RecordFields& f, std::string_view key, std::size_t index, std::optional<T>& out,
                   Reader&& read_one) {
    const json* v = f.get(key, index);
    if (v == nullptr || v->is_null()) {
        out.reset();
        return true;
    }
    out.emplace();
    return read_one(*v, *out);
}

// Field with a default: missing takes the default; null is refused.
template <typename T, typename Reader>
bool defaulted_with(const RecordFields& f, std::string_view key, std::size_t index, T& out, T default_value,
                    Reader&& read_one) {
    const json* v = f.get(key, index);
    if (v == nullptr) {
        out = std::move(default_value);
        return true;
    }
    return read_one(*v, out);
}

template <typename T>
bool read(const json& v, std::vector<T>& out);

// The reader lookup finds: record readers by argument-dependent lookup, or
// overloads declared before use.
struct ReadByLookup {
    template <typename T>
    bool operator()(const json& v, T& out) const {
        return read(v, out);
    }
};

template <typename T>
bool read_array(const json& v, std::vector<T>& out) {
    return read_array_with(v, out, ReadByLookup{});
}

template <typename T>
bool read(const json& v, std::vector<T>& out) {
    return read_array(v, out);
}

template <typename T>
bool required(const RecordFields& f, std::string_view key, std::size_t index, T& out) {
    return required_with(f, key, index, out, ReadByLookup{});
}

template <typename T>
bool optional(const RecordFields& f, std::string_view key, std::size_t index, std::optional<T>& out) {
    return optional_with(f, key, index, out, ReadByLookup{});
}

template <typename T>
bool defaulted(const RecordFields& f, std::string_view key, std::size_t index, T& out, T default_value) {
    return defaulted_with(f, key, index, out, std::move(default_value), ReadByLookup{});
}

// Writing helpers: `"key":` preceded by a comma unless it is the first key.
void append_key(std::string& out, std::string_view key, bool first = false);
void append_u32(std::string& out, std::uint32_t value);
void append_bool(std::string& out, bool value);

}  // namespace plan_json
