#pragma once
// A free-form JSON value of a plan event (a sampler note's envelope or
// filter), kept as the bytes the plan writer gives it: compact, object keys
// in ascending byte order and each once, numbers and strings as json_text
// writes them. A plan may hold tens of thousands of these, each with dozens
// of members; as text each is one allocation instead of a tree of nodes, its
// written length is its size, and the few members the scheduler reads are
// found by scanning it. A value whose spelling in a plan file already is the
// written form is a view into the file's text, which it keeps alive.
//
// Threads: any; a value is plain data.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plan_value {

class PlanValue {
public:
    // JSON null.
    PlanValue() : owned_("null"), text_(owned_) {}
    // The value's written form. Implicit: records are also filled from values.
    PlanValue(const nlohmann::json& value);  // NOLINT(google-explicit-constructor)
    PlanValue(const PlanValue& other);
    PlanValue(PlanValue&& other) noexcept;
    PlanValue& operator=(const PlanValue& other);
    PlanValue& operator=(PlanValue&& other) noexcept;
    ~PlanValue() = default;

    // Adopts text that is already in the written form (the plan text reader
    // produces it so); nothing is checked.
    static PlanValue from_written_text(std::string text);
    // The same for written text that stands in a larger text (a plan file
    // spelled in the written form), held alive by `owner` instead of copied.
    static PlanValue view_of_written_text(std::string_view text, std::shared_ptr<const void> owner);

    // The written form.
    std::string_view text() const noexcept { return text_; }
    // The value again as a tree, with the plan's number typing (integers
    // stay integers).
    nlohmann::json to_json() const;
    bool is_object() const noexcept { return text_.front() == '{'; }

    // Calls visit(key, value_text) for each member of an object in key order
    // while visit returns true; nothing for other values. The key is its
    // written form without quotes: equal to a plain name (no quote, backslash
    // or control byte) exactly when the member has that name.
    template <class Visit>
    void for_each_member(Visit&& visit) const {
        if (!is_object()) return;
        // One pass over the text with no calls: events hold thousands of
        // members between them. The text is the writer's, so it is well
        // formed and every string's closing quote is found.
        const char* const t = text_.data();
        const auto string_end = [t](std::size_t at) {  // at: the opening quote
            std::size_t i = at + 1;
            while (t[i] != '"') i += t[i] == '\\' ? 2 : 1;
            return i + 1;
        };
        std::size_t at = 1;
        while (t[at] != '}') {
            const std::size_t key_end = string_end(at);
            const std::size_t value_start = key_end + 1;  // after the colon
            std::size_t end = value_start;
            const char c = t[end];
            if (c == '"') {
                end = string_end(end);
            } else if (c == '{' || c == '[') {
                std::size_t depth = 0;
                do {
                    const char d = t[end];
                    if (d == '"') {
                        end = string_end(end);
                        continue;
                    }
                    if (d == '{' || d == '[') ++depth;
                    else if (d == '}' || d == ']') --depth;
                    ++end;
                } while (depth != 0);
            } else {
                while (t[end] != ',' && t[end] != '}') ++end;
            }
            if (!visit(std::string_view(t + at + 1, key_end - at - 2),
                       std::string_view(t + value_start, end - value_start)))
                return;
            at = t[end] == ',' ? end + 1 : end;
        }
    }

    // The same JSON value (1 and 1.0 are equal, as in the value tree).
    bool operator==(const PlanValue& other) const;

private:
    std::string owned_;                  // the text, unless it is a view
    std::shared_ptr<const void> owner_;  // what a view's text stands in
    std::string_view text_;              // owned_ or the view
};

// A member's value text read as a JSON number converted to a double, as the
// value tree's get<double> gives it; none for any other value.
std::optional<double> number(std::string_view value_text) noexcept;
// A member's value text read as true or false; none for any other value.
std::optional<bool> boolean(std::string_view value_text) noexcept;

}  // namespace plan_value
