// Applying runtime commands to a live workspace: one test per behaviour,
// each command applied the way the render loop applies it.
#include <cmath>
#include <memory>
#include <string>

#include "engine_runtime/plan_steps.h"
#include "engine_runtime/runtime_command_parse.h"
#include "engine_runtime/synth_command_parse.h"
#include "plans/plan_tempo.h"
#include "render_fixture.h"
#include "synth/synth_mod.h"

namespace apply_commands_test {

namespace {

using namespace render_test;
using effect_slot::SlotState;

// Drives one engine from the tests below. A command, built directly or parsed from JSON, goes to
// wc::apply_runtime_command with the fixture's workspace, runtime and rate, and a test then reads
// the workspace, the voice engines or the runtime's counters. Heap traffic during each application
// is added up over the life of the object and must be zero when it is destroyed, so each test that
// uses an Applier also checks that its commands neither allocate nor free while they are applied.
struct Applier : Engine {
    explicit Applier(engine_config::EngineConfig c = small_config()) : Engine(c) {}

    // Takes the command by value and moves it in. The guard's counts are read before the function
    // returns, so destroying the moved-from argument falls outside the measurement, while whatever
    // the application itself allocates or frees is inside it.
    void apply(RC command) {
        test_support::AllocGuard guard;
        wc::apply_runtime_command(ws(), std::move(command), *runtime, rate());
        render_allocations += guard.allocations() + guard.frees();
    }
    // Parsing runs before the other overload sets up its guard, so the allocations of the JSON
    // parser do not count. A command that does not parse is reported with its text and not
    // applied; the assertion leaves just this function, so the calling test goes on.
    void apply(const char* json) {
        auto parsed = engine_runtime::runtime_command_parse::parse_command_at(*runtime, js(json), 0.0);
        ASSERT_TRUE(parsed.has_value()) << json;
        apply(std::move(*parsed));
    }
    voice_engines::VoiceEngines& engines() { return *ws().voices.get(); }
    // A scheduled command as a unit files it (one reservation, queued).
    void schedule(RC::ScheduledAction action, double due) {
        // Both counters are raised by hand because filing a command settles them: the queued count
        // falls once the command is applied, and the reservation is held until the entry leaves
        // the schedule. The current epoch is stamped on the command so that it is accepted; one
        // that does not match is dropped.
        runtime->reserved_scheduled_commands.fetch_add(1);
        runtime->queued_scheduled_commands.fetch_add(1);
        apply(RC::Scheduled{{}, {}, std::move(action), due, runtime->schedule_epoch.load()});
    }
    // Checked at destruction so that the total covers each command of the test, including those
    // applied after its last expectation.
    ~Applier() { EXPECT_EQ(render_allocations, 0u) << "applying commands allocated or freed"; }
};

// One shared, immutable array of equal values. Callers copy the pointer, so registering it in
// several places copies no samples.
std::shared_ptr<const std::vector<float>> samples(std::size_t n, float value = 0.5f) {
    return std::make_shared<const std::vector<float>>(n, value);
}

// Both sample pointers share one array, which is enough here because the tests look at sizes and
// ownership and not at the sound of a channel. The default of 4800 frames is 0.1 s at the 48 kHz
// given for the buffer.
RC buffer(std::uint32_t id, std::size_t frames = 4800) {
    const auto s = samples(frames);
    return RC::RegisterSampleBuffer{s, s, {}, id, 48000.0f, 48000.0f};
}

// Sets just what the sampler needs to find a track, a voice and a buffer; the other fields keep
// their defaults. The tests use scope 0 for playback and 1 for monitor.
rc::SamplerNoteOnCommand sampler_note(std::uint32_t track, std::uint32_t voice, std::uint32_t buffer_id,
                                      std::int32_t scope = 0) {
    rc::SamplerNoteOnCommand n;
    n.track_id = track;
    n.voice_id = voice;
    n.buffer_id = buffer_id;
    n.scope = scope;
    // Must be set by hand, since no parser has vouched for the ids here. A note without it is
    // counted as a failed note-on, as the buffer release test below shows.
    n.ids_valid = true;
    return n;
}

// ---- transport ----

TEST(ApplyTransport, OnlyAJumpBeyondAMicrosecondClearsTheSchedule) {
    struct Case {
        double move;
        bool cleared;
    };
    // Starting from 1 s with the clear flag set, a move of 0.5 microseconds counts as standing
    // still and keeps the entry, while 10 ms counts as a jump and empties the schedule.
    for (const Case c : {Case{0.0000005, false}, Case{0.01, true}}) {
        Applier a;
        // The fields are positional: the position comes first, then the required plan, then
        // whether a tempo is given and its value. The fifth field is the playing flag and the last
        // one asks for the schedule to be cleared on a move.
        a.apply(RC::SetTransport{rc::TimePosition::seconds(1.0), {}, false, 0.0f, true, false, false});
        a.schedule(RC::NoteOff{1, 1, 0}, 5.0);
        const auto epoch = a.runtime->schedule_epoch.load();
        a.apply(RC::SetTransport{rc::TimePosition::seconds(1.0 + c.move), {}, false, 0.0f, true, false, true});
        EXPECT_EQ(a.ws().scheduled_index.empty(), c.cleared) << c.move;
        EXPECT_EQ(a.runtime->schedule_epoch.load(), epoch) << "only a command unit moves the epoch";
        EXPECT_EQ(a.runtime->reserved_scheduled_commands.load(), c.cleared ? 0u : 1u) << c.move;
        // One sent after the jump is filed.
        a.schedule(RC::NoteOff{1, 2, 0}, 6.0);
        // The entry filed after the jump carries the unchanged epoch and is accepted in both
        // cases. That leaves one entry where the jump emptied the schedule, and two where the
        // first entry survived.
        EXPECT_EQ(a.ws().scheduled_index.size(), c.cleared ? 1u : 2u) << c.move;
    }
}

// The scheduled command is built by hand because schedule() stamps the current epoch. Its epoch is
// one off, so it is thrown away on arrival, and both the reservation and the queued count must
// still be given back: leaked reservations would use up the room for later commands.
TEST(ApplyTransport, StaleEpochDropsAScheduledCommand) {
    Applier a;
    a.runtime->reserved_scheduled_commands.store(1);
    a.runtime->queued_scheduled_commands.store(1);
    a.apply(RC::Scheduled{{}, {}, RC::NoteOff{1, 1, 0}, 2.0, a.runtime->schedule_epoch.load() + 1});
    EXPECT_TRUE(a.ws().scheduled_index.empty());
    EXPECT_EQ(a.runtime->reserved_scheduled_commands.load(), 0u);
    EXPECT_EQ(a.runtime->queued_scheduled_commands.load(), 0u);
}

// The clear flag is false in both transport commands, so the emptying comes from going from
// playing to stopped and not from the flag. The position stays at 0, which rules out a jump as the
// cause.
TEST(ApplyTransport, StoppingClearsTheScheduleWhateverTheFlag) {
    Applier a;
    a.apply(RC::SetTransport{rc::TimePosition::seconds(0.0), {}, false, 0.0f, true, false, false});
    a.schedule(RC::NoteOff{1, 1, 0}, 5.0);
    const auto epoch = a.runtime->schedule_epoch.load();
    a.apply(RC::SetTransport{rc::TimePosition::seconds(0.0), {}, false, 0.0f, false, false, false});
    EXPECT_TRUE(a.ws().scheduled_index.empty());
    EXPECT_EQ(a.runtime->schedule_epoch.load(), epoch) << "only a command unit moves the epoch";
    EXPECT_FALSE(a.ws().playing);
}

TEST(ApplyTransport, PlayFencedToAnUnappliedPlanWaitsAndIsCounted) {
    Applier a;
    // The plan is at 4 with serial 2, and the play asks for 5 with the same serial, so the fence
    // is not met and the play is set aside with its position still in beats.
    a.runtime->applied_plan.write({4, 2, 0, 0, 0, 0, 0});
    RC::SetTransport play{rc::TimePosition::beats(8.0), RC::PlanRequirement{5, 2}, true, 90.0f, true, false, true};
    a.apply(play);
    EXPECT_FALSE(a.ws().playing);
    ASSERT_TRUE(a.ws().deferred_transport.has_value());
    EXPECT_EQ(a.ws().deferred_transport->position_beats, 8.0);
    EXPECT_EQ(a.ws().deferred_transport->required_plan, (RC::PlanRequirement{5, 2}));
    EXPECT_EQ(a.runtime->fenced_play_deferrals.load(), 1u);
    // Applied at or above the fence (serial first) it plays at once.
    a.runtime->applied_plan.write({1, 3, 0, 0, 0, 0, 0});
    a.apply(play);
    EXPECT_TRUE(a.ws().playing);
    EXPECT_FALSE(a.ws().deferred_transport.has_value());
}

// A play that waits for its plan stands where it was applied in the stream:
// a move empties the schedule then, and its release later empties nothing.
TEST(ApplyTransport, AWaitingPlayEmptiesTheScheduleWhereItStandsWhenItMoves) {
    struct Case {
        double position;
        bool clear;
        bool cleared;
    };
    // From position 0, a play at 2 s with the clear flag moves and empties the schedule. At 0 s
    // the flag is set but nothing moves, and in the last case it moves with the flag off, so both
    // keep the entry.
    for (const Case c : {Case{2.0, true, true}, Case{0.0, true, false}, Case{2.0, false, false}}) {
        Applier a;
        a.runtime->applied_plan.write({4, 2, 0, 0, 0, 0, 0});
        a.schedule(RC::NoteOff{1, 1, 0}, 50.0);
        a.apply(RC::SetTransport{rc::TimePosition::seconds(c.position), RC::PlanRequirement{5, 2}, false, 0.0f, true,
                                 false, c.clear});
        ASSERT_TRUE(a.ws().deferred_transport.has_value());
        EXPECT_EQ(a.ws().scheduled_index.empty(), c.cleared) << c.position << " " << c.clear;
        // Filed while it waits: sent after it.
        a.schedule(RC::NoteOff{1, 2, 0}, 50.0);
        // This is one entry if the waiting play emptied the schedule and two if it did not.
        // Comparing with the count taken here, not with a fixed number, shows that the release
        // itself touches nothing.
        const std::size_t waiting = a.ws().scheduled_index.size();
        // Reaches the required plan exactly, which is enough to let the play go. The release is
        // called directly because no render loop runs here to do it.
        a.runtime->applied_plan.write({5, 2, 0, 0, 0, 0, 0});
        engine_runtime::plan_steps::release_deferred_play(a.ws(), *a.runtime, a.rate());
        EXPECT_TRUE(a.ws().playing);
        EXPECT_DOUBLE_EQ(a.ws().transport_position, c.position);
        EXPECT_EQ(a.ws().scheduled_index.size(), waiting) << "the release empties nothing";
    }
}

// A play that names no position starts where the transport stands when it is
// applied, not where the control side last saw it published.
TEST(ApplyTransport, APlayNamingNoPositionStaysWhereTheTransportStands) {
    Applier a;
    // Nothing is rendered between the two commands, so the published position is still 0 when the
    // second is parsed, while the workspace already stands at 5 s. If the parser filled in the
    // published value, the play would jump back to 0.
    a.apply(R"({"type":"set_transport","playing":false,"positionSeconds":5})");
    a.schedule(RC::NoteOff{1, 1, 0}, 900.0);
    a.apply(R"({"type":"set_transport","playing":true})");  // read with a published position of 0
    EXPECT_TRUE(a.ws().playing);
    EXPECT_EQ(a.ws().transport_position, 5.0);
    EXPECT_EQ(a.ws().scheduled_index.size(), 1u) << "not moved, so nothing is emptied";
}

TEST(ApplyTransport, TempoWithoutAPlanRebasesTheTransport) {
    struct Case {
        float bpm;
        float tempo;
        double position;
    };
    // Position 2 s at 120 bpm is beat 4: at 60 bpm it is 4 s; the tempo is clamped to 20..999.
    for (const Case c :
         {Case{60.0f, 60.0f, 4.0}, Case{10.0f, 20.0f, 12.0}, Case{1200.0f, 999.0f, 4.0 * 60.0 / 999.0}}) {
        Applier a;
        // At the starting 120 bpm this region covers beats 2 to 4, and those beats are what a
        // tempo change has to preserve.
        a.apply(RC::SetLoopRegion{rc::TimePosition::seconds(1.0), rc::TimePosition::seconds(2.0), true});
        a.apply(RC::SetTransport{rc::TimePosition::seconds(2.0), {}, false, 0.0f, false, false, false});
        RC::SetTransport t{rc::TimePosition::beats(4.0), {}, true, c.bpm, false, false, false};
        a.apply(t);
        EXPECT_EQ(a.ws().tempo_bpm, c.tempo);
        EXPECT_NEAR(a.ws().transport_position, c.position, 1e-9) << c.bpm;
        // The loop starts at beat 2, which is 120 / tempo seconds: 2 s at 60 bpm, 6 s at 20 bpm
        // and about 0.12 s at 999 bpm.
        EXPECT_NEAR(a.ws().loop_start, 2.0 * 120.0 / c.tempo / 2.0, 1e-9) << "the loop moves with the tempo";
        // A fresh conversion must use the clamped tempo too: beat 3 is at 3 s for 60 bpm, and at 9
        // s when 10 bpm was asked for and 20 was taken.
        EXPECT_NEAR(a.ws().seconds_at(rc::TimePosition::beats(3.0)), 3.0 * 60.0 / c.tempo, 1e-9);
    }
}

// A position is held to the beats a plan may name, in either unit and under
// any tempo, so the transport and the beats published from it stay finite;
// a play that waits for its plan is held alike when it is released.
TEST(ApplyTransport, APositionIsHeldToTheBeatsAPlanMayName) {
    constexpr double LAST = plan_tempo::MAX_BEAT;
    struct Case {
        rc::TimePosition position;
        float bpm;
        double beats;
    };
    // The 1e308 entries make a plain unit conversion overflow a double: 1e308 s at 120 bpm would
    // be 2e308 beats, and 1e308 beats at 20 bpm would be 3e308 s. Holding the value after such a
    // conversion would be too late if infinity had already spread. The entry of 1000 s at 90 bpm
    // is within range and must come through as 1500 beats.
    const Case cases[] = {
        {rc::TimePosition::beats(1e308), 120.0f, LAST},      {rc::TimePosition::beats(-1e308), 120.0f, 0.0},
        {rc::TimePosition::seconds(1e308), 120.0f, LAST},    {rc::TimePosition::seconds(-1e308), 120.0f, 0.0},
        {rc::TimePosition::beats(LAST + 1.0), 120.0f, LAST}, {rc::TimePosition::seconds(LAST), 120.0f, LAST},
        {rc::TimePosition::beats(LAST), 90.0f, LAST},        {rc::TimePosition::seconds(1000.0), 90.0f, 1500.0},
        {rc::TimePosition::beats(1e308), 20.0f, LAST},       {rc::TimePosition::seconds(1e308), 999.0f, LAST},
    };
    Applier a;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position.value
                                        << (c.position.unit == rc::TimePosition::Unit::Beats ? " beats at " : " s at ")
                                        << c.bpm);
        for (const bool fenced : {false, true}) {
            // One engine serves all the cases, so each round first goes back to a stopped
            // transport at 0 s and takes the tempo of the case. The play that follows names no
            // tempo and is converted with this one.
            a.apply(RC::SetTransport{rc::TimePosition::seconds(0.0), {}, true, c.bpm, false, false, true});
            // Puts the applied plan back below the fence. A fenced round leaves it at 5, which
            // would let the next fenced play start at once without waiting.
            a.runtime->applied_plan.write({4, 2, 0, 0, 0, 0, 0});
            RC::SetTransport t{c.position, {}, false, 0.0f, true, false, true};
            if (fenced) t.required_plan = RC::PlanRequirement{5, 2};
            a.apply(t);
            if (fenced) {
                ASSERT_TRUE(a.ws().deferred_transport.has_value());
                a.runtime->applied_plan.write({5, 2, 0, 0, 0, 0, 0});
                engine_runtime::plan_steps::release_deferred_play(a.ws(), *a.runtime, a.rate());
            }
            // The position is checked in seconds and again converted back to beats, because the
            // published beats come from the stored seconds and must not leave the range through
            // the round trip.
            const double beats = a.ws().beats_at(rc::TimePosition::seconds(a.ws().transport_position));
            EXPECT_DOUBLE_EQ(a.ws().transport_position, c.beats * 60.0 / c.bpm) << fenced;
            EXPECT_DOUBLE_EQ(beats, c.beats) << fenced;
        }
    }
}

