// Sample asset registration: the request's refusals and normalised values, the
// roots, loop points, the registry and its conversions, and the reply's keys.
#include "samples/sample_assets.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/json_text.h"
#include "fixtures.h"
#include "process_harness.h"
#include "samples/sample_resample.h"

namespace sample_assets_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sample_assets::RegisteredSampleAsset;
using sample_assets::SampleAssetRegistry;
using sample_decode::DecodedSamplePcm;

// The left channel holds the value and the right its negative, so the two sides stay
// distinguishable. The channels argument is separate from the two vectors: pcm(48000, 44100, 0.1f,
// 6) still carries two sides but reports six channels, which the reply test relies on.
DecodedSamplePcm pcm(std::size_t frames, std::uint32_t rate, float value = 0.25f, std::uint32_t channels = 2) {
    return DecodedSamplePcm::from_vecs(std::vector<float>(frames, value), std::vector<float>(frames, -value), channels,
                                       rate);
}

// Leaves the rate, channel count, frame count and loop points unset, so a test sets just the ones
// it is about. The generation is what the registry compares when an install or a removal names an
// asset.
RegisteredSampleAsset asset(std::string id, std::uint32_t buffer_id, std::uint64_t generation) {
    RegisteredSampleAsset a;
    a.asset_id = std::move(id);
    a.absolute_path = "/samples/" + a.asset_id + ".wav";
    a.format = "wav";
    a.buffer_id = buffer_id;
    a.generation = generation;
    return a;
}

// Needs a named local that outlives the parse calls it is meant for, since the parser takes the
// roots from the environment. Passing nullopt and passing an empty string are separate cases, and
// the path table below tries both.
struct ScopedSampleRoots : fixtures::ScopedEnv {
    explicit ScopedSampleRoots(const std::optional<std::string>& value)
        : ScopedEnv(sample_assets::SAMPLE_ROOTS_VARIABLE, value) {}
};

// ---- request parameters ----

const json GOOD = {
    {"assetId", "kick-01"}, {"absolutePath", "/s/kick.wav"}, {"format", "wav"}, {"bufferId", 7}, {"usage", "clip"}};

// Starts from the accepted request each time, so a refusal can be put down to the one field that
// was changed.
json with(const std::string& key, const json& value) { return fixtures::with_param(GOOD, key, value); }
// Takes the key out instead of setting it to null. The two differ to the parser: a bufferId that
// is absent "is required", while a null one "must be a non-negative integer".
json without(const std::string& key) { return fixtures::with_param(GOOD, key, fixtures::GONE); }

