// The plan text reader against the value road it replaces: parsing the text
// into a JSON value under the plan rules and reading that. Over a table of
// tricky texts and a seeded run of mutated ones, both must accept the same
// texts with the same plan (same records, same written bytes) and refuse the
// others alike, and the file entry point must answer with the same texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "control/json_text.h"
#include "plan_fixtures.h"
#include "plans/plan_json.h"
#include "plans/plan_text_reader.h"
#include "plans/playback_plan.h"

namespace plan_text_reader_test {

namespace {

using playback_plan::PlaybackPlan;

// The reference road for reading alone: no size bound and no plan validation. Malformed text and
// well-formed JSON of the wrong shape both come back as nullopt, so the caller learns that a text
// was refused but not why.
std::optional<PlaybackPlan> through_value(std::string_view text) {
    auto value = plan_json::parse_text(text);
    if (!value) return std::nullopt;
    return PlaybackPlan::deserialize(*value);
}

// What the file entry point answered before the reader: the message of the
// refusal, or the written plan.
std::string answer_through_value(std::string_view text) {
    auto value = plan_json::parse_text(text);
    // Malformed text has one fixed message on this road, so the entry point must answer with
    // exactly these words wherever in the text the fault lies.
    if (!value) return "playback plan object is malformed";
    auto plan = playback_plan::parse_playback_plan(*value);
    return plan ? "plan " + plan->to_json() : plan.error().message();
}

// The entry point under test, put into the same form as the answer above. The "plan " prefix keeps
// a written plan from being confused with an error message when the two strings are compared.
std::string answer(std::string_view text) {
    auto plan = playback_plan::parse_playback_plan_json(text);
    return plan ? "plan " + plan->to_json() : plan.error().message();
}

// Both roads agree on the text; returns whether it was accepted.
bool expect_same(std::string_view text) {
    const auto expected = through_value(text);
    const auto read = plan_text_reader::read_plan_text(text);
    EXPECT_EQ(read.has_value(), expected.has_value()) << text;
    // The plans are compared only when both roads produced one; a disagreement about acceptance
    // has already been reported by the check above.
    if (read && expected) {
        EXPECT_TRUE(*read == *expected) << text;
        // The written form also tells integers from doubles inside JSON values.
        EXPECT_EQ(read->to_json(), expected->to_json()) << text;
    }
    // Runs for refused texts too. This adds the validation step, so a text that reads well but
    // breaks a plan rule must give the same message on both roads.
    EXPECT_EQ(answer(text), answer_through_value(text)) << text;
    // Tells whether the text could be read, not whether the plan is valid: schema version 2 counts
    // as accepted here although validation may still refuse it.
    return expected.has_value();
}

// Changes the first occurrence only, so a pattern that appears in several events alters the
// earliest. A missing pattern throws: otherwise a change to the fixture would leave the text
// unaltered, and the case would go on testing the plain full plan.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("fixture lacks " + std::string(from));
    return text.replace(at, from.size(), to);
}

const std::string& full() { return plan_fixtures::FULL_PLAN; }

// The first sampler event's leading members, the place most variations go.
constexpr std::string_view SAMPLER_HEAD = R"({"kind":"sampler","eventId":"e1","key":"k1","pitch":60,)";
// The trailing comma belongs to the pattern, so each replacement must bring its own or the event
// is no longer valid JSON.
constexpr std::string_view PITCH = R"("pitch":60,)";

// The accepted flag has the meaning of expect_same's result: the text reads into a plan, before
// any validation.
struct Case {
    const char* name;
    std::string text;
    bool accepted;
};

// Each case changes one thing in the full plan, or is a small text of its own where the full plan
// would hide the point. Texts with a NUL byte are built with an explicit length, because a string
// made from a plain literal would end at that byte.
std::vector<Case> tricky_texts() {
    const std::string& f = full();
    // Puts the replacement where the first sampler event has its pitch, an integer field of 8
    // bits: 255 fits, 256 does not, and 60.0 or 6e1 is refused because the spelling makes it a
    // double.
    auto in_event = [&](std::string_view replacement) { return replaced(f, PITCH, replacement); };
    // Puts the given number of nested arrays under a key of the envelope. The envelope is level 8
    // and the bound is 128, so 120 levels of arrays just fit and 121 do not.
    auto deep = [&](int levels) {
        std::string nested(static_cast<std::size_t>(levels), '[');
        nested += std::string(static_cast<std::size_t>(levels), ']');
        return replaced(f, R"("envelope":{"attackMs":5,"releaseMs":120.5})",
                        R"("envelope":{"attackMs":)" + nested + "}");
    };
    // For a repeated key only the last value has to fit its field, but the earlier ones must still
    // be well-formed JSON. A positional form lists the fields in order without keys: a plan may
    // have five entries, or six with automation lanes, and a seventh is refused. Left-out
    // automation lanes are accepted while an explicit null is not. Double fields take integer
    // spellings, even ones beyond 64 bits, whereas a value such as 1e309 is refused everywhere,
    // under unknown keys as well.
    return {
        {"the full plan", f, true},
        {"white space around and between", " \n\t\r" + replaced(f, R"("pitch":60)", " \"pitch\" :\n60 ") + " \r\n",
         true},
        {"empty text", "", false},
        {"white space only", " \n ", false},
        {"null", "null", false},
        {"empty object", "{}", false},
        {"byte-order mark first", "\xEF\xBB\xBF" + f, false},
        {"byte-order mark after white space", " \xEF\xBB\xBF" + f, false},
        {"NUL after the value", f + std::string(1, '\0'), false},
        {"NUL after the value and white space", f + std::string(" \0 x", 4), false},
        {"NUL inside a string", replaced(f, R"("key":"k1")", std::string("\"key\":\"k\0\"", 10)), false},
        {"text after the value", f + "x", false},
        {"a second value", f + " {}", false},
        // Repeated keys keep the last value, whatever the earlier ones held.
        {"misfit then fitting pitch", in_event(R"("pitch":"x","pitch":61,)"), true},
        {"fitting then misfit pitch", in_event(R"("pitch":61,"pitch":"x",)"), false},
        {"repeated gain ends null", replaced(f, R"("gain":0.8,"startFrame")", R"("gain":0.8,"gain":null,"startFrame")"),
         true},
        {"repeated envelope",
         replaced(f, R"("envelope":{"attackMs":5,)", R"("envelope":7,"envelope":{"attackMs":5,"attackMs":6,)"), true},
        {"repeated kind, same", in_event(R"("kind":"sampler","pitch":60,)"), true},
        {"repeated kind, another", in_event(R"("kind":"synth","pitch":60,)"), false},
        {"kind last", replaced(f, SAMPLER_HEAD, R"({"eventId":"e1","key":"k1","pitch":60,"kind":"sampler",)"), true},
        {"kind missing", replaced(f, SAMPLER_HEAD, R"({"eventId":"e1","key":"k1","pitch":60,)"), false},
        {"kind not a string", replaced(f, SAMPLER_HEAD, R"({"kind":1,"eventId":"e1","key":"k1","pitch":60,)"), false},
        {"kind of another case",
         replaced(f, SAMPLER_HEAD, R"({"kind":"Sampler","eventId":"e1","key":"k1","pitch":60,)"), false},
        {"kind spelled with an escape",
         replaced(f, SAMPLER_HEAD, R"({"\u006bind":"sampler","eventId":"e1","key":"k1","pitch":60,)"), true},
        {"key spelled with an escape", in_event(R"("pi\u0074ch":60,)"), true},
        {"repeated track id",
         replaced(f, R"("trackId":"lead","engineTrackId":2)", R"("trackId":"x","trackId":"lead","engineTrackId":2)"),
         true},
        {"repeated events list",
         replaced(f, R"("events":[{"kind":"synth")", R"("events":[1],"events":[{"kind":"synth")"), true},
        {"repeated revision", replaced(f, R"("revisionId":"rev-1")", R"("revisionId":"a","revisionId":"rev-1")"), true},
        {"repeated tracks, misfit last", f.substr(0, f.size() - 1) + R"(,"tracks":5})", false},
        {"unknown keys with nested values",
         replaced(f, PITCH, R"("note":{"a":[1,{"b":null}],"c":"\u00e9"},"pitch":60,)"), true},
        {"unknown key with a bad value", replaced(f, PITCH, R"("note":[1,],"pitch":60,)"), false},
        // Number spellings.
        {"integer written 60.0", in_event(R"("pitch":60.0,)"), false},
        {"integer written 6e1", in_event(R"("pitch":6e1,)"), false},
        {"integer written -0", in_event(R"("pitch":-0,)"), false},
        {"integer negative", in_event(R"("pitch":-1,)"), false},
        {"u8 at 255", in_event(R"("pitch":255,)"), true},
        {"u8 beyond", in_event(R"("pitch":256,)"), false},
        {"leading zero", in_event(R"("pitch":060,)"), false},
        {"plus sign", in_event(R"("pitch":+60,)"), false},
        {"u32 at its top", replaced(f, R"("bufferId":5,"voiceId":1)", R"("bufferId":4294967295,"voiceId":1)"), true},
        {"u32 beyond", replaced(f, R"("bufferId":5,"voiceId":1)", R"("bufferId":4294967296,"voiceId":1)"), false},
        {"integer beyond 64 bits",
         replaced(f, R"("bufferId":5,"voiceId":1)", R"("bufferId":18446744073709551616,"voiceId":1)"), false},
        {"f64 from an integer", replaced(f, R"("startBeats":0.5)", R"("startBeats":1)"), true},
        {"f64 from -0", replaced(f, R"("startBeats":0.5)", R"("startBeats":-0)"), true},
        {"f64 from a 20-digit integer", replaced(f, R"("startBeats":0.5)", R"("startBeats":18446744073709551615)"),
         true},
        {"f64 from a 25-digit integer", replaced(f, R"("startBeats":0.5)", R"("startBeats":1234567890123456789012345)"),
         true},
        {"f64 from a large negative integer",
         replaced(f, R"("startBeats":0.5)", R"("startBeats":-9223372036854775809)"), true},
        {"f64 exponent forms",
         replaced(f, R"("startBeats":0.5,"durationBeats":1.0)", R"("startBeats":5E-1,"durationBeats":0.1e+1)"), true},
        {"f64 beyond the double range", replaced(f, R"("startBeats":0.5)", R"("startBeats":1e309)"), false},
        {"double overflow in an unknown key", replaced(f, PITCH, R"("x":-1e400,"pitch":60,)"), false},
        {"underflow to zero", replaced(f, R"("startFrame":12.0)", R"("startFrame":-1e-400)"), true},
        {"smallest subnormal", replaced(f, R"("startFrame":12.0)", R"("startFrame":4.9406564584124654e-324)"), true},
        {"below half the smallest subnormal", replaced(f, R"("startFrame":12.0)", R"("startFrame":2e-324)"), true},
        {"above half the smallest subnormal", replaced(f, R"("startFrame":12.0)", R"("startFrame":3e-324)"), true},
        {"largest double", replaced(f, R"("startFrame":12.0)", R"("startFrame":1.7976931348623157e308)"), true},
        {"f32 beyond the float range", replaced(f, R"("gain":0.8,"startFrame")", R"("gain":1e39,"startFrame")"), true},
        {"fraction without digits", replaced(f, R"("startBeats":0.5)", R"("startBeats":1.)"), false},
        {"fraction without integer", replaced(f, R"("startBeats":0.5)", R"("startBeats":.5)"), false},
        {"exponent without digits", replaced(f, R"("startBeats":0.5)", R"("startBeats":1e)"), false},
        {"numbers in a JSON value",
         replaced(f, R"({"attackMs":5,"releaseMs":120.5})",
                  R"({"attackMs":-0,"releaseMs":1E2,"x":-7,"y":18446744073709551616})"),
         true},
        // Strings.
        {"escapes in a string",
         replaced(f, R"("presetId":"kit")", R"("presetId":"k\"\\\/\b\f\n\r\t\u0041\u00e9\ud83c\udfb9")"), true},
        {"escaped NUL", replaced(f, R"("presetId":"kit")", R"("presetId":"k\u0000t")"), true},
        {"lone low surrogate", replaced(f, R"("presetId":"kit")", R"("presetId":"\udc00")"), false},
        {"high surrogate alone", replaced(f, R"("presetId":"kit")", R"("presetId":"\ud800x")"), false},
        {"high surrogate before a non-surrogate", replaced(f, R"("presetId":"kit")", R"("presetId":"\ud800\u0041")"),
         false},
        {"unknown escape", replaced(f, R"("presetId":"kit")", R"("presetId":"\x41")"), false},
        {"short unicode escape", replaced(f, R"("presetId":"kit")", R"("presetId":"\u12")"), false},
        {"raw tab in a string", replaced(f, R"("presetId":"kit")", "\"presetId\":\"k\tt\""), false},
        {"UTF-8 text",
         replaced(f, R"("presetId":"kit")",
                  "\"presetId\":\"k\xC3\xA9t \xE2\x82\xAC \xF0\x9F\x8E\xB9 \xF4\x8F\xBF\xBF\""),
         true},
        {"overlong UTF-8", replaced(f, R"("presetId":"kit")", "\"presetId\":\"\xC0\x80\""), false},
        {"UTF-8 surrogate", replaced(f, R"("presetId":"kit")", "\"presetId\":\"\xED\xA0\x80\""), false},
        {"UTF-8 beyond U+10FFFF", replaced(f, R"("presetId":"kit")", "\"presetId\":\"\xF4\x90\x80\x80\""), false},
        {"truncated UTF-8", replaced(f, R"("presetId":"kit")", "\"presetId\":\"\xE2\x82\""), false},
        {"non-ASCII outside strings", replaced(f, PITCH, "\"pitch\":60\xC3\xA9,"), false},
        {"long string past sixteen bytes",
         replaced(f, R"("presetId":"kit")", R"("presetId":"0123456789abcdef0123456789abcdef\"0123456789abcdef")"),
         true},
        // Nesting: the envelope sits at level 8; its array levels come on top.
        {"nesting at the bound", deep(120), true},
        {"nesting beyond the bound", deep(121), false},
        {"a million open brackets", std::string(1'000'000, '['), false},
        // Positional forms and their lengths.
        {"positional event",
         replaced(
             f,
             R"({"kind":"synth","eventId":"n1-L1","key":"n1","pitch":69,"startBeats":1.0,"durationBeats":0.5,"velocity":127,"voiceId":1,"frequencyHz":440.0})",
             R"(["synth","n1-L1","n1",69,1.0,0.5,127,1,440.0])"),
         true},
        {"positional event too short",
         replaced(
             f,
             R"({"kind":"synth","eventId":"n1-L1","key":"n1","pitch":69,"startBeats":1.0,"durationBeats":0.5,"velocity":127,"voiceId":1,"frequencyHz":440.0})",
             R"(["synth","n1-L1","n1",69,1.0,0.5,127,1])"),
         false},
        {"positional lane",
         replaced(replaced(f, R"({"clipId":"c2","contentOffsetBeats":1.0,"startBeat":0.0,"lengthBeats":4.0,"events":[)",
                           R"(["c2",1.0,0.0,4.0,[)"),
                  R"("frequencyHz":440.0}]}]})", R"("frequencyHz":440.0}]]]})"),
         true},
        {"positional plan", R"([3,4,"r",[[0.0,120.0,4,4]],[]])", true},
        {"positional plan with lanes", R"([3,4,"r",[[0.0,120.0,4,4]],[],[]])", true},
        {"positional plan too long", R"([3,4,"r",[[0.0,120.0,4,4]],[],[],1])", false},
        {"positional track",
         R"({"schemaVersion":3,"engineAbiVersion":4,"revisionId":"r","tempoMap":[{"startBeat":0.0,"bpm":120.0,"timeSignatureNumerator":4,"timeSignatureDenominator":4}],"tracks":[["t",1,1.0,0.0,false,false,[],null,null,{"kind":"audio"},[]]]})",
         true},
        // Defaults and absent values.
        {"automation lanes left out",
         R"({"schemaVersion":3,"engineAbiVersion":4,"revisionId":"r","tempoMap":[],"tracks":[]})", true},
        {"automation lanes null",
         R"({"schemaVersion":3,"engineAbiVersion":4,"revisionId":"r","tempoMap":[],"tracks":[],"automationLanes":null})",
         false},
        {"tracks missing", R"({"schemaVersion":3,"engineAbiVersion":4,"revisionId":"r","tempoMap":[]})", false},
        {"optional track fields left out", replaced(f, R"("latencySamples":128,"pdcDelaySeconds":0.01,)", ""), true},
        {"start frame null", replaced(f, R"("startFrame":12.0)", R"("startFrame":null)"), false},
        {"required event field missing", replaced(f, R"("playbackRate":1.0,"gain":0.8)", R"("gain":0.8)"), false},
        {"curve as a one-key object", replaced(f, R"("curveToNext":"step")", R"("curveToNext":{"step":null})"), true},
        {"audio instrument with extra keys", replaced(f, R"({"kind":"audio"})", R"({"presetId":"x","kind":"audio"})"),
         true},
        // What the validation then says, through the file entry point.
        {"schema 2", replaced(f, R"("schemaVersion":3)", R"("schemaVersion":2)"), true},
        {"duplicate voice id", replaced(f, R"("bufferId":6,"voiceId":2)", R"("bufferId":6,"voiceId":1)"), true},
        {"bad event id", replaced(f, R"("eventId":"e2")", R"("eventId":"-e2")"), true},
    };
}

// Agreement between the roads is not enough, since both could be wrong in the same way; the result
// is therefore held against the expectation written in the table too.
TEST(PlanTextReader, TrickyTextsReadAsThroughAValue) {
    for (const auto& c : tricky_texts()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expect_same(c.text), c.accepted);
    }
}

// Single-byte changes anywhere in the full plan: deletions, insertions and
// replacements from bytes that matter to JSON.
TEST(PlanTextReader, MutatedTextsReadAsThroughAValue) {
    // Structural characters, number parts, escape and literal letters, and bytes that break or
    // begin UTF-8 sequences. The NUL is appended on its own because the constructor from a C
    // string stops at the first one.
    const std::string alphabet = std::string("{}[]\",:\\-+.eE0159 \t\nntfu\x80\xC3\xEF") + std::string(1, '\0');
    // The fixed seed makes a failing round repeatable with the same standard library; the
    // distributions may give other values with another one.
    std::mt19937 rng(20261213);
    const std::string& base = full();
    // Both ends are inclusive, so the position names an existing byte, as the deletion and the
    // replacement need. An insertion goes in front of that byte and hence not after the last one.
    std::uniform_int_distribution<std::size_t> position(0, base.size() - 1);
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> operation(0, 2);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = base;
        const std::size_t at = position(rng);
        // Deletion, insertion and replacement are equally likely. A replacement may draw the byte
        // already there, which leaves the full plan as it was and is simply accepted.
        switch (operation(rng)) {
            case 0: text.erase(at, 1); break;
            case 1: text.insert(at, 1, alphabet[letter(rng)]); break;
            default: text[at] = alphabet[letter(rng)]; break;
        }
        SCOPED_TRACE(i);
        if (expect_same(text)) ++accepted;
        // Stops at the first disagreement, since each failure prints the whole plan text and later
        // rounds would bury it. The traced round number tells which mutation it was.
        if (HasFailure()) break;
    }
    // Both kinds of outcome were exercised.
    EXPECT_GT(accepted, 100);
    // Without these two bounds the run could pass while nearly all the texts fell on one side, for
    // instance if every mutation were refused early by both roads.
    EXPECT_LT(accepted, 2900);
}

