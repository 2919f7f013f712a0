// Our JSON writer: the text of doubles and floats (shortest form read back
// exact, the fast path against the general one) and compact values.
#include "control/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace json_text_test {

namespace {

using nlohmann::json;

// Starts from an empty string because append_f64 adds to what is already there, so the result is
// the text of this one number.
std::string f64(double v) {
    std::string s;
    json_text::append_f64(s, v);
    return s;
}

// Pins the notation: whole values below 1e16 keep a trailing ".0", 1e16 itself turns to an
// exponent, and on the small side 1e-5 is still written out while 9.5e-6 is not. NaN and infinity
// become null since JSON has no number for them.
TEST(JsonTextNumbers, DoubleNotationTable) {
    struct Case {
        double in;
        const char* out;
    };
    // 12345678901234567.0 has no double of its own, as the spacing there is 2, so its text ends in
    // 8. The widened 0.15f needs 17 digits because it is not the double nearest 0.15.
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
    // Widened to double, 0.8f would read 0.800000011920929; the float form needs only the digits
    // that tell it from its neighbouring floats.
    json_text::append_f32(s, 0.8f);
    EXPECT_EQ(s, "0.8");
    s.clear();
    json_text::append_f32(s, 120.0f);
    EXPECT_EQ(s, "120.0");
}

// Random bit patterns reach each exponent range about equally, subnormals included, where a
// uniform range of values would give almost only large magnitudes.
TEST(JsonTextNumbers, DoublesReadBackExactly) {
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::uint64_t> bits;
    int checked = 0;
    while (checked < 20000) {
        std::uint64_t b = bits(rng);
        double v;
        std::memcpy(&v, &b, sizeof v);
        // Skipped patterns are not counted, so the loop still checks 20000 finite values.
        if (!std::isfinite(v)) continue;
        const std::string text = f64(v);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        // A point or an exponent keeps a whole value such as 48000.0 a floating-point number for a
        // parser that tells integers apart.
        EXPECT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
        EXPECT_EQ(text.find('+'), std::string::npos) << text;
        ++checked;
    }
}

// The reference for the comparisons below: the same number through the general layout, with no
// shortcut taken.
std::string f64_general(double v) {
    std::string s;
    json_text::append_f64_general(s, v);
    return s;
}

// One decimal as printf rounds it: for the double nearest some k/10, k/10.
std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// True when v is the double nearest some k/10: 0.1 gives 1 and then 0.1 again, while 0.15 gives 2
// and then 0.2. The finite check is needed because infinity would come back equal to itself.
bool whole_tenths(double v) { return std::isfinite(v) && std::round(v * 10.0) / 10.0 == v; }

// Checks the text of append_f64 against the general layout, the reading back
// and, for whole tenths of moderate size, printf's one-decimal text.
void expect_same_text(double v) {
    const std::string text = f64(v);
    EXPECT_EQ(text, f64_general(v)) << "value bits " << std::hexfloat << v;
    // "null" cannot be read back as a number, so the checks below are for finite values only.
    if (!std::isfinite(v)) {
        EXPECT_EQ(text, "null");
        return;
    }
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    // The sign is compared separately because -0.0 == 0.0 would hide a lost minus.
    EXPECT_EQ(std::signbit(std::strtod(text.c_str(), nullptr)), std::signbit(v)) << text;
    // Below 1e14 a double's spacing is under 1/64, so k/10 is the shortest form.
    if (whole_tenths(v) && std::fabs(v) < 1e14) {
        EXPECT_EQ(text, one_decimal(v));
    }
}

TEST(JsonTextNumbers, ShortcutMatchesGeneralLayoutOnEdgeCases) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    // The values sit where rounding or layout can tip: 0.05 and its neighbours lie around the
    // midpoint between two tenths, 562949953421311.9 just under 2^49, and 9007199254740993.0
    // becomes 2^53 because odd integers above that have no double.
    const double cases[] = {
        0.0,
        -0.0,
        0.1,
        -0.1,
        0.05,
        -0.05,
        std::nextafter(0.05, INF),
        std::nextafter(0.05, -INF),
        0.15,
        -0.15,
        0.25,
        0.95,
        -0.95,
        1.0,
        -1.0,
        9.9,
        10.0,
        99.9,
        100.0,
        -120.0,
        -119.9,
        -120.1,
        -130.0,
        static_cast<double>(-120.1f),
        static_cast<double>(0.1f),
        48000.0,
        44100.5,
        1e-7,
        1.5e-7,
        1e-5,
        9.5e-6,
        0x1p49,
        -0x1p49,
        std::nextafter(0x1p49, 0.0),
        0x1p49 - 0.5,
        0x1p48 + 0.5,
        0x1p49 / 10.0,
        562949953421311.9,
        99999999999999.9,
        999999999999999.9,
        1e15,
        1e16,
        1e21,
        -1e21,
        0x1p53,
        0x1p53 + 2.0,
        9007199254740993.0,
        1234567890123456.0,
        1e300,
        static_cast<double>(-3.4028235e38f),
        std::numeric_limits<double>::max(),
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::quiet_NaN(),
        INF,
        -INF,
    };
    for (double v : cases) expect_same_text(v);
    // The shortcut's own texts, spelled out where the notation is easy to get wrong.
    EXPECT_EQ(f64(-0.0), "-0.0");
    // Literal texts also catch a mistake that both paths share, which comparing them with each
    // other cannot.
    EXPECT_EQ(f64(0.5), "0.5");
    EXPECT_EQ(f64(-12.3), "-12.3");
    EXPECT_EQ(f64(1e21), "1e21");
}

