// The wire envelopes byte for byte, request lines accepted and refused, the
// "version" payload with its effect layout, and the arena geometry.
#include "control/protocol.h"

#include <gtest/gtest.h>

#include <limits>

#include "control/json_text.h"
#include "engine_runtime/arena_layout.h"
#include "engine_runtime/effect_layout.h"

namespace envelope_test {

namespace {

using nlohmann::json;

// The expected strings are compared whole, so a change in key order, spacing or number format
// fails here even when the JSON still means the same.
TEST(Envelopes, SuccessErrorAndEventBytes) {
    protocol::SuccessResponse empty{"17", true, "shutdown", json::object()};
    EXPECT_EQ(empty.to_json(), R"({"id":"17","ok":true,"type":"shutdown","payload":{}})");

    // A payload of nullopt leaves the key out altogether, while the empty object above is written
    // as {}. A client can tell the two apart.
    protocol::SuccessResponse bare{"3", true, "x", std::nullopt};
    EXPECT_EQ(bare.to_json(), R"({"id":"3","ok":true,"type":"x"})");

    // The test sets neither "ok" nor "type" here, yet the reply must hold false and "error": an
    // error envelope supplies both itself.
    protocol::ErrorResponse error;
    error.id = "9";
    // The message holds a real line feed and real quotes. The raw literal below expects them as
    // backslash escapes, because an unescaped line feed would split the reply over two lines of a
    // protocol that is read line by line.
    error.error = {"unknown_command", "line\none \"quoted\"", true};
    EXPECT_EQ(
        error.to_json(),
        R"({"id":"9","ok":false,"type":"error","error":{"code":"unknown_command","message":"line\none \"quoted\"","recoverable":true}})");

    protocol::EventMessage event;
    event.event = "diagnostics";
    event.payload = json::object();
    // Keys are added out of order on purpose: nlohmann's default object sorts them, so
    // acceptedCommands comes first in the output and sequence last.
    event.payload["sequence"] = 5;
    event.payload["acceptedCommands"] = 2;
    // JSON has no way to write NaN or infinity, so both must come out as null and keep their keys.
    event.payload["level"] = std::numeric_limits<double>::quiet_NaN();
    event.payload["peak"] = std::numeric_limits<double>::infinity();
    // Widening 0.15f to double keeps the float's rounding error, so the digits are
    // 0.15000000596046448 and not 0.15. This pins that the value is written at double precision.
    event.payload["gain"] = static_cast<double>(0.15f);
    EXPECT_EQ(
        event.to_json(),
        R"({"type":"event","event":"diagnostics","payload":{"acceptedCommands":2,"gain":0.15000000596046448,"level":null,"peak":null,"sequence":5}})");
}

TEST(Envelopes, EmptyIdIsEchoed) {
    protocol::SuccessResponse reply{"", true, "version", json::object()};
    EXPECT_EQ(reply.to_json(), R"({"id":"","ok":true,"type":"version","payload":{}})");
}

TEST(RequestParse, AcceptedLines) {
    // The order of the fields is free, and what remains after id and type are taken out becomes
    // the payload. An unknown field such as "extra" is therefore kept, not refused.
    auto r = protocol::parse_request(R"({"type":"version","id":"7","extra":1})");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->id, "7");
    EXPECT_EQ(r->type, "version");
    EXPECT_EQ(r->payload, json({{"extra", 1}}));

    // Repeating a payload key is allowed and the later value wins. Repeating id or type at the top
    // level is an error instead, as the first two rejected lines below show.
    auto last_wins = protocol::parse_request(R"({"id":"1","type":"x","k":1,"k":2})");
    ASSERT_TRUE(last_wins.has_value());
    EXPECT_EQ(last_wins->payload, json({{"k", 2}}));

    // White space around the object is skipped, including a carriage return, so a CRLF line still
    // parses if only its LF was stripped.
    auto crlf = protocol::parse_request("  {\"id\":\"2\",\"type\":\"version\"}\t\r");
    ASSERT_TRUE(crlf.has_value());
    EXPECT_EQ(crlf->id, "2");

    // Nested "id" keys are payload, not duplicates.
    auto nested = protocol::parse_request(R"({"id":"5","type":"t","inner":{"id":"other","type":1}})");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->payload["inner"]["id"], "other");
}