// Compares the whole message, so a reworded refusal fails here. The roots variable is unset to
// keep the root check from answering before the field under test does.
TEST(RegistrationParameters, EveryRefusalInReadingOrder) {
    ScopedSampleRoots roots(std::nullopt);
    struct Case {
        std::string name;
        json params;
        std::string message;
    };
    // The refusal echoes a shortened id: 125 characters and an ellipsis, which takes three bytes
    // in UTF-8, so 129 bytes come back as 128.
    const std::string long_id(129, 'a');
    // Numbers are probed just past their range: 4294967296 is 2^32, one more than a 32-bit id can
    // hold. The value 1.0 is refused although it is whole, because JSON keeps it as a float. The
    // path with a NUL passes its length of 9, as the string would otherwise end after "/s/k".
    // "WAVE" is reported as "wave", so the format is lowered before it is looked up.
    const std::vector<Case> cases = {
        {"id_missing", without("assetId"), "assetId must be a non-empty string"},
        {"id_number", with("assetId", 5), "assetId must be a non-empty string"},
        {"id_empty", with("assetId", ""), "unsafe assetId: "},
        {"id_leading_dash", with("assetId", "-kick"), "unsafe assetId: -kick"},
        {"id_slash", with("assetId", "a/b"), "unsafe assetId: a/b"},
        {"id_non_ascii", with("assetId", "k\xC3\xA9"), "unsafe assetId: k\xC3\xA9"},
        {"id_too_long", with("assetId", long_id), "unsafe assetId: " + long_id.substr(0, 125) + "\u2026"},
        {"path_missing", without("absolutePath"), "absolutePath must be a non-empty string"},
        {"path_empty", with("absolutePath", ""), "absolutePath must be absolute"},
        {"path_relative", with("absolutePath", "s/kick.wav"), "absolutePath must be absolute"},
        {"path_nul", with("absolutePath", std::string("/s/k\0.wav", 9)), "absolutePath contains invalid characters"},
        {"format_missing", without("format"), "format must be a non-empty string"},
        {"format_wave", with("format", "wave"), "unsupported sample format: wave"},
        {"format_empty", with("format", ""), "unsupported sample format: "},
        {"format_upper_unknown", with("format", "WAVE"), "unsupported sample format: wave"},
        {"buffer_missing", without("bufferId"), "bufferId is required"},
        {"buffer_over_u32", with("bufferId", 4294967296ull), "bufferId out of range"},
        {"buffer_fraction", with("bufferId", 1.0), "bufferId must be a non-negative integer"},
        {"buffer_negative", with("bufferId", -1), "bufferId must be a non-negative integer"},
        {"buffer_null", with("bufferId", nullptr), "bufferId must be a non-negative integer"},
        {"buffer_text", with("bufferId", "7"), "bufferId must be a non-negative integer"},
        {"usage_missing", without("usage"), R"(usage must be "clip" or "instrument")"},
        {"usage_case", with("usage", "Clip"), R"(usage must be "clip" or "instrument")"},
        {"channels_null", with("channels", nullptr), "channels must be a non-negative integer"},
        {"channels_over_u32", with("channels", 4294967296ull), "channels out of range"},
        {"rate_negative", with("sampleRate", -48000), "sampleRate must be a non-negative integer"},
        {"frames_text", with("frameCount", "10"), "frameCount must be a non-negative integer"},
        {"loop_start_fraction", with("loopStartFrame", 0.5), "loopStartFrame must be a non-negative integer"},
        {"loop_end_negative", with("loopEndFrame", -1), "loopEndFrame must be a non-negative integer"},
        {"hash_null", with("contentHash", nullptr), "contentHash must be a hex string"},
        {"hash_not_hex", with("contentHash", "abcg"), "contentHash must be a hex string"},
        {"hash_empty", with("contentHash", ""), "contentHash must be a hex string"},
        {"hash_too_long", with("contentHash", std::string(129, 'a')), "contentHash must be a hex string"},
        // The first failure in reading order wins.
        {"first_wins", json{{"assetId", ""}, {"format", "wave"}}, "unsafe assetId: "},
    };
    for (const auto& c : cases) {
        auto parsed = sample_assets::parse_registration_request(c.params);
        // Has to stop the test on an unexpected success, because the next line reads error(),
        // which a successful result does not have.
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error().message, c.message) << c.name;
    }
    EXPECT_EQ(std::string(R"(usage must be "clip" or "instrument")").size(), 36u);
}

// Uses the far end of each range together with values that must be rewritten, so one request shows
// both that the limits are inclusive and that the stored form differs from the received one.
TEST(RegistrationParameters, AcceptedValuesAreNormalised) {
    ScopedSampleRoots roots(std::nullopt);
    json params = GOOD;
    params["format"] = "WAV";
    params["usage"] = "instrument";
    params["bufferId"] = 4294967295u;
    // Zero channels pass the parser; it checks the type and the upper bound here, not whether the
    // number makes sense as audio.
    params["channels"] = 0;
    params["sampleRate"] = 4294967295u;
    // Null is taken as absent for this field, whereas a null channels value is refused in the
    // table above.
    params["frameCount"] = nullptr;
    // The largest 64-bit value, 2^64 - 1, must come through unchanged. A detour through double
    // would round it to 2^64 and the comparison below would fail.
    params["loopStartFrame"] = 18446744073709551615ull;
    params["contentHash"] = "DeadBEEF09";
    auto parsed = sample_assets::parse_registration_request(params);
    ASSERT_TRUE(parsed) << parsed.error().message;
    const RegisteredSampleAsset& a = parsed->asset;
    EXPECT_EQ(a.asset_id, "kick-01");
    EXPECT_EQ(a.format, "wav");
    EXPECT_EQ(a.usage, sample_decode::SampleUsage::Instrument);
    EXPECT_EQ(a.buffer_id, 4294967295u);
    EXPECT_EQ(a.channels, 0u);
    EXPECT_EQ(a.sample_rate, 4294967295u);
    EXPECT_FALSE(a.frame_count.has_value()) << "null counts as absent";
    EXPECT_EQ(a.loop_start_frame, 18446744073709551615ull);
    EXPECT_FALSE(a.loop_end_frame.has_value());
    EXPECT_EQ(a.content_hash, "deadbeef09");
    // With no roots set there is nothing to resolve against, so the path to open is the one
    // received.
    EXPECT_EQ(parsed->open_path, "/s/kick.wav");
}

