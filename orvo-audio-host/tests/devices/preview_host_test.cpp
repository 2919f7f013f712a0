// The host side of previews: "preview_start" parsing and its texts in
// order, note sequences, the push and its admission rule, and the batch
// routing of the three preview commands.

// The command queue's pop is instantiated here: GCC 12 cannot see that a cell
// it reads was filled by an earlier push and warns that the value may be
// uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../runtime/runtime_fixture.h"
#include "audio/preview_host.h"
#include "command_batch.h"

namespace preview_host_test {

namespace {

namespace pc = preview_control;
using Json = nlohmann::json;

// The text in `extra` is pasted in just before the closing brace, so it has to be one or more
// complete members with no trailing comma. Passing a previewId there replaces the default note
// list, which leaves the command with a single source.
Json start_command(const char* extra = R"("notes":[[60,100,0,1]])") {
    return Json::parse(
        std::string(R"({"type":"preview_start","tempo":120,"timeSignature":{"numerator":4,"denominator":4},)"
                    R"("quantize":"now","loop":false,)") +
        extra + "}");
}

// One stereo frame at 48 kHz, enough where the samples themselves are not looked at. It comes as a
// shared pointer, so a test can count who still holds it.
pc::SamplePcm pcm() {
    return std::make_shared<const sample_decode::DecodedSamplePcm>(
        sample_decode::DecodedSamplePcm::from_vecs({1.0f}, {1.0f}, 2, 48000));
}

// `shared` has to stay declared above `host`: members are initialized in declaration order, and
// the host is built from that pointer. Keeping the pointer here lets a test look at the command
// queue, the retired sources and the gain from the other side.
struct Host {
    std::shared_ptr<pc::PreviewShared> shared = std::make_shared<pc::PreviewShared>();
    preview_host::PreviewHost host{shared};
};

TEST(PreviewStartParse, ChecksItsFieldsInOrder) {
    struct Case {
        const char* what;
        Json command;
        const char* code;
        const char* message;
    };
    // Returns the valid command with one key set or, when given a discarded value, with that key
    // removed. A discarded value can mark removal because Json::parse, as used here, does not
    // yield one, whereas null would be an ordinary value to store.
    auto edit = [](const char* key, Json value) {
        Json c = start_command();
        if (value.is_discarded()) c.erase(key);
        else c[key] = std::move(value);
        return c;
    };
    const Json gone = Json(Json::value_t::discarded);
    // Apart from the last row, each row spoils one thing in a valid command, so the expected text
    // belongs to that field. Values sit just past the limits: 19 and 1000 bpm, numerators 0 and
    // 33, and 4294967296, one above the largest u32. A numerator of 4.0 is refused for being a
    // floating-point number although its value is whole, and 64 is refused although it is a power
    // of two.
    const std::vector<Case> cases = {
        {"tempo 19", edit("tempo", 19), "invalid_request", "tempo must be between 20 and 999 bpm"},
        {"tempo 1000", edit("tempo", 1000), "invalid_request", "tempo must be between 20 and 999 bpm"},
        {"numerator 0", edit("timeSignature", Json{{"numerator", 0}, {"denominator", 4}}), "invalid_request",
         "timeSignature needs a numerator of 1-32 and a power-of-two denominator"},
        {"numerator 33", edit("timeSignature", Json{{"numerator", 33}, {"denominator", 4}}), "invalid_request",
         "timeSignature needs a numerator of 1-32 and a power-of-two denominator"},
        {"denominator 6", edit("timeSignature", Json{{"numerator", 4}, {"denominator", 6}}), "invalid_request",
         "timeSignature needs a numerator of 1-32 and a power-of-two denominator"},
        {"denominator 64", edit("timeSignature", Json{{"numerator", 4}, {"denominator", 64}}), "invalid_request",
         "timeSignature needs a numerator of 1-32 and a power-of-two denominator"},
        {"numerator 4.0", edit("timeSignature", Json{{"numerator", 4.0}, {"denominator", 4}}), "invalid_request",
         "timeSignature needs a numerator of 1-32 and a power-of-two denominator"},
        {"no quantize", edit("quantize", gone), "invalid_request", "quantize must be next_bar or now"},
        {"quantize later", edit("quantize", "later"), "invalid_request", "quantize must be next_bar or now"},
        {"loop 1", edit("loop", 1), "invalid_request", "loop must be a boolean"},
        {"startId -1", edit("startId", -1), "invalid_request", "startId must be a u32"},
        {"startId 2^32", edit("startId", 4294967296ull), "invalid_request", "startId must be a u32"},
        {"both sources", edit("previewId", "p"), "invalid_request",
         "preview_start needs exactly one of previewId or notes"},
        {"no source", edit("notes", gone), "invalid_request", "preview_start needs exactly one of previewId or notes"},
        {"a malformed id",
         [] {
             // The space makes the id malformed. It has to be the sole source, otherwise the check
             // for exactly one source would answer first.
             Json c = start_command(R"("previewId":"a b")");
             return c;
         }(),
         "invalid_request", "previewId is malformed"},
        {"an unknown id", start_command(R"("previewId":"nope")"), "preview_not_loaded", "preview is not loaded"},
        {"tempo before time signature",
         [] {
             // Two fields are wrong at once, and the error must be the one for tempo. This pins
             // the order of the checks, which the rows with one bad field cannot show.
             Json c = start_command();
             c["tempo"] = "fast";
             c["timeSignature"] = 3;
             return c;
         }(),
         "invalid_request", "tempo must be between 20 and 999 bpm"},
    };
    for (const auto& c : cases) {
        // A new host for each row starts with an empty library, which the row with the unknown id
        // depends on.
        Host h;
        const auto parsed = h.host.parse_start(c.command);
        ASSERT_FALSE(parsed.has_value()) << c.what;
        EXPECT_EQ(parsed.error(), (preview_host::PreviewError{c.code, c.message})) << c.what;
    }
}

TEST(PreviewStartParse, BuildsTheStartFromItsFields) {
    Host h;
    Json command = start_command();
    command["timeSignature"] = Json{{"numerator", 6}, {"denominator", 8}};
    command["quantize"] = "next_bar";
    command["loop"] = true;
    // The largest u32, the accepted neighbour of the 2^32 refused in the table above. It must come
    // back unchanged, without passing through a narrower or signed type.
    command["startId"] = 4294967295u;
    const auto start = h.host.parse_start(command);
    ASSERT_TRUE(start.has_value()) << start.error().message;
    // Beats are quarter notes, so a bar of 6/8 is 6 x 4 / 8 = 3 beats.
    EXPECT_EQ(start->beats_per_bar, 3.0);
    EXPECT_TRUE(start->quantize_next_bar);
    EXPECT_TRUE(start->loop);
    EXPECT_EQ(start->start_id, 4294967295u);
    EXPECT_EQ(start->tempo, 120.0);
    const auto& notes = std::get<pc::NoteSequence>(start->source);
    ASSERT_EQ(notes->notes.size(), 1u);
    // The single note ends at beat 1, and the loop is rounded up to one whole bar, here 3 beats
    // and not 4. The bar length from the time signature therefore has to reach the note parser.
    EXPECT_EQ(notes->loop_length_beats, 3.0);
}

TEST(PreviewStartParse, APreviewIdFindsTheLoadedPcmAndCountsAsUse) {
    Host h;
    // Loading "a" and then "b" leaves "b" at the front of the library. The last check finds "a"
    // there, so it was parse_start that moved it, and a preview being started is not the next one
    // to be evicted.
    for (const char* id : {"a", "b"}) {
        auto ticket = h.host.library.begin_load(id);
        preview_library::LoadFields fields{id, "/x.wav", "wav", 1, 0.0};
        ASSERT_TRUE(h.host.library.complete_load({{"r", fields, *ticket}, pcm()}).has_value());
    }
    const auto start = h.host.parse_start(start_command(R"("previewId":"a")"));
    ASSERT_TRUE(start.has_value());
    EXPECT_NE(std::get<pc::SamplePcm>(start->source), nullptr);
    EXPECT_EQ(h.host.library.entries().front().fields.preview_id, "a");
}

TEST(PreviewNotes, AreCheckedSortedAndRoundedUpToWholeBars) {
    // A missing length is passed as a null pointer, the way an absent field reaches the parser,
    // and not as a JSON null. The Json values are locals of this lambda, so the result must not
    // refer back to them.
    const auto parse = [](const char* notes, const char* length = nullptr, double bar = 4.0) {
        const Json n = Json::parse(notes);
        const Json l = length ? Json::parse(length) : Json();
        return preview_host::parse_notes(&n, length ? &l : nullptr, bar);
    };
    struct Bad {
        const char* notes;
        const char* length;
        const char* message;
    };
    // The note rows each break one limit: velocity 0, pitch 128, a negative start, a duration of
    // 0, a duration of 4097, and a note with three elements. A lengthBeats of 4097 gets the same
    // text as 0.
    const std::vector<Bad> bad = {
        {R"({"a":1})", nullptr, "notes must be an array"},
        {"[[60,0,0,1]]", nullptr, "each note is [pitch 0-127, velocity 1-127, startBeats, durationBeats]"},
        {"[[128,1,0,1]]", nullptr, "each note is [pitch 0-127, velocity 1-127, startBeats, durationBeats]"},
        {"[[60,100,-1,1]]", nullptr, "each note is [pitch 0-127, velocity 1-127, startBeats, durationBeats]"},
        {"[[60,100,0,0]]", nullptr, "each note is [pitch 0-127, velocity 1-127, startBeats, durationBeats]"},
        {"[[60,100,0,4097]]", nullptr, "each note is [pitch 0-127, velocity 1-127, startBeats, durationBeats]"},
        {"[[60,100,0]]", nullptr, "each note is [pitch 0-127, velocity 1-127, startBeats, durationBeats]"},
        {"[[60,100,0,1]]", "0", "lengthBeats must be positive"},
        {"[[60,100,0,1]]", "4097", "lengthBeats must be positive"},
    };
    for (const auto& b : bad) {
        const auto parsed = parse(b.notes, b.length);
        ASSERT_FALSE(parsed.has_value()) << b.notes;
        EXPECT_EQ(parsed.error().message, b.message) << b.notes;
    }
    Json many = Json::array();
    for (int i = 0; i < 2049; ++i) many.push_back(Json::array({60, 100, 0, 1}));
    const auto too_many = preview_host::parse_notes(&many, nullptr, 4.0);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().message, "notes exceed 2048 entries");
    // Dropping one entry leaves exactly 2048 notes, so the two parses stand on either side of the
    // limit with otherwise equal input.
    many.erase(many.begin());
    EXPECT_TRUE(preview_host::parse_notes(&many, nullptr, 4.0).has_value()) << "2048 notes are fine";