// Decimal spellings of many sizes and digit counts, in a double field and
// inside a JSON value: the quick decimal road and the general one must give
// the double the value road gives, bit for bit.
TEST(PlanTextReader, NumberSpellingsGiveTheSameDoubles) {
    std::mt19937_64 rng(7);
    // A double reaches from about 4.9e-324 to 1.8e308, so exponents from -330 to 310 go past both
    // ends and bring in underflow and overflow as well as ordinary values.
    std::uniform_int_distribution<int> digits(1, 19), exponent(-330, 310), form(0, 3);
    // Without bounds the distribution covers all 64-bit values, so the text of a drawn number has
    // up to 20 digits before it is cut.
    std::uniform_int_distribution<std::uint64_t> mantissa;
    int checked = 0;
    for (int i = 0; i < 1500; ++i) {
        const int count = digits(rng);
        // The count is an upper limit: a drawn value with fewer digits is used whole. Cutting from
        // the front keeps the leading digit, so no leading zero arises that JSON would refuse.
        std::string number = std::to_string(mantissa(rng)).substr(0, static_cast<std::size_t>(count));
        const int point = static_cast<int>(rng() % (number.size() + 1));
        switch (form(rng)) {
            case 0: break;  // an integer
            // JSON wants a digit on both sides of the point. The lower limit of 1 keeps one in
            // front and the added zero gives one behind: 123 with point 3 becomes 123.0, and with
            // point 0 it becomes 1.230.
            case 1: number.insert(static_cast<std::size_t>(std::max(point, 1)), "."), number += "0"; break;
            // Dividing by 10 keeps the exponent within -33..31, so this form stays well inside the
            // double range; the extreme exponents are left to the form below.
            case 2: number += "e" + std::to_string(exponent(rng) / 10); break;
            default:
                // Up to 24 zeros after the point make long spellings whose size depends on the
                // zeros and the exponent together, so digits alone do not tell whether the value
                // is in range.
                number = "0." + std::string(static_cast<std::size_t>(rng() % 25), '0') + number + "E" +
                         std::to_string(exponent(rng));
                break;
        }
        if (rng() % 2) number = "-" + number;
        // The same spelling goes into a typed double field and into the envelope, which is kept as
        // a JSON value, so one text exercises both ways of reading a number.
        const std::string text = replaced(replaced(full(), R"("startFrame":12.0)", R"("startFrame":)" + number),
                                          R"("releaseMs":120.5)", R"("releaseMs":)" + number);
        SCOPED_TRACE(number);
        // Spellings beyond the double range are refused by both roads and are not counted, which
        // is why the final bound asks for more than 1000 of the 1500 rounds and not for all.
        if (expect_same(text)) ++checked;
        if (HasFailure()) break;
    }
    EXPECT_GT(checked, 1000);
}