class SampleRoots : public ::testing::Test {
protected:
    // Declared before dir, whose initialiser calls tmp.path(); members are built in declaration
    // order, so swapping them would read an unbuilt object.
    test_support::TempDir tmp;
    // Resolved up front because the expected open paths are fully resolved. If the temporary
    // directory itself sat behind a link, the comparisons would fail for a reason unrelated to the
    // rules under test.
    std::string dir = fs::canonical(tmp.path()).string();
};

TEST_F(SampleRoots, PathRulesUnderTheRootsVariable) {
    fs::create_directories(dir + "/real/kit");
    fs::create_directory(dir + "/other");
    // Gives the same files a second spelling, so a path can be tried through the link while the
    // root is the real directory, and the other way round.
    fs::create_symlink(dir + "/real", dir + "/via");
    // The temporary stream closes at the end of the statement, so the file exists before the first
    // case. new.wav is deliberately not created: a path whose last part does not exist yet is
    // still resolved through the link and accepted.
    std::ofstream(dir + "/real/kit/kick.wav") << "x";
    struct Case {
        std::optional<std::string> roots;
        std::string path;
        std::string message;  // empty: accepted
        std::string open;     // the path the decode opens when accepted
    };
    // An unset or empty variable restricts nothing, and even ".." is let through. A lone ":" is
    // set but names no root, so it admits nothing. Once a root applies, ".." is refused even where
    // it would lead back inside. "/realm" begins with the text "/real" but is another directory,
    // so a plain prefix comparison would wrongly admit it. A root that does not exist is passed
    // over and the next one still counts.
    const std::vector<Case> cases = {
        {std::nullopt, "/anywhere/../x.wav", "", "/anywhere/../x.wav"},
        {"", "/anywhere/x.wav", "", "/anywhere/x.wav"},
        {":", dir + "/real/kit/kick.wav", "absolutePath is outside allowed sample roots: " + dir + "/real/kit/kick.wav",
         ""},
        {dir + "/real", dir + "/real/kit/kick.wav", "", dir + "/real/kit/kick.wav"},
        // A root reached through a link admits paths written through it; the
        // decode opens the resolved file that passed the check.
        {dir + "/via", dir + "/via/kit/kick.wav", "", dir + "/real/kit/kick.wav"},
        {dir + "/real", dir + "/via/kit/new.wav", "", dir + "/real/kit/new.wav"},
        {dir + "/real", dir + "/real/kit/../kit/kick.wav", "absolutePath contains parent directory traversal", ""},
        {dir + "/real", dir + "/realm/kick.wav",
         "absolutePath is outside allowed sample roots: " + dir + "/realm/kick.wav", ""},
        {dir + "/missing:" + dir + "/other", dir + "/other/a.wav", "", dir + "/other/a.wav"},
    };
    for (const auto& c : cases) {
        // Set anew for each case and before the parse, which reads the variable on every call; a
        // value cached from the first case would break the later ones.
        ScopedSampleRoots roots(c.roots);
        auto parsed = sample_assets::parse_registration_request(with("absolutePath", c.path));
        if (c.message.empty()) {
            ASSERT_TRUE(parsed) << c.path << ": " << parsed.error().message;
            // The two paths have different jobs: the asset keeps the client's spelling, while
            // open_path is the resolved file. Through the link they differ, "via" in one and
            // "real" in the other.
            EXPECT_EQ(parsed->asset.absolute_path, c.path) << "kept as received";
            EXPECT_EQ(parsed->open_path, c.open);
        } else {
            ASSERT_FALSE(parsed) << c.path;
            EXPECT_EQ(parsed.error().message, c.message);
        }
    }
}