// An end before the start becomes an empty loop at the start, not a swapped or refused one. In the
// second region the start of -2 beats is raised to 0, while the end is valid and stays where it
// was asked for.
TEST(ApplyTransport, LoopEndBeforeStartIsRaisedToTheStart) {
    Applier a;
    a.apply(RC::SetLoopRegion{rc::TimePosition::seconds(3.0), rc::TimePosition::seconds(1.0), true});
    EXPECT_EQ(a.ws().loop_start, 3.0);
    EXPECT_EQ(a.ws().loop_end, 3.0);
    a.apply(RC::SetLoopRegion{rc::TimePosition::beats(-2.0), rc::TimePosition::beats(4.0), true});
    EXPECT_EQ(a.ws().loop_start, 0.0);
    EXPECT_EQ(a.ws().loop_end, 2.0) << "4 beats at 120 bpm";
}

// A loop's ends are held to the transport's range, 0 to the last beat a plan
// may name, in either unit and under any tempo: the loop and a transport that
// wraps to it stay finite, also once a later tempo moves them.
TEST(ApplyTransport, ALoopIsHeldToTheBeatsAPlanMayName) {
    constexpr double LAST = plan_tempo::MAX_BEAT;
    using P = rc::TimePosition;
    struct Case {
        P start;
        P end;
        float bpm;
        double start_beats;
        double end_beats;
    };
    // The cases put one or both ends out of range. With both ends above it the loop collapses to
    // the last beat. In the mixed case 10 s at 90 bpm is beat 15 and stays, while 1e7 s would be
    // 1.5e7 beats and is held to the last one.
    const Case cases[] = {
        {P::beats(0.0), P::beats(1e308), 120.0f, 0.0, LAST},
        {P::beats(0.0), P::beats(1e308), 20.0f, 0.0, LAST},
        {P::beats(1e308), P::beats(1e308), 120.0f, LAST, LAST},
        {P::seconds(1e308), P::seconds(1e308), 999.0f, LAST, LAST},
        {P::beats(-1e308), P::beats(8.0), 120.0f, 0.0, 8.0},
        {P::seconds(10.0), P::seconds(1e7), 90.0f, 15.0, LAST},
        {P::beats(LAST - 4.0), P::beats(LAST + 4.0), 60.0f, LAST - 4.0, LAST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start.value << " to " << c.end.value << " at " << c.bpm);
        Applier a;
        // The tempo comes first because ends given in seconds are turned into beats at the tempo
        // in force when the loop is set.
        a.apply(RC::SetTransport{P::seconds(0.0), {}, true, c.bpm, false, false, true});
        a.apply(RC::SetLoopRegion{c.start, c.end, true});
        EXPECT_DOUBLE_EQ(a.ws().beats_at(P::seconds(a.ws().loop_start)), c.start_beats);
        EXPECT_DOUBLE_EQ(a.ws().beats_at(P::seconds(a.ws().loop_end)), c.end_beats);
        // A slower tempo keeps the loop's beats, so its seconds grow.
        a.apply(RC::SetTransport{P::beats(LAST), {}, true, 20.0f, false, false, true});
        // Repeats the checks at 20 bpm, where a beat lasts 3 s. The ends must keep their beats, so
        // an end held to the last beat is not cut again and does not run past it.
        EXPECT_DOUBLE_EQ(a.ws().beats_at(P::seconds(a.ws().loop_start)), c.start_beats);
        EXPECT_DOUBLE_EQ(a.ws().beats_at(P::seconds(a.ws().loop_end)), c.end_beats);
        EXPECT_TRUE(std::isfinite(a.ws().loop_end));
    }
}

