// Automation lanes: the parameter catalogue, target identity and the lane
// checks with their order.
#include <gtest/gtest.h>

#include "plan_fixtures.h"
#include "plans/automation.h"
#include "plans/automation_json.h"
#include "plans/playback_plan.h"

namespace automation_test {

namespace {

using automation::AutomationTarget;
using automation::lookup_param_spec_for_lane;
using nlohmann::json;
using plan_fixtures::parse;
using plan_fixtures::with;
using plan_fixtures::with_edits;

AutomationTarget target(std::string_view text) {
    AutomationTarget t;
    // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that returns one. After a failed read the caller goes on with whatever t holds.
    EXPECT_TRUE(automation_json::read_target(parse(text), t)) << text;
    return t;
}

TEST(AutomationCatalogue, EveryEffectRowIsFoundByKindAndParam) {
    // The rows add up to 3 + 3 + 4 + 2 + 3 + 2 + 3 = 20 parameters, the number checked after the
    // loop. A new effect row in the catalogue needs an entry here and a higher count.
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"filter", {"cutoffHz", "q", "mix"}},
        {"reverb", {"wet", "sendLevel", "decaySeconds"}},
        {"delay", {"wet", "sendLevel", "feedback", "timeMode"}},
        {"distortion", {"amount", "wet"}},
        {"chorus", {"depth", "wet", "sendLevel"}},
        {"compressor", {"thresholdDb", "ratio"}},
        {"eq", {"lowDb", "midDb", "highDb"}},
    };
    std::size_t found = 0;
    for (const auto& [kind, params] : rows)
        for (const char* param : params) {
            // An effect target holds a slot but no kind, so the caller has to find the kind in the
            // track's effects and pass it in. The same parameter name, such as wet, belongs to
            // several kinds.
            const auto* spec = lookup_param_spec_for_lane(AutomationTarget{AutomationTarget::Effect{"t", 0, param}},
                                                          kind, std::nullopt);
            ASSERT_NE(spec, nullptr) << kind << " " << param;
            EXPECT_EQ(spec->id, std::string("effect.") + kind + "." + param);
            EXPECT_EQ(spec->flags[0], 3);
            EXPECT_LE(spec->min, spec->default_value);
            EXPECT_LE(spec->default_value, spec->max);
            ++found;
        }
    EXPECT_EQ(found, 20u);
    // A kind without rows gives nullptr and no error of its own. Plan validation turns that into
    // "Unknown automation target", as its limiter case shows.
    for (const char* kind : {"limiter", "spectrum", "Filter", ""})
        EXPECT_EQ(
            lookup_param_spec_for_lane(AutomationTarget{AutomationTarget::Effect{"t", 0, "wet"}}, kind, std::nullopt),
            nullptr)
            << kind;
    // Without any kind an effect parameter cannot be found, even a name that several effects
    // share.
    EXPECT_EQ(lookup_param_spec_for_lane(AutomationTarget{AutomationTarget::Effect{"t", 0, "wet"}}, std::nullopt,
                                         std::nullopt),
              nullptr);
}

