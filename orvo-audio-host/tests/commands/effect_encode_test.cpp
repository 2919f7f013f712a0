// Encoding effect descriptors into slots and banks: wire codes, errors,
// parameters read back by name, slot installs, and bank work without allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "alloc_guard.h"
#include "engine_runtime/arena_layout.h"
#include "engine_runtime/effect_encode.h"
#include "engine_runtime/effect_kind_banks.h"
#include "test_json.h"

namespace effect_encode_test {

namespace ee = effect_encode;
namespace esr = effect_slot_record;
namespace banks = engine_runtime::effect_kind_banks;
namespace arena_layout = engine_runtime::arena_layout;
using commands_test::js;
using effect_slot::SlotState;

namespace {

// The expectation is not fatal: a descriptor that fails to encode is reported with its text, and
// the caller goes on with a default slot. Later mismatches in the same test may therefore be
// consequences of that first failure.
esr::EffectSlot encode(const char* text, std::uint32_t slot_index = 0) {
    const auto value = js(text);
    const auto result = ee::encode_effect_descriptor(&value, slot_index);
    EXPECT_TRUE(result.has_value()) << text;
    return result.value_or(esr::EffectSlot{});
}

// A slot keeps its header and its parameters in one flat array, the parameters starting at
// HEADER_VALUES. Indices given to `param` count from there and match the positions in KIND_KEYS.
float header(const esr::EffectSlot& s, std::size_t i) { return s.values[i]; }
float param(const esr::EffectSlot& s, std::size_t i) { return s.values[effect_slot::HEADER_VALUES + i]; }

// The parameter keys of every kind, by parameter index.
const std::map<std::string, std::vector<std::string>> KIND_KEYS = {
    {"filter", {"mode", "frequencyHz", "q", "mix", "slopeDbOct"}},
    {"eq", {"lowDb", "midDb", "highDb"}},
    {"compressor",
     {"thresholdDb", "ratio", "attackMs", "releaseMs", "kneeDb", "makeupDb", "autoMakeup", "sidechainHpfHz",
      "detectorMode"}},
    {"limiter", {"thresholdDb", "releaseMs", "ceilingDb", "lookaheadMs", "mode"}},
    {"delay", {"timeSeconds", "feedback", "wet", "dampingHz", "mode", "timeMode", "stereoOffsetMs"}},
    {"chorus", {"frequencyHz", "delayTimeMs", "depth", "wet", "voices", "stereoPhaseDeg", "feedback"}},
    {"reverb", {"decaySeconds", "wet", "preDelayMs", "size", "dampingHz", "lowCutHz", "width"}},
    {"distortion", {"amount", "wet", "curve", "toneHz", "outputDb", "quality"}},
    {"spectrum", {"decay"}},
};

}  // namespace

TEST(EffectWireCodes, KindsAndFilterModes) {
    const std::pair<const char*, std::uint32_t> kinds[] = {{"filter", 1},  {"eq", 2},         {"compressor", 3},
                                                           {"limiter", 4}, {"delay", 5},      {"chorus", 6},
                                                           {"reverb", 7},  {"distortion", 8}, {"spectrum", 9}};
    for (const auto& [name, code] : kinds) EXPECT_EQ(esr::kind_wire(name), code) << name;
    // Names must match exactly: a capital letter or a trailing space makes a kind unknown, and
    // unknown gives no code at all.
    for (const char* name : {"Reverb", "gate", "", "filter "}) EXPECT_FALSE(esr::kind_wire(name).has_value()) << name;
    // Filter modes have no such failure: "allpass" and the wrongly capitalised "Lowpass" are
    // expected to give 0, the same code as "highpass".
    const std::pair<const char*, std::uint32_t> modes[] = {{"highpass", 0}, {"lowpass", 1}, {"bandpass", 2},
                                                           {"notch", 3},    {"allpass", 0}, {"Lowpass", 0}};
    for (const auto& [mode, code] : modes) EXPECT_EQ(esr::filter_mode_wire(mode), code) << mode;
}

TEST(EffectEncode, Errors) {
    struct Case {
        const char* descriptor;
        const char* message;
    };
    // A kind that is absent or not a string, and a descriptor that is not an object, share one
    // message. A string that names no kind is repeated in the error as it was given.
    const Case cases[] = {
        {R"({})", "missing effect.kind"},
        {R"({"kind":5})", "missing effect.kind"},
        {R"(null)", "missing effect.kind"},
        {R"("filter")", "missing effect.kind"},
        {R"({"kind":"Reverb"})", "unsupported effect kind: Reverb"},
        {R"({"kind":"gate","enabled":true})", "unsupported effect kind: gate"},
    };
    for (const Case& c : cases) {
        const auto value = js(c.descriptor);
        const auto result = ee::encode_effect_descriptor(&value, 0);
        ASSERT_FALSE(result.has_value()) << c.descriptor;
        EXPECT_EQ(result.error().message(), c.message) << c.descriptor;
    }
    // A null pointer differs from the JSON null above: it stands for no effect, so it succeeds
    // with an empty slot whose values are all 0.
    const auto none = ee::encode_effect_descriptor(nullptr, 3);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->state, SlotState::Empty);
    for (float v : none->values) EXPECT_EQ(v, 0.0f);
}

