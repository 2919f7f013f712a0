// The plan text entry point: size bound at its exact boundary (on the text and
// on the written plan), nesting bound, and the text rules.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "control/protocol.h"
#include "plan_fixtures.h"
#include "plans/plan_writer.h"
#include "plans/plan_json.h"
#include "plans/playback_plan.h"
#include "plans/playback_plan_input.h"

namespace plan_limits_test {

namespace {

using nlohmann::json;
using playback_plan::MAX_PAYLOAD_BYTES;
using PlanError = playback_plan::PlaybackPlanValidationError;

void expect_too_large(const std::expected<playback_plan::PlaybackPlan, PlanError>& result, std::size_t length) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, PlanError::Kind::PayloadTooLarge);
    EXPECT_EQ(result.error().message(), "PlaybackPlan payload exceeds 67108864 bytes (" + std::to_string(length) + ")");
    EXPECT_EQ(result.error().reply_code(), "payload_too_large");
    EXPECT_TRUE(result.error().recoverable());
}

TEST(PlanLimits, TextOfExactlyTheLimitIsParsedOneByteMoreIsRefused) {
    // The full plan followed by white space up to the limit.
    std::string text = plan_fixtures::FULL_PLAN;
    text.resize(MAX_PAYLOAD_BYTES, ' ');
    text[text.size() - 1] = '\n';
    text[text.size() - 2] = '\t';
    text[text.size() - 3] = '\r';
    auto at_limit = playback_plan::parse_playback_plan_json(text);
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
    EXPECT_EQ(at_limit->to_json(), plan_fixtures::FULL_PLAN);

    // One byte more is refused by its length, whatever it holds.
    text.push_back('x');
    expect_too_large(playback_plan::parse_playback_plan_json(text), MAX_PAYLOAD_BYTES + 1);
}

TEST(PlanLimits, WrittenPlanOfExactlyTheLimitPassesOneByteMoreIsRefused) {
    // The written form is measured, not the input: grow a preset id until the
    // canonical text is exactly at the limit.
    const std::size_t base = plan_fixtures::FULL_PLAN.size();  // written with presetId "kit"
    json plan = plan_fixtures::full_plan();
    plan["tracks"][0]["instrument"]["presetId"] = std::string(MAX_PAYLOAD_BYTES - base + 3, 'p');
    auto at_limit = playback_plan::parse_playback_plan(plan);
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();

    plan["tracks"][0]["instrument"]["presetId"] = std::string(MAX_PAYLOAD_BYTES - base + 4, 'p');
    expect_too_large(playback_plan::parse_playback_plan(plan), MAX_PAYLOAD_BYTES + 1);
}

TEST(PlanLimits, EventValuesCountAsWrittenNotAsSpelled) {
    // "1E2" is written 100.0, two bytes more: a text two bytes under the limit
    // is exactly at it once written.
    const std::string from = R"("envelope":{"attackMs":5,"releaseMs":120.5})";
    const auto text_with_pad = [&](std::size_t pad) {
        std::string text = plan_fixtures::FULL_PLAN;
        return text.replace(text.find(from), from.size(),
                            R"("envelope":{"attackMs":1E2,"pad":")" + std::string(pad, 'p') + R"("})");
    };
    const std::size_t pad = MAX_PAYLOAD_BYTES - 2 - text_with_pad(0).size();
    auto at_limit = playback_plan::parse_playback_plan_json(text_with_pad(pad));
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
    EXPECT_EQ(at_limit->to_json().size(), MAX_PAYLOAD_BYTES);
    expect_too_large(playback_plan::parse_playback_plan_json(text_with_pad(pad + 1)), MAX_PAYLOAD_BYTES + 1);
}