TEST(RequestParse, RejectedLines) {
    struct Case {
        std::string line;
        const char* error_part;  // empty: any error
    };
    using namespace std::string_literals;
    // The lines with a NUL need the s suffix: built from a plain char pointer, the string would
    // end at the NUL and the case would test a valid request. Columns count from 1. The object is
    // 27 bytes long, so a NUL right after it is at column 28, and one space moves it to 29.
    const Case cases[] = {
        {R"({"id":"1","type":"x","id":"2"})", "duplicate field `id`"},
        {R"({"id":"1","type":"x","type":"y"})", "duplicate field `type`"},
        {R"(["1","version"])", ""},
        {R"({"id":1,"type":"version"})", ""},
        {R"({"id":"1"})", "missing field `type`"},
        {R"({"type":"version"})", "missing field `id`"},
        {R"({"id":"1","type":"version"} x)", ""},
        {R"({"id":"1","type":"version"}{})", ""},
        {"", ""},
        {R"({"id":"x1","type":)", ""},
        {"null", ""},
        {"\xEF\xBB\xBF{\"id\":\"1\",\"type\":\"version\"}", ""},  // a byte-order mark is not white space
        // A NUL is no end of input: nothing but white space may follow the value.
        {"{\"id\":\"1\",\"type\":\"version\"}\0"s, "NUL byte at column 28"},
        {"{\"id\":\"1\",\"type\":\"version\"}\0 {\"more\":1}"s, "NUL byte at column 28"},
        {"{\"id\":\"1\",\"type\":\"version\"} \0"s, "NUL byte at column 29"},
    };
    for (const auto& c : cases) {
        auto r = protocol::parse_request(c.line);
        ASSERT_FALSE(r.has_value()) << c.line << " parsed as type " << r->type;
        // An empty error_part is found at position 0 of whatever the error says, so those cases
        // check only that the line was refused.
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.line << " -> " << r.error();
    }
}

// `levels` arrays, objects or both in turn, one inside the other, the
// innermost holding 0.
std::string nested(std::size_t levels, const std::string& shapes) {
    std::string open;
    std::string close;
    for (std::size_t i = 0; i < levels; ++i) {
        // The shapes repeat from the outermost level inwards, and closers go in at the front so
        // that they mirror the openers. For example, nested(3, "ao") gives [{"k":[0]}].
        const bool object = shapes[i % shapes.size()] == 'o';
        open += object ? R"({"k":)" : "[";
        close.insert(0, object ? "}" : "]");
    }
    return open + "0" + close;
}

TEST(RequestParse, NestingBoundIsCheckedWhileReading) {
    constexpr std::size_t MAX = json_text::MAX_NESTING_DEPTH;
    const std::string too_deep = "nesting deeper than " + std::to_string(MAX) + " levels";
    struct Case {
        const char* type;
        std::size_t levels;  // of the member's value; the request object is one more
        const char* shapes;
        bool accepted;
    };
    // The request object takes one level itself, so a value of MAX - 1 levels reaches the bound
    // exactly and passes, while MAX levels make MAX + 1 and fail. The 12000 and 30000 cases must
    // give the same error as one level too many.
    const Case cases[] = {
        {"version", MAX - 2, "a", true},
        {"version", MAX - 1, "a", true},
        {"version", MAX, "a", false},
        {"version", 30000, "a", false},
        {"version", MAX - 1, "o", true},
        {"version", MAX, "o", false},
        {"version", 12000, "o", false},
        {"version", MAX - 1, "ao", true},
        {"version", MAX, "oa", false},
        // A plan is one level below the request object, whatever it holds.
        {"install_playback_plan", MAX - 1, "oa", true},
        {"install_playback_plan", MAX, "oa", false},
    };
    for (const auto& c : cases) {
        const std::string member = std::string(c.type) == "version" ? "x" : "plan";
        const std::string value = nested(c.levels, c.shapes);
        const std::string line =
            R"({"id":"n","type":")" + std::string(c.type) + R"(",")" + member + R"(":)" + value + "}";
        SCOPED_TRACE(std::string(c.type) + " with " + std::to_string(c.levels) + " levels of " + c.shapes);
        auto r = protocol::parse_request(line);
        ASSERT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error());
        // The payload can be compared as text because nested() writes no white space and puts one
        // key in each object, so neither compact output nor key sorting changes it.
        if (c.accepted) EXPECT_EQ(json_text::to_compact(r->payload), "{\"" + member + "\":" + value + "}");
        else EXPECT_EQ(r.error(), too_deep);
    }
    // The bound counts open containers, not containers seen: siblings that
    // each reach it are read.
    const std::string siblings = "[" + nested(MAX - 2, "ao") + "," + nested(MAX - 2, "oa") + "]";
    // The outer array and the request object add two levels to MAX - 2, so both siblings touch the
    // bound. A depth count not lowered at each closing bracket would refuse the second.
    auto wide = protocol::parse_request(R"({"id":"n","type":"version","x":)" + siblings + "}");
    ASSERT_TRUE(wide.has_value()) << wide.error();
    EXPECT_EQ(json_text::to_compact(wide->payload["x"]), siblings);
    // A line whose own value is too deep is refused for its depth first.
    auto bare = protocol::parse_request(nested(MAX + 1, "a"));
    ASSERT_FALSE(bare.has_value());
    // No request object surrounds this value, so it takes MAX + 1 arrays to pass the bound.
    EXPECT_EQ(bare.error(), too_deep);
}