    struct Length {
        const char* notes;
        const char* length;
        double bar;
        double loop_beats;
    };
    // The loop covers the later of the last note's end and the given length, rounded up to whole
    // bars and never below one bar. An end of 4.01 in bars of 4 is 1.0025 bars, so it takes two
    // bars, 8 beats. A length of 7 in bars of 3 is 2.33 bars, so it takes three, 9 beats. An empty
    // list still gives one bar.
    const std::vector<Length> lengths = {
        {"[[60,100,0,4]]", nullptr, 4.0, 4.0},
        {"[[60,100,0,4.0000001]]", nullptr, 4.0, 4.0},  // within a millionth of a bar
        {"[[60,100,0,4.01]]", nullptr, 4.0, 8.0},
        {"[]", nullptr, 4.0, 4.0},
        {"[[60,100,2,1]]", "7", 3.0, 9.0},
        {"[[60,100,0,1]]", "0.5", 4.0, 4.0},
    };
    for (const auto& l : lengths) {
        const auto parsed = parse(l.notes, l.length, l.bar);
        ASSERT_TRUE(parsed.has_value()) << l.notes;
        EXPECT_EQ(parsed->loop_length_beats, l.loop_beats) << l.notes;
    }
    // Pitches serve as labels here. The starts are 2, 0, 2 and 1, so sorting gives 2, 4, then 1
    // and 3, which share beat 2 and keep their input order.
    const auto sorted = parse("[[1,1,2,1],[2,1,0,1],[3,1,2,1],[4,1,1,1]]");
    std::vector<int> pitches;
    for (const auto& n : sorted->notes) pitches.push_back(n.pitch);
    EXPECT_EQ(pitches, (std::vector<int>{2, 4, 1, 3})) << "stable by start";
    EXPECT_EQ(sorted->notes[0].end_beats, 1.0);
}

TEST(PreviewPush, TheSeventeenthQueuedCommandIsRefused) {
    Host h;
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(h.host.push(pc::PreviewStop{}).has_value()) << i;
    auto refused = h.host.push(pc::PreviewStop{});
    ASSERT_FALSE(refused.has_value());
    // The error is a pair: the refused command first, then the code and message.
    EXPECT_EQ(refused.error().second, (preview_host::PreviewError{"preview_busy", "preview command queue is full"}));
    (void)h.shared->commands.try_pop();
    // Taking one command off the queue makes room for exactly one more, so a refusal does not last
    // beyond the moment the queue is full.
    EXPECT_TRUE(h.host.push(pc::PreviewStop{}).has_value());
}

TEST(PreviewPush, FreesRetiredSourcesBeforeItQueues) {
    Host h;
    const pc::SamplePcm held = pcm();
    // Each push copies the pointer, so 40 retired sources plus `held` make 41 references. One
    // later command has to release all 40, not one for each command queued.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(h.shared->retired.try_push(pc::PreviewSource(held)));
    ASSERT_EQ(held.use_count(), 41);
    ASSERT_TRUE(h.host.push(pc::PreviewStop{}).has_value());
    EXPECT_EQ(h.shared->retired.size(), 0u);
    EXPECT_EQ(held.use_count(), 1) << "the retired references were let go on this thread";
}

TEST(PreviewPush, ARefusedCommandIsHandedBackWhole) {
    Host h;
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(h.host.push(pc::PreviewStop{}).has_value());
    pc::PreviewStart start;
    start.source = pcm();
    start.start_id = 9;
    auto refused = h.host.push(std::move(start));
    ASSERT_FALSE(refused.has_value());
    // A refused start must come back with its source still in it, although it was moved into push.
    // The caller can then decide what becomes of the PCM. `back` refers into `refused`, which has
    // to outlive it.
    const auto& back = std::get<pc::PreviewStart>(refused.error().first);
    EXPECT_EQ(back.start_id, 9u);
    EXPECT_NE(std::get<pc::SamplePcm>(back.source), nullptr);
}

// ---- the batch ----

TEST(PreviewBatch, PreviewCommandsReachTheQueueAndTheGainIsStored) {
    runtime_test::Configured engine;
    Host h;
    command_batch::AudioSide side;
    // The batch gets a PreviewHost of its own over the same shared state, so whatever it queues or
    // stores can be read through `h.shared`. Nothing was loaded into its library, which is why
    // "not-loaded" is dropped.
    preview_host::attach_to_batch(side, std::make_shared<preview_host::PreviewHost>(h.shared));
    const Json params = Json::parse(R"({"batch":{"version":4,"sequence":1,"commands":[
        {"type":"preview_start","tempo":120,"timeSignature":{"numerator":4,"denominator":4},"quantize":"now",
         "loop":false,"notes":[[60,100,0,1]]},
        {"type":"preview_start","tempo":120,"timeSignature":{"numerator":4,"denominator":4},"quantize":"now",
         "loop":false,"previewId":"not-loaded"},
        {"type":"preview_stop"},
        {"type":"set_preview_gain","gain":3}]}})");
    const auto counts = command_batch::run_command_batch(*engine.runtime, engine.state, side, params);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->executed, 3u);
    EXPECT_EQ(counts->dropped, 1u) << "the unknown preview";
    // The note start and the stop are queued. The gain counts as executed but takes no place in
    // the queue: it is written straight to the shared atomic, and the requested 3 is stored as 2.
    EXPECT_EQ(h.shared->commands.size(), 2u);
    EXPECT_EQ(h.shared->preview_gain.load(), 2.0f);

    // The gain is spliced in as raw JSON text, so the caller chooses its type: 1e39 stays a number
    // and a quoted x becomes a string. The sequence continues from the last accepted one, so the
    // batch is not turned away for its number.
    const auto gains = [&](const char* gain) {
        const Json p = Json::parse(std::string(R"({"batch":{"version":4,"sequence":)") +
                                   std::to_string(engine.state.last_accepted_sequence() + 1) +
                                   R"(,"commands":[{"type":"set_preview_gain","gain":)" + gain + "}]}}");
        return command_batch::run_command_batch(*engine.runtime, engine.state, side, p);
    };
    // 0.7 differs from both the earlier result and the expected 0, so the check shows that this
    // batch wrote the value. 1e39 fits a double but lies above the largest f32, about 3.4e38.
    h.shared->preview_gain.store(0.7f);
    const auto overflow = gains("1e39");
    ASSERT_TRUE(overflow.has_value());
    EXPECT_EQ(h.shared->preview_gain.load(), 0.0f) << "beyond the f32 range gives 0";
    h.shared->preview_gain.store(0.7f);
    EXPECT_FALSE(gains(R"("x")").has_value()) << "a text gain fails the batch's shape check";
    // The whole batch was refused, so the gain set before it must still be there.
    EXPECT_EQ(h.shared->preview_gain.load(), 0.7f);
}

}  // namespace

}  // namespace preview_host_test