TEST(EffectEncode, HeaderDefaultsAndRouting) {
    const auto filter = encode(R"({"kind":"filter"})", 2);
    EXPECT_EQ(filter.state, SlotState::Holds);
    // The first value is the filter's code 1. 18 is slot index 2 times the 9 values of a cell, 5
    // is the filter's parameter count and 10 the ramp used when none is given.
    const float expected_header[] = {1.0f, 0.0f, 3.0f, 0.0f, 0.0f, 0.0f, 18.0f, 5.0f, 10.0f};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(header(filter, i), expected_header[i]) << "header " << i;
    // In the order of KIND_KEYS: lowpass (code 1), 1000 Hz, q 1, mix 1 and a slope of 12. The
    // other four places are unused by a filter and stay 0.
    const float expected_params[] = {1.0f, 1000.0f, 1.0f, 1.0f, 12.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(param(filter, i), expected_params[i]) << "param " << i;

    struct Case {
        const char* descriptor;
        float enabled, route, send, bus, ramp;
    };
    // On a send route without a numeric sendLevel the level comes from `wet`, held to 0..1: 1.5
    // gives 1 and -2 gives 0. A numeric sendLevel wins over `wet`, and off the send route the
    // level stays 0. Values of the wrong type fall back to defaults: `enabled` 1 is not true, and
    // a busId of "2" gives 0.
    const Case cases[] = {
        {R"({"kind":"delay","route":"send","wet":1.5})", 0, 1, 1.0f, 0, 10},
        {R"({"kind":"delay","wet":1.5})", 0, 0, 0.0f, 0, 10},
        {R"({"kind":"delay","route":"send","sendLevel":0.3,"wet":0.9})", 0, 1, 0.3f, 0, 10},
        {R"({"kind":"delay","route":"send","sendLevel":"x","wet":-2})", 0, 1, 0.0f, 0, 10},
        {R"({"kind":"reverb","route":"send"})", 0, 1, 0.0f, 0, 10},
        {R"({"kind":"reverb","route":"Send","sendLevel":0.5})", 0, 0, 0.0f, 0, 10},
        {R"({"kind":"chorus","enabled":true,"busId":2,"rampMs":40})", 1, 0, 0.0f, 2, 40},
        {R"({"kind":"chorus","enabled":1,"busId":"2","rampMs":null})", 0, 0, 0.0f, 0, 10},
    };
    for (const Case& c : cases) {
        const auto s = encode(c.descriptor);
        EXPECT_EQ(header(s, effect_slot::H_ENABLED), c.enabled) << c.descriptor;
        EXPECT_EQ(header(s, effect_slot::H_ROUTE), c.route) << c.descriptor;
        EXPECT_EQ(header(s, effect_slot::H_SEND_LEVEL), c.send) << c.descriptor;
        EXPECT_EQ(header(s, effect_slot::H_BUS_ID), c.bus) << c.descriptor;
        EXPECT_EQ(header(s, effect_slot::H_RAMP_MS), c.ramp) << c.descriptor;
    }
}

TEST(EffectEncode, NamedAndDerivedParameters) {
    struct Case {
        const char* descriptor;
        std::size_t index;
        float value;
    };
    // Named settings ignore numbers, so filter mode 3 gives the default lowpass, yet the limiter's
    // mode does take a number. A filter slope ends as 12 or 24: 18 gives 12 and 30 gives 24. A
    // limiter without a ceiling takes its threshold, or -1 when it has neither. Spectrum decay is
    // held to 0..1, while a chorus feedback of 1.7 passes unchanged.
    const Case cases[] = {
        {R"({"kind":"filter","mode":"allpass"})", 0, 0.0f},
        {R"({"kind":"filter","mode":3})", 0, 1.0f},
        {R"({"kind":"filter","mode":"bandpass"})", 0, 2.0f},
        {R"({"kind":"filter","slopeDbOct":30})", 4, 24.0f},
        {R"({"kind":"filter","slopeDbOct":24})", 4, 24.0f},
        {R"({"kind":"filter","slopeDbOct":18})", 4, 12.0f},
        {R"({"kind":"filter","slopeDbOct":"48"})", 4, 12.0f},
        {R"({"kind":"limiter","thresholdDb":-3})", 2, -3.0f},
        {R"({"kind":"limiter"})", 2, -1.0f},
        {R"({"kind":"limiter","thresholdDb":-3,"ceilingDb":-0.5})", 2, -0.5f},
        {R"({"kind":"limiter","mode":2})", 4, 2.0f},
        {R"({"kind":"compressor","autoMakeup":true})", 6, 1.0f},
        {R"({"kind":"compressor","autoMakeup":1})", 6, 0.0f},
        {R"({"kind":"compressor","detectorMode":"rms"})", 8, 1.0f},
        {R"({"kind":"compressor","detectorMode":"peak"})", 8, 0.0f},
        {R"({"kind":"delay","mode":"pingPong"})", 4, 1.0f},
        {R"({"kind":"delay","mode":1})", 4, 0.0f},
        {R"({"kind":"delay","timeMode":"tape"})", 5, 1.0f},
        {R"({"kind":"delay","timeMode":"Tape"})", 5, 0.0f},
        {R"({"kind":"spectrum"})", 0, 0.72f},
        {R"({"kind":"spectrum","decay":4})", 0, 1.0f},
        {R"({"kind":"spectrum","decay":-1})", 0, 0.0f},
        {R"({"kind":"chorus","feedback":1.7})", 6, 1.7f},
    };
    // The comparison is exact, with no tolerance, so a value must arrive as the very float written
    // in the table.
    for (const Case& c : cases) EXPECT_EQ(param(encode(c.descriptor), c.index), c.value) << c.descriptor;
    // Parameters a kind does not use stay 0 and its count is in the header.
    const std::pair<const char*, float> counts[] = {{"filter", 5},  {"eq", 3},         {"compressor", 9},
                                                    {"limiter", 5}, {"delay", 7},      {"chorus", 7},
                                                    {"reverb", 7},  {"distortion", 6}, {"spectrum", 1}};
    for (const auto& [kind, count] : counts) {
        const std::string text = std::string(R"({"kind":")") + kind + R"("})";
        const auto s = encode(text.c_str());
        EXPECT_EQ(header(s, effect_slot::H_PARAM_COUNT), count) << kind;
        // Starts at the kind's own count: spectrum has places 1 to 8 checked, while the compressor
        // uses all nine and leaves the loop nothing to do.
        for (std::size_t i = static_cast<std::size_t>(count); i < 9; ++i) EXPECT_EQ(param(s, i), 0.0f) << kind << i;
    }
}

TEST(EffectParamRef, Resolve) {
    struct Case {
        const char* name;
        std::array<int, 9> index;  // per kind code 1..9, -1 for none
    };
    // A name is resolved once, without a kind, and then gives an index for each kind code. "wet"
    // is 2 for a delay, 3 for a chorus and 1 for a reverb or a distortion. "cutoffHz" is a second
    // name for the filter's "frequencyHz" but means nothing to a chorus.
    const Case cases[] = {
        {"wet", {-1, -1, -1, -1, 2, 3, 1, 1, -1}},           {"frequencyHz", {1, -1, -1, -1, -1, 0, -1, -1, -1}},
        {"cutoffHz", {1, -1, -1, -1, -1, -1, -1, -1, -1}},   {"mode", {0, -1, -1, 4, 4, -1, -1, -1, -1}},
        {"thresholdDb", {-1, -1, 0, 0, -1, -1, -1, -1, -1}}, {"decay", {-1, -1, -1, -1, -1, -1, -1, -1, 0}},
        {"Wet", {-1, -1, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        const auto ref = esr::EffectParamRef::resolve(c.name);
        EXPECT_FALSE(ref.send_level) << c.name;
        EXPECT_EQ(ref.kind, 0u) << c.name;
        for (std::uint32_t code = 1; code <= 9; ++code) {
            const auto idx = ref.param_index(code);
            const int got = idx ? static_cast<int>(*idx) : -1;
            EXPECT_EQ(got, c.index[code - 1]) << c.name << " kind " << code;
        }
        // 0 and 10 lie just outside the kind codes 1 to 9 and must give no index rather than read
        // past a table.
        EXPECT_FALSE(ref.param_index(0).has_value());
        EXPECT_FALSE(ref.param_index(10).has_value());
    }
    // The send level sits in the slot's header, not among its parameters, so the reference carries
    // a flag and has no index for any kind.
    const auto send = esr::EffectParamRef::resolve("sendLevel");
    EXPECT_TRUE(send.send_level);
    for (std::uint32_t code = 1; code <= 9; ++code) EXPECT_FALSE(send.param_index(code).has_value());

    // A freshly resolved reference has kind 0, which accepts a delay here. Setting a kind narrows
    // it to that kind alone.
    auto restricted = esr::EffectParamRef::resolve("wet");
    EXPECT_TRUE(restricted.accepts_kind(5));
    restricted.kind = 7;
    EXPECT_TRUE(restricted.accepts_kind(7));
    EXPECT_FALSE(restricted.accepts_kind(5));
}

// Descriptor -> encoded slot -> bank cell -> each parameter read back by name.
TEST(EffectRoundTrip, DescriptorToBankToParameters) {
    const std::uint64_t stride = 4 + 12;
    // Room for three tracks of 16 slots with 9 values each, 432 in all. The filler -7 is a value
    // no descriptor below gives, so a place the write missed cannot pass for a correct one.
    std::vector<float> headers(9 * stride * 3, -7.0f);
    std::vector<float> params(9 * stride * 3, -7.0f);
    const std::set<std::string> named = {"mode", "slopeDbOct", "autoMakeup", "detectorMode", "timeMode"};
    for (const auto& [kind, keys] : KIND_KEYS) {
        nlohmann::json descriptor{{"kind", kind}, {"enabled", true}};
        std::map<std::string, float> given;
        // Steps of 0.25 from 0.125 are exact in binary, so they survive JSON and float unchanged,
        // and each key of a kind gets a different value, so two swapped parameters would show.
        float next = 0.125f;
        for (const auto& key : keys) {
            // These keys take a name, a boolean or a number that gets snapped, so an arbitrary
            // number would not read back as given. The limiter's mode is the exception and stays
            // in.
            if (named.count(key) != 0 && !(kind == "limiter" && key == "mode")) continue;
            given[key] = next;
            descriptor[key] = next;
            next += 0.25f;
        }
        const auto slot = ee::encode_effect_descriptor(&descriptor, 3);
        ASSERT_TRUE(slot.has_value()) << kind;
        const std::uint64_t track_position = 2;
        const std::uint64_t slot_index = 3;
        ASSERT_TRUE(banks::write_encoded_slot(headers, params, track_position, slot_index, stride, slot->values));
        // Cells lie track after track: (2 x 16 + 3) x 9 = 315. The encoder was told only slot
        // index 3, so the write has to put the offset within the whole bank into the header.
        const std::uint64_t e = (track_position * stride + slot_index) * 9;
        EXPECT_EQ(headers[e + effect_slot::H_BANK_OFFSET], static_cast<float>(e)) << kind;
        EXPECT_EQ(headers[e + effect_slot::H_KIND], static_cast<float>(*esr::kind_wire(kind)));
        EXPECT_EQ(headers[e + effect_slot::H_ENABLED], 1.0f);
        const std::uint32_t code = static_cast<std::uint32_t>(headers[e + effect_slot::H_KIND]);
        for (const auto& [key, value] : given) {
            const auto index = esr::EffectParamRef::resolve(key).param_index(code);
            ASSERT_TRUE(index.has_value()) << kind << "." << key;
            // Spectrum is the one kind here whose parameter is clamped on encoding.
            const float expected = kind == "spectrum" ? std::clamp(value, 0.0f, 1.0f) : value;
            EXPECT_EQ(params[e + *index], expected) << kind << "." << key;
        }
    }
}

TEST(EffectBanks, WriteRefusesShortBanks) {
    std::vector<float> headers(9 * 13, 5.0f);
    std::vector<float> params(9 * 13 - 1, 5.0f);
    effect_slot::EncodedSlot encoded{};
    encoded.fill(1.0f);
    // Cell (0 x 13 + 12) needs 117 values; the parameter bank holds 116.
    const auto short_params = banks::write_encoded_slot(headers, params, 0, 12, 13, encoded);
    ASSERT_FALSE(short_params.has_value());
    // The error carries the length the banks would have needed, not the length they have.
    EXPECT_EQ(short_params.error(), 117u);
    // The header bank was long enough, yet it must be untouched too: both lengths are checked
    // before the first value is written.
    for (float v : headers) EXPECT_EQ(v, 5.0f);
    for (float v : params) EXPECT_EQ(v, 5.0f);
    // This track position times the stride overflows 64 bits. The call has to refuse it rather
    // than work with a wrapped cell index.
    const auto huge =
        banks::write_encoded_slot(headers, params, std::numeric_limits<std::uint64_t>::max(), 1, 13, encoded);
    EXPECT_FALSE(huge.has_value());
    // Cell 11 ends at 12 x 9 = 108 values, which fits in 116, so the short bank loses just its
    // last cell.
    EXPECT_TRUE(banks::write_encoded_slot(headers, params, 0, 11, 13, encoded).has_value());
}

namespace {

// Owns the storage that a TrackSlotsView refers to, so it must outlive the views it hands out.
// `kinds` is indexed by kind code minus 1: an eq, code 2, is at index 1.
struct Track {
    std::vector<esr::EffectSlot> chain;
    std::array<esr::EffectSlot, 9> kinds;
    explicit Track(std::size_t slots) : chain(slots) { kinds.fill(esr::EffectSlot::none()); }
    banks::TrackSlotsView view() { return {chain, kinds}; }
};

}  // namespace

TEST(EffectBanks, InstallKeepsOneActiveSlotPerKind) {
    Track track(4);
    const auto first = encode(R"({"kind":"compressor","ratio":2})", 0);
    const auto second = encode(R"({"kind":"compressor","ratio":8})", 2);
    const auto eq = encode(R"({"kind":"eq"})", 1);
    banks::install_encoded_slot(track.view(), 0, first);
    banks::install_encoded_slot(track.view(), 1, eq);
    EXPECT_EQ(track.kinds[2], first);
    // The second compressor goes to slot 2 while slot 0 still holds the first. The install must
    // empty slot 0 and replace the compressor's entry in `kinds`, leaving the eq between them as
    // it was.
    banks::install_encoded_slot(track.view(), 2, second);
    EXPECT_EQ(track.chain[0], esr::EffectSlot{}) << "the first compressor is cleared";
    EXPECT_EQ(track.chain[1], eq);
    EXPECT_EQ(track.chain[2], second);
    EXPECT_EQ(track.kinds[2], second);
    EXPECT_EQ(track.kinds[1], eq);
    EXPECT_EQ(track.kinds[3], esr::EffectSlot::none());

    // A send slot is stored but not copied as its kind's insert.
    const auto send = encode(R"({"kind":"reverb","route":"send"})", 3);
    banks::install_encoded_slot(track.view(), 3, send);
    EXPECT_EQ(track.chain[3], send);
    // Index 6 is the reverb, code 7. It stays at none() although the chain now holds a reverb.
    EXPECT_EQ(track.kinds[6], esr::EffectSlot::none());

    // Clearing a slot leaves the others alone; an index beyond the chain stores nothing.
    banks::install_encoded_slot(track.view(), 1, esr::EffectSlot{});
    EXPECT_EQ(track.chain[1], esr::EffectSlot{});
    EXPECT_EQ(track.chain[2], second);
    banks::install_encoded_slot(track.view(), 9, eq);
    // The eq is expected in `kinds` although no chain slot holds one any more, so `kinds` cannot
    // be read as a list of what the chain contains.
    EXPECT_EQ(track.kinds[1], eq);
    EXPECT_EQ(track.chain.size(), 4u);
}

TEST(ArenaLayout, LineLengthsPerRate) {
    struct Case {
        float rate;
        std::uint64_t limiter, delay, chorus, reverb;
    };
    // The lengths fit simple sums: the limiter has 5 ms plus 8 frames (240 + 8 at 48000), the
    // delay two seconds, the chorus 50 ms plus 256 frames (2400 + 256) and the reverb one second.
    // At a rate of 100 the delay and chorus are raised to 512. A rate that is zero, negative or
    // not finite gives no line at all.
    const Case cases[] = {
        {48000.0f, 248, 96000, 2656, 48000},
        {44100.0f, 228, 88200, 2461, 44100},
        {100.0f, 8, 512, 512, 100},
        {0.0f, 0, 0, 0, 0},
        {-48000.0f, 0, 0, 0, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0},
        {std::numeric_limits<float>::infinity(), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arena_layout::kind_line_frames(4, c.rate), c.limiter) << c.rate;
        EXPECT_EQ(arena_layout::kind_line_frames(5, c.rate), c.delay) << c.rate;
        EXPECT_EQ(arena_layout::kind_line_frames(6, c.rate), c.chorus) << c.rate;
        EXPECT_EQ(arena_layout::kind_line_frames(7, c.rate), c.reverb) << c.rate;
        for (std::uint32_t kind : {1u, 2u, 3u, 8u, 9u, 0u, 12u})
            EXPECT_EQ(arena_layout::kind_line_frames(kind, c.rate), 0u);
    }
    // Indexed by kind code from 0. Codes 0 and 10 name no kind and still get 16 floats, so a state
    // size is not proof that a kind exists.
    const std::size_t states[] = {16, 24, 19, 18, 276, 24, 20, 26, 75, 16, 16};
    for (std::uint32_t kind = 0; kind <= 10; ++kind)
        EXPECT_EQ(arena_layout::kind_state_floats(kind), states[kind]) << kind;
}

TEST(EffectBanks, ZeroBankClearsExactlyTheKindsRegions) {
    const float rate = 48000.0f;
    struct Case {
        std::uint32_t kind;
        std::size_t state_floats;
        std::size_t line_frames;
    };
    // Each row repeats the sizes checked in ArenaLayout. The unknown kind 42 clears 16 state
    // floats and no line.
    const Case cases[] = {{1, 24, 0},     {4, 276, 248}, {5, 24, 96000}, {6, 20, 2656},
                          {7, 26, 48000}, {9, 16, 0},    {42, 16, 0}};
    for (const Case& c : cases) {
        std::vector<float> state(400, 1.0f);
        std::vector<float> left(100000, 1.0f);
        std::vector<float> right(100000, 1.0f);
        // State is cleared from index 10 and both lines from index 100. The buffers are ones and
        // larger than any region, so a write before the start or past the end is seen.
        banks::zero_bank(state, left, right, 10, 100, c.kind, rate);
        for (std::size_t i = 0; i < state.size(); ++i) {
            const bool inside = i >= 10 && i < 10 + c.state_floats;
            // Fatal on purpose of size: the first wrong element ends the test instead of reporting
            // up to 100000 of them.
            ASSERT_EQ(state[i], inside ? 0.0f : 1.0f) << "kind " << c.kind << " state " << i;
        }
        for (std::size_t i = 0; i < left.size(); ++i) {
            const bool inside = i >= 100 && i < 100 + c.line_frames;
            ASSERT_EQ(left[i], inside ? 0.0f : 1.0f) << "kind " << c.kind << " left " << i;
            ASSERT_EQ(right[i], inside ? 0.0f : 1.0f) << "kind " << c.kind << " right " << i;
        }
    }
    // Regions that do not fit are skipped whole; a bad rate zeroes state only.
    std::vector<float> state(30, 1.0f);
    std::vector<float> left(1000, 1.0f);
    std::vector<float> right(96050, 1.0f);
    // A delay needs state 10 to 33 of 30 and line frames 50 to 96049. The state and the left line
    // are too short, while the right line fits to its last element, so each region is judged by
    // itself.
    banks::zero_bank(state, left, right, 10, 50, 5, rate);
    for (float v : state) EXPECT_EQ(v, 1.0f);
    for (float v : left) EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(right[50], 0.0f);
    EXPECT_EQ(right[96049], 0.0f);
    EXPECT_EQ(right[49], 1.0f);
    std::vector<float> big_state(400, 1.0f);
    // Without a usable rate the line length is 0, so passing `right` for both lines changes
    // nothing in it. The reverb's 26 state floats end at index 25.
    banks::zero_bank(big_state, right, right, 0, 0, 7, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(big_state[25], 0.0f);
    EXPECT_EQ(big_state[26], 1.0f);
    EXPECT_EQ(right[0], 1.0f);
}

// The bank operations run on the render thread.
TEST(EffectBanks, RenderThreadOperationsDoNotAllocate) {
    Track track(8);
    const auto slot = encode(R"({"kind":"delay","wet":0.4})", 5);
    std::vector<float> headers(9 * 20 * 2);
    std::vector<float> params(9 * 20 * 2);
    std::vector<float> state(600);
    std::vector<float> left(100000);
    std::vector<float> right(100000);
    // Created after the buffers, the track and the encoded slot, whose allocations must not count.
    test_support::AllocGuard guard;
    banks::install_encoded_slot(track.view(), 5, slot);
    const auto written = banks::write_encoded_slot(headers, params, 1, 5, 20, track.chain[5].values);
    // The sizes let every call do its full work instead of refusing early: the cell ends at (20 +
    // 5) x 9 + 9 = 234 of 360 values, the state at 337 + 24 = 361 of 600 and the lines at 248 +
    // 96000 = 96248 of 100000.
    banks::zero_bank(state, left, right, 337, 248, 5, 48000.0f);
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
    EXPECT_TRUE(written.has_value());
}

}  // namespace effect_encode_test