TEST(AutomationCatalogue, RecordsHoldTheirRangesAndFlags) {
    struct Row {
        AutomationTarget target;
        // The effect and instrument kinds are passed beside the target, which does not name them.
        // Master and track targets are looked up with neither.
        std::optional<std::string_view> effect;
        std::optional<std::string_view> instrument;
        const char* id;
        const char* label;
        const char* unit;
        double min, max, def;
        std::array<std::uint8_t, 4> flags;
    };
    using T = AutomationTarget;
    // The lookup knows nothing of a plan: slot 3 is accepted without any effects list, and CC7 is
    // found even for an "audio" instrument. Refusing a MIDI lane on an audio track is left to plan
    // validation. The same parameter name can also have different limits, such as cutoffHz with
    // 20000 for the filter effect and filter.cutoffHz with 18000 for the synth.
    const Row rows[] = {
        {T{T::Master{"gain"}}, {}, {}, "master.gain", "Master Gain", "dB", -70, 6, 0, {2, 1, 0, 0}},
        {T{T::Track{"a", "volume"}}, {}, {}, "track.volume", "Volume", "dB", -70, 6, 0, {0, 1, 0, 0}},
        {T{T::Track{"a", "pan"}}, {}, {}, "track.pan", "Pan", "normalized", -1, 1, 0, {1, 0, 0, 1}},
        {T{T::Effect{"a", 3, "cutoffHz"}},
         "filter",
         {},
         "effect.filter.cutoffHz",
         "Filter Cutoff",
         "Hz",
         20,
         20000,
         20000,
         {3, 1, 0, 0}},
        {T{T::Effect{"a", 0, "feedback"}},
         "delay",
         {},
         "effect.delay.feedback",
         "Delay Feedback",
         "normalized",
         0,
         0.95,
         0.25,
         {3, 0, 0, 0}},
        {T{T::Effect{"a", 0, "timeMode"}},
         "delay",
         {},
         "effect.delay.timeMode",
         "Delay Time Mode",
         "enum",
         0,
         1,
         0,
         {3, 2, 1, 0}},
        {T{T::Effect{"a", 0, "decaySeconds"}},
         "reverb",
         {},
         "effect.reverb.decaySeconds",
         "Reverb Decay",
         "seconds",
         0.1,
         10,
         1.5,
         {3, 0, 0, 0}},
        {T{T::Effect{"a", 0, "thresholdDb"}},
         "compressor",
         {},
         "effect.compressor.thresholdDb",
         "Compressor Threshold",
         "dB",
         -80,
         0,
         -18,
         {3, 0, 0, 0}},
        {T{T::Instrument{"a", "levelDb"}},
         {},
         "sampler",
         "instrument.sampler.levelDb",
         "Sampler Level",
         "dB",
         -24,
         24,
         0,
         {4, 1, 0, 0}},
        {T{T::Instrument{"a", "release"}},
         {},
         "sampler",
         "instrument.sampler.release",
         "Sampler Release",
         "normalized",
         0,
         1,
         0.5,
         {4, 0, 0, 0}},
        {T{T::Instrument{"a", "filter.cutoffHz"}},
         {},
         "synth",
         "instrument.synth.filter.cutoffHz",
         "Filter Cutoff",
         "Hz",
         20,
         18000,
         18000,
         {4, 1, 0, 0}},
        {T{T::Instrument{"a", "oscA.level"}},
         {},
         "synth",
         "instrument.synth.oscA.level",
         "Osc A Level",
         "normalized",
         0,
         1,
         1,
         {4, 0, 0, 0}},
        {T{T::Instrument{"a", "lfo1.rateHz"}},
         {},
         "synth",
         "instrument.synth.lfo1.rateHz",
         "LFO1 Rate",
         "Hz",
         0.01,
         40,
         1,
         {4, 1, 0, 0}},
        {T{T::Instrument{"a", "lfo1.depth"}},
         {},
         "synth",
         "instrument.synth.lfo1.depth",
         "LFO1 Depth",
         "normalized",
         -1,
         1,
         0,
         {4, 0, 0, 0}},
        {T{T::Midi{"a", 1}}, {}, {}, "midi.cc1", "Mod Wheel (CC1)", "midi", 0, 127, 0, {4, 0, 0, 0}},
        {T{T::Midi{"a", 7}}, {}, "audio", "midi.cc7", "Channel Volume (CC7)", "midi", 0, 127, 127, {4, 0, 0, 0}},
        {T{T::Midi{"a", 10}}, {}, "synth", "midi.cc10", "Expression (CC10)", "midi", 0, 127, 127, {4, 0, 0, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id);
        const auto* spec = lookup_param_spec_for_lane(r.target, r.effect, r.instrument);
        // ASSERT guards the dereferences below. It leaves the whole test, so the rows after a
        // missing record are not checked.
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->id, r.id);
        EXPECT_EQ(spec->label, r.label);
        EXPECT_EQ(spec->unit, r.unit);
        EXPECT_EQ(spec->min, r.min);
        EXPECT_EQ(spec->max, r.max);
        EXPECT_EQ(spec->default_value, r.def);
        EXPECT_EQ(spec->flags, r.flags);
    }
    // Names that the catalogue does not hold.
    EXPECT_EQ(lookup_param_spec_for_lane(T{T::Master{"volume"}}, {}, {}), nullptr);
    // Master calls its level "gain" and a track calls it "volume"; neither name is accepted for
    // the other.
    EXPECT_EQ(lookup_param_spec_for_lane(T{T::Track{"a", "gain"}}, {}, {}), nullptr);
    // levelDb belongs to the sampler, so another instrument kind, or none, finds nothing.
    EXPECT_EQ(lookup_param_spec_for_lane(T{T::Instrument{"a", "levelDb"}}, {}, "synth"), nullptr);
    EXPECT_EQ(lookup_param_spec_for_lane(T{T::Instrument{"a", "levelDb"}}, {}, "audio"), nullptr);
    EXPECT_EQ(lookup_param_spec_for_lane(T{T::Instrument{"a", "levelDb"}}, {}, std::nullopt), nullptr);
    EXPECT_EQ(lookup_param_spec_for_lane(T{T::Midi{"a", 2}}, {}, "synth"), nullptr);
}