// ---- loop points ----

TEST(LoopPoints, ScaledToTheInstalledRate) {
    // Loop frames are counted at the request's rate if it gives a nonzero one, otherwise at the
    // decoded file's rate, and are then carried over to the rate of the installed audio.
    struct Case {
        std::string name;
        std::optional<std::uint32_t> request_rate;
        std::optional<std::uint64_t> start, end;
        std::uint32_t decoded_rate;
        std::uint32_t installed_rate;
        std::size_t installed_frames;
        std::pair<float, float> expected;
    };
    // A point becomes frame * installed rate / source rate: 441 * 48000 / 44100 = 480, and 960 *
    // 48000 / 96000 = 480 when the request names its own rate. An end equal to the length is
    // allowed, 96000 of 96000, but one frame past it, 96000 of 95999, is not. Any unusable loop
    // gives the pair -1, -1 and is never clamped. Positions may be fractional, as frame 1 landing
    // near 1.088 shows.
    const std::vector<Case> cases = {
        {"doubled", 48000, 0, 48000, 48000, 96000, 96000, {0.0f, 96000.0f}},
        {"end_beyond_length", 48000, 0, 48000, 48000, 96000, 95999, {-1.0f, -1.0f}},
        {"start_equals_end", 48000, 100, 100, 48000, 96000, 96000, {-1.0f, -1.0f}},
        {"no_request_rate_uses_decoded", std::nullopt, 441, 882, 44100, 48000, 48000, {480.0f, 960.0f}},
        {"zero_request_rate_uses_decoded", 0u, 441, 882, 44100, 48000, 48000, {480.0f, 960.0f}},
        {"request_rate_differs_from_file", 96000, 960, 1920, 44100, 48000, 48000, {480.0f, 960.0f}},
        {"not_whole_frames",
         44100,
         1,
         3,
         44100,
         48000,
         48000,
         {static_cast<float>(48000.0 / 44100.0), static_cast<float>(3 * 48000.0 / 44100.0)}},
        {"start_missing", 48000, std::nullopt, 10, 48000, 48000, 48000, {-1.0f, -1.0f}},
        // The whole of a 44.1 kHz file at 48 kHz: the end lands on the last frame, not a rounding step past it.
        {"whole_file_up", std::nullopt, 0, 44100, 44100, 48000, 48000, {0.0f, 48000.0f}},
    };
    for (const auto& c : cases) {
        RegisteredSampleAsset a = asset("a", 1, 1);
        a.sample_rate = c.request_rate;
        a.loop_start_frame = c.start;
        a.loop_end_frame = c.end;
        // Pairs of floats are compared exactly, which is why the fractional case works in double
        // and narrows to float last; rounding earlier could differ in the final bit.
        EXPECT_EQ(sample_assets::loop_points(a, c.decoded_rate, pcm(c.installed_frames, c.installed_rate)), c.expected)
            << c.name;
    }
}

// ---- the registry and its replay ----

class Registry : public ::testing::Test {
protected:
    // Registers and completes a decode of `frames` at `rate`.
    void add_decoded(const std::string& id, std::uint32_t buffer_id, std::uint64_t generation, std::size_t frames,
                     std::uint32_t rate) {
        // The asset has to be inserted before its audio can be stored under the id. Handing over
        // the same audio as decoded and as installed stands for a decode that needed no
        // conversion.
        registry.insert(asset(id, buffer_id, generation));
        const auto decoded = pcm(frames, rate);
        registry.store_decoded(id, decoded, decoded);
    }
    // With required left out every decoded buffer is wanted, which is not the same as an empty
    // set. The cache rate names the conversion worth keeping and follows the requested rate unless
    // a test separates them. A failed replay is recorded as a test failure and yields an empty
    // list.
    std::vector<sample_assets::ReplayedBuffer> replay(std::uint32_t rate,
                                                      std::optional<std::set<std::uint32_t>> required = std::nullopt,
                                                      std::optional<std::uint32_t> cache = std::nullopt) {
        auto out = registry.replay_owned_buffers_for_rate(rate, required, cache ? cache : rate);
        EXPECT_TRUE(out) << out.error();
        return out ? *out : std::vector<sample_assets::ReplayedBuffer>{};
    }

