// Tail resets and the engine reset against the effect memory: a block's tail
// resets done once sound as one at each command, a reset silences every tail
// at its frame, and "reset" leaves the return buses silent and clean, even for
// a sender that comes in the same batch.
#include <algorithm>
#include <string>
#include <span>
#include <vector>

#include "engine_runtime/runtime_command_parse.h"
#include "render_fixture.h"

namespace tail_reset_test {

namespace {

using namespace render_test;

// Silence as the reverb leaves it: its anti-denormal offset keeps a level far
// below anything audible (about 1e-25) where a cleared memory meets silence.
constexpr float SILENT = 1e-12f;

double magnitudes(std::span<const float> values) {
    double sum = 0.0;
    for (float v : values) sum += std::fabs(v);
    return sum;
}

// Sum of magnitudes of the return buses' state and lines.
double bus_energy(const rw::RenderWorkspace& ws) {
    return magnitudes(ws.bus_segment->state) + magnitudes(ws.bus_segment->left) + magnitudes(ws.bus_segment->right);
}

// Sum of magnitudes of every delay line the effects and buses write.
double line_energy(const rw::RenderWorkspace& ws) {
    double sum = magnitudes(ws.bus_segment->left) + magnitudes(ws.bus_segment->right);
    for (const auto& segment : ws.arena_segments) sum += magnitudes(segment->left) + magnitudes(segment->right);
    return sum;
}

std::string effect(int track, int slot, const std::string& descriptor) {
    return R"({"type":"set_effect","trackId":)" + std::to_string(track) + R"(,"slot":)" + std::to_string(slot) +
           R"(,"effect":)" + descriptor + "}";
}

std::string source(int track, bool on, double hz = 440.0) {
    return R"({"type":"set_synthetic_source","trackId":)" + std::to_string(track) + R"(,"enabled":)" +
           (on ? "true" : "false") + R"(,"gain":0.5,"frequencyHz":)" + num(hz) + "}";
}

const char* const DELAY_INSERT = R"({"kind":"delay","enabled":true,"timeSeconds":0.05,"feedback":0.8,"wet":0.5})";
const char* const REVERB_INSERT = R"({"kind":"reverb","enabled":true,"decaySeconds":2,"wet":0.5})";
const char* const CHORUS_INSERT = R"({"kind":"chorus","enabled":true,"wet":0.5})";
const char* const REVERB_SEND =
    R"({"kind":"reverb","enabled":true,"route":"send","sendLevel":0.5,"busId":0,"decaySeconds":2})";
const char* const CHORUS_SEND = R"({"kind":"chorus","enabled":true,"route":"send","sendLevel":0.5,"busId":1})";
const char* const DELAY_SEND =
    R"({"kind":"delay","enabled":true,"route":"send","sendLevel":0.5,"busId":2,"timeSeconds":0.07,"feedback":0.8})";

// Three sounding tracks whose effects and buses all hold tails: sources into
// delay, reverb and chorus inserts, sends to the three return buses; a
// sampler buffer (id 1) of a constant level.
void build_tails(Engine& e) {
    const auto samples = std::make_shared<const std::vector<float>>(48000, 0.25f);
    ASSERT_TRUE(e.runtime->push_runtime_command(
        RC::register_owned_buffer(1, samples, samples, e.rate(), e.rate(), -1.0f, -1.0f, false)));
    std::vector<std::string> commands = {
        source(1, true, 440.0),     source(2, true, 660.0),      source(3, true, 990.0),
        effect(1, 0, DELAY_INSERT), effect(1, 1, REVERB_SEND),   effect(2, 0, REVERB_INSERT),
        effect(2, 1, DELAY_SEND),   effect(3, 0, CHORUS_INSERT), effect(3, 1, CHORUS_SEND),
    };
    auto unit = e.runtime->begin_unit();
    for (const auto& c : commands) ASSERT_TRUE(unit.collect(Json::parse(c))) << c;
    ASSERT_TRUE(std::move(unit).submit());
    e.render_frames(24000);
}

void send_all(Engine& e, const std::vector<std::string>& commands) {
    auto unit = e.runtime->begin_unit();
    for (const auto& c : commands) ASSERT_TRUE(unit.collect(Json::parse(c))) << c;
    ASSERT_TRUE(std::move(unit).submit());
}

// What a tail reset did at its command before it was deferred: every array of
// every arena segment and of the bus segment zeroed, with the dirty marks and
// the block statistics.
void clear_whole_arena(rw::RenderWorkspace& ws) {
    const auto zero = [](rw::ArenaSegment& s) {
        for (std::span<float> v : {std::span<float>(s.state), std::span<float>(s.left), std::span<float>(s.right),
                                   std::span<float>(s.fades)})
            std::fill(v.begin(), v.end(), 0.0f);
    };
    for (auto& segment : ws.arena_segments) zero(*segment);
    zero(*ws.bus_segment);
    std::fill(ws.position_dirty.begin(), ws.position_dirty.end(), 0);
    ws.segment_stats = {};
}

engine_config::EngineConfig tail_config() { return config_at(48000.0, 256, 4, 4); }

TEST(TailReset, ABatchOfNotesAndResetsSoundsAsAResetAtEachCommand) {
    // Note-ons between tail resets, some resets keeping the tails; one voice
    // of each engine still sounds at the end.
    // still sounds at the end. Repeats, which find nothing left to do, and
    // kills of engines with no voice left are in it too.
    const auto sampler_note = [](int track, int voice) {
        return R"({"type":"note_on","layer":{"trackId":)" + std::to_string(track) + R"(,"voiceId":)" +
               std::to_string(voice) + R"(,"bufferId":1,"gain":0.5,"envelope":{"releaseMs":80}}})";
    };
    const std::vector<std::string> batch = {
        R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":10,"frequencyHz":220}})",
        sampler_note(1, 20),
        R"({"type":"all_notes_off"})",
        R"({"type":"all_notes_off"})",
        source(2, false),
        R"({"type":"synth_note_on","layer":{"trackId":2,"voiceId":11,"frequencyHz":330}})",
        sampler_note(2, 21),
        R"({"type":"kill_synth_voices"})",
        R"({"type":"kill_synth_voices"})",
        R"({"type":"kill_sampler_voices","voiceScope":"playback"})",
        R"({"type":"kill_sampler_voices","voiceScope":"playback"})",
        R"({"type":"synth_note_on","layer":{"trackId":3,"voiceId":12,"frequencyHz":550}})",
        sampler_note(3, 22),
        R"({"type":"all_notes_off","resetTails":false})",
        R"({"type":"all_notes_off"})",
        R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":13,"frequencyHz":440}})",
        R"({"type":"synth_all_notes_off","resetTails":false})",
        R"({"type":"synth_all_notes_off","resetTails":false})",
        R"({"type":"sampler_all_notes_off"})",
        R"({"type":"synth_note_on","layer":{"trackId":2,"voiceId":14,"frequencyHz":880}})",
        R"({"type":"set_transport","playing":false})",
        R"({"type":"set_transport","playing":false})",
        R"({"type":"synth_note_on","layer":{"trackId":3,"voiceId":15,"frequencyHz":275}})",
        sampler_note(1, 23),
    };
    Engine deferred(tail_config());
    build_tails(deferred);
    send_all(deferred, batch);
    const auto heard = deferred.render_frames(24000);
    EXPECT_EQ(deferred.render_allocations, 0u);

    // The reference clears the whole arena at each command that asks for it.
    Engine eager(tail_config());
    build_tails(eager);
    for (const auto& text : batch) {
        auto parsed = engine_runtime::runtime_command_parse::parse_command_at(*eager.runtime, Json::parse(text),
                                                                              eager.ws().transport_position);
        ASSERT_TRUE(parsed.has_value()) << text;
        wc::apply_runtime_command(eager.ws(), std::move(*parsed), *eager.runtime, eager.rate());
        if (std::exchange(eager.ws().tail_reset_pending, false)) clear_whole_arena(eager.ws());
    }
    const auto reference = eager.render_frames(24000);

    ASSERT_EQ(heard.size(), reference.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) differing += heard[i] != reference[i] ? 1 : 0;
    EXPECT_EQ(differing, 0u) << "of " << heard.size() << " samples";
    EXPECT_GT(peak(heard), 0.05f) << "the last notes and sources sound";
    EXPECT_EQ(deferred.ws().voices.get()->sampler_counters.active_voices, 1u);
    EXPECT_EQ(deferred.ws().voices.get()->synth.active_voice_count, 2u);
}

struct SilencingCase {
    std::string name;
    std::string command;
    bool silences;
};

TEST(TailReset, AResetSilencesEveryTailFromTheFirstFrame) {
    const std::vector<SilencingCase> cases = {
        {"all_notes_off", R"({"type":"all_notes_off"})", true},
        {"sampler_all_notes_off", R"({"type":"sampler_all_notes_off"})", true},
        {"synth_all_notes_off", R"({"type":"synth_all_notes_off"})", true},
        {"kill_sampler_voices", R"({"type":"kill_sampler_voices"})", true},
        {"kill_synth_voices", R"({"type":"kill_synth_voices"})", true},
        {"stop", R"({"type":"set_transport","playing":false})", true},
        {"all_notes_off_keeping_tails", R"({"type":"all_notes_off","resetTails":false})", false},
    };
    for (const SilencingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e(tail_config());
        build_tails(e);
        // The sources stop in the same batch, the command comes twice: the
        // second of a block's resets finds nothing left to do.
        send_all(e, {source(1, false), source(2, false), source(3, false), c.command, c.command});
        const auto after = e.render_frames(4800);
        if (c.silences) {
            EXPECT_LT(peak(after), SILENT);
            EXPECT_LT(line_energy(e.ws()), SILENT) << "the lines hold only the silence written since";
        } else {
            EXPECT_GT(peak(after), 0.01f) << "the tails ring on";
        }
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

TEST(TailReset, AScheduledStopCutsTheTailsAtItsFrame) {
    Engine e(tail_config());
    build_tails(e);
    const double at = e.ws().engine_clock_seconds + 100.0 / 48000.0;
    const std::string when = R"(,"timeSeconds":)" + num(at) + "}";
    send_all(e, {source(1, false).substr(0, source(1, false).size() - 1) + when,
                 source(2, false).substr(0, source(2, false).size() - 1) + when,
                 source(3, false).substr(0, source(3, false).size() - 1) + when,
                 R"({"type":"set_transport","playing":false)" + when});
    const auto out = channel(e.render_frames(2048), 2, 0);
    EXPECT_GT(peak(std::span(out).first(100)), 0.05f) << "sound up to the stop";
    EXPECT_LT(peak(std::span(out).subspan(100)), SILENT) << "nothing from the stop's frame on";
    EXPECT_EQ(e.render_allocations, 0u);
}

TEST(TailReset, ASettledResetClearsOnlyWhatMayHoldSound) {
    Engine e(tail_config());
    build_tails(e);
    rw::RenderWorkspace& ws = e.ws();
    // A position no track holds and no cell wrote: not dirty, left alone
    // (a value planted there shows that nothing swept the whole arena).
    const std::uint32_t spare = 3;
    ASSERT_EQ(ws.position_dirty[spare], 0);
    float& planted = ws.arena_segments[0]->left[spare * ws.geometry.line_frames + ws.geometry.line_offsets[4]];
    planted = 0.25f;
    const auto marks = ws.position_dirty;

    ws.reset_tails();
    ws.reset_tails();
    EXPECT_GT(line_energy(ws), 0.25) << "asking does no work";
    ws.settle_tail_reset(true);
    EXPECT_EQ(line_energy(ws), 0.25);
    EXPECT_EQ(ws.position_dirty, marks) << "inside a chunk the marks stay";
    EXPECT_EQ(ws.bus_slots[2].state, effect_slot::SlotState::Holds);

    e.render_frames(256);
    ws.reset_tails();
    ws.settle_tail_reset(false);
    EXPECT_EQ(line_energy(ws), 0.25);
    EXPECT_TRUE(std::all_of(ws.position_dirty.begin(), ws.position_dirty.end(), [](auto m) { return m == 0; }));
    for (const auto& slot : ws.bus_slots) EXPECT_EQ(slot.state, effect_slot::SlotState::NeverSet);
    EXPECT_FALSE(ws.tail_reset_pending);
}

// ---- "reset" and the return buses ----

struct BusCase {
    std::string name;
    const char* send;
};

// A source into each return bus with a long tail.
std::vector<BusCase> bus_cases() {
    return {
        {"reverb", R"({"kind":"reverb","enabled":true,"route":"send","sendLevel":1,"busId":0,"decaySeconds":4})"},
        {"chorus", R"({"kind":"chorus","enabled":true,"route":"send","sendLevel":1,"busId":1,"feedback":0.9})"},
        {"delay",
         R"({"kind":"delay","enabled":true,"route":"send","sendLevel":1,"busId":2,"timeSeconds":0.25,"feedback":0.9})"},
    };
}

TEST(EngineReset, LeavesEveryReturnBusSilentAndClean) {
    for (const BusCase& c : bus_cases()) {
        SCOPED_TRACE(c.name);
        Engine e(tail_config());
        send_all(e, {source(1, true), effect(1, 0, c.send)});
        EXPECT_GT(peak(e.render_frames(24000)), 0.3f);
        send_all(e, {R"({"type":"reset"})"});
        EXPECT_LT(peak(e.render_frames(4800)), SILENT);
        EXPECT_LT(bus_energy(e.ws()), SILENT) << "nothing of the bus is left";
        // A new track with no source sends to the same bus: nothing comes back.
        send_all(e, {R"({"type":"upsert_track","track":{"id":2}})", effect(2, 0, c.send)});
        EXPECT_LT(peak(e.render_frames(48000)), SILENT);
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

// The reset clears the buses itself: a track that sends to the same bus in
// the reset's own batch, before any block could find the bus without a
// source and drop its memory, hears nothing of the old tail.
TEST(EngineReset, ASenderInTheResetsOwnBatchFindsItsBusSilent) {
    for (const BusCase& c : bus_cases()) {
        SCOPED_TRACE(c.name);
        Engine e(tail_config());
        send_all(e, {source(1, true), effect(1, 0, c.send)});
        EXPECT_GT(peak(e.render_frames(24000)), 0.3f);
        send_all(e, {R"({"type":"reset"})", R"({"type":"upsert_track","track":{"id":2}})", effect(2, 0, c.send)});
        EXPECT_LT(peak(e.render_frames(48000)), SILENT);
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

}  // namespace

}  // namespace tail_reset_test