// ---- tracks, master, effects ----

TEST(ApplyTracks, UpsertClampsAndParamsRampOverFramesOfTheRate) {
    Applier a;
    a.apply(RC::UpsertTrack{5, 9.0f, -3.0f, true, false});
    // The upsert sets the values at once, without a ramp: gain 9 is clamped to 4 and pan -3 to -1,
    // both readable as current.
    const rw::TrackState* t = a.ws().track_map.find(5);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->gain.current, 4.0f);
    EXPECT_EQ(t->pan.current, -1.0f);
    EXPECT_TRUE(t->mute);
    RC::SetTrackParams missing;
    missing.track_id = 6;
    missing.gain = 0.5f;
    a.apply(std::move(missing));
    EXPECT_EQ(a.ws().track_map.find(6), nullptr) << "params do not create a track";
    RC::SetTrackParams ramp;
    ramp.track_id = 5;
    ramp.gain = 1.0f;
    ramp.ramp_ms = 10.0f;
    a.apply(std::move(ramp));
    // 10 ms at 48 kHz are 480 frames. The gain goes from the clamped 4 down to 1, so each frame
    // adds -3 / 480 = -0.00625.
    EXPECT_EQ(t->gain.remaining, 480u);
    EXPECT_EQ(t->gain.target, 1.0f);
    EXPECT_FLOAT_EQ(t->gain.step, (1.0f - 4.0f) / 480.0f);
    a.apply(R"({"type":"set_master","gain":7,"rampMs":1})");
    // The requested 7 is clamped to 4 before the ramp is set up, and 1 ms gives 48 frames. The
    // reported gain is already the target although the ramp has not run.
    EXPECT_EQ(a.ws().master_gain.target, 4.0f);
    EXPECT_EQ(a.ws().master_gain.remaining, 48u);
    EXPECT_EQ(a.ws().reported_master_gain, 4.0f);
}