    SampleAssetRegistry registry;
};

// Three assets claim buffer 5. The lengths 10, 20 and 30 tell whose audio came back, and "a" is
// neither first inserted nor newest, so its win can be due only to its id.
TEST_F(Registry, OneBufferPerIdInstalledFirstElseLowestAssetId) {
    add_decoded("c", 5, 1, 10, 48000);
    add_decoded("a", 5, 2, 20, 48000);
    add_decoded("b", 5, 3, 30, 48000);
    auto first = replay(48000);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].asset_id, "a") << "none installed: the lowest asset id";
    // The second argument is the generation and must match the registration's own, here 1, for the
    // record to count.
    registry.note_installed("c", 1, 48000, 1, 9);
    auto second = replay(48000);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].asset_id, "c") << "the installed registration";
    EXPECT_EQ(second[0].generation, 1u);
    EXPECT_EQ(second[0].buffer.audio.frames(), 10u);
}

// Buffer 3 is registered but has no audio yet. Asking for it by number neither fails the replay
// nor returns an empty buffer; it is just left out, so {2, 3} gives one result.
TEST_F(Registry, RequiredSetsAndUndecodedAssets) {
    add_decoded("a", 1, 1, 10, 48000);
    add_decoded("b", 2, 2, 10, 48000);
    registry.insert(asset("pending", 3, 3));
    EXPECT_EQ(replay(48000).size(), 2u) << "an asset still decoding is skipped";
    // An empty set means no buffer is required, so nothing is replayed even though two are ready.
    EXPECT_TRUE(replay(48000, std::set<std::uint32_t>{}).empty());
    const auto only = replay(48000, std::set<std::uint32_t>{2, 3});
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].asset_id, "b");
}

TEST_F(Registry, ConversionsAreReusedAndOnlyTheEngineRateIsKept) {
    // A tenth of a second of audio, which makes the converted lengths whole: 4800 frames at 48000
    // Hz and 9600 at 96000 Hz.
    add_decoded("a", 1, 1, 4410, 44100);
    // Copied out before any replay so that the last check can show that conversions came and went
    // without touching the source.
    const DecodedSamplePcm decoded = *registry.find("a")->decoded;
    const auto own = replay(44100);
    EXPECT_EQ(own[0].buffer.audio.left(), decoded.left()) << "its own rate shares the decoded data";
    EXPECT_TRUE(registry.find("a")->resampled.empty());

    const auto first = replay(48000);
    ASSERT_EQ(first[0].buffer.audio.frames(), 4800u);
    const auto again = replay(48000);
    EXPECT_EQ(again[0].buffer.audio.left(), first[0].buffer.audio.left()) << "converted once per rate";

    // A render at another rate is served once and leaves nothing behind.
    const auto other = replay(96001, std::nullopt, 48000);
    EXPECT_EQ(other[0].buffer.audio.sample_rate(), 96001u);
    EXPECT_EQ(registry.find("a")->resampled.size(), 1u);
    EXPECT_TRUE(registry.find("a")->resampled.contains(48000));

    // The rate in use moves: the conversion for the rate left goes, and at
    // the file's own rate none is kept at all.
    const auto moved = replay(96000);
    EXPECT_EQ(moved[0].buffer.audio.frames(), 9600u);
    EXPECT_EQ(registry.find("a")->resampled.size(), 1u);
    EXPECT_TRUE(registry.find("a")->resampled.contains(96000));
    (void)replay(44100);
    EXPECT_TRUE(registry.find("a")->resampled.empty());
    EXPECT_EQ(registry.find("a")->decoded->left(), decoded.left()) << "the decoded audio stays";
}