TEST(RequestParse, OptionalString) {
    // U+3000 is the ideographic space, so trimming must know Unicode white space and not just
    // ASCII. A string that is blank after trimming, or a value of another type, reads as absent
    // rather than as an error.
    const json payload = {{"deviceId", "  dev-1\u3000"}, {"blank", " \t "}, {"num", 3}};
    EXPECT_EQ(protocol::optional_string(payload, "deviceId"), "dev-1");
    EXPECT_EQ(protocol::optional_string(payload, "blank"), std::nullopt);
    EXPECT_EQ(protocol::optional_string(payload, "num"), std::nullopt);
    EXPECT_EQ(protocol::optional_string(payload, "absent"), std::nullopt);
}

TEST(VersionPayload, ExactReplyBytes) {
    protocol::SuccessResponse reply{
        "42", true, "version",
        protocol::version_payload(engine_runtime::effect_layout::effect_layout_payload(48000.0f))};
    // The target names come from the build, as the program takes them.
    const std::string arch(protocol::BUILD_ARCH);
    const std::string platform(protocol::BUILD_PLATFORM);
    EXPECT_EQ(
        reply.to_json(),
        R"({"id":"42","ok":true,"type":"version","payload":{"arch":")" + arch +
            R"(","backendMode":"native","effectLayout":{"delayFrames":[0,0,0,248,96000,2656,48000,0],"sampleRate":48000.0,"stateSizes":[24,19,18,276,24,20,26,75]},"engineAbiVersion":4,"hostVersion":"0.1.0","maximumProtocolVersion":2,"minimumProtocolVersion":2,"platform":")" +
            platform + R"(","protocolVersion":2}})");
}