// A sampler note's envelope and filter are kept in their written form, copied
// from the text where its spelling already is that form. Spellings on both
// sides of every copying rule, key orders that need sorting, and nesting:
// the plan and its written bytes must be the value road's.
TEST(PlanTextReader, EventValuesKeepTheValueRoadsWrittenForm) {
    // Each entry replaces the whole envelope object, so arrays, strings and bare numbers stand
    // there too. Keys are ordered by their decoded text: the escaped spelling of attackMs still
    // comes before releaseMs, and of a repeated key only the last value may appear in the written
    // form.
    const std::vector<std::string> envelopes = {
        // Decimals: copied as they stand, or rewritten.
        R"({"a":0.1,"b":2.5,"c":100.0,"d":-0.0,"e":0.0,"f":-12.75})",
        R"({"a":0.10,"b":2.50,"c":100.00,"d":-0.00,"e":5.0e0})",
        R"({"a":0.00001,"b":0.000012,"c":0.000001,"d":0.0000012345})",
        R"({"a":123456789012345.0,"b":1234567890123456.0,"c":12345678901234.5,"d":123456789012345.5})",
        R"({"a":0.123456789012345,"b":0.1234567890123456,"c":9007199254740993.0,"d":0.30000000000000004})",
        R"({"a":1e2,"b":1E-7,"c":2.5e+3,"d":1e16,"e":0e0,"f":-1.5e300})",
        // Integers: up to 18 digits copied, beyond read as the value tree holds them.
        R"({"a":0,"b":-0,"c":-7,"d":123456789012345678,"e":-123456789012345678})",
        R"({"a":1234567890123456789,"b":18446744073709551615,"c":18446744073709551616,"d":-9223372036854775808,"e":-9223372036854775809})",
        // Key orders: ascending (copied), descending, repeated, escaped.
        R"({"attackMs":1,"releaseMs":2,"sustain":0.5})",
        R"({"sustain":0.5,"releaseMs":2,"attackMs":1})",
        R"({"attackMs":1,"attackMs":2})",
        R"({"a\u0074tackMs":1,"releaseMs":2})",
        R"({"b":1,"a":{"d":1,"c":2}})",
        R"({"a":{"d":1,"c":2},"b":1})",
        R"({"B":1,"a":2,"\u00e9":3,"\u0001":4,"\u0022":5})",
        // Nesting, strings, literals and white space.
        R"({"a":[1,[2,{"x":"}"}],[]],"b":{},"c":"q\"\\\/\u0041\t","d":[true,false,null]})",
        " { \"a\" : [ 1 , 2.50 ] ,\n\"b\"\t:\r{ } } ",
        R"([1,"x",{"b":1,"a":2}])",
        R"("soft")",
        "7.50",
        "-0",
        "true",
    };
    for (const auto& envelope : envelopes) {
        SCOPED_TRACE(envelope);
        const std::string text = replaced(full(), R"({"attackMs":5,"releaseMs":120.5})", envelope);
        // Every entry is well-formed and an envelope may be any JSON value, so a refusal here is a
        // failure even if both roads agree on it.
        EXPECT_TRUE(expect_same(text));
        // The envelope's written form is the value's, member order and all.
        const auto plan = plan_text_reader::read_plan_text(text);
        ASSERT_TRUE(plan.has_value());
        // Relies on the fixture: the first event of the first track's first lane is a sampler note
        // and the one whose envelope was replaced, because the replacement takes the first match
        // in the text.
        const auto& note =
            std::get<playback_plan::PlaybackLaneEvent::Sampler>(plan->tracks[0].event_lanes[0].events[0].value);
        ASSERT_TRUE(note.envelope.has_value());
        // Checks the kept text directly against the compact form of the parsed value, so a wrongly
        // copied spelling shows up here even if writing the plan later were to hide it.
        EXPECT_EQ(note.envelope->text(), json_text::to_compact(*plan_json::parse_text(envelope)));

        // Read from a text the plan may keep (a plan file's): values already
        // in the written form stand in it, and outlive every other holder.
        auto shared = std::make_shared<const std::string>(text);
        // The second argument hands the reader shared ownership of the buffer that the view points
        // into. That is what allows the plan to refer to the text instead of copying from it.
        auto viewed = plan_text_reader::read_plan_text(*shared, shared);
        // Drops the test's own hold on the buffer, so from here on only the plan can keep the text
        // alive.
        shared.reset();
        ASSERT_TRUE(viewed.has_value());
        const PlaybackPlan copy = viewed->clone();
        // With the first plan gone too, the clone is the last possible holder. If cloning took
        // over the views without the ownership, the comparisons below would read freed memory.
        viewed.reset();
        // The other side was read without an owner for its text, so the two ways of reading must
        // give equal plans and equal written bytes.
        EXPECT_TRUE(copy == *plan);
        EXPECT_EQ(copy.to_json(), plan->to_json());
    }
}

TEST(PlanTextReader, SizeBoundComesBeforeReading) {
    std::string text = full();
    // Padding with spaces keeps the text a valid plan, so its length is the only ground for a
    // refusal.
    text.resize(playback_plan::MAX_PAYLOAD_BYTES + 1, ' ');
    auto plan = playback_plan::parse_playback_plan_json(text);
    ASSERT_FALSE(plan.has_value());
    // The message gives the bound and then the actual length, here one byte more.
    EXPECT_EQ(plan.error().message(), "PlaybackPlan payload exceeds 67108864 bytes (67108865)");
    // Cutting off a single space brings the text to exactly the bound, which is still accepted:
    // the limit is inclusive.
    text.resize(playback_plan::MAX_PAYLOAD_BYTES);
    EXPECT_TRUE(playback_plan::parse_playback_plan_json(text).has_value());
}

}  // namespace

}  // namespace plan_text_reader_test