// The control side judges the room; a track command the workspace still
// finds no room for is counted as dropped.
TEST(ApplyTracks, ACommandFindingNoRoomForItsTrackIsCounted) {
    // Room for two tracks, both taken by the next two commands, so a command that would have to
    // create track 3 finds none.
    Applier a(small_config(2));
    a.apply(RC::UpsertTrack{1, 1.0f, 0.0f, false, false});
    a.apply(RC::UpsertTrack{2, 1.0f, 0.0f, false, false});
    EXPECT_EQ(a.runtime->commands_without_room.load(), 0u);
    a.apply(RC::UpsertTrack{3, 1.0f, 0.0f, false, false});
    a.apply(R"({"type":"set_synthetic_source","trackId":3,"enabled":true})");
    a.apply(R"({"type":"set_effect","trackId":3,"slot":0,"effect":{"kind":"delay","enabled":true}})");
    a.apply(R"({"type":"set_effect","trackId":3,"slot":5,"effect":{"kind":"delay","enabled":true}})");
    EXPECT_EQ(a.ws().track_map.find(3), nullptr);
    // The upsert, the source and the effect in slot 0 each count once. The effect in slot 5 also
    // names the missing track, but its slot is out of range for any track and it is ignored
    // without counting.
    EXPECT_EQ(a.runtime->commands_without_room.load(), 3u) << "a slot beyond the chain is another matter";
    a.apply(R"({"type":"set_synthetic_source","trackId":2,"enabled":true})");
    EXPECT_EQ(a.runtime->commands_without_room.load(), 3u);
    // The sampler's parameters live on the track; the synth's act without it,
    // and a plan's automation is no command a client sent.
    a.apply(R"({"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"levelDb"},"value":-24})");
    a.apply(R"({"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"release"},"value":0.5})");
    // Level and release belong to the sampler and need the track, so they raise the count from 3
    // to 5.
    EXPECT_EQ(a.runtime->commands_without_room.load(), 5u);
    a.apply(R"({"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"oscA.level"},"value":0.5})");
    a.apply(R"({"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"unknown"},"value":0.5})");
    // Applied directly, as a plan's automation would be, so the same parameter that counted above
    // when a client sent it does not count here.
    a.apply(RC::SetInstrumentParam{0.0f, rc::instrument_param_name("levelDb"), 3, -24.0f});
    a.apply(R"({"type":"set_param","target":{"kind":"instrument","trackId":2,"param":"levelDb"},"value":-24})");
    EXPECT_EQ(a.runtime->commands_without_room.load(), 5u);
    EXPECT_EQ(a.ws().track_map.find(3), nullptr);
    // The level sent for track 2 finds its track and is stored as a linear gain: -24 dB is
    // 10^(-24/20), about 0.063.
    EXPECT_FLOAT_EQ(a.ws().track_map.find(2)->instrument_level.target, std::pow(10.0f, -24.0f / 20.0f));
}

// 1e39 is a valid double but lies above the largest float, about 3.4e38. Each field must settle
// the resulting infinity by its own rule, or it would end up in the mixing arithmetic.
TEST(ApplyTracks, ValuesBeyondTheFloatRangeTakeEachCommandsOwnRule) {
    Applier a;
    a.apply(RC::UpsertTrack{1, 1.0f, 0.0f, false, false});
    // Both narrow to infinity: the gain clamps to 4, an infinite ramp counts as none.
    a.apply(R"({"type":"set_track_params","trackId":1,"gain":1e39,"pan":-1e39,"rampMs":1e39})");
    const rw::TrackState* t = a.ws().track_map.find(1);
    EXPECT_EQ(t->gain.current, 4.0f);
    // With the infinite ramp taken as none, the gain is already at its limit of 4 and no frames
    // remain, instead of a frame count derived from infinity.
    EXPECT_EQ(t->gain.remaining, 0u);
    EXPECT_EQ(t->pan.current, -1.0f);
}

// The slot is checked before the track is created, so an effect for slot 2 of a two-slot chain
// leaves no track behind. The second half looks at which bus slot a reverb send fills.
TEST(ApplyEffects, SlotBeyondTheChainIsIgnoredAndSendsRememberTheirBus) {
    Applier a;  // 2 slots per track
    a.apply(R"({"type":"set_effect","trackId":1,"slot":2,"effect":{"kind":"delay"}})");
    EXPECT_EQ(a.ws().track_map.find(1), nullptr);
    struct Case {
        const char* bus;
        std::size_t expected;
    };
    // A fractional bus loses its fraction, so 2.7 is bus 2. Values outside the range go to the
    // nearest bus: 5 to bus 2 and -1 to bus 0.
    for (const Case c : {Case{"2.7", 2}, Case{"5", 2}, Case{"-1", 0}, Case{"1", 1}}) {
        Applier b;
        b.apply(RC::UpsertTrack{1, 1.0f, 0.0f, false, false});
        const std::string json =
            std::string(
                R"({"type":"set_effect","trackId":1,"slot":0,"effect":{"kind":"reverb","route":"send","busId":)") +
            c.bus + "}}";
        b.apply(json.c_str());
        // Looks at all three buses, so a send that also filled a second one would fail as well.
        for (std::size_t bus = 0; bus < 3; ++bus)
            EXPECT_EQ(b.ws().bus_slots[bus].state == SlotState::Holds, bus == c.expected) << c.bus << " bus " << bus;
    }
}

// Changing the threshold of a running limiter must not reset its state in the middle of the sound.
// State left by a limiter that was disabled, or replaced by another effect, is out of date and has
// to be cleared before the limiter starts again.
TEST(ApplyEffects, OutputLimiterStateSurvivesOnlyWhileALimiterRuns) {
    struct Case {
        const char* first;
        bool kept;
    };
    const char* next =
        R"({"type":"set_output_effect","slot":0,"effect":{"kind":"limiter","enabled":true,"thresholdDb":-3}})";
    for (const Case c :
         {Case{R"({"type":"set_output_effect","slot":0,"effect":{"kind":"limiter","enabled":true}})", true},
          Case{R"({"type":"set_output_effect","slot":0,"effect":{"kind":"limiter","enabled":false}})", false},
          Case{R"({"type":"set_output_effect","slot":0,"effect":{"kind":"eq"}})", false}}) {
        Applier a;
        a.apply(c.first);
        // 0.25 is a marker that a fresh state does not contain: finding it afterwards means the
        // state was kept, finding 0 means it was cleared.
        std::fill(a.ws().output_limiter_state.begin(), a.ws().output_limiter_state.end(), 0.25f);
        a.apply(next);
        EXPECT_EQ(a.ws().output_limiter_state[0], c.kept ? 0.25f : 0.0f) << c.first;
        EXPECT_EQ(a.ws().output_limiter_state.size(), 276u);
    }
    Applier a;
    a.apply(R"({"type":"set_output_effect","slot":1,"effect":{"kind":"limiter"}})");
    EXPECT_EQ(a.ws().output_slot.state, SlotState::Empty) << "the output has slot 0 only";
}

// The track does not exist beforehand; setting its effect creates it. The parameter change then
// has to reach both the slot in the chain and the copy kept per effect kind, since a reader of one
// would otherwise see old values.
TEST(ApplyEffects, EffectParamsChangeTheSlotAndItsCopies) {
    Applier a;
    a.apply(R"({"type":"set_effect","trackId":2,"slot":1,"effect":{"kind":"delay","timeSeconds":0.25}})");
    a.apply(
        R"({"type":"set_param","target":{"kind":"effect","trackId":2,"slot":1,"param":"feedback"},"value":0.7,"rampMs":15})");
    const rw::TrackState* t = a.ws().track_map.find(2);
    ASSERT_NE(t, nullptr);
    const auto& slot = t->effect_slots[1];
    // The effect's own values follow a common header, and for a delay the feedback is the second
    // of them. The ramp time sent with the parameter is stored in the header.
    EXPECT_FLOAT_EQ(slot.values[effect_slot::HEADER_VALUES + 1], 0.7f);
    EXPECT_EQ(slot.values[effect_slot::H_RAMP_MS], 15.0f);
    EXPECT_EQ(t->kind_slots[4], slot) << "the delay's per-kind copy follows";
    // A parameter the slot's kind does not have changes nothing.
    a.apply(R"({"type":"set_param","target":{"kind":"effect","trackId":2,"slot":1,"param":"decaySeconds"},"value":9})");
    EXPECT_EQ(t->effect_slots[1], slot);
}

// ---- instruments ----