TEST(JsonTextNumbers, ShortcutMatchesGeneralLayoutOnSeededValues) {
    std::mt19937_64 rng(20261213);
    // Spectrum and meter values: f32 decibels widened and rounded to tenths
    // half away from zero, as the payload writes them.
    std::uniform_real_distribution<float> decibels(-140.0f, 30.0f);
    for (int i = 0; i < 20000; ++i) {
        // Widening is exact, so -119.9f becomes about -119.9000015. The rounded value goes through
        // as a whole tenth, the widened one with all the digits it needs.
        const double widened = static_cast<double>(decibels(rng));
        expect_same_text(std::round(widened * 10.0) / 10.0);
        expect_same_text(widened);
    }
    // Whole tenths of every size up to past the shortcut's limit, and their
    // neighbours one step away.
    std::uniform_int_distribution<int> width(1, 62);
    for (int i = 0; i < 20000; ++i) {
        // The shift leaves at most width bits, so small and huge k turn up about equally often:
        // width 3 shifts by 61 and gives 0 to 7. With widths 1 to 62 the shift stays below 64 and
        // k fits the signed type.
        const std::int64_t k = static_cast<std::int64_t>(rng() >> (64 - width(rng))) * (rng() % 2 ? 1 : -1);
        const double tenths = static_cast<double>(k) / 10.0;
        expect_same_text(tenths);
        // A neighbour must not be taken for the tenth beside it: the double after 0.1 is
        // 0.10000000000000002 and has to keep those digits.
        expect_same_text(std::nextafter(tenths, std::numeric_limits<double>::infinity()));
        expect_same_text(std::nextafter(tenths, -std::numeric_limits<double>::infinity()));
        expect_same_text(static_cast<double>(k));
    }
}

TEST(JsonTextNumbers, ArraysOfDoublesAreTheNumbersJoined) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> spread(-1e6, 1e6);
    std::vector<double> many(3000);
    for (auto& v : many) v = std::round(spread(rng) * 10.0) / 10.0;
    // Special values among ordinary tenths: a null, a negative zero, the 23 characters of the
    // lowest double, and an exponent form.
    many[5] = std::numeric_limits<double>::quiet_NaN();
    many[6] = -0.0;
    many[7] = -std::numeric_limits<double>::max();
    many[8] = 1.5e-7;
    const std::vector<std::vector<double>> cases = {{}, {0.5}, {1e16, -2.25, 0.1}, many};
    for (const auto& values : cases) {
        std::string expected = "head[";
        // Built from the single-number text, so this test is about brackets, commas and order; an
        // empty array gives "[]".
        for (std::size_t i = 0; i < values.size(); ++i) expected += (i == 0 ? "" : ",") + f64(values[i]);
        expected += "]";
        // Text already in the string must survive the append.
        std::string out = "head";
        json_text::append_f64_array(out, values);
        EXPECT_EQ(out, expected) << values.size() << " values";
        // Parsing and writing again must give the same text, which shows the array is valid JSON
        // and its numbers stay doubles.
        EXPECT_EQ(json_text::to_compact(json::parse(out.substr(4))), out.substr(4)) << values.size() << " values";
    }
}

// Keys are added out of order and come out sorted by byte value, so "Zeta" stands before "alpha".
TEST(JsonTextValues, CompactWithSortedKeysAndEscapes) {
    json v = json::object();
    v["type"] = "event";
    v["Zeta"] = 1;
    // The last number is the largest unsigned 64-bit value; passing through a signed integer or a
    // double would change it.
    v["alpha"] = json::array({true, nullptr, -3, 18446744073709551615ull});
    // Quote, backslash, newline and the control byte 0x01 are escaped; 0x7f, the slash and the
    // UTF-8 letter go out as they are.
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

}  // namespace json_text_test
