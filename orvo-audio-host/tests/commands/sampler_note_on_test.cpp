// Reading a sampler note-on layer: defaults, ids, numbers and pans, the
// envelope and filter objects, the voice scope and the wrapping command.
#include <gtest/gtest.h>

#include <limits>

#include "engine_runtime/runtime_command_parse.h"
#include "test_json.h"

namespace sampler_note_on_test {

namespace rc = engine_runtime::runtime_commands;
namespace rcp = engine_runtime::runtime_command_parse;
using commands_test::js;

namespace {

// Parses one layer that must be accepted. A refusal is recorded as a failure naming the layer, yet
// the test runs on with a default-built command, so after a refusal the mismatches that follow it
// are only consequences.
rc::SamplerNoteOnCommand note(const char* layer) {
    const auto result = rcp::parse_sampler_note_on_command(js(layer));
    EXPECT_TRUE(result.has_value()) << layer;
    return result.value_or(rc::SamplerNoteOnCommand{});
}

// Every field at its default, written out from the layer key table.
rc::SamplerNoteOnCommand defaults() {
    rc::SamplerNoteOnCommand n;
    n.track_id = 0;
    n.voice_id = 0;
    n.scope = 0;
    n.buffer_id = 0;
    n.start_frame = 0.0f;
    n.playback_rate = 1.0f;
    n.gain = 1.0f;
    n.pan = 0.0f;
    n.left_pan = 0.0f;
    n.right_pan = 0.0f;
    n.separate_pans = 0;
    // Both loop points default to -1 rather than 0, so frame 0 stays distinct from a loop point
    // that was not given.
    n.loop_start_frame = -1.0f;
    n.loop_end_frame = -1.0f;
    n.delay_ms = 0.0f;
    n.attack_ms = 2.0f;
    n.hold_ms = 0.0f;
    n.decay_ms = 0.0f;
    n.sustain = 1.0f;
    n.release_ms = 80.0f;
    n.hold_duration_ms = 0.0f;
    n.filter_enabled = 0;
    n.filter_cutoff_hz = 0.0f;
    n.filter_q = 1.0f;
    // False because a layer without ids is still accepted; the flag is what tells it from one that
    // really names track 0, voice 0 and buffer 0.
    n.ids_valid = false;
    return n;
}

}  // namespace

TEST(SamplerNoteOn, EmptyOrNonObjectLayerTakesEveryDefault) {
    for (const char* layer : {"{}", "5", "null", "[1,2]", R"("layer")"}) {
        const auto n = note(layer);
        EXPECT_EQ(n, defaults()) << layer;
        // defaults() never assigns release_of, so its emptiness is checked on its own.
        EXPECT_FALSE(n.release_of.has_value());
    }
}

TEST(SamplerNoteOn, Identifiers) {
    struct Case {
        const char* layer;
        std::uint32_t track, voice, buffer;
        bool valid;
    };
    // A numeric id is brought into the unsigned 32-bit range: -3 becomes 0, 2.9 is cut to 2, and
    // 5000000000 stops at 4294967295. ids_valid records that all three ids were given as numbers,
    // not that they were in range, so -3 leaves it true while the string "12" or an absent
    // bufferId clears it. 16777217 is 2^24 + 1, which a detour through float would round to
    // 16777216.
    const Case cases[] = {
        {R"({"trackId":1,"voiceId":2,"bufferId":3})", 1, 2, 3, true},
        {R"({"trackId":-3,"voiceId":2,"bufferId":3})", 0, 2, 3, true},
        {R"({"trackId":2.9,"voiceId":2,"bufferId":3})", 2, 2, 3, true},
        {R"({"trackId":"12","voiceId":2,"bufferId":3})", 0, 2, 3, false},
        {R"({"trackId":1,"voiceId":2})", 1, 2, 0, false},
        {R"({"trackId":1,"voiceId":2,"bufferId":5000000000})", 1, 2, 4294967295u, true},
        // Distinct ids above 2^24 stay distinct.
        {R"({"trackId":1,"voiceId":16777217,"bufferId":1})", 1, 16777217u, 1, true},
    };
    for (const Case& c : cases) {
        const auto n = note(c.layer);
        EXPECT_EQ(n.track_id, c.track) << c.layer;
        EXPECT_EQ(n.voice_id, c.voice) << c.layer;
        EXPECT_EQ(n.buffer_id, c.buffer) << c.layer;
        EXPECT_EQ(n.ids_valid, c.valid) << c.layer;
    }
}

TEST(SamplerNoteOn, NumbersAndPans) {
    auto expected = defaults();
    // A numeric string and a null are not converted: both keys keep their default of 1.
    EXPECT_EQ(note(R"({"playbackRate":"2","gain":null})"), expected);

    // One side alone is stored but leaves separate_pans at 0. Only when both sides are given, as
    // in the next step, does the flag become 1. The expected value is built up across the two
    // checks, so their order matters.
    expected.left_pan = -1.0f;
    EXPECT_EQ(note(R"({"leftPan":-1})"), expected);
    expected.right_pan = 0.5f;
    expected.separate_pans = 1;
    EXPECT_EQ(note(R"({"leftPan":-1,"rightPan":0.5})"), expected);

    const auto n =
        note(R"({"startFrame":12,"playbackRate":0.5,"gain":0.25,"pan":-0.5,"loopStartFrame":4,"loopEndFrame":40})");
    EXPECT_EQ(n.start_frame, 12.0f);
    EXPECT_EQ(n.playback_rate, 0.5f);
    EXPECT_EQ(n.gain, 0.25f);
    EXPECT_EQ(n.pan, -0.5f);
    EXPECT_EQ(n.loop_start_frame, 4.0f);
    EXPECT_EQ(n.loop_end_frame, 40.0f);
    // Beyond the f32 range: accepted, narrowed to infinity; the note-on's own clamps take it from there.
    EXPECT_EQ(note(R"({"gain":1e300})").gain, std::numeric_limits<float>::infinity());
    EXPECT_EQ(note(R"({"pan":-1e300})").pan, -std::numeric_limits<float>::infinity());
}

TEST(SamplerNoteOn, EnvelopeAndFilterObjects) {
    // An envelope that is not an object counts as absent and does not refuse the layer.
    EXPECT_EQ(note(R"({"envelope":5})"), defaults());
    auto expected = defaults();
    // holdDurationMs belongs to the layer, not to the envelope: nested it is ignored, beside the
    // envelope it is read.
    EXPECT_EQ(note(R"({"envelope":{"holdDurationMs":100}})"), expected);
    expected.hold_duration_ms = 100.0f;
    EXPECT_EQ(note(R"({"envelope":{},"holdDurationMs":100})"), expected);

    // Each value differs from the others and from its field's default, so two swapped keys or an
    // unread one would show.
    const auto env =
        note(R"({"envelope":{"delayMs":1,"attackMs":3,"holdMs":4,"decayMs":5,"sustain":0.5,"releaseMs":6}})");
    EXPECT_EQ(env.delay_ms, 1.0f);
    EXPECT_EQ(env.attack_ms, 3.0f);
    EXPECT_EQ(env.hold_ms, 4.0f);
    EXPECT_EQ(env.decay_ms, 5.0f);
    EXPECT_EQ(env.sustain, 0.5f);
    EXPECT_EQ(env.release_ms, 6.0f);

    // Only a JSON boolean switches the filter on; "yes" leaves it off. The cutoff is read all the
    // same, so a disabled filter can still carry settings.
    const auto filter = note(R"({"filter":{"enabled":"yes","frequencyHz":800}})");
    EXPECT_EQ(filter.filter_enabled, 0u);
    EXPECT_EQ(filter.filter_cutoff_hz, 800.0f);
    EXPECT_EQ(filter.filter_q, 1.0f);
    const auto on = note(R"({"filter":{"enabled":true,"q":3}})");
    EXPECT_EQ(on.filter_enabled, 1u);
    EXPECT_EQ(on.filter_q, 3.0f);
}

TEST(SamplerNoteOn, VoiceScope) {
    // An absent voiceScope gives 0, as defaults() expects, so the named scopes start at 1.
    EXPECT_EQ(note(R"({"voiceScope":"monitor"})").scope, 1);
    EXPECT_EQ(note(R"({"voiceScope":"utility"})").scope, 2);
    // An unknown scope refuses the whole layer instead of falling back to 0, unlike a badly typed
    // number. The assertion ends the test before error() could be asked of a successful result.
    const auto refused = rcp::parse_sampler_note_on_command(js(R"({"trackId":1,"voiceScope":"preview"})"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid voiceScope: preview");
}

TEST(SamplerNoteOn, CommandWrapsTheLayer) {
    const auto command = rcp::parse_runtime_command_at(
        js(R"({"type":"note_on","timeSeconds":2,"layer":{"trackId":3,"voiceId":4,"bufferId":5,"gain":0.5}})"), 0.0);
    ASSERT_TRUE(command.has_value());
    const auto* on = command->get_if<rc::RuntimeCommand::NoteOn>();
    // get_if gives null when the command holds another kind, so this must stop the test before the
    // pointer is used.
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->note.track_id, 3u);
    EXPECT_EQ(on->note.gain, 0.5f);
    EXPECT_TRUE(on->note.ids_valid);
}

}  // namespace sampler_note_on_test
