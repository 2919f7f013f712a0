// Event values held in their written form: built from a value they write as
// the value does and read back equal; their members are found in the text
// with the value each holds, whatever strings and nesting stand around them.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/json_text.h"
#include "plan_fixtures.h"
#include "plans/plan_value.h"

namespace plan_value_test {

namespace {

using plan_value::PlanValue;

TEST(PlanValue, HoldsTheWrittenFormAndReadsBackEqual) {
    for (const char* text : {"null", "true", "-0", "1E2", R"("a\u0041")", "[1,2.50,[]]",
                             R"({"b":1,"a":{"y":-7,"x":18446744073709551615}})"}) {
        SCOPED_TRACE(text);
        const auto value = plan_fixtures::parse(text);
        const PlanValue held(value);
        EXPECT_EQ(held.text(), json_text::to_compact(value));
        // The plan's number typing survives: an integer stays an integer.
        EXPECT_EQ(json_text::to_compact(held.to_json()), json_text::to_compact(value));
        EXPECT_EQ(held.is_object(), value.is_object());
    }
    // Equal values are equal even when spelled apart (1 and 1.0, as in a value tree).
    EXPECT_TRUE(PlanValue(plan_fixtures::parse("{\"a\":1}")) == PlanValue(plan_fixtures::parse("{\"a\":1.0}")));
    EXPECT_FALSE(PlanValue(plan_fixtures::parse("{\"a\":1}")) == PlanValue(plan_fixtures::parse("{\"a\":2}")));
    EXPECT_EQ(PlanValue().text(), "null");
}

TEST(PlanValue, MembersAreVisitedWithTheirValueTexts) {
    const PlanValue value(plan_fixtures::parse(
        R"({"a":{"b":[1,"}",{"c":"]"}]},"d\"e":"x,y\\","f":-0.0,"g":[],"h":{},"i":true,"j":null,"k":12})"));
    std::vector<std::pair<std::string, std::string>> seen;
    value.for_each_member([&](std::string_view key, std::string_view text) {
        seen.emplace_back(key, text);
        return true;
    });
    const std::vector<std::pair<std::string, std::string>> expected = {{"a", R"({"b":[1,"}",{"c":"]"}]})"},
                                                                       {R"(d\"e)", R"("x,y\\")"},
                                                                       {"f", "-0.0"},
                                                                       {"g", "[]"},
                                                                       {"h", "{}"},
                                                                       {"i", "true"},
                                                                       {"j", "null"},
                                                                       {"k", "12"}};
    EXPECT_EQ(seen, expected);

    // Visiting stops when asked; values other than objects have no members.
    int visits = 0;
    value.for_each_member([&](std::string_view, std::string_view) { return ++visits < 3; });
    EXPECT_EQ(visits, 3);
    PlanValue(plan_fixtures::parse("[1,2]")).for_each_member([&](std::string_view, std::string_view) {
        ADD_FAILURE();
        return true;
    });
}

TEST(PlanValue, MemberTextsReadAsTheValueTreeReadsThem) {
    struct Case {
        const char* text;
        std::optional<double> number;
        std::optional<bool> boolean;
    };
    const Case cases[] = {
        {"5", 5.0, std::nullopt},
        {"-7", -7.0, std::nullopt},
        {"-0.0", -0.0, std::nullopt},
        {"0.1", 0.1, std::nullopt},
        {"1e-7", 1e-7, std::nullopt},
        {"18446744073709551615", 18446744073709551615.0, std::nullopt},
        {"-9223372036854775808", -9223372036854775808.0, std::nullopt},
        {R"("5")", std::nullopt, std::nullopt},
        {"true", std::nullopt, true},
        {"false", std::nullopt, false},
        {"null", std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(plan_value::number(c.text), c.number);
        if (c.number) {
            EXPECT_EQ(std::signbit(*plan_value::number(c.text)), std::signbit(*c.number));
        }
        EXPECT_EQ(plan_value::boolean(c.text), c.boolean);
    }
}

}  // namespace

}  // namespace plan_value_test