// The bound is measured without keeping the written text; the measure must be
// the written text's length, over plans of every record kind, with and
// without event values, spelled in and out of the written form.
TEST(PlanLimits, MeasuredLengthIsTheWrittenLength) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pick(0, 5);
    std::uniform_real_distribution<double> real(-1e6, 1e6);
    const char* const envelopes[] = {"null", "{}", R"({"b":1,"a":[1.50,"x\u0001"]})", R"({"attackMs":1e-7})", "3"};
    std::vector<std::string> texts = {
        plan_fixtures::FULL_PLAN,
        R"({"schemaVersion":3,"engineAbiVersion":4,"revisionId":"r","tempoMap":[{"startBeat":0,"bpm":90,"timeSignatureNumerator":4,"timeSignatureDenominator":4}],"tracks":[]})"};
    for (int i = 0; i < 40; ++i) {
        json plan = plan_fixtures::full_plan();
        auto& events = plan["tracks"][0]["eventLanes"][0]["events"];
        for (int e = 0; e < 30; ++e) {
            json event = events[e % 2];
            event["eventId"] = "e" + std::to_string(e + 10);
            event["voiceId"] = static_cast<unsigned>(e + 10);
            event["startBeats"] = std::abs(real(rng)) / 1e3;
            if (pick(rng) < 2) event.erase("gain");
            if (pick(rng) < 3) event["envelope"] = plan_fixtures::parse(envelopes[pick(rng) % 5]);
            else event["envelope"] = json{{"attackMs", real(rng)}, {"p", std::to_string(e)}, {"n", e}};
            if (pick(rng) < 2) event["filter"] = json{{"enabled", true}, {"q", real(rng)}};
            events.push_back(event);
        }
        texts.push_back(plan.dump(i % 3 == 0 ? 1 : -1));
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        const auto plan = playback_plan::parse_playback_plan_json(text);
        ASSERT_TRUE(plan.has_value()) << plan.error().message();
        EXPECT_EQ(plan_writer::written_length(*plan), plan_writer::write_plan(*plan).size());
        // The same plan read from a value measures the same.
        const auto from_value = playback_plan::parse_playback_plan(*plan_json::parse_text(text));
        ASSERT_TRUE(from_value.has_value());
        EXPECT_EQ(plan_writer::written_length(*from_value), plan_writer::written_length(*plan));
    }
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PlanLimits, NestingOf128LevelsIsReadDeeperIsMalformed) {
    EXPECT_TRUE(plan_json::parse_text(nested_arrays(128)).has_value());
    EXPECT_FALSE(plan_json::parse_text(nested_arrays(129)).has_value());
    EXPECT_FALSE(plan_json::parse_text(std::string(1'000'000, '[')).has_value());

    // Inside a plan: the top-level object is level 1, so the value of a key
    // of an effect entry (level 5) may hold 123 further levels.
    auto plan_with_effect = [](std::size_t levels) {
        std::string text = plan_fixtures::FULL_PLAN;
        const std::string anchor = R"("effects":[])";
        text.replace(text.find(anchor), anchor.size(),
                     R"("effects":[{"kind":"eq","x":)" + nested_arrays(levels) + "}]");
        return text;
    };
    auto deepest = playback_plan::parse_playback_plan_json(plan_with_effect(123));
    ASSERT_TRUE(deepest.has_value()) << deepest.error().message();
    EXPECT_NE(deepest->to_json().find(nested_arrays(123)), std::string::npos);
    auto too_deep = playback_plan::parse_playback_plan_json(plan_with_effect(124));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().message(), "playback plan object is malformed");

    // Inline in a request line the deepest plan is one level further down,
    // within the line's own nesting bound: read whole.
    auto request =
        protocol::parse_request(R"({"id":"p","type":"install_playback_plan","plan":)" + plan_with_effect(123) + "}");
    ASSERT_TRUE(request.has_value()) << request.error();
    auto inline_plan = playback_plan_input::resolve_playback_plan_from_request(request->payload);
    ASSERT_TRUE(inline_plan.has_value()) << inline_plan.error().message();
    EXPECT_NE(inline_plan->to_json().find(nested_arrays(123)), std::string::npos);

    // A value handed over already parsed is held to the same bound, before
    // anything copies or writes it level by level.
    auto plan_value_with_effect = [](std::size_t levels) {
        json deep = json::array();
        for (std::size_t i = 1; i < levels; ++i) deep = json::array({std::move(deep)});
        json plan = plan_fixtures::full_plan();
        plan["tracks"][0]["effects"][0] = json::object({{"kind", "eq"}, {"x", std::move(deep)}});
        return plan;
    };
    EXPECT_TRUE(playback_plan::parse_playback_plan(plan_value_with_effect(123)).has_value());
    for (std::size_t levels : {124u, 1'000'000u}) {
        auto refused = playback_plan::parse_playback_plan(plan_value_with_effect(levels));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(), "playback plan object is malformed");
    }
}

TEST(PlanLimits, TextRules) {
    const std::string plan = plan_fixtures::FULL_PLAN;
    struct Case {
        std::string text;
        bool accepted;
        const char* why;
    };
    const Case cases[] = {
        {" \t\r\n" + plan + " \t\r\n", true, "white space around the value"},
        {plan + "x", false, "a letter after the value"},
        {plan + "{}", false, "a second value"},
        {"\xEF\xBB\xBF" + plan, false, "byte-order mark"},
        {plan + "\f", false, "form feed is not white space"},
        {plan + std::string(1, '\0'), false, "a NUL byte after the value"},
        {plan + std::string(1, '\0') + "{}", false, "a NUL byte and more after the value"},
        {"", false, "empty text"},
        {"/* c */" + plan, false, "comment"},
        {"{\"schemaVersion\":3,", false, "truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(playback_plan::parse_playback_plan_json(c.text).has_value(), c.accepted);
    }

    // Values the parser itself must refuse, and a few it must keep.
    struct Value {
        const char* text;
        bool accepted;
    };
    const Value values[] = {
        {"\"\xff\"", false},          // invalid UTF-8
        {"\"\xc0\xaf\"", false},      // overlong encoding
        {"\"\xed\xa0\x80\"", false},  // encoded surrogate
        {R"("\ud800")", false},       // lone surrogate escape
        {"\"a\x01\"", false},         // raw control character
        {"1e400", false},             // beyond the double range
        {"-1e400", false},
        {"01", false},
        {"NaN", false},
        {R"("\ud83d\ude00")", true},
        {"\"\xc3\xa9\"", true},
        {"1e-400", true},
        {"18446744073709551616", true},  // beyond u64: kept as a double
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.text);
        EXPECT_EQ(plan_json::parse_text(v.text).has_value(), v.accepted);
    }
    // "-0" is the double -0.0, not an integer.
    auto minus_zero = plan_json::parse_text("-0");
    ASSERT_TRUE(minus_zero.has_value());
    EXPECT_TRUE(minus_zero->is_number_float());
    EXPECT_TRUE(std::signbit(minus_zero->get<double>()));
}

TEST(PlanLimits, RepeatedKeysInTextKeepTheLastValue) {
    auto v = plan_json::parse_text(R"({"a":[1,{"b":2}],"c":1,"a":{"d":3},"c":[2]})");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, json::parse(R"({"a":{"d":3},"c":[2]})"));
}

}  // namespace

}  // namespace plan_limits_test
