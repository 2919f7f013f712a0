// The result line: numbers as the wire writes them, sorted keys without
// spaces, and escaped failure messages.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "result_line.h"

namespace result_line_test {

namespace {

using encode_failure::EncodeFailure;
using encode_failure::ErrorCode;

TEST(JsonNumber, FollowsTheWireNumberRules) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},
        {0.5, "0.5"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {static_cast<double>(0.15f), "0.15000000596046448"},
        {1.0, "1.0"},
        {48000.0, "48000.0"},
        {1e16, "1e16"},
        {1.5e-7, "1.5e-7"},
        {1e-5, "0.00001"},
        {-2.5, "-2.5"},
        {123456789012345.0, "123456789012345.0"},
        {static_cast<double>(FLT_MAX), "3.4028234663852886e38"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& [value, text] : cases) {
        const std::string written = result_line::json_number(value);
        EXPECT_EQ(written, text) << value;
        // Infinity and NaN are written as null, which strtod cannot turn back into the value, so
        // just finite cases are read back, with exact equality.
        if (std::isfinite(value)) {
            EXPECT_EQ(std::strtod(written.c_str(), nullptr), value) << written;
        }
    }
}

TEST(ResultLine, SuccessHasSortedKeysAndNoSpaces) {
    // The initialiser runs frames, peak, bytes, clipped samples, while the text is sorted by key,
    // so 444 comes first.
    EXPECT_EQ(result_line::success({100, 0.5f, 444, 0}),
              R"({"bytes":444,"clippedSamples":0,"frames":100,"ok":true,"peak":0.5})");
    EXPECT_EQ(result_line::success({1, 0.0f, 46, 3}),
              R"({"bytes":46,"clippedSamples":3,"frames":1,"ok":true,"peak":0.0})");
}

TEST(ResultLine, FailureEscapesItsMessage) {
    EXPECT_EQ(result_line::failure(EncodeFailure::invalid_args("--input and --output must differ")),
              R"({"code":"invalid_args","message":"--input and --output must differ","ok":false})");
    EXPECT_EQ(result_line::failure(EncodeFailure::unsupported("unsupported --format \"a\\b\"\n\x01")),
              R"({"code":"unsupported_combination","message":"unsupported --format \"a\\b\"\n\u0001","ok":false})");
    EXPECT_EQ(result_line::failure({ErrorCode::OutputFailed, "x"}),
              R"({"code":"output_failed","message":"x","ok":false})");
    EXPECT_EQ(result_line::failure({ErrorCode::EncodeFailed, "x"}),
              R"({"code":"encode_failed","message":"x","ok":false})");
    EXPECT_EQ(result_line::failure({ErrorCode::InvalidInput, "x"}),
              R"({"code":"invalid_input","message":"x","ok":false})");
}

}  // namespace

}  // namespace result_line_test