TEST(AutomationTargets, TextIsTheIdentity) {
    // to_json writes the keys in a fixed order whatever order they were read in. This lets two
    // spellings of one target compare equal, which the duplicate check relies on.
    EXPECT_EQ(target(R"({"param":"pan","trackId":"a","kind":"track"})").to_json(),
              R"({"kind":"track","trackId":"a","param":"pan"})");
    // The kind is part of the identity: the same track and parameter under another kind is a
    // different target.
    EXPECT_NE(target(R"({"kind":"track","trackId":"a","param":"pan"})").to_json(),
              target(R"({"kind":"instrument","trackId":"a","param":"pan"})").to_json());
    // The largest 32-bit slot survives unchanged, the quote in the track id is escaped again, and
    // the unknown key x is dropped so that it cannot make two equal targets differ.
    EXPECT_EQ(target(R"({"kind":"effect","trackId":"t\"1","slot":4294967295,"param":"wet","x":1})").to_json(),
              R"({"kind":"effect","trackId":"t\"1","slot":4294967295,"param":"wet"})");
    // A MIDI target is identified by track and controller, so a stray param is dropped. Reading
    // accepts controller 255; whether a controller can be automated is decided later by the
    // catalogue lookup.
    EXPECT_EQ(target(R"({"kind":"midi","trackId":"t","controller":255,"param":"p"})").to_json(),
              R"({"kind":"midi","trackId":"t","controller":255})");
    // A target may also be an array: the kind first, then its fields in the order to_json writes
    // them.
    EXPECT_EQ(target(R"(["instrument","t","tone"])").to_json(),
              R"({"kind":"instrument","trackId":"t","param":"tone"})");
    EXPECT_EQ(target(R"({"kind":"master","param":"gain"})").clone(), target(R"(["master","gain"])"));
}

struct LaneCase {
    const char* name;
    json plan;
    const char* message;  // nullptr: the plan passes
};

void run(const std::vector<LaneCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole plan is parsed, so the message is that of the first check to fail. A case must
        // leave everything judged before its own rule valid.
        auto result = playback_plan::parse_playback_plan(c.plan);
        if (c.message == nullptr) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a plan that passed.
            EXPECT_TRUE(result.has_value()) << result.error().message();
        } else {
            // This leaves run() and skips the remaining cases of the list, since there is no error
            // to read from a plan that passed.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), c.message);
        }
    }
}

