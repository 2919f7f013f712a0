/*
 * Builds, copies, moves and compares JSON values kept as compact text, and reads numbers and
 * booleans from such text. A value's view points either into its own string or into text kept
 * alive by a shared owner, and a set owner is what tells the two apart. A tree is built only by
 * to_json, which comparison needs when the bytes differ.
 */
#include "plans/plan_value.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "control/json_text.h"
#include "plans/plan_json.h"

namespace plan_value {

PlanValue::PlanValue(const nlohmann::json& value) {
    json_text::append_value(owned_, value);
    text_ = owned_;
}

PlanValue::PlanValue(const PlanValue& other) : owned_(other.owned_), owner_(other.owner_) {
    text_ = owner_ ? other.text_ : std::string_view(owned_);
}

PlanValue::PlanValue(PlanValue&& other) noexcept : owned_(std::move(other.owned_)), owner_(std::move(other.owner_)) {
    // A short string may be stored inside the object itself, so for owned text the view is taken
    // from the new string, not from the source. The source is left as a valid null because
    // is_object reads the first character.
    text_ = owner_ ? other.text_ : std::string_view(owned_);
    other.owned_ = "null";
    other.owner_.reset();
    other.text_ = other.owned_;
}

PlanValue& PlanValue::operator=(const PlanValue& other) {
    if (this != &other) *this = PlanValue(other);
    return *this;
}

PlanValue& PlanValue::operator=(PlanValue&& other) noexcept {
    if (this == &other) return *this;
    owned_ = std::move(other.owned_);
    owner_ = std::move(other.owner_);
    text_ = owner_ ? other.text_ : std::string_view(owned_);
    other.owned_ = "null";
    other.owner_.reset();
    other.text_ = other.owned_;
    return *this;
}

PlanValue PlanValue::from_written_text(std::string text) {
    PlanValue out;
    out.owned_ = std::move(text);
    out.text_ = out.owned_;
    return out;
}

// The owner must not be null: copies and moves test it to recognise a view and otherwise fall back
// to owned_, which holds "null" here.
PlanValue PlanValue::view_of_written_text(std::string_view text, std::shared_ptr<const void> owner) {
    PlanValue out;
    out.owner_ = std::move(owner);
    out.text_ = text;
    return out;
}

nlohmann::json PlanValue::to_json() const {
    auto value = plan_json::parse_text(text_);
    // The written form always reads back; a failure is a broken invariant.
    if (!value) throw std::logic_error("plan value text does not read back");
    return std::move(*value);
}

bool PlanValue::operator==(const PlanValue& other) const {
    if (text_ == other.text_) return true;
    // Different bytes may still be equal values (1 and 1.0).
    return to_json() == other.to_json();
}

std::optional<double> number(std::string_view t) noexcept {
    if (t.empty() || !(t.front() == '-' || (t.front() >= '0' && t.front() <= '9'))) return std::nullopt;
    const char* first = t.data();
    const char* last = t.data() + t.size();
    // Integers are held as integers by the value tree and converted from there.
    if (t.find_first_of(".eE") == std::string_view::npos) {
        if (t.front() == '-') {
            std::int64_t i = 0;
            if (std::from_chars(first, last, i).ec == std::errc{}) return static_cast<double>(i);
        } else {
            std::uint64_t u = 0;
            if (std::from_chars(first, last, u).ec == std::errc{}) return static_cast<double>(u);
        }
    }
    // Fractions, exponents and integers beyond 64 bits end here: 18446744073709551616 overflows
    // the unsigned parse and is read as a double, while 1e999 is out of range and gives none.
    double d = 0.0;
    if (std::from_chars(first, last, d).ec != std::errc{}) return std::nullopt;
    return d;
}

std::optional<bool> boolean(std::string_view t) noexcept {
    if (t == "true") return true;
    if (t == "false") return false;
    return std::nullopt;
}

}  // namespace plan_value