TEST(ApplyInstruments, ParametersAreClampedOnTheTrackAndInTheSynth) {
    Applier a;
    a.apply(R"({"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"levelDb"},"value":30})");
    const rw::TrackState* t = a.ws().track_map.find(3);
    ASSERT_NE(t, nullptr);
    // 30 dB is limited to 24 dB, a linear gain of about 15.8. The command also creates track 3,
    // and its value is current at once because no ramp was given.
    EXPECT_FLOAT_EQ(t->instrument_level.current, std::pow(10.0f, 24.0f / 20.0f));
    a.apply(R"({"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"tone"},"value":-2,"rampMs":1})");
    // Tone is held at 0 from below, and the limit applies to the target of the ramp: 1 ms gives 48
    // frames.
    EXPECT_EQ(t->instrument_tone.target, 0.0f);
    EXPECT_EQ(t->instrument_tone.remaining, 48u);
    // Synth parameters need a stored patch.
    a.apply(
        R"({"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"filter.cutoffHz"},"value":30000})");
    // The cutoff sent before any patch was stored must not create or enable one.
    EXPECT_FALSE(a.engines().synth.track_patches[3].enabled);
    a.apply(R"({"type":"set_synth_patch","trackId":3,"patch":{"filter":{"enabled":true}}})");
    a.apply(
        R"({"type":"set_param","target":{"kind":"instrument","trackId":3,"param":"filter.cutoffHz"},"value":30000})");
    // With a patch stored, the same command takes effect, and the 30000 Hz asked for are limited
    // to 21600 Hz.
    EXPECT_FLOAT_EQ(a.engines().synth.track_patches[3].patch.cutoff_hz, 21600.0f);
}

// Commands inside a batch leave marks on the tracks they touch, one bit per sort of change. Track
// 4 gets just a synth patch, which also creates it. Track 5 gets an upsert, a gain and an effect.
TEST(ApplyInstruments, SynthPatchCreatesTheTrackAndIsMarkedForIt) {
    Applier a;
    RC::Batch batch;
    batch.commands.push_back(
        rcp::parse_runtime_command_at(js(R"({"type":"set_synth_patch","trackId":4,"patch":{}})"), 0).value());
    batch.commands.push_back(RC::UpsertTrack{5, 1.0f, 0.0f, false, false});
    batch.commands.push_back(
        rcp::parse_runtime_command_at(
            js(R"({"type":"set_param","target":{"kind":"track","trackId":5,"param":"gain"},"value":0.5})"), 0)
            .value());
    batch.commands.push_back(
        rcp::parse_runtime_command_at(js(R"({"type":"set_effect","trackId":5,"slot":0,"effect":{"kind":"eq"}})"), 0)
            .value());
    a.apply(RC::Batch{std::move(batch.commands), 1});
    ASSERT_NE(a.ws().track_map.find(4), nullptr);
    EXPECT_EQ(a.ws().track_map.find(4)->live_marks, 4);
    // The patch bit, 4, must be absent here: track 5 shares the batch with a patch command, but
    // that one was for track 4.
    EXPECT_EQ(a.ws().track_map.find(5)->live_marks, 1 | 2);
    EXPECT_TRUE(a.engines().synth.track_patches[4].enabled);
}

