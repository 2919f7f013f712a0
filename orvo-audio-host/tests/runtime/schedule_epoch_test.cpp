// A stop, a move or a kill of every sampler voice empties what was scheduled
// before it, queued or filed, and never what was sent after it, in the same
// unit or the next: the render thread applies what the units sent, and what
// waits afterwards is exactly what was sent after the last of them. Nothing
// disappears without a count.
#include <algorithm>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "engine_runtime/render_loop.h"
#include "render_fixture.h"

namespace schedule_epoch_test {

namespace {

using namespace render_test;

// A sampler note-off 100 s ahead on the engine clock, named by its voice.
std::string later(std::uint32_t voice) {
    return R"({"type":"note_off","trackId":1,"voiceId":)" + std::to_string(voice) + R"(,"timeSeconds":100})";
}

// The voices of the scheduled note-offs waiting in the store.
std::set<std::uint32_t> waiting(Engine& e) {
    std::set<std::uint32_t> voices;
    for (const rw::ScheduledEntry& entry : e.ws().scheduled_index) {
        const auto& action = e.ws().scheduled_actions.at(entry.action_slot);
        if (const auto* off = std::get_if<RC::NoteOff>(&action)) voices.insert(off->voice_id);
    }
    return voices;
}

std::set<std::uint32_t> voices(std::uint32_t first, std::uint32_t count) {
    std::set<std::uint32_t> out;
    for (std::uint32_t v = first; v < first + count; ++v) out.insert(v);
    return out;
}

// The commands of one command unit: `notes` schedules note-offs of a run of
// voices, `with` sends commands followed by such a run.
struct Step {
    std::vector<std::string> commands;
};

Step notes(std::uint32_t first, std::uint32_t count) {
    Step step;
    for (std::uint32_t v = first; v < first + count; ++v) step.commands.push_back(later(v));
    return step;
}
Step with(std::vector<std::string> commands, std::uint32_t first = 0, std::uint32_t count = 0) {
    Step step{std::move(commands)};
    for (std::uint32_t v = first; v < first + count; ++v) step.commands.push_back(later(v));
    return step;
}

const char* const STOP = R"({"type":"set_transport","playing":false})";
const char* const KILL = R"({"type":"kill_sampler_voices"})";
const char* const PLAY_AT_5 = R"({"type":"set_transport","playing":true,"positionSeconds":5})";
const char* const PLAY_AT_0 = R"({"type":"set_transport","playing":true,"positionSeconds":0})";

struct Case {
    const char* name;
    std::vector<Step> units;
    std::set<std::uint32_t> waits;
};

// Voices 1000 and up are sent before the clearing command, 1 and up after it.
std::vector<Case> cases() {
    return {
        {"AStopThenScheduledCommandsInOneUnit", {notes(1000, 3), with({STOP}, 1, 50)}, voices(1, 50)},
        {"AStopThenScheduledCommandsInTheNextUnit", {notes(1000, 3), with({STOP}), notes(1, 50)}, voices(1, 50)},
        {"AKillOfEverySamplerVoice", {notes(1000, 3), with({KILL}), notes(1, 50)}, voices(1, 50)},
        {"AKillInTheSameUnit", {notes(1000, 3), with({KILL}, 1, 50)}, voices(1, 50)},
        {"ASingleMove", {notes(1000, 3), with({PLAY_AT_5}, 1, 5)}, voices(1, 5)},
        {"TwoMovesBackToThePublishedPositionInOneUnit",
         {notes(1000, 3), with({PLAY_AT_5, PLAY_AT_0}, 1, 5)},
         voices(1, 5)},
        {"TwoMovesBackToThePublishedPositionOneUnitEach",
         {notes(1000, 3), with({PLAY_AT_5}), with({PLAY_AT_0}, 1, 5)},
         voices(1, 5)},
        // The second command leaves the transport where the first one put
        // it: no move, so what was sent between the two stays.
        {"ASecondPlayWhereTheFirstWentIsNoMove",
         {notes(1000, 3), with({PLAY_AT_5}), notes(1, 5), with({PLAY_AT_5}, 6, 5)},
         voices(1, 10)},
    };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SentAfter : public ::testing::TestWithParam<Case> {};

TEST_P(SentAfter, WhatWaitsIsExactlyWhatWasSentAfterTheLastClear) {
    const Case& c = GetParam();
    Engine e;
    e.send({R"({"type":"upsert_track","track":{"id":1}})"});
    e.render_frames(256);
    // Every unit is sent before the render thread applies any of them.
    for (const Step& step : c.units) {
        auto unit = e.runtime->begin_unit();
        for (const std::string& command : step.commands) ASSERT_TRUE(unit.collect(js(command))) << command;
        ASSERT_TRUE(std::move(unit).submit());
    }
    e.render_frames(1024);
    EXPECT_EQ(waiting(e), c.waits);
    // The counters agree with the store: nothing reserved or queued is lost.
    EXPECT_EQ(e.runtime->pending_scheduled_commands.load(), c.waits.size());
    EXPECT_EQ(e.runtime->queued_scheduled_commands.load(), 0u);
    EXPECT_EQ(e.runtime->reserved_scheduled_commands.load(), c.waits.size());
    EXPECT_EQ(e.render_allocations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SentAfter, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A command scheduled before a stop or a kill of every sampler voice, but
// still queued behind a full drain when its time comes, does not play: the
// render thread files it in one call and meets the stop only in the next, so
// only the schedule epoch the stop moved when it was sent keeps it out.
TEST(SentBefore, ACommandDueBeforeTheRenderThreadReachesTheStopOrKillDoesNotPlay) {
    struct Row {
        const char* name;
        const char* after;  // the unit sent after the scheduled source, if any
        bool sounds;
    };
    for (const Row row : {Row{"nothing after it", nullptr, true},
                          Row{"a stop that keeps its schedule",
                              R"({"type":"set_transport","playing":false,)"
                              R"("clearScheduledCommands":false})",
                              false},
                          Row{"a kill of every sampler voice", KILL, false}}) {
        SCOPED_TRACE(row.name);
        Engine e(config_at(48000.0, 256));
        e.send({R"({"type":"upsert_track","track":{"id":1}})"});
        e.render_frames(256);
        const double due = e.ws().engine_clock_seconds + 16.0 / 48000.0;
        // One full drain's worth: the source is filed and due in the first
        // render call, the unit after it waits for the next.
        auto unit = e.runtime->begin_unit();
        for (std::size_t i = 1; i < engine_runtime::render_loop::DRAIN_ITEM_LIMIT; ++i)
            ASSERT_TRUE(unit.collect(js(R"({"type":"set_master","gain":1})")));
        ASSERT_TRUE(unit.collect(js(R"({"type":"set_synthetic_source","trackId":1,"enabled":true,"gain":1,)"
                                    R"("frequencyHz":100,"timeSeconds":)" +
                                    num(due) + "}")));
        ASSERT_TRUE(std::move(unit).submit());
        if (row.after != nullptr) e.send({row.after});
        const auto out = channel(e.render_frames(1024), 2, 0);
        EXPECT_EQ(e.runtime->commands_consumed.load(), e.runtime->commands_enqueued.load());
        EXPECT_EQ(peak(out) > 0.0f, row.sounds);
        EXPECT_EQ(e.runtime->pending_scheduled_commands.load(), 0u);
        EXPECT_EQ(e.runtime->reserved_scheduled_commands.load(), 0u);
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

// A stop that keeps its flag at false still empties the schedule, and only
// what came before it: the 21 units of 800 after it fill the schedule to its
// limit, and each refused one is refused at once, where the batch counts it.
TEST(SentAfterAStop, AFullScheduleAfterAStopIsKeptAndItsOverflowRefused) {
    Engine e;
    e.send({R"({"type":"upsert_track","track":{"id":1}})"});
    e.render_frames(256);
    e.send({R"({"type":"set_transport","playing":false,"clearScheduledCommands":false})"});
    std::size_t refused = 0;
    std::uint32_t voice = 1;
    for (int batch = 0; batch < 21; ++batch) {
        auto unit = e.runtime->begin_unit();
        for (int i = 0; i < 800; ++i, ++voice) {
            if (!unit.collect(js(later(voice)))) ++refused;
        }
        ASSERT_TRUE(std::move(unit).submit());
    }
    EXPECT_EQ(refused, 21u * 800u - hub::SCHEDULED_COMMAND_LIMIT);
    // A render call drains one such unit.
    for (int call = 0; call < 64 && e.runtime->queued_scheduled_commands.load() > 0; ++call) e.render_frames(128);
    EXPECT_EQ(e.runtime->pending_scheduled_commands.load(), hub::SCHEDULED_COMMAND_LIMIT);
    EXPECT_EQ(e.runtime->queued_scheduled_commands.load(), 0u);
    EXPECT_EQ(waiting(e), voices(1, hub::SCHEDULED_COMMAND_LIMIT)) << "the first ones sent are the ones kept";
}

// A scheduled stop empties the store when it plays; what is still queued
// then was sent after it and is filed later.
TEST(SentAfterAStop, AScheduledStopLeavesWhatIsStillQueued) {
    Engine e;
    e.send({R"({"type":"upsert_track","track":{"id":1}})", later(1000).c_str(),
            R"({"type":"set_transport","playing":false,"timeSeconds":0})"});
    // More notes than one render call drains after the unit before them.
    constexpr auto HELD = static_cast<std::uint32_t>(engine_runtime::render_loop::DRAIN_ITEM_LIMIT);
    auto unit = e.runtime->begin_unit();
    for (std::uint32_t v = 1; v <= HELD; ++v) ASSERT_TRUE(unit.collect(js(later(v))));
    ASSERT_TRUE(std::move(unit).submit());
    e.render_frames(64);
    ASSERT_EQ(e.runtime->queued_scheduled_commands.load(), HELD)
        << "the notes were to wait in the queue while the stop played";
    EXPECT_TRUE(waiting(e).empty()) << "the stop emptied the store";
    e.render_frames(64);
    EXPECT_EQ(waiting(e), voices(1, HELD));
    EXPECT_EQ(e.runtime->reserved_scheduled_commands.load(), HELD);
}

}  // namespace

}  // namespace schedule_epoch_test
