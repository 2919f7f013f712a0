// A scheduled synth note-on that leaves the store, played or not, lets go of its patch reference then: handed back
// by the render thread for a control thread to drop, or dropped as it plays.
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine_runtime/synth_command_parse.h"
#include "render_fixture.h"

namespace scheduled_patch_release_test {

namespace {

using namespace render_test;
namespace scp = synth_command_parse;
namespace sno = synth_note_on;

// A note-on layer whose patch no other test makes: its gain is the seed.
std::string layer(float gain) {
    return R"({"trackId":1,"voiceId":7,"patchVersion":2,"pitchMidi":60,"gain":)" + num(gain) + "}";
}

// The table's patch for a layer: the one a note-on of it refers to.
synth_patch_table::SharedPatch patch_of(const std::string& layer_text) {
    const auto parsed = scp::parse_synth_note_on_command(js(layer_text));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? std::get<sno::PatchNote>(parsed->body).patch : nullptr;
}

// The hand-back ring is the process's: what earlier tests left in it goes
// first, so that what a test collects is its own.
void empty_the_ring() {
    while (synth_patch_table::collect_handed_back() > 0) {}
}

// Whatever takes a scheduled note-on out of the store without playing it,
// its patch reference leaves the render thread then, handed back for a
// control thread to drop, and the only references left are the test's own
// and the patch table's. Kept, a cleared action's patch lives on until its
// slot is reused, however long that takes. A played note drops its (warm)
// patch as it plays, and hands nothing back.
TEST(ScheduledPatchRelease, EveryWayOutOfTheStoreDropsThePatch) {
    struct Case {
        const char* way;
        double due;            // seconds after the scheduling block
        std::string command;   // sent after the note was filed (none: rendered to its time)
        bool no_room = false;  // the chunk it falls due in has no room for it
        bool park = false;     // the workspace is parked
        bool plays = false;    // played at its time
    };
    const Case cases[] = {
        {"cleared", 100.0, R"({"type":"clear_scheduled_commands"})"},
        {"cleared by group", 100.0, R"({"type":"clear_scheduled_commands","scheduleGroupId":"g"})"},
        {"cleared by id", 100.0, R"({"type":"clear_scheduled_commands","scheduleId":"n"})"},
        {"stop", 100.0, R"({"type":"set_transport","playing":false})"},
        {"clearing jump", 100.0, R"({"type":"set_transport","playing":true,"positionSeconds":30})"},
        {"reset", 100.0, R"({"type":"reset"})"},
        {"park", 100.0, "", false, true},
        {"due with no room", 64.0 / 48000.0, "", true},
        {"played", 64.0 / 48000.0, "", false, false, true},
    };
    float seed = 0.61f;
    for (const Case& c : cases) {
        Engine e(config_at(48000.0, 128));
        empty_the_ring();
        seed += 0.001f;
        const std::string note = layer(seed);
        const synth_patch_table::SharedPatch patch = patch_of(note);
        ASSERT_TRUE(patch);
        e.send({R"({"type":"upsert_track","track":{"id":1}})",
                R"({"type":"set_transport","playing":true,"positionSeconds":0})"});
        e.render_frames(128);
        const double at = e.ws().engine_clock_seconds + c.due;
        if (c.no_room) e.ws().due_action_slots.clear();
        e.send(js(R"({"type":"synth_note_on","scheduleGroupId":"g","scheduleId":"n","timeSeconds":)" + num(at) +
                  R"(,"layer":)" + note + "}"));
        e.render_frames(128);
        if (!c.command.empty() || c.park) {
            ASSERT_EQ(e.ws().scheduled_index.size(), 1u) << c.way;
            EXPECT_EQ(patch.use_count(), 3) << c.way << ": the stored action holds it";
        }
        if (!c.command.empty()) {
            e.send(js(c.command));
            e.render_frames(128);
        }
        if (c.park) {
            test_support::AllocGuard guard;
            wc::apply_runtime_command(e.ws(), RC::ParkWorkspace{}, *e.runtime, e.rate());
            e.render_allocations += guard.allocations() + guard.frees();
        }
        EXPECT_TRUE(e.ws().scheduled_index.empty()) << c.way;
        EXPECT_EQ(e.render_allocations, 0u) << c.way;
        if (!c.plays) {
            EXPECT_EQ(patch.use_count(), 3) << c.way << ": handed back, not dropped on the render thread";
            EXPECT_EQ(synth_patch_table::collect_handed_back(), 1u) << c.way;
        } else {
            EXPECT_EQ(synth_patch_table::collect_handed_back(), 0u) << c.way;
        }
        EXPECT_EQ(patch.use_count(), 2) << c.way;
    }
}

// A note-on the store takes a slot for but cannot file (its index is full)
// gives the slot back with nothing in it.
TEST(ScheduledPatchRelease, ARefusedNoteLeavesNothingInItsSlot) {
    Engine e;
    empty_the_ring();
    const std::string note = layer(0.7071f);
    const synth_patch_table::SharedPatch patch = patch_of(note);
    auto parsed = scp::parse_synth_note_on_command(js(note));
    ASSERT_TRUE(patch && parsed);
    for (std::uint64_t i = 0; i < rc::SCHEDULED_COMMAND_LIMIT; ++i)
        e.ws().scheduled_index.push_back({0, 0, 0, 0, 9.0, i, 0});
    e.runtime->reserved_scheduled_commands.fetch_add(1);
    e.runtime->queued_scheduled_commands.fetch_add(1);
    {
        test_support::AllocGuard guard;
        wc::apply_runtime_command(
            e.ws(), RC::Scheduled{{}, {}, RC::SynthNoteOn{std::move(*parsed)}, 5.0, e.runtime->schedule_epoch.load()},
            *e.runtime, e.rate());
        EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
    }
    EXPECT_EQ(e.ws().scheduled_index.size(), rc::SCHEDULED_COMMAND_LIMIT) << "refused";
    EXPECT_EQ(e.ws().free_action_slots.size(), 1u) << "its slot came back";
    EXPECT_EQ(synth_patch_table::collect_handed_back(), 1u);
    EXPECT_EQ(patch.use_count(), 2);
}

// In builds with debug checks, a patch the render thread gives back that no
// one else holds (made outside the table, so its drop would be the last)
// stops the process: where the control thread collects it, or where the
// render thread drops it itself because the ring is full. It is never
// freed unnoticed. With room in the ring, the render thread reads no
// patch's counts for the check: the clear that hands the patch back
// returns, and the stop comes from the collection after it.
TEST(ScheduledPatchReleaseDeathTest, APatchOnlyTheRenderThreadHoldsStopsTheProcess) {
#ifdef NDEBUG
    GTEST_SKIP() << "debug checks are off";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto outside_copy = [](const synth_patch_table::SharedPatch& patch) {
        return std::make_shared<const synth::patch::SynthPatchSnapshot>(*patch);
    };
    const auto cleared_and_collected = [&](bool table_patch) {
        Engine e;
        empty_the_ring();
        auto parsed = scp::parse_synth_note_on_command(js(layer(0.8125f)));
        ASSERT_TRUE(parsed);
        auto& note = std::get<sno::PatchNote>(parsed->body);
        if (!table_patch) note.patch = outside_copy(note.patch);
        e.runtime->reserved_scheduled_commands.fetch_add(1);
        e.runtime->queued_scheduled_commands.fetch_add(1);
        wc::apply_runtime_command(
            e.ws(), RC::Scheduled{{}, {}, RC::SynthNoteOn{std::move(*parsed)}, 50.0, e.runtime->schedule_epoch.load()},
            *e.runtime, e.rate());
        ASSERT_EQ(e.ws().scheduled_index.size(), 1u);
        wc::apply_runtime_command(e.ws(), RC::ClearScheduledCommands{}, *e.runtime, e.rate());
        EXPECT_TRUE(e.ws().scheduled_index.empty());
        // Only for the patch that stops the process: the child of the death
        // test runs the call with the table's patch too.
        if (!table_patch) std::fputs("the clear handed it back\n", stderr);
        EXPECT_EQ(synth_patch_table::collect_handed_back(), 1u);
    };
    cleared_and_collected(true);
    EXPECT_DEATH(cleared_and_collected(false),
                 "the clear handed it back\n.*render thread gave back was held by no one else");

    const auto dropped_with_the_ring_full = [&](bool table_patch) {
        const synth_patch_table::SharedPatch patch = patch_of(layer(0.8125f));
        ASSERT_TRUE(patch);
        empty_the_ring();
        for (std::size_t i = 0; i < synth_patch_table::HAND_BACK_CAPACITY; ++i)
            synth_patch_table::hand_back(synth_patch_table::SharedPatch(patch));
        synth_patch_table::SharedPatch last = table_patch ? patch : outside_copy(patch);
        synth_patch_table::hand_back(std::move(last));
        EXPECT_FALSE(last);
        EXPECT_EQ(synth_patch_table::collect_handed_back(), synth_patch_table::HAND_BACK_CAPACITY);
    };
    dropped_with_the_ring_full(true);
    EXPECT_DEATH(dropped_with_the_ring_full(false), "render thread gave back was held by no one else");
#endif
}

}  // namespace

}  // namespace scheduled_patch_release_test