// The controllers are held in arrays indexed by track, with no place for track 64, so the mod
// wheel sent there must be ignored and not written past the end.
TEST(ApplyInstruments, ControllersIgnoreHighChannelsAndClamp) {
    Applier a;
    a.apply(R"({"type":"set_synth_pitch_bend","trackId":2,"value":2.0})");
    a.apply(R"({"type":"set_synth_mod_wheel","trackId":64,"value":0.5})");
    a.apply(RC::SetSynthExpression{3, -1.0f});
    a.apply(RC::SetSynthChannelVolume{3, 0.25f});
    const auto& s = a.engines().synth;
    EXPECT_EQ(s.pitch_bend[2], 1.0f);
    // The smoothing target has to be clamped together with the stored value; otherwise the bend
    // would glide on to 2.0.
    EXPECT_EQ(s.pitch_bend_smoothing[2].target, 1.0f);
    // Looks through the whole array, so a write that wrapped around to another track would be
    // noticed too.
    EXPECT_TRUE(std::all_of(s.mod_wheel.begin(), s.mod_wheel.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(s.cc10_level[3], 0.0f);
    EXPECT_EQ(s.cc7_level[3], 0.25f);
    EXPECT_EQ(s.cc7_smoothing[3].target, 0.25f);
}

// ---- synth note-ons ----

std::uint32_t active_synth(const voice_engines::VoiceEngines& e) {
    // Counts by looking at the voices themselves, so that the engine's running active_voice_count
    // can be checked against it.
    return static_cast<std::uint32_t>(
        std::count_if(e.synth.voices.begin(), e.synth.voices.end(), [](const auto& v) { return v.active; }));
}

// Finds the first active voice with this track and voice id, or null if none is sounding; the
// scope is not compared. The pointer goes into the engine's voice array, so it is good until a
// later command or render reuses the slot.
const synth::voice::SynthVoice* synth_voice(const voice_engines::VoiceEngines& e, std::uint32_t track,
                                            std::uint32_t voice) {
    for (const auto& v : e.synth.voices)
        if (v.active && v.track_id == track && v.voice_id == voice) return &v;
    return nullptr;
}

// Two notes ask for a 10 ms attack. On track 3 the stored patch wins and gives 100 ms, or 4800
// frames at 48 kHz. Track 70 is beyond the tracks that can store a patch, so its note plays the
// patch it carries: 480 frames.
TEST(ApplySynthNotes, PatchNoteOnPlaysTheStoredTrackPatchBelowTrack64) {
    Applier a;
    a.apply(R"({"type":"set_synth_patch","trackId":3,"patch":{"ampEnvelope":{"attackMs":100}}})");
    a.apply(
        R"({"type":"synth_note_on","layer":{"trackId":3,"voiceId":1,"patchVersion":2,"ampEnvelope":{"attackMs":10},"pitchMidi":0,"frequencyHz":5}})");
    a.apply(
        R"({"type":"synth_note_on","layer":{"trackId":70,"voiceId":1,"patchVersion":2,"ampEnvelope":{"attackMs":10},"frequencyHz":30000}})");
    const auto* stored = synth_voice(a.engines(), 3, 1);
    const auto* own = synth_voice(a.engines(), 70, 1);
    ASSERT_TRUE(stored && own);
    EXPECT_EQ(stored->amp_env.attack, 4800u) << "the track's patch, not the note's";
    EXPECT_EQ(own->amp_env.attack, 480u);
    // The pitch has a floor of 1, and the frequencies are limited at both ends: 5 Hz becomes 20
    // and 30000 Hz becomes 12000.
    EXPECT_EQ(stored->note_number, 1u) << "pitch 0 builds note 1";
    EXPECT_EQ(stored->frequency_hz, 20.0f);
    EXPECT_EQ(own->frequency_hz, 12000.0f);
    EXPECT_EQ(a.engines().synth.active_voice_count, 2u);
}

// The same source, velocity, is routed to one destination that is settled at the note-on and to
// one that is followed while the voice sounds. Just the first may change the values the voice is
// built with. Track 70 makes sure that the note's own patch is used.
TEST(ApplySynthNotes, NoteOnModulationChangesTheAttackNotThePan) {
    Applier a;
    const char* layer =
        R"({"type":"synth_note_on","layer":{"trackId":70,"voiceId":%d,"patchVersion":2,"velocity":0.8,"ampEnvelope":{"attackMs":50},"pan":0.25,"modMatrix":[{"source":"velocity","target":"ampAttack","depth":0.5},{"source":"velocity","target":"pan","depth":1.0}]}})";
    char text[512];
    std::snprintf(text, sizeof text, layer, 1);
    a.apply(text);
    const auto* v = synth_voice(a.engines(), 70, 1);
    ASSERT_NE(v, nullptr);
    // Velocity 0.8 times depth 0.5 is an amount of 0.4, the same number the voice must have stored
    // for this destination. The expected attack comes from the engine's own modulation function
    // and conversion to frames.
    const float attack_ms = synth_mod::modulate_note_on_value(synth_mod::AMP_ATTACK, 50.0f, 0.5f * 0.8f);
    EXPECT_EQ(v->amp_env.attack, sampler_voices::ms_to_samples(attack_ms, 48000.0f));
    // Guards the comparison above: if the modulation did nothing, a voice that ignored it would
    // pass as well.
    EXPECT_NE(attack_ms, 50.0f);
    EXPECT_EQ(v->pan, 0.25f) << "a continuous destination has no note-on effect";
    EXPECT_FLOAT_EQ(v->note_on_amounts[synth_mod::AMP_ATTACK - synth_mod::FIRST_NOTE_ON_DESTINATION], 0.4f);
}

// With two slots, the first two notes raise the count to 2. The third takes over a sounding slot,
// so the count of steals goes up and the count of active voices stays. Raising it again would let
// the counter drift away from the voices that sound.
TEST(ApplySynthNotes, OnlyAFreeSlotRaisesTheActiveCount) {
    auto config = small_config();
    config.max_synth_voices = 2;
    Applier a(config);
    for (int voice = 1; voice <= 3; ++voice) {
        const std::string text = R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":)" + std::to_string(voice) +
                                 R"(,"patchVersion":2}})";
        a.apply(text.c_str());
    }
    EXPECT_EQ(a.engines().synth.active_voice_count, 2u) << "the third note stole a slot";
    EXPECT_EQ(active_synth(a.engines()), 2u);
    EXPECT_EQ(a.engines().synth.steal_count, 1u);
}

// A run of patch note-ons inside one batch against the same commands applied
// one at a time: the same voices, counters and sound. The runs mix stored and
// own patches, retriggers, scopes, note-on modulation, a flat note between
// runs, and more notes than slots.
TEST(ApplySynthNotes, ABurstInOneBatchMatchesTheNotesOneByOne) {
    struct Case {
        const char* what;
        std::uint32_t synth_voices;
        int notes;
        int identities;
    };
    // Slots against distinct identities decide what a run exercises: 16 slots with 200 identities
    // give 90 different notes and so steals without a repeat, 4 identities in 16 slots give
    // retriggers, and 9 identities in 6 slots give both.
    const Case cases[] = {
        {"a few notes, free slots", 16, 5, 5},
        {"more notes than slots", 16, 90, 200},
        {"retriggers and steals", 6, 70, 9},
        {"retriggers with room to spare", 16, 30, 4},
        {"one slot", 1, 12, 4},
    };
    for (const Case& c : cases) {
        auto config = small_config();
        config.max_synth_voices = c.synth_voices;
        std::vector<std::string> texts;
        for (int i = 0; i < c.notes; ++i) {
            // Steps through the identities out of order. 7 shares no factor with any of the counts
            // used, so the run visits all of them before one repeats: with 5 identities the order
            // is 0, 2, 4, 1, 3.
            const int id = (i * 7) % c.identities;
            const int track = id % 3 == 0 ? 2 : 70;  // track 2 holds a stored patch
            // Spreads the other scopes thinly over the run: i = 5 is the first monitor note and i
            // = 4 the first utility note, so even the shortest run contains a change of scope.
            const char* scope = i % 11 == 5 ? "monitor" : i % 13 == 4 ? "utility" : "playback";
            // A note without a patch version in the middle of the list breaks the run of patch
            // notes in two, so whatever is shared across a run has to be picked up again after it.
            if (i == c.notes / 2) {
                texts.push_back(R"({"type":"synth_note_on","layer":{"trackId":2,"voiceId":1,"waveform":"saw"}})");
            }
            texts.push_back(
                R"({"type":"synth_note_on","layer":{"trackId":)" + std::to_string(track) + R"(,"voiceId":)" +
                std::to_string(1 + id) + R"(,"voiceScope":")" + scope + R"(","patchVersion":2,"velocity":)" +
                num(0.3 + 0.01 * (i % 50)) + R"(,"pitchMidi":)" + std::to_string(40 + i % 40) + R"(,"frequencyHz":)" +
                std::to_string(110 + 5 * i) +
                R"(,"oscA":{"enabled":true,"level":0.3,"unison":{"voices":3,"detuneCents":12}},"lfo1":{"enabled":true,"rateHz":3},"modMatrix":[{"source":"velocity","target":"ampAttack","depth":0.5},{"source":"lfo1","target":"filterCutoff","depth":0.3}]}})");
        }
        const char* stored =
            R"({"type":"set_synth_patch","trackId":2,"patch":{"oscA":{"enabled":true,"level":0.2},"ampEnvelope":{"attackMs":30,"releaseMs":40},"modMatrix":[{"source":"keytrack","target":"env2Decay","depth":0.4}]}})";
        Applier burst(config);
        Applier single(config);
        // Both engines get the same history, including the 300 rendered frames, so their
        // envelopes, oscillators and counters agree before the notes arrive. Any later difference
        // then comes from batching.
        for (Applier* a : {&burst, &single}) {
            a->apply(R"({"type":"upsert_track","track":{"id":2}})");
            a->apply(R"({"type":"upsert_track","track":{"id":70}})");
            a->apply(stored);
            // Voices already sounding when the batch arrives.
            for (int v = 0; v < 3; ++v) {
                const std::string text = R"({"type":"synth_note_on","layer":{"trackId":70,"voiceId":)" +
                                         std::to_string(1 + v) + R"(,"patchVersion":2}})";
                a->apply(text.c_str());
            }
            (void)a->render_frames(300);
        }
        // Parsed ahead of time into one list, so that the whole run is applied in a single call
        // and the notes sit next to each other in the batch.
        std::vector<RC> commands;
        for (const auto& t : texts) {
            auto parsed = engine_runtime::runtime_command_parse::parse_command_at(*burst.runtime, js(t), 0.0);
            ASSERT_TRUE(parsed.has_value()) << t;
            commands.push_back(std::move(*parsed));
        }
        burst.apply(RC::Batch{std::move(commands), 1});
        // Empties the retired queue, into which applying the batch has put its command array,
        // outside the measured part.
        burst.runtime->drain_retired();
        for (const auto& t : texts) single.apply(t.c_str());

        const auto& x = single.engines().synth;
        const auto& y = burst.engines().synth;
        // The counters are compared before the voices: a note counted twice or a steal missed
        // would show here even if the surviving voices looked alike.
        EXPECT_EQ(y.note_on_counter, x.note_on_counter) << c.what;
        EXPECT_EQ(y.steal_count, x.steal_count) << c.what;
        EXPECT_EQ(y.active_voice_count, x.active_voice_count) << c.what;
        // Compares slot by slot and not as a set, so the batch must also have chosen the same slot
        // for each note and stolen the same voices.
        for (std::size_t i = 0; i < x.voices.size(); ++i) {
            const auto& a = x.voices[i];
            const auto& b = y.voices[i];
            ASSERT_EQ(b.active, a.active) << c.what << " slot " << i;
            EXPECT_EQ(b.voice_id, a.voice_id) << c.what << " slot " << i;
            EXPECT_EQ(b.scope, a.scope) << c.what << " slot " << i;
            // The seed has to match as well, because voices that agree in all else would still
            // sound different with another one.
            EXPECT_EQ(b.seed, a.seed) << c.what << " slot " << i;
            EXPECT_EQ(b.note_number, a.note_number) << c.what << " slot " << i;
            EXPECT_EQ(b.amp_env.attack, a.amp_env.attack) << c.what << " slot " << i;
            EXPECT_EQ(b.amp_env.release_start, a.amp_env.release_start) << c.what << " slot " << i;
            EXPECT_EQ(b.env2.decay, a.env2.decay) << c.what << " slot " << i;
            EXPECT_EQ(b.route_count, a.route_count) << c.what << " slot " << i;
        }
        // The same sound, sample for sample.
        const auto expected = single.render_frames(2000);
        const auto actual = burst.render_frames(2000);
        ASSERT_EQ(actual.size(), expected.size());
        double peak = 0.0;
        for (float v : expected) peak = std::max(peak, std::fabs(static_cast<double>(v)));
        // Two silent renders would be equal too, so some sound is required before the exact
        // comparison means anything.
        EXPECT_GT(peak, 0.0) << c.what;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), actual.begin())) << c.what;
    }
}