// Some cases need several edits to reach their check. For an unknown track, both the lane's
// trackId and the target's become "bass"; changing one alone would fail as a mismatch first. The
// sampler case also sets its point to 0.5 to fit the new parameter's range.
TEST(AutomationValidation, TargetsResolveAgainstTheirTracks) {
    // The edits address the fixture's lanes by index: 0 is m (master gain), 1 is v (track volume),
    // 2 is d (an effect on drums, which is track 0), 3 is i (an instrument parameter) and 4 is cc
    // (MIDI). Reordering the fixture would break these paths.
    run({
        {"track target without lane trackId", with("/automationLanes/1/trackId", "null"),
         "Invalid automation lane trackId for lane v"},
        {"track target with another lane trackId", with("/automationLanes/1/trackId", R"("lead")"),
         "Invalid automation lane trackId for lane v"},
        {"master lane with a trackId", with("/automationLanes/0/trackId", R"("drums")"),
         "Invalid automation lane trackId for lane m"},
        {"effect lane trackId differs", with("/automationLanes/2/trackId", R"("lead")"),
         "Invalid automation lane trackId for lane d"},
        {"effect on an unknown track",
         with_edits({{"/automationLanes/2/trackId", R"("bass")"}, {"/automationLanes/2/target/trackId", R"("bass")"}}),
         "Automation lane d references unknown trackId bass"},
        {"slot beyond the effects", with("/automationLanes/2/target/slot", "3"),
         "Unknown automation target for lane d"},
        {"empty slot", with("/automationLanes/2/target/slot", "0"), "Unknown automation target for lane d"},
        {"entry without a string kind", with("/tracks/0/effects/1", R"({"kind":5,"wet":1})"),
         "Unknown automation target for lane d"},
        {"entry that is not an object", with("/tracks/0/effects/1", R"(["delay"])"),
         "Unknown automation target for lane d"},
        {"kind without catalogue rows", with("/tracks/0/effects/1", R"({"kind":"limiter"})"),
         "Unknown automation target for lane d"},
        {"param of another effect", with("/automationLanes/2/target/param", R"("cutoffHz")"),
         "Unknown automation target for lane d"},
        {"midi controller 2", with("/automationLanes/4/target/controller", "2"),
         "Unknown automation target for lane cc"},
        {"midi on an audio track",
         with_edits({{"/automationLanes/4/trackId", R"("vox")"}, {"/automationLanes/4/target/trackId", R"("vox")"}}),
         "Unknown automation target for lane cc"},
        {"instrument param of the other instrument", with("/automationLanes/3/target/param", R"("levelDb")"),
         "Unknown automation target for lane i"},
        {"sampler instrument param",
         with_edits({{"/automationLanes/3/trackId", R"("drums")"},
                     {"/automationLanes/3/target/trackId", R"("drums")"},
                     {"/automationLanes/3/target/param", R"("tone")"},
                     {"/automationLanes/3/points/0/value", "0.5"}}),
         nullptr},
        {"filter kind found in slot 2",
         with_edits({{"/automationLanes/2/target/slot", "2"}, {"/automationLanes/2/target/param", R"("mix")"}}),
         nullptr},
        {"disabled lanes are still judged",
         with_edits({{"/automationLanes/1/enabled", "false"}, {"/automationLanes/1/points/0/value", "7"}}),
         "Automation lane v point value out of ParamSpec bounds"},
    });
}

// Duplicate targets are found through the target's content: lane d2 lists its keys in another
// order than to_json does and still collides with lane d. Bounds are inclusive, so volume passes
// at 6 and fails at 6.5, and 0.96 is fine for wet but above the 0.95 limit of feedback.
TEST(AutomationValidation, LaneIdsTargetsAndPoints) {
    run({
        {"same effect target under another lane id",
         with("/automationLanes/4",
              R"({"laneId":"d2","trackId":"drums",)"
              R"("target":{"param":"wet","slot":1,"trackId":"drums","kind":"effect"},"points":[]})"),
         "Duplicate automation target for lane d2"},
        {"equal times pass",
         with("/automationLanes/0/points",
              R"([{"timeBeats":1,"value":0},{"timeBeats":1,"value":1},{"timeBeats":2,"value":2}])"),
         nullptr},
        {"decreasing times",
         with("/automationLanes/0/points", R"([{"timeBeats":2,"value":0},{"timeBeats":1,"value":0}])"),
         "Automation lane m points must be sorted by timeBeats"},
        {"negative time", with("/automationLanes/0/points/0/timeBeats", "-0.5"), "timeBeats is out of range"},
        {"time beyond the beat range", with("/automationLanes/0/points/1/timeBeats", "1048576.5"),
         "timeBeats is out of range"},
        {"volume at its top", with("/automationLanes/1/points/0/value", "6"), nullptr},
        {"volume above its top", with("/automationLanes/1/points/0/value", "6.5"),
         "Automation lane v point value out of ParamSpec bounds"},
        {"wet of 0.96 passes", with("/automationLanes/2/points", R"([{"timeBeats":0,"value":0.96}])"), nullptr},
        {"delay feedback param above 0.95",
         with_edits({{"/automationLanes/2/target/param", R"("feedback")"},
                     {"/automationLanes/2/points", R"([{"timeBeats":0,"value":0.96}])"}}),
         "Automation lane d point value out of ParamSpec bounds"},
        {"empty lane id", with("/automationLanes/0/laneId", R"("")"), "automation laneId is missing or empty"},
        {"lane id used twice", with("/automationLanes/4/laneId", R"("m")"), "Duplicate automation laneId m"},
    });
}

