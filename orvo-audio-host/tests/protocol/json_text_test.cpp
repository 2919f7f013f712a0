#include "control/json_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace {

using nlohmann::json;

std::string f64(double v) {
    std::string s;
    json_text::append_f64(s, v);
    return s;
}

TEST(JsonTextNumbers, DoubleNotationTable) {
    struct Case {
        double in;
        const char* out;
    };
    const Case cases[] = {
        {48000.0, "48000.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e16, "1e16"},
        {1.5e-7, "1.5e-7"},
        {1e-5, "0.00001"},
        {9.5e-6, "9.5e-6"},
        {1234567890123456.0, "1234567890123456.0"},
        {12345678901234567.0, "1.2345678901234568e16"},
        {static_cast<double>(0.15f), "0.15000000596046448"},
        {1e300, "1e300"},
        {-1.25e-300, "-1.25e-300"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(f64(c.in), c.out) << c.out;
}

TEST(JsonTextNumbers, FloatKeepsSinglePrecisionShortestForm) {
    std::string s;
    json_text::append_f32(s, 0.8f);
    EXPECT_EQ(s, "0.8");
    s.clear();
    json_text::append_f32(s, 120.0f);
    EXPECT_EQ(s, "120.0");
}

TEST(JsonTextNumbers, DoublesReadBackExactly) {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::uint64_t> bits;
    int checked = 0;
    while (checked < 20000) {
        std::uint64_t b = bits(rng);
        double v;
        std::memcpy(&v, &b, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string text = f64(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        EXPECT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
        EXPECT_EQ(text.find('+'), std::string::npos) << text;
        ++checked;
    }
}

TEST(JsonTextValues, CompactWithSortedKeysAndEscapes) {
    json v = json::object();
    v["type"] = "event";
    v["Zeta"] = 1;
    v["alpha"] = json::array({true, nullptr, -3, 18446744073709551615ull});
    v["text"] = std::string("a\"b\\c\nd\x01\x7f/é");
    v["rate"] = 48000.0;
    v["nan"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(json_text::to_compact(v),
              "{\"Zeta\":1,\"alpha\":[true,null,-3,18446744073709551615],\"nan\":null,"
              "\"rate\":48000.0,\"text\":\"a\\\"b\\\\c\\nd\\u0001\x7f/é\",\"type\":\"event\"}");
}

TEST(JsonTextValues, EmptyContainers) {
    EXPECT_EQ(json_text::to_compact(json::object()), "{}");
    EXPECT_EQ(json_text::to_compact(json::array()), "[]");
}

}  // namespace