// ---- sample buffers and sampler voices ----

TEST(ApplyBuffers, TheBufferLimitRefusesNewIdsButNotHeldOnes) {
    Applier a;
    for (std::uint32_t id = 1; id <= hub::SAMPLE_BUFFER_LIMIT; ++id) a.apply(buffer(id, 4));
    EXPECT_EQ(a.ws().owned_buffers.size(), hub::SAMPLE_BUFFER_LIMIT);
    // Starts the retired queue from empty, so that the sizes checked below count just the refused
    // and the replaced arrays.
    a.runtime->drain_retired();
    a.apply(buffer(hub::SAMPLE_BUFFER_LIMIT + 1, 4));
    EXPECT_EQ(a.ws().owned_buffers.find(hub::SAMPLE_BUFFER_LIMIT + 1), nullptr);
    EXPECT_EQ(a.runtime->retired_queue.size(), 1u) << "the refused arrays go back";
    // Id 7 is already held, so the full table does not matter. The new length of 8 frames against
    // the old 4 shows which array is in place.
    a.apply(buffer(7, 8));
    ASSERT_NE(a.ws().owned_buffers.find(7), nullptr);
    EXPECT_EQ(a.ws().owned_buffers.find(7)->left->size(), 8u) << "a held id is replaced";
    EXPECT_EQ(a.runtime->retired_queue.size(), 2u) << "the replaced arrays go back";
}

// Releasing a buffer has to cut the voices that read it before its memory can go back. A note
// meant to carry on from such a voice is then dropped without being counted as a failure, unlike a
// note whose ids are invalid.
TEST(ApplyBuffers, ReleasingAPlayedBufferSilencesItsVoiceAndSkipsItsContinuation) {
    Applier a;
    a.apply(buffer(9));
    a.apply(RC::NoteOn{sampler_note(1, 1, 9)});
    EXPECT_EQ(a.engines().sampler_counters.active_voices, 1u);
    a.apply(RC::ReleaseSampleBuffer{9});
    EXPECT_EQ(a.engines().sampler_counters.active_voices, 0u);
    EXPECT_EQ(a.ws().owned_buffers.find(9), nullptr);
    // The same id is registered again, so the follow-up note below cannot be skipped merely
    // because its buffer is missing.
    a.apply(buffer(9));
    auto follow = sampler_note(1, 2, 9);
    // Names voice 1 as the one this note continues. That voice was cut with its buffer, so there
    // is nothing to carry on from.
    follow.release_of = 1;
    a.apply(RC::NoteOn{follow});
    EXPECT_EQ(a.engines().sampler_counters.active_voices, 0u) << "skipped silently";
    EXPECT_EQ(a.ws().failed_note_on_count, 0u);
    auto invalid = sampler_note(1, 3, 9);
    invalid.ids_valid = false;
    a.apply(RC::NoteOn{invalid});
    EXPECT_EQ(a.ws().failed_note_on_count, 1u);
}

TEST(ApplyVoices, ReleaseAllReachesOnlyThePlaybackScope) {
    Applier a;
    a.apply(buffer(1));
    a.apply(RC::NoteOn{sampler_note(1, 1, 1, 0)});
    a.apply(RC::NoteOn{sampler_note(1, 2, 1, 1)});  // monitor
    a.apply(RC::ReleaseAll{});
    // Counts a voice that is gone as released. The check that voice 2 is not released therefore
    // also requires it to be still sounding.
    const auto released = [&](std::uint32_t voice) {
        for (const auto& v : a.engines().sampler_voices)
            if (v.active && v.voice_id == voice) return v.released();
        return true;
    };
    EXPECT_TRUE(released(1));
    EXPECT_FALSE(released(2));
    // Unlike ReleaseAll, this one also reaches the monitor voice.
    a.apply(RC::SamplerAllNotesOff{false});
    EXPECT_TRUE(released(2));
}

// One scheduled entry goes through three kills in turn. The synth kill and the sampler kill
// limited to the monitor scope must leave it; the sampler kill that names no scope empties the
// schedule. The order matters, as the last command removes what the others are checked against.
TEST(ApplyVoices, KillingSamplerVoicesClearsTheScheduleButKillingSynthVoicesDoesNot) {
    Applier a;
    a.schedule(RC::NoteOff{1, 1, 0}, 9.0);
    a.apply(R"({"type":"kill_synth_voices","resetTails":false})");
    EXPECT_EQ(a.ws().scheduled_index.size(), 1u);
    a.apply(R"({"type":"kill_sampler_voices","voiceScope":"monitor","resetTails":false})");
    EXPECT_EQ(a.ws().scheduled_index.size(), 1u);
    a.apply(R"({"type":"kill_sampler_voices","resetTails":false})");
    EXPECT_TRUE(a.ws().scheduled_index.empty());
}

// The first note names no scope and is taken as playback, so the kill of that scope ends it and
// leaves the monitor voice. A kill that names no scope ends what is left.
TEST(ApplyVoices, KillingSynthVoicesOfTheScopeSparesTheOthers) {
    Applier a;
    a.apply(R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":1}})");
    a.apply(R"({"type":"synth_note_on","layer":{"trackId":1,"voiceId":2,"voiceScope":"monitor"}})");
    a.apply(R"({"type":"kill_synth_voices","voiceScope":"playback"})");
    EXPECT_EQ(synth_voice(a.engines(), 1, 1), nullptr);
    EXPECT_NE(synth_voice(a.engines(), 1, 2), nullptr);
    a.apply(R"({"type":"kill_synth_voices"})");
    EXPECT_EQ(active_synth(a.engines()), 0u);
}

// ---- reset, install and park ----

TEST(ApplyReset, ResetKeepsTheConfiguredVoiceLimits) {
    auto config = small_config();
    config.max_synth_voices = 16;
    config.max_voices = 32;
    Applier a(config);
    // Prepares the fresh containers before the reset is applied. The reset swaps them in; building
    // them at that point would allocate and fail the Applier's check.
    a.runtime->reset_payloads.ensure();
    a.apply(RC::Reset{true, 9});
    // The limits come from the configuration, 16 and 32, and not from the engine's defaults: a
    // reset clears the sound but must not change how many voices may play.
    EXPECT_EQ(a.engines().synth.voice_limit, 16u);
    EXPECT_EQ(a.engines().sampler_voice_limit, 32u);
    EXPECT_EQ(a.ws().generation, 9u);
}