// A decode that finished after the rate moved was installed at the old rate;
// converting it at the new one keeps only the new conversion.
TEST_F(Registry, ADecodeFinishedAcrossARateChangeKeepsOneConversion) {
    registry.insert(asset("a", 1, 1));
    const DecodedSamplePcm decoded = pcm(9600, 96000);
    // The two lengths are the same tenth of a second at 96000 and 44100 Hz. Because the second
    // rate is not the file's own, it is filed as a conversion, which the next line confirms before
    // the rate moves again.
    registry.store_decoded("a", decoded, pcm(4410, 44100));
    ASSERT_TRUE(registry.find("a")->resampled.contains(44100));
    const auto converted = registry.audio_at_rate("a", 48000);
    ASSERT_TRUE(converted) << converted.error();
    EXPECT_EQ(converted->frames(), 4800u);
    EXPECT_EQ(registry.find("a")->resampled.size(), 1u);
    EXPECT_TRUE(registry.find("a")->resampled.contains(48000));
}

TEST_F(Registry, ConversionFailuresNameTheAsset) {
    // One frame per second turns a small input into a huge output: 100000 * 48000 = 4800000000
    // frames. That exceeds both the limit and the largest 32-bit number, so the count has to be
    // worked out in 64 bits or it would wrap to a smaller value.
    add_decoded("a", 1, 1, 100000, 1);
    // Calls the registry directly because the replay helper treats an error as a test failure.
    auto out = registry.replay_owned_buffers_for_rate(48000, std::nullopt, 48000);
    ASSERT_FALSE(out);
    const std::uint64_t frames = sample_resample::converted_frame_count(100000, 1, 48000);
    EXPECT_EQ(frames, 4800000000u);
    EXPECT_EQ(out.error(),
              "sample asset a could not be resampled to 48000 Hz: frame count 4800000000 exceeds decode "
              "limit 115200000");
    EXPECT_TRUE(registry.find("a")->resampled.empty());
}

// An install or removal can arrive after the same id was registered again. Both carry the
// generation they were meant for, and one that is older than the current registration, 1 against 2
// here, changes nothing.
TEST_F(Registry, GenerationsGuardRecordsAndRemovals) {
    add_decoded("a", 1, 2, 10, 48000);
    registry.note_installed("a", 1, 48000, 1, 5);
    EXPECT_EQ(registry.installed_buffer(1), nullptr) << "an outdated generation records nothing";
    registry.note_installed("a", 2, 48000, 1, 5);
    ASSERT_NE(registry.installed_buffer(1), nullptr);
    EXPECT_TRUE(registry.is_installed(*registry.find("a")));
    registry.remove_registration("a", 1);
    EXPECT_NE(registry.find("a"), nullptr) << "a newer registration stays";
    registry.remove_registration("a", 2);
    EXPECT_EQ(registry.find("a"), nullptr);
    // The record is looked up by buffer id and outlives the asset, so code that finds one must not
    // assume its registration can still be found.
    EXPECT_NE(registry.installed_buffer(1), nullptr) << "installed records are never deleted";
}

// Pins the exact text, so a key added, dropped or reordered shows up. The generation is set to 3
// but does not appear in the reply.
TEST(RegisterReply, TwelveKeysInByteOrder) {
    RegisteredSampleAsset a = asset("kick", 7, 3);
    a.absolute_path = "/s/kick.wav";
    // Zero is a real loop start and must be written as 0, while the end, left unset, is written as
    // null.
    a.loop_start_frame = 0;
    // Channel count, frame count and rate were never set on the asset, so the 6, 48000 and 44100
    // in the reply come from the decoded audio.
    const auto shaped = a.with_decoded_shape(pcm(48000, 44100, 0.1f, 6));
    EXPECT_EQ(json_text::to_compact(sample_assets::register_response_payload(shaped, false)),
              R"({"absolutePath":"/s/kick.wav","assetId":"kick","bufferId":7,"channels":6,"decoded":false,)"
              R"("format":"wav","frameCount":48000,"loopEndFrame":null,"loopStartFrame":0,"pendingInstall":true,)"
              R"("registered":true,"sampleRate":44100})");
    // Looks at just the stretch that holds both flags: decoded and pendingInstall are opposites,
    // so true for one must give false for the other.
    EXPECT_NE(
        json_text::to_compact(sample_assets::register_response_payload(shaped, true))
            .find(
                R"("decoded":true,"format":"wav","frameCount":48000,"loopEndFrame":null,"loopStartFrame":0,"pendingInstall":false)"),
        std::string::npos);
}

}  // namespace

}  // namespace sample_assets_test