TEST(AutomationValidation, ChecksRunInOrder) {
    json points513 = json::array();
    // One point more than the 512 allowed. Equal times count as sorted and 0 is within the gain
    // and volume ranges, so the count is the only rule these points break.
    for (int i = 0; i < 513; ++i) points513.push_back(json{{"timeBeats", 0.0}, {"value", 0.0}});
    // The plan is taken by value, so each case edits a copy of its own.
    auto with_points = [&](json plan, int lane) {
        plan["automationLanes"][lane]["points"] = points513;
        return plan;
    };
    // Each plan here breaks more than one rule, and the expected message shows which check comes
    // first. Reordering the checks in the parser changes the reported message and fails these
    // cases.
    run({
        // The parameter is looked up before the points are counted ...
        {"unknown target before point count", with_points(with("/automationLanes/1/target/param", R"("gain")"), 1),
         "Unknown automation target for lane v"},
        // ... and the points are counted before a track target's lane trackId is judged.
        {"point count before track lane check", with_points(with("/automationLanes/1/trackId", "null"), 1),
         "automation lane v exceeds 512 points"},
        {"point count before master lane check", with_points(with("/automationLanes/0/trackId", R"("drums")"), 0),
         "automation lane m exceeds 512 points"},
        // For an effect target the lane trackId is judged before the track exists.
        {"effect lane trackId before unknown track", with("/automationLanes/2/target/trackId", R"("bass")"),
         "Invalid automation lane trackId for lane d"},
        {"duplicate target before its points",
         with(
             "/automationLanes/4",
             R"({"laneId":"x","trackId":null,"target":{"kind":"master","param":"gain"},"points":[{"timeBeats":-1,"value":0}]})"),
         "Duplicate automation target for lane x"},
        {"lane count first",
         [] {
             json plan = plan_fixtures::full_plan();
             // The fixture's 5 lanes and 252 copies make 257, one over the limit. The copies also
             // repeat lane id m and its target, so the message shows that the lanes are counted
             // before any of them is judged.
             for (int i = 0; i < 252; ++i) plan["automationLanes"].push_back(plan["automationLanes"][0]);
             return plan;
         }(),
         "automationLanes exceeds 256 lanes (257)"},
    });
}

TEST(AutomationValidation, RepeatedTrackIdsResolveToTheLastTrack) {
    // Two tracks named "lead": the later one (an audio track) is the target's.
    json plan = plan_fixtures::full_plan();
    json second = plan["tracks"][2];
    second["trackId"] = "lead";
    // The copied track gets an engine id of its own, so that the repeated trackId is the only
    // clash with the tracks already there.
    second["engineTrackId"] = 9u;
    plan["tracks"].push_back(second);
    // Lane i targets "lead" and needs a synth parameter. The name now leads to the audio track,
    // which has no such parameter.
    run({{"instrument lane on the later audio track", plan, "Unknown automation target for lane i"}});

    // With the synth track last the same lanes pass.
    json swapped = plan_fixtures::full_plan();
    json first = swapped["tracks"][2];
    first["trackId"] = "lead";
    first["engineTrackId"] = 9u;
    // Inserting at the front makes the synth track the last "lead". The other tracks move up one
    // index, which does no harm because lanes refer to tracks by id.
    swapped["tracks"].insert(swapped["tracks"].begin(), first);
    // A pass also shows that a repeated trackId is not an error in itself; what counts is the
    // track it resolves to.
    run({{"instrument lane on the later synth track", swapped, nullptr}});
}

}  // namespace

}  // namespace automation_test