TEST(ApplyReset, ResetReturnsTheWorkspaceToItsStartAndRetiresTheOldContainers) {
    Applier a;
    a.apply(buffer(3));
    a.apply(RC::UpsertTrack{2, 0.5f, 0.0f, false, false});
    a.apply(RC::SetTransport{rc::TimePosition::seconds(4.0), {}, false, 0.0f, true, false, false});
    a.apply(RC::SetLoopRegion{rc::TimePosition::seconds(1.0), rc::TimePosition::seconds(2.0), true});
    a.apply(R"({"type":"set_master","gain":0.5})");
    a.schedule(RC::NoteOff{1, 1, 0}, 9.0);
    // Set by hand, since nothing is rendered in this test, to a value that a reset to zero would
    // visibly lose.
    a.ws().engine_clock_seconds = 3.0;
    a.runtime->drain_retired();
    a.runtime->reset_payloads.ensure();
    a.apply(RC::Reset{true, 1});
    rw::RenderWorkspace& ws = a.ws();
    EXPECT_EQ(ws.owned_buffers.size(), 0u);
    EXPECT_EQ(ws.track_map.size(), 0u);
    // The tracks that were in use went back to the pool, so it is as full as at the start; a track
    // left out would be lost to later upserts.
    EXPECT_EQ(ws.track_pool.size(), ws.track_count);
    EXPECT_TRUE(ws.scheduled_index.empty());
    EXPECT_FALSE(ws.playing);
    EXPECT_EQ(ws.transport_position, 0.0);
    EXPECT_EQ(ws.engine_clock_seconds, 3.0) << "the schedule clock runs on";
    EXPECT_EQ(ws.master_gain.current, 1.0f);
    EXPECT_TRUE(ws.loop_enabled) << "the loop region stays";
    EXPECT_EQ(a.engines().sampler_counters.registered_buffers, 0u);
    // The old containers leave as a single item, so the number of buffers held does not decide how
    // much room the retired queue needs.
    EXPECT_EQ(a.runtime->retired_queue.size(), 1u) << "the payload, holding the old buffers";
}

// The first reset of a unit uses up the one prepared payload. The second has none, so it empties
// the workspace in place and hands the arrays back singly, which stays bounded by what the unit
// itself registered in between.
TEST(ApplyReset, ALaterResetOfAUnitHandsBackOnlyWhatTheUnitRegistered) {
    Applier a;
    a.apply(buffer(1));
    a.runtime->drain_retired();
    // As a unit sends [reset, register 2, register 3, reset]: one payload.
    RC::Batch batch;
    a.runtime->reset_payloads.ensure();
    batch.commands.push_back(RC::Reset{true, 1});
    batch.commands.push_back(buffer(2));
    batch.commands.push_back(buffer(3));
    // The false flag tells this reset that no payload is waiting for it.
    batch.commands.push_back(RC::Reset{false, 2});
    a.apply(RC::Batch{std::move(batch.commands), 4});
    EXPECT_EQ(a.ws().owned_buffers.size(), 0u);
    // The payload (buffer 1), buffers 2 and 3 one by one, and the batch array.
    EXPECT_EQ(a.runtime->retired_queue.size(), 4u);
}

// The new workspace takes the place of the old contents, while the voice engines are carried over
// and not rebuilt. A command still waiting in the old workspace is dropped, but it must be counted
// as consumed or the sender's accounting would wait for it for good.
TEST(ApplyInstall, InstallExchangesTheContentsAndCountsAWaitingCommand) {
    Applier a;
    a.apply(RC::UpsertTrack{2, 0.5f, 0.0f, false, false});
    a.ws().pending_command.emplace(RC::AllNotesOff{});
    auto next = rw::RenderWorkspace::prebuilt(small_config(), 1);
    // An install makes the workspace live if it carries the runtime's current generation; the next
    // test shows what happens with one that has fallen behind.
    next->generation = a.runtime->install_generation.load();
    const auto* voices = a.ws().voices.get();
    const auto consumed = a.runtime->commands_consumed.load();
    a.apply(RC::InstallWorkspace{rc::Owned<rw::RenderWorkspace>::adopt(std::move(next))});
    EXPECT_EQ(a.ws().track_map.size(), 0u);
    EXPECT_EQ(a.ws().voices.get(), voices) << "the voice engines moved over";
    EXPECT_FALSE(a.ws().pending_command.has_value());
    EXPECT_EQ(a.runtime->commands_consumed.load(), consumed + 1) << "the dropped waiting command";
    // The old workspace goes back through the retired queue, since freeing it while the command is
    // applied is not allowed.
    EXPECT_EQ(a.runtime->retired_queue.size(), 1u);
    EXPECT_TRUE(a.runtime->workspace_live.load());
}

// The first workspace takes its generation before the second configure begins, so it is out of
// date when it arrives. It must not end the reconfiguring state or go live; the workspace stamped
// after the configure does both.
TEST(ApplyInstall, AnInstallOfAnOlderConfigureLeavesTheRuntimeReconfiguring) {
    Applier a;
    // Configure #2 begins while #1's workspace is still on its way.
    auto older = rw::RenderWorkspace::prebuilt(small_config(), 1);
    older->generation = a.runtime->install_generation.load();
    {
        // The backlog is passed to begin_configure, so its lock is held for the call and released
        // at the end of the block, before the installs.
        std::lock_guard lock(a.runtime->backlog_lock);
        (void)a.runtime->begin_configure(a.runtime->backlog);
    }
    a.apply(RC::InstallWorkspace{rc::Owned<rw::RenderWorkspace>::adopt(std::move(older))});
    EXPECT_TRUE(a.runtime->reconfiguring.load());
    EXPECT_FALSE(a.runtime->workspace_live.load());
    auto newer = rw::RenderWorkspace::prebuilt(small_config(), 1);
    newer->generation = a.runtime->install_generation.load();
    a.apply(RC::InstallWorkspace{rc::Owned<rw::RenderWorkspace>::adopt(std::move(newer))});
    EXPECT_FALSE(a.runtime->reconfiguring.load());
    EXPECT_TRUE(a.runtime->workspace_live.load());
}

// Parking has two steps. The command clears the schedule and voices and takes the workspace out of
// use; park_workspace then sets the voice engines aside and retires the rest, which needs a free
// place in the retired queue.
TEST(ApplyPark, ParkResetsTheEnginesAndWaitsForRoomToRetire) {
    Applier a;
    a.apply(buffer(4));
    a.apply(RC::NoteOn{sampler_note(1, 1, 4)});
    a.schedule(RC::NoteOff{1, 1, 0}, 3.0);
    a.apply(RC::ParkWorkspace{});
    EXPECT_TRUE(a.ws().scheduled_index.empty());
    EXPECT_EQ(a.engines().sampler_counters.active_voices, 0u);
    EXPECT_EQ(a.engines().synth.voice_limit, 128u) << "a parked block keeps the engine's default";
    EXPECT_FALSE(a.runtime->workspace_live.load());
    a.runtime->drain_retired();
    const auto filler = samples(1);
    // Fills the queue to the brim, so the workspace has nowhere to go.
    while (a.runtime->retired_queue.try_push(hub::Retired{hub::Retired::SampleBuffer{filler, filler, {}}})) {}
    const auto* engines = a.ws().voices.get();
    // Without room the call reports false and changes nothing: the workspace stays live with the
    // same engines, so the caller can simply try again later.
    EXPECT_FALSE(wc::park_workspace(*a.runtime, a.render.live, a.render.parked));
    EXPECT_TRUE(a.render.live);
    EXPECT_EQ(a.ws().voices.get(), engines);
    a.runtime->drain_retired();
    // Once the queue is drained the same call succeeds, and the parked engines are the very same
    // block as before, kept for reuse and not rebuilt.
    EXPECT_TRUE(wc::park_workspace(*a.runtime, a.render.live, a.render.parked));
    EXPECT_FALSE(a.render.live);
    EXPECT_EQ(a.render.parked.get(), engines);
    EXPECT_TRUE(wc::park_workspace(*a.runtime, a.render.live, a.render.parked)) << "nothing left to park";
}

}  // namespace

}  // namespace apply_commands_test
