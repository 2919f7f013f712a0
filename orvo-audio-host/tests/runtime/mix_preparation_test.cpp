// Preparing a chunk for the mixer: which tracks are mixed, the encoded cells
// and tails, the return buses, where each cell's memory lives, and the
// spectrum taps of the focus track.
#include <string>

#include "engine_runtime/runtime_command_parse.h"
#include "engine_runtime/mix_preparation.h"
#include "engine_runtime/effect_slot_record.h"
#include "render_fixture.h"

namespace mix_preparation_test {

namespace {

using namespace render_test;
using effect_slot::SlotState;
namespace mp = engine_runtime::mix_preparation;
namespace es = effect_slot;

// Applies commands straight to the workspace and prepares chunks by hand, so a test can look at
// the state between two steps without running the mixer.
struct Prep : Engine {
    explicit Prep(std::uint32_t tracks = 4, std::uint32_t effects = 2)
        : Engine(config_at(48000.0, 256, tracks, effects)) {}

    void apply(RC command) { wc::apply_runtime_command(ws(), std::move(command), *runtime, rate()); }
    // A command that does not parse stops here, before the empty result would be dereferenced; the
    // calling test goes on.
    void apply(const std::string& json) {
        auto parsed = engine_runtime::runtime_command_parse::parse_command_at(*runtime, js(json), 0.0);
        ASSERT_TRUE(parsed.has_value()) << json;
        apply(std::move(*parsed));
    }
    // Returns the number of rows to mix. Allocations and frees are both counted while the chunk is
    // prepared, so each call also checks that preparation leaves the heap alone.
    std::uint64_t prepare() {
        test_support::AllocGuard guard;
        const auto n = mp::prepare_chunk(ws(), *runtime, 256, rate());
        EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
        return n;
    }
    // Header value v of cell (row, cell).
    float cell(std::uint64_t row, std::uint64_t c, std::size_t v) {
        // Cells lie row by row, with HEADER_VALUES floats each. Indexes below effect_count are the
        // slots, then come the tails of the nine kinds, then the bus tails.
        return ws().bank_headers[(row * ws().cell_stride + c) * es::HEADER_VALUES + v];
    }
    // Same row and cell order as the headers, but with one pointer per cell. The tests read reverb
    // state from table 0 and delay lines from table 1.
    float* memory(std::size_t table, std::uint64_t row, std::uint64_t c) {
        return ws().cell_pointer_tables[table][row * ws().cell_stride + c];
    }
    // The track must exist, since the result of find is dereferenced as it is.
    rw::TrackState& track(std::uint32_t id) { return *ws().track_map.find(id); }
    // The mixer's crossfade of a track's kind, in its arena position.
    float& fade(std::uint32_t id, std::uint32_t kind) {
        // A segment holds 8 positions with 9 fades each, and kinds count from 1: position 10 with
        // kind 7 lands on 2 * 9 + 7 - 1 = 24 in its segment.
        const std::uint32_t p = track(id).arena_position;
        return ws().segment_of(p)->fades[(p % 8) * 9 + kind - 1];
    }
    // An id that is not in track_order gives the size of the list, one past the last row, which
    // must not be used as a row.
    std::uint64_t row_of(std::uint32_t id) {
        const auto& order = ws().track_order;
        return static_cast<std::uint64_t>(std::find(order.begin(), order.end(), id) - order.begin());
    }
};

// The body goes in as raw JSON, so passing null takes the effect out of the slot.
std::string effect(std::uint32_t track, std::uint32_t slot, const char* body) {
    return R"({"type":"set_effect","trackId":)" + std::to_string(track) + R"(,"slot":)" + std::to_string(slot) +
           R"(,"effect":)" + body + "}";
}
const char* REVERB = R"({"kind":"reverb","enabled":true,"decaySeconds":2})";
const char* DELAY = R"({"kind":"delay","enabled":true,"timeSeconds":0.1})";

TEST(MixPreparation, OnlyTracksWhoseArenaPositionIsCoveredAreMixed) {
    Prep p(20);
    // Acquired from the highest id down: ids 20..13 take positions 0..7.
    for (std::uint32_t id = 20; id >= 1; --id) p.apply(RC::UpsertTrack{id, 1.0f, 0.0f, false, false});
    EXPECT_EQ(p.prepare(), 8u);
    // Rows are ordered by id, not by position: id 13 has position 7 but row 0.
    EXPECT_EQ(p.ws().track_order, (std::vector<std::uint32_t>{13, 14, 15, 16, 17, 18, 19, 20}));
    // The second segment covers positions 8 to 15, which belong to ids 12 down to 5, so ids 4 to 1
    // still stay out of the mix.
    p.apply(RC::SpareArenaSegment{rc::Owned<rw::ArenaSegment>::adopt(rw::ArenaSegment::for_tracks(p.ws().geometry))});
    EXPECT_EQ(p.prepare(), 16u);
    EXPECT_EQ(p.ws().track_order.front(), 5u);
}

TEST(MixPreparation, EachTrackKeepsItsMemoryWhateverTheOrder) {
    Prep p(8);
    for (std::uint32_t id : {1u, 2u, 3u}) {
        p.apply(RC::UpsertTrack{id, 1.0f, 0.0f, false, false});
        p.apply(effect(id, 0, DELAY));
    }
    p.prepare();
    // Pointers are looked up through row_of because rows follow the ids while memory follows the
    // arena position.
    float* two = p.memory(1, p.row_of(2), 0);
    float* three = p.memory(1, p.row_of(3), 0);
    // Removing the lowest track, then adding a lower id, moves nobody's echoes.
    p.apply(RC::RemoveTrack{1});
    p.apply(RC::UpsertTrack{0, 1.0f, 0.0f, false, false});
    p.prepare();
    EXPECT_EQ(p.memory(1, p.row_of(2), 0), two);
    EXPECT_EQ(p.memory(1, p.row_of(3), 0), three);
    EXPECT_EQ(p.ws().track_order, (std::vector<std::uint32_t>{0, 2, 3}));
}

TEST(MixPreparation, APositionHandedOutAgainStartsFromSilence) {
    Prep p(8);
    p.apply(RC::UpsertTrack{1, 1.0f, 0.0f, false, false});
    p.apply(effect(1, 0, DELAY));
    p.apply(RC::SetSyntheticSource{{}, {}, {}, {}, 1, true});
    p.render_frames(4096);
    // The 4096 rendered frames are shorter than the 4800 of the 0.1 s delay, so the line itself is
    // inspected rather than an echo in the output.
    float* line = p.memory(1, p.row_of(1), 0);
    const std::size_t frames = p.ws().geometry.delay_frames;
    ASSERT_TRUE(std::any_of(line, line + frames, [](float v) { return v != 0.0f; })) << "the delay took signal";
    p.apply(RC::RemoveTrack{1});
    p.apply(RC::UpsertTrack{2, 1.0f, 0.0f, false, false});
    EXPECT_EQ(p.track(2).arena_position, 0u) << "the freed position is reused";
    // No prepare() runs between the removal and this check, so the line has to be cleared while
    // the commands are applied.
    EXPECT_TRUE(std::all_of(line, line + frames, [](float v) { return v == 0.0f; }));
}

TEST(MixPreparation, ARemovedInsertRingsOnAsATailThenIsCleared) {
    Prep p;
    p.apply(RC::UpsertTrack{1, 1.0f, 0.0f, false, false});
    p.apply(effect(1, 0, REVERB));
    p.prepare();
    p.fade(1, 7) = 0.5f;  // as the mixer left it
    p.apply(effect(1, 0, "null"));
    p.prepare();
    // Reverb is kind 7, so with two slots its tail cell is 2 + 7 - 1 = 8.
    const std::uint64_t tail = p.ws().effect_count + 7 - 1;
    EXPECT_EQ(p.cell(0, 0, es::H_KIND), 0.0f) << "a cleared slot gives no cell";
    EXPECT_EQ(p.cell(0, tail, es::H_KIND), 7.0f);
    EXPECT_EQ(p.cell(0, tail, es::H_ENABLED), 0.0f);
    EXPECT_EQ(p.cell(0, tail, es::H_ROUTE), 2.0f);
    float* state = p.memory(0, 0, tail);
    // A nonzero value makes the later clearing visible.
    state[0] = 0.25f;
    // Once the crossfade is silent the memory is cleared and the slot forgotten.
    p.fade(1, 7) = 1e-7f;
    p.prepare();
    EXPECT_EQ(p.cell(0, tail, es::H_KIND), 0.0f);
    EXPECT_EQ(state[0], 0.0f);
    // kind_slots is indexed by kind - 1, so reverb sits at 6.
    EXPECT_EQ(p.track(1).kind_slots[6].state, SlotState::NeverSet);
}

TEST(MixPreparation, AReinsertedRingingKindContinuesFromItsState) {
    Prep p;
    p.apply(RC::UpsertTrack{1, 1.0f, 0.0f, false, false});
    p.apply(effect(1, 0, REVERB));
    p.prepare();
    p.fade(1, 7) = 0.5f;
    p.apply(effect(1, 0, "null"));
    p.prepare();
    float* state = p.memory(0, 0, p.ws().effect_count + 6);
    state[3] = 0.75f;
    // The effect returns in slot 1 instead of slot 0. The state belongs to the track and the kind,
    // not to the slot, so the new cell must get the same pointer.
    p.apply(effect(1, 1, REVERB));
    p.prepare();
    EXPECT_EQ(p.cell(0, p.ws().effect_count + 6, es::H_KIND), 0.0f) << "the tail ends at once";
    EXPECT_EQ(p.cell(0, 1, es::H_KIND), 7.0f);
    EXPECT_EQ(p.memory(0, 0, 1), state);
    EXPECT_EQ(state[3], 0.75f) << "installing does not clear the kind's state";
}

TEST(MixPreparation, DisabledSlotsKeepTheirCellAndTheLaterOfTwoInsertsIsRemembered) {
    Prep p(4, 3);
    p.apply(RC::UpsertTrack{1, 1.0f, 0.0f, false, false});
    p.apply(effect(1, 0, R"({"kind":"eq","enabled":false,"lowDb":1})"));
    p.prepare();
    EXPECT_EQ(p.cell(0, 0, es::H_KIND), 2.0f);
    // An effect's own parameters follow the header values, so this index reads lowDb.
    EXPECT_EQ(p.track(1).kind_slots[1].values[es::HEADER_VALUES], 1.0f);
    // Two inserts of one kind (a state no command makes, but a chain may hold).
    auto second = p.track(1).effect_slots[0];
    second.values[es::HEADER_VALUES] = 5.0f;
    p.track(1).effect_slots[2] = second;
    // The later slot wins: slot 0 holds 1 and slot 2 holds 5, so 5 is kept.
    p.prepare();
    EXPECT_EQ(p.track(1).kind_slots[1].values[es::HEADER_VALUES], 5.0f);
}

TEST(MixPreparation, SendsPickTheirBusAndTheHigherTrackIsRemembered) {
    struct Case {
        const char* bus;
        std::size_t expected;
    };
    // There are three buses, and fractional or out-of-range ids still land on one of them: 5 gives
    // the last, -1 the first.
    for (const Case c : {Case{"2.7", 2}, Case{"5", 2}, Case{"-1", 0}}) {
        Prep p;
        p.apply(RC::UpsertTrack{1, 1.0f, 0.0f, false, false});
        p.apply(effect(
            1, 0, (std::string(R"({"kind":"delay","enabled":true,"route":"send","busId":)") + c.bus + "}").c_str()));
        p.ws().bus_slots.fill(effect_slot_record::EffectSlot::none());  // only the chunk's own walk
        p.prepare();
        for (std::size_t b = 0; b < 3; ++b)
            EXPECT_EQ(p.ws().bus_slots[b].state == SlotState::Holds, b == c.expected) << c.bus << " bus " << b;
    }
    Prep p;
    // Track 4 is added first, so its value winning shows that the order of the ids decides, not
    // the order of arrival. decaySeconds equals the id to tell the two apart.
    for (std::uint32_t id : {4u, 2u}) {
        p.apply(RC::UpsertTrack{id, 1.0f, 0.0f, false, false});
        p.apply(effect(id, 0,
                       (std::string(R"({"kind":"reverb","enabled":true,"route":"send","busId":0,"decaySeconds":)") +
                        std::to_string(id) + "}")
                           .c_str()));
    }
    p.prepare();
    EXPECT_EQ(p.ws().bus_slots[0].values[es::HEADER_VALUES], 4.0f) << "track 4 comes after track 2";
}

TEST(MixPreparation, AReturnBusWithoutSendersRingsOutInRowZeroThenIsCleared) {
    Prep p;
    p.apply(RC::UpsertTrack{1, 1.0f, 0.0f, false, false});
    p.apply(effect(1, 0, R"({"kind":"reverb","enabled":true,"route":"send","busId":0})"));
    p.prepare();
    // The last three pointers of the table belong to the buses, so size() - 3 is bus 0.
    float* bus_state = p.ws().cell_pointer_tables[0][p.ws().cell_pointer_tables[0].size() - 3];
    EXPECT_EQ(bus_state, p.ws().bus_segment->state.data()) << "the bus runs on the bus segment";
    p.ws().bus_segment->fades[0] = 0.5f;
    bus_state[0] = 0.125f;
    p.apply(effect(1, 0, "null"));
    p.prepare();
    // The nine kind tails take cells 2 to 10, so bus 0 rings out in cell 11.
    const std::uint64_t tail = p.ws().effect_count + 9;
    EXPECT_EQ(p.cell(0, tail, es::H_KIND), 7.0f);
    EXPECT_EQ(p.cell(0, tail, es::H_ENABLED), 0.0f);
    // Route 1 marks a bus tail, where a track's own tail carries route 2.
    EXPECT_EQ(p.cell(0, tail, es::H_ROUTE), 1.0f);
    EXPECT_EQ(p.cell(0, tail, es::H_BUS_ID), 0.0f);
    // The same rule as for a track's tail applies: a fade of 0.5 keeps it ringing, 1e-7 counts as
    // silent.
    p.ws().bus_segment->fades[0] = 1e-7f;
    p.prepare();
    EXPECT_EQ(p.cell(0, tail, es::H_KIND), 0.0f);
    EXPECT_EQ(bus_state[0], 0.0f);
    EXPECT_EQ(p.ws().bus_slots[0].state, SlotState::NeverSet);
}

// The analysers are handed round: the focus track has them, a new focus takes them from the old
// one, and with focus 0 they go to the master tap.
TEST(MixPreparation, TheFocusTrackBorrowsTheCreatedAnalysers) {
    Prep p;
    for (std::uint32_t id : {7u, 9u}) p.apply(RC::UpsertTrack{id, 1.0f, 0.0f, false, false});
    const auto has_analysers = [&](std::uint64_t row) {
        return p.ws().track_spectrum_taps[row].analyzers[0].has_value();
    };
    p.runtime->diagnostics_focus_track.store(7);
    p.prepare();
    EXPECT_TRUE(has_analysers(p.row_of(7)));
    EXPECT_TRUE(p.ws().track_spectrum_taps[p.row_of(7)].enabled);
    EXPECT_FALSE(p.ws().master_spectrum_tap.analyzers[0].has_value());
    p.runtime->diagnostics_focus_track.store(9);
    p.prepare();
    EXPECT_FALSE(has_analysers(p.row_of(7)));
    EXPECT_TRUE(has_analysers(p.row_of(9)));
    p.runtime->diagnostics_focus_track.store(0);
    p.prepare();
    EXPECT_FALSE(has_analysers(p.row_of(9)));
    EXPECT_TRUE(p.ws().master_spectrum_tap.analyzers[0].has_value());
}

// Smoothing serves as the marker: 0.3 is set by hand and a reset brings back 0.72, so reading it
// tells whether a reset took place.
TEST(MixPreparation, AChangedChainResetsItsTapOnce) {
    Prep p;
    p.apply(RC::UpsertTrack{1, 1.0f, 0.0f, false, false});
    p.apply(effect(1, 0, R"({"kind":"eq","enabled":true})"));
    p.runtime->diagnostics_focus_track.store(1);
    p.prepare();
    // The reference points into the tap of row 0, so the focus has to stay on track 1 for as long
    // as it is used.
    auto& analyzer = *p.ws().track_spectrum_taps[0].analyzers[1];
    analyzer.set_smoothing(0.3f);
    p.prepare();
    EXPECT_EQ(analyzer.smoothing(), 0.3f) << "an unchanged chain keeps its analysers running";
    // Kind and enabled flag stay the same, so the route alone must count as a change.
    p.apply(effect(1, 0, R"({"kind":"eq","enabled":true,"route":"send"})"));
    p.prepare();
    EXPECT_EQ(analyzer.smoothing(), 0.72f) << "the route changed";
    // Another reset would bring back 0.72, so a kept 0.3 shows that one prepare() used up the
    // change.
    analyzer.set_smoothing(0.3f);
    p.prepare();
    EXPECT_EQ(analyzer.smoothing(), 0.3f);
}

}  // namespace

}  // namespace mix_preparation_test