TEST(VersionPayload, EffectLayoutAtRates) {
    struct Case {
        float rate;
        std::vector<unsigned> delay_frames;
        double written_rate;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<unsigned> at48k = {0, 0, 0, 248, 96000, 2656, 48000, 0};
    // The expected lengths fit rate * 0.005 + 8 for the entry at index 3, twice the rate at index
    // 4, rate * 0.05 + 256 at index 5 and the rate itself at index 6, with fractions dropped. At
    // 100 Hz the entries at 4 and 5 would be 200 and 261 and are raised to 512. A rate that is
    // zero, negative or not finite gives the 48000 figures, and the reply names 48000 as its rate.
    const Case cases[] = {
        {48000.0f, at48k, 48000.0},
        {44100.0f, {0, 0, 0, 228, 88200, 2461, 44100, 0}, 44100.0},
        {100.0f, {0, 0, 0, 8, 512, 512, 100, 0}, 100.0},
        {0.0f, at48k, 48000.0},
        {-44100.0f, at48k, 48000.0},
        {nan, at48k, 48000.0},
        {inf, at48k, 48000.0},
        {-inf, at48k, 48000.0},
    };
    for (const auto& c : cases) {
        const json layout = engine_runtime::effect_layout::effect_layout_payload(c.rate);
        EXPECT_EQ(layout["delayFrames"].get<std::vector<unsigned>>(), c.delay_frames) << c.rate;
        EXPECT_EQ(layout["sampleRate"].get<double>(), c.written_rate) << c.rate;
        // The state sizes are the same at all these rates; only the delay lines depend on the
        // rate.
        EXPECT_EQ(layout["stateSizes"], json({24, 19, 18, 276, 24, 20, 26, 75}));
    }
}

TEST(ArenaLayout, GeometryOffsetsFollowLineLengths) {
    namespace layout = engine_runtime::arena_layout;
    const layout::ArenaGeometry g(48000.0f);
    EXPECT_EQ(g.lookahead_frames, 248u);
    EXPECT_EQ(g.delay_frames, 96000u);
    EXPECT_EQ(g.chorus_frames, 2656u);
    EXPECT_EQ(g.reverb_frames, 48000u);
    // Limiter, delay, chorus, reverb lines packed in that order.
    EXPECT_EQ(g.line_offsets[3], 0u);
    // Each line starts where the one before it ends: 0, 248, 96248 and 98904, for a total of
    // 146904 frames. Index 7 has no line, so its offset is that total.
    EXPECT_EQ(g.line_offsets[4], 248u);
    EXPECT_EQ(g.line_offsets[5], 248u + 96000u);
    EXPECT_EQ(g.line_offsets[6], 248u + 96000u + 2656u);
    EXPECT_EQ(g.line_frames, 248u + 96000u + 2656u + 48000u);
    EXPECT_EQ(g.line_offsets[7], g.line_frames);
    EXPECT_EQ(g.line_lengths[0] + g.line_lengths[1] + g.line_lengths[2] + g.line_lengths[7] + g.line_lengths[8], 0u);
    // Buses: reverb, chorus, delay.
    EXPECT_EQ(g.bus_line_offsets[1], 48000u);
    // The buses pack their lines in the reverse order and leave out the limiter: 0, 48000 and
    // 50656, for a total of 146656, which is 248 less than the track's.
    EXPECT_EQ(g.bus_line_offsets[2], 48000u + 2656u);
    EXPECT_EQ(g.bus_line_frames, 48000u + 2656u + 96000u);
    // State blocks tile the per-track state exactly.
    std::uint32_t offset = 0;
    // Each offset must equal the sum of the sizes before it, so a gap or an overlap fails at the
    // kind where it begins. Sizes starting 24, 19, 18 need offsets 0, 24, 43. The final sum must
    // then fill the track state.
    for (std::size_t k = 0; k < layout::KIND_COUNT; ++k) {
        EXPECT_EQ(layout::KIND_STATE_OFFSETS[k], offset) << k;
        offset += layout::KIND_STATE_SIZES[k];
    }
    EXPECT_EQ(offset, layout::TRACK_STATE_FLOATS);
}

TEST(ArenaLayout, UnusableRatesGiveNoLinesAndHugeRatesSaturate) {
    namespace layout = engine_runtime::arena_layout;
    // The geometry itself has no fallback rate: it gives zero frames where effect_layout_payload
    // answers with the 48000 figures.
    for (float r : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        const layout::ArenaGeometry g(r);
        EXPECT_EQ(g.line_frames, 0u) << r;
        EXPECT_EQ(g.bus_line_frames, 0u) << r;
    }
    // The largest float is about 3.4e38, far above the 1.8e19 that 64 bits can hold. Converting
    // such a value to an integer is undefined in C++, so the result has to be clamped first.
    const double huge = std::numeric_limits<float>::max();
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(layout::limiter_line_frames(huge), max);
    EXPECT_EQ(layout::delay_line_frames(huge), max);  // r + r overflows to infinity
    EXPECT_EQ(layout::chorus_line_frames(huge), max);
    EXPECT_EQ(layout::reverb_line_frames(huge), max);
    // The total must saturate too: four lengths of max added with plain 64-bit arithmetic would
    // wrap round to max - 3.
    EXPECT_EQ(layout::ArenaGeometry(std::numeric_limits<float>::max()).line_frames, max);
}

}  // namespace

}  // namespace envelope_test
