// A scheduled synth note-on that leaves the store, played or not, drops its patch reference then, on the render thread.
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

// Whatever takes a scheduled note-on out of the store, the only references
// left are the test's own and the patch table's. Kept, a cleared action's
// patch lives on until its slot is reused, however long that takes.
TEST(ScheduledPatchRelease, EveryWayOutOfTheStoreDropsThePatch) {
    struct Case {
        const char* way;
        double due;           // seconds after the scheduling block
        std::string command;  // sent after the note was filed (none: rendered to its time)
    };
    const Case cases[] = {
        {"cleared", 100.0, R"({"type":"clear_scheduled_commands"})"},
        {"cleared by group", 100.0, R"({"type":"clear_scheduled_commands","scheduleGroupId":"g"})"},
        {"cleared by id", 100.0, R"({"type":"clear_scheduled_commands","scheduleId":"n"})"},
        {"stop", 100.0, R"({"type":"set_transport","playing":false})"},
        {"clearing jump", 100.0, R"({"type":"set_transport","playing":true,"positionSeconds":30})"},
        {"reset", 100.0, R"({"type":"reset"})"},
        {"played", 64.0 / 48000.0, ""},
    };
    float seed = 0.61f;
    for (const Case& c : cases) {
        Engine e(config_at(48000.0, 128));
        seed += 0.001f;
        const std::string note = layer(seed);
        const synth_patch_table::SharedPatch patch = patch_of(note);
        ASSERT_TRUE(patch);
        e.send({R"({"type":"upsert_track","track":{"id":1}})",
                R"({"type":"set_transport","playing":true,"positionSeconds":0})"});
        e.render_frames(128);
        const double at = e.ws().engine_clock_seconds + c.due;
        e.send(js(R"({"type":"synth_note_on","scheduleGroupId":"g","scheduleId":"n","timeSeconds":)" + num(at) +
                  R"(,"layer":)" + note + "}"));
        e.render_frames(128);
        if (!c.command.empty()) {
            ASSERT_EQ(e.ws().scheduled_index.size(), 1u) << c.way;
            EXPECT_EQ(patch.use_count(), 3) << c.way << ": the stored action holds it";
            e.send(js(c.command));
            e.render_frames(128);
        }
        EXPECT_TRUE(e.ws().scheduled_index.empty()) << c.way;
        EXPECT_EQ(patch.use_count(), 2) << c.way;
        EXPECT_EQ(e.render_allocations, 0u) << c.way;
    }
}

// A note-on the store takes a slot for but cannot file (its index is full)
// gives the slot back with nothing in it.
TEST(ScheduledPatchRelease, ARefusedNoteLeavesNothingInItsSlot) {
    Engine e;
    const std::string note = layer(0.7071f);
    const synth_patch_table::SharedPatch patch = patch_of(note);
    auto parsed = scp::parse_synth_note_on_command(js(note));
    ASSERT_TRUE(patch && parsed);
    for (std::uint64_t i = 0; i < rw::SCHEDULED_CAPACITY; ++i)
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
    EXPECT_EQ(e.ws().scheduled_index.size(), rw::SCHEDULED_CAPACITY) << "refused";
    EXPECT_EQ(e.ws().free_action_slots.size(), 1u) << "its slot came back";
    EXPECT_EQ(patch.use_count(), 2);
}

}  // namespace

}  // namespace scheduled_patch_release_test
