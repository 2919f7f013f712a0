// Automation on the render thread: where segments split, the values lanes
// give at a transport position (linear, stepped, logarithmic), the commands
// those values become, full output lists, and that neither entry allocates.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "alloc_guard.h"
#include "engine_runtime/automation_evaluator.h"
#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/engine_playback_plan.h"
#include "engine_runtime/render_workspace.h"
#include "plan_builder.h"
#include "plan_fixtures.h"

namespace automation_evaluator_test {

namespace {

using namespace plan_builder;
using automation::AutomationCurve;
using automation::AutomationPoint;
using automation::AutomationTarget;
using automation::PlaybackAutomationLane;
using engine_runtime::automation_evaluator::AutomationEvaluator;
using engine_runtime::engine_playback_plan::PreparedPlaybackPlan;
using engine_runtime::runtime_commands::RuntimeCommand;
namespace rw = engine_runtime::render_workspace;

constexpr float RATE = 48000.0f;

// All lanes share one id, and CommandsByTarget even repeats a target. parse_playback_plan refuses
// both, but these tests hand the plan straight to prepare, so ids and point order need not obey
// the lane checks.
PlaybackAutomationLane lane(AutomationTarget target, std::vector<AutomationPoint> points,
                            std::optional<bool> enabled = std::nullopt) {
    PlaybackAutomationLane l;
    l.lane_id = "lane";
    // The pointer looks into target, so the id has to be copied before the next line moves target
    // away. A master target names no track and leaves track_id unset.
    if (const std::string* track = target.target_track_id()) l.track_id = *track;
    l.target = std::move(target);
    l.points = std::move(points);
    l.enabled = enabled;
    return l;
}

// With no curve the parameter decides how values move between points: feedback runs linearly, a Hz
// parameter geometrically, and an enum holds its value until the next point.
AutomationPoint point(double beat, double value, std::optional<AutomationCurve> curve = std::nullopt) {
    return {beat, value, curve};
}

AutomationTarget master_gain() { return {AutomationTarget::Master{"gain"}}; }
AutomationTarget track_param(const char* param) { return {AutomationTarget::Track{"t1", param}}; }

// An evaluator prepared from a plan with a synth track "t1" (engine id 1)
// holding a delay in slot 0, and the given lanes.
AutomationEvaluator evaluator(std::vector<PlaybackAutomationLane> lanes,
                              std::vector<PlaybackTempoMapSegment> tempo_map = {tempo(0, 120)}) {
    auto t = track(1, synth_program(), {});
    // The delay gives effect targets with slot 0 something to resolve to; the target itself holds
    // only a slot and a parameter name, and the kind comes from this entry.
    t.effects.push_back(plan_fixtures::parse(R"({"kind":"delay","wet":0.2})"));
    auto p = plan({t}, std::move(tempo_map));
    p.automation_lanes = std::move(lanes);
    auto prepared = PreparedPlaybackPlan::prepare(p, {256, 128, 256});
    // Dereferenced without a check: prepare has to produce an evaluator even for an empty lane
    // list, which SubdivisionOffsets asks for.
    return std::move(*prepared.plan.automation);
}

std::vector<std::uint64_t> offsets(const AutomationEvaluator& e, double start, std::uint64_t frames, float rate = RATE,
                                   std::size_t capacity = rw::SUBDIVISION_CAPACITY) {
    std::vector<std::uint64_t> out;
    // The reserved capacity is the limit under test. The evaluator is expected to cut its list to
    // fit and not to grow the vector.
    out.reserve(capacity);
    out.push_back(12345);  // replaced, not kept
    e.collect_subdivision_offsets_into(start, rate, frames, out);
    return out;
}

std::vector<RuntimeCommand> commands_at(const AutomationEvaluator& e, double seconds,
                                        std::size_t capacity = rw::GENERATED_COMMAND_CAPACITY) {
    std::vector<RuntimeCommand> out;
    out.reserve(capacity);
    e.runtime_commands_at_seconds_into(seconds, out);
    return out;
}

// The single command a lane gives at a position.
RuntimeCommand only_command(const AutomationEvaluator& e, double seconds) {
    auto commands = commands_at(e, seconds);
    EXPECT_EQ(commands.size(), 1u);
    // Keeps front() off an empty list. value_of does not know this command, so the caller reports
    // a second failure instead of comparing a made-up value.
    if (commands.empty()) return RuntimeCommand::ReleaseAll{};
    return std::move(commands.front());
}

using Offsets = std::vector<std::uint64_t>;

TEST(AutomationEvaluator, SubdivisionOffsets) {
    // Beat b is at frame 24000 b (120 bpm, 48 kHz); the segment starts at 1 s.
    auto at_frame = [](double frame) { return frame / 24000.0; };
    const auto none = evaluator({});
    // Without lane points a segment splits every 64 frames from its start, and its end is
    // excluded: 256 frames give no offset 256, 64 frames give just 0, and 65 frames add 64 for the
    // one frame left.
    EXPECT_EQ(offsets(none, 1.0, 256), (Offsets{0, 64, 128, 192}));
    EXPECT_EQ(offsets(none, 1.0, 64), (Offsets{0}));
    EXPECT_EQ(offsets(none, 1.0, 65), (Offsets{0, 64}));
    // A zero rate gives an empty list, without even offset 0, and the old content of the vector
    // still goes.
    EXPECT_EQ(offsets(none, 1.0, 256, 0.0f), Offsets{});

    // The points are out of order on purpose. Seen from the segment start they lie at 100, 64,
    // 255, 256 and -1: 64 is already on the grid and must appear once, 256 is the excluded end,
    // and -1 falls before the segment.
    const auto points = evaluator({lane(
        master_gain(), {point(at_frame(48000 + 100), 0), point(at_frame(48000 + 64), 0),
                        point(at_frame(48000 + 255), 0), point(at_frame(48000 + 256), 0), point(at_frame(47999), 0)})});
    EXPECT_EQ(offsets(points, 1.0, 256), (Offsets{0, 64, 100, 128, 192, 255}));
    // A full list loses the lane points first.
    EXPECT_EQ(offsets(points, 1.0, 256, RATE, 4), (Offsets{0, 64, 128, 192}));
    // Six places yield five offsets. That fits a duplicate holding a place until it is removed:
    // four grid offsets, 100 and the repeated 64 fill the list, so 255 finds no room.
    EXPECT_EQ(offsets(points, 1.0, 256, RATE, 6), (Offsets{0, 64, 100, 128, 192}));

    const auto disabled = evaluator({lane(master_gain(), {point(at_frame(48000 + 100), 0)}, false)});
    EXPECT_EQ(offsets(disabled, 1.0, 256), (Offsets{0, 64, 128, 192}));

    // A long segment: more than twenty entries, still ascending and distinct.
    const auto long_list = offsets(points, 1.0, 2048);
    Offsets expected;
    for (std::uint64_t f = 0; f < 2048; f += 64) expected.push_back(f);
    expected.insert(expected.begin() + 2, 100);
    // Index 5 counts the 100 just inserted: 0, 64, 100, 128, 192, then 255 ahead of 256. The lane
    // point at 256 is now inside the segment but coincides with the grid, so the list has 32 + 2
    // entries.
    expected.insert(expected.begin() + 5, 255);
    EXPECT_EQ(long_list, expected);
}

struct ValueCase {
    const char* name;
    std::vector<PlaybackAutomationLane> lanes;
    // Seconds, while the points are in beats. At 120 bpm a beat lasts half a second, so 1.5 s is
    // beat 3.
    double seconds;
    float expected;
};

// The one value the command of a lane carries.
float value_of(const RuntimeCommand& c) {
    if (const auto* m = c.get_if<RuntimeCommand::SetMaster>()) return m->gain;
    // A lane sets either gain or pan. If neither is set, -99 lies far outside the pan range of -1
    // to 1 and no expected value can match it.
    if (const auto* t = c.get_if<RuntimeCommand::SetTrackParams>()) return t->gain ? *t->gain : t->pan.value_or(-99.0f);
    if (const auto* e = c.get_if<RuntimeCommand::SetEffectParam>()) return e->value;
    if (const auto* i = c.get_if<RuntimeCommand::SetInstrumentParam>()) return i->value;
    if (const auto* w = c.get_if<RuntimeCommand::SetSynthModWheel>()) return w->value;
    if (const auto* x = c.get_if<RuntimeCommand::SetSynthExpression>()) return x->value;
    if (const auto* v = c.get_if<RuntimeCommand::SetSynthChannelVolume>()) return v->value;
    // The explicit failure matters because several cases expect 0, which the fallback below would
    // otherwise satisfy.
    ADD_FAILURE() << "not an automation command";
    return 0.0f;
}

TEST(AutomationEvaluator, LaneValues) {
    // An enum rounds at one half and does not interpolate. Between (0, 0) and (4, 1), 1.99 s is
    // beat 3.98; a linear value of 0.995 would round to 1, yet the expected value is still 0.
    const AutomationTarget time_mode{AutomationTarget::Effect{"t1", 0, "timeMode"}};
    const AutomationTarget feedback{AutomationTarget::Effect{"t1", 0, "feedback"}};
    // Hz values are interpolated on a logarithmic scale: halfway from 100 to 1000 gives the square
    // root of 100 * 1000, about 316.23, where a linear lane would give 550.
    const AutomationTarget cutoff{AutomationTarget::Instrument{"t1", "filter.cutoffHz"}};
    // Controller values are divided by 127 on the way into the command, so halfway from 0 to 127
    // arrives as 0.5.
    const AutomationTarget cc7{AutomationTarget::Midi{"t1", 7}};
    const ValueCase cases[] = {
        {"-70 dB is silence", {lane(master_gain(), {point(0, -70)})}, 1.0, 0.0f},
        {"below the range", {lane(master_gain(), {point(0, -90)})}, 1.0, 0.0f},
        {"0 dB", {lane(master_gain(), {point(0, 0)})}, 1.0, 1.0f},
        {"+12 dB clamps to +6",
         {lane(master_gain(), {point(0, 12)})},
         1.0,
         static_cast<float>(std::pow(10.0, 6.0 / 20.0))},
        {"no points: the default", {lane(master_gain(), {})}, 1.0, 1.0f},
        {"before the first point", {lane(feedback, {point(2, 0.5), point(4, 0.9)})}, 0.5, 0.5f},
        {"after the last point", {lane(feedback, {point(2, 0.5), point(4, 0.9)})}, 9.0, 0.9f},
        {"linear halfway", {lane(feedback, {point(2, 0.1), point(4, 0.9)})}, 1.5, 0.5f},
        {"clamped to the catalogue", {lane(feedback, {point(0, 2.0)})}, 1.0, 0.95f},
        {"step holds", {lane(feedback, {point(2, 0.1, AutomationCurve::Step), point(4, 0.9)})}, 1.99, 0.1f},
        {"enum below one half", {lane(time_mode, {point(0, 0.49)})}, 1.0, 0.0f},
        {"enum at one half", {lane(time_mode, {point(0, 0.5)})}, 1.0, 1.0f},
        {"enum between points", {lane(time_mode, {point(0, 0), point(4, 1)})}, 1.99, 0.0f},
        {"enum at the second point", {lane(time_mode, {point(0, 0), point(4, 1)})}, 2.0, 1.0f},
        {"Hz midpoint is geometric", {lane(cutoff, {point(0, 100), point(2, 1000)})}, 0.5, 316.22777f},
        {"Hz with a step", {lane(cutoff, {point(0, 100, AutomationCurve::Step), point(2, 1000)})}, 0.99, 100.0f},
        {"same beat twice", {lane(feedback, {point(0, 0.1), point(2, 0.2), point(2, 0.8)})}, 1.0, 0.8f},
        {"pan", {lane(track_param("pan"), {point(0, -1), point(4, 1)})}, 0.5, -0.5f},
        {"volume", {lane(track_param("volume"), {point(0, -6)})}, 0.5, static_cast<float>(std::pow(10.0, -6.0 / 20.0))},
        {"cc7 at 127", {lane(cc7, {point(0, 127)})}, 0.0, 1.0f},
        {"cc7 halfway", {lane(cc7, {point(0, 0), point(2, 127)})}, 0.5, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(value_of(only_command(evaluator(c.lanes), c.seconds)), c.expected, 1e-4);
    }
}

TEST(AutomationEvaluator, TimeFollowsTheTempoMap) {
    // 120 bpm for 4 beats (2 s), then 60 bpm: 3 s is beat 5.
    const AutomationTarget feedback{AutomationTarget::Effect{"t1", 0, "feedback"}};
    // The first 4 beats take 2 s and the last second adds one beat at 60 bpm, halfway between the
    // points. Had 120 bpm gone on, 3 s would be beat 6 and the value 0.9.
    const auto e = evaluator({lane(feedback, {point(4, 0.1), point(6, 0.9)})}, {tempo(0, 120), tempo(4, 60)});
    EXPECT_NEAR(value_of(only_command(e, 3.0)), 0.5f, 1e-6);
    // A position before time 0 takes the first point's value.
    EXPECT_NEAR(value_of(only_command(e, -1.0)), 0.1f, 1e-6);
}

TEST(AutomationEvaluator, CommandsByTarget) {
    const auto e = evaluator({
        lane(master_gain(), {point(0, 0)}),
        lane(track_param("volume"), {point(0, 0)}),
        lane(track_param("pan"), {point(0, 0.25)}),
        lane(track_param("mute"), {point(0, 1)}),
        lane({AutomationTarget::Effect{"t1", 0, "wet"}}, {point(0, 0.3)}),
        lane({AutomationTarget::Instrument{"t1", "oscA.level"}}, {point(0, 0.4)}),
        lane({AutomationTarget::Midi{"t1", 1}}, {point(0, 127)}),
        lane({AutomationTarget::Midi{"t1", 10}}, {point(0, 0)}),
        lane({AutomationTarget::Midi{"t1", 11}}, {point(0, 64)}),
        lane({AutomationTarget::Track{"elsewhere", "volume"}}, {point(0, 0)}),
        lane(master_gain(), {point(0, 0)}, false),
    });
    const auto commands = commands_at(e, 0.5);
    // Eleven lanes give seven commands in lane order. Mute, controller 11, the lane on a track
    // outside the plan and the disabled lane give none. The assertion must stop the test here,
    // since the lines below index the list and dereference get_if unchecked.
    ASSERT_EQ(commands.size(), 7u);

    const auto& master = *commands[0].get_if<RuntimeCommand::SetMaster>();
    EXPECT_EQ(master.ramp_ms, 0.0f);
    const auto& volume = *commands[1].get_if<RuntimeCommand::SetTrackParams>();
    // The command carries the engine's numeric track id, resolved from the lane's "t1".
    EXPECT_EQ(volume.track_id, 1u);
    EXPECT_EQ(volume.gain, 1.0f);
    // A volume lane leaves the other fields empty, so it says nothing about the pan that the next
    // lane sets.
    EXPECT_FALSE(volume.pan || volume.mute || volume.solo);
    EXPECT_EQ(volume.ramp_ms, 0.0f);
    const auto& pan = *commands[2].get_if<RuntimeCommand::SetTrackParams>();
    EXPECT_EQ(pan.pan, 0.25f);
    EXPECT_FALSE(pan.gain.has_value());
    const auto& wet = *commands[3].get_if<RuntimeCommand::SetEffectParam>();
    EXPECT_EQ(wet.track_id, 1u);
    EXPECT_EQ(wet.slot_index, 0u);
    EXPECT_EQ(wet.ramp_ms, 0.0f);
    EXPECT_EQ(wet.param.kind, *effect_slot_record::kind_wire("delay"));
    EXPECT_FLOAT_EQ(wet.value, 0.3f);
    const auto& level = *commands[4].get_if<RuntimeCommand::SetInstrumentParam>();
    EXPECT_EQ(level.name, "oscA.level");
    EXPECT_FLOAT_EQ(level.value, 0.4f);
    EXPECT_EQ(commands[5].get_if<RuntimeCommand::SetSynthModWheel>()->channel, 1u);
    EXPECT_EQ(commands[5].get_if<RuntimeCommand::SetSynthModWheel>()->value, 1.0f);
    EXPECT_EQ(commands[6].get_if<RuntimeCommand::SetSynthExpression>()->value, 0.0f);
}

TEST(AutomationEvaluator, AFullCommandListDropsTheLaterLanes) {
    const auto e = evaluator({lane(track_param("volume"), {point(0, 0)}), lane(track_param("pan"), {point(0, 0)}),
                              lane(master_gain(), {point(0, 0)})});
    const auto two = commands_at(e, 0.0, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(two[0].is<RuntimeCommand::SetTrackParams>());
    EXPECT_TRUE(two[1].is<RuntimeCommand::SetTrackParams>());
    // With no capacity at all the list stays empty; the evaluator must not make room for a first
    // command.
    EXPECT_TRUE(commands_at(e, 0.0, 0).empty());
}

TEST(AutomationEvaluator, RenderThreadEntriesAllocateNothing) {
    std::vector<PlaybackAutomationLane> lanes;
    std::vector<AutomationPoint> points;
    // 512 points is the most a parsed lane may hold. They are an eighth of a beat apart, and the
    // values 0 to 0.6 stay inside the feedback range.
    for (int i = 0; i < 512; ++i) points.push_back(point(0.125 * i, (i % 7) * 0.1));
    lanes.push_back(lane({AutomationTarget::Effect{"t1", 0, "feedback"}}, points));
    lanes.push_back(lane({AutomationTarget::Instrument{"t1", "filter.cutoffHz"}}, {point(0, 100), point(64, 5000)}));
    lanes.push_back(lane(master_gain(), {point(0, -20), point(8, 0)}));
    lanes.push_back(lane({AutomationTarget::Midi{"t1", 7}}, {point(0, 0), point(16, 127)}));
    const auto e = evaluator(std::move(lanes));
    std::vector<std::uint64_t> offsets_list;
    // Both lists get their full capacity before the guard starts, so any allocation counted below
    // comes from the evaluator's two entries.
    offsets_list.reserve(rw::SUBDIVISION_CAPACITY);
    std::vector<RuntimeCommand> commands;
    commands.reserve(rw::GENERATED_COMMAND_CAPACITY);
    std::size_t produced = 0;
    {
        test_support::AllocGuard guard;
        for (int block = 0; block < 2000; ++block) {
            const double start = block * 256.0 / RATE;
            e.collect_subdivision_offsets_into(start, RATE, 256, offsets_list);
            for (std::uint64_t offset : offsets_list) {
                e.runtime_commands_at_seconds_into(start + static_cast<double>(offset) / RATE, commands);
                produced += commands.size();
            }
        }
        EXPECT_EQ(guard.allocations(), 0u);
        // The command list is refilled on each call, so a command that owned heap memory would
        // show up here when it is dropped.
        EXPECT_EQ(guard.frees(), 0u);
    }
    // 2000 blocks, at least 4 grid offsets and 4 lanes make 32000 commands. The count must be
    // greater because feedback points fall every 3000 frames, often off the 64-frame grid, and add
    // offsets of their own.
    EXPECT_GT(produced, 2000u * 4 * 4);
}

}  // namespace

}  // namespace automation_evaluator_test
