// The plan track pass on a playing workspace: parameters a dropped
// automation lane drove go back to the new plan's values, the instrument
// patch is sent only when the instrument's identity changes (live patches
// stay otherwise), and live-edited effect slots keep their live settings.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "effects/effect_slot.h"
#include "plan_engine.h"

namespace plan_track_pass_test {

namespace {

using namespace plan_play;
namespace es = effect_slot;
using automation::AutomationTarget;
using automation::PlaybackAutomationLane;

rw::TrackState& track_of(PlanEngine& e, std::uint32_t id) {
    rw::TrackState* t = e.ws().track_map.find(id);
    EXPECT_NE(t, nullptr) << "track " << id;
    return *t;
}

// A lane holding one value over the whole plan.
PlaybackAutomationLane steady_lane(std::string id, AutomationTarget target, double value) {
    PlaybackAutomationLane lane;
    lane.lane_id = std::move(id);
    lane.track_id = "t1";
    lane.target = std::move(target);
    lane.points = {{0.0, value, std::nullopt}, {1000.0, value, std::nullopt}};
    return lane;
}
AutomationTarget volume() { return {AutomationTarget::Track{"t1", "volume"}}; }
AutomationTarget pan() { return {AutomationTarget::Track{"t1", "pan"}}; }
AutomationTarget feedback() { return {AutomationTarget::Effect{"t1", 0, "feedback"}}; }

nlohmann::json delay(double feedback_value) {
    return {{"kind", "delay"}, {"enabled", true}, {"timeSeconds", 0.1}, {"feedback", feedback_value}};
}

PlaybackPlan one_track(float gain, double plan_feedback, std::vector<PlaybackAutomationLane> lanes) {
    PlaybackPlan p = plan({track(1, sampler_program(), {})});
    p.tracks[0].gain = gain;
    p.tracks[0].effects = {delay(plan_feedback)};
    p.automation_lanes = std::move(lanes);
    return p;
}

float slot_param(PlanEngine& e, std::size_t index) {
    return track_of(e, 1).effect_slots[0].values[es::HEADER_VALUES + index];
}

// The old plan automates the volume (-12 dB) and the delay's feedback (0.8)
// of a track whose pan and delay were edited live (so the pass leaves its
// parameters and effects alone). What the new plan still automates follows
// its lane; what it drops returns to its own value, also when it has no
// lanes at all (every plan carries an evaluator).
TEST(PlanTrackPass, ParametersOfADroppedLaneReturnToTheNewPlansValues) {
    const float minus_12 = std::pow(10.0f, -12.0f / 20.0f);
    const float minus_6 = std::pow(10.0f, -6.0f / 20.0f);
    struct Case {
        const char* name;
        std::vector<PlaybackAutomationLane> lanes;
        float gain;
        float feedback_value;
        float pan;
    };
    const Case cases[] = {
        {"both dropped", {steady_lane("p", pan(), 0.3)}, 0.8f, 0.3f, 0.3f},
        {"volume kept", {steady_lane("v", volume(), -6.0), steady_lane("p", pan(), 0.3)}, minus_6, 0.3f, 0.3f},
        {"feedback kept", {steady_lane("f", feedback(), 0.6)}, 0.8f, 0.6f, 0.5f},  // the live pan stays
        {"no lanes at all", {}, 0.8f, 0.3f, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanEngine e;
        const auto first = one_track(1.0f, 0.2, {steady_lane("v", volume(), -12.0), steady_lane("f", feedback(), 0.8)});
        e.install(first);
        e.transport(0.0, true);
        e.play_for(0.01);  // the plan's track exists
        e.send(Json{{"type", "set_track_params"}, {"trackId", 1}, {"pan", 0.5}});
        e.send(Json{{"type", "set_effect"}, {"trackId", 1}, {"slot", 0}, {"effect", delay(0.5)}});
        e.play_for(0.05);
        ASSERT_NEAR(track_of(e, 1).gain.target, minus_12, 1e-4f);
        ASSERT_FLOAT_EQ(slot_param(e, 1), 0.8f);
        const auto second = one_track(0.8f, 0.3, c.lanes);
        e.replace(second);
        e.play_for(0.05);
        EXPECT_NEAR(track_of(e, 1).gain.target, c.gain, 1e-4f);
        EXPECT_FLOAT_EQ(slot_param(e, 1), c.feedback_value);
        EXPECT_FLOAT_EQ(slot_param(e, 0), 0.1f) << "the live slot stays";
        EXPECT_FLOAT_EQ(track_of(e, 1).pan.target, c.pan);
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

// A synth track's patch, told by its filter cutoff.
nlohmann::json patch(double cutoff_hz) { return {{"filter", {{"enabled", true}, {"cutoffHz", cutoff_hz}}}}; }
PlaybackPlan synth_plan(const char* preset, double cutoff_hz) {
    return plan({track(1, synth_program(patch(cutoff_hz), preset), {})});
}

// The patch goes to the engine when the instrument's identity (its preset)
// changes, and then also replaces a live patch and clears its mark; with
// the same identity the engine keeps what it has, live patch or not.
TEST(PlanTrackPass, TheInstrumentPatchIsSentOnlyWhenItsIdentityChanges) {
    struct Step {
        const char* preset;  // null: a live patch of 3000 Hz instead of a plan
        double cutoff_hz;
        float heard_hz;
        bool marked;  // the instrument's live mark afterwards
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"same preset keeps the patch", {{"pad", 1000, 1000, false}, {"pad", 2000, 1000, false}}},
        {"a new preset sends its patch", {{"pad", 1000, 1000, false}, {"lead", 2000, 2000, false}}},
        {"a live patch stays under the same preset",
         {{"pad", 1000, 1000, false}, {nullptr, 0, 3000, true}, {"pad", 2000, 3000, true}}},
        {"a new preset replaces a live patch and clears the mark",
         {{"pad", 1000, 1000, false},
          {nullptr, 0, 3000, true},
          {"lead", 2000, 2000, false},
          {"lead", 1000, 2000, false}}},
        {"a live patch before the first plan stays", {{nullptr, 0, 3000, true}, {"pad", 1000, 3000, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanEngine e;
        e.transport(0.0, true);
        bool first = true;
        std::size_t n = 0;
        for (const Step& s : c.steps) {
            if (s.preset == nullptr) {
                e.send(Json{{"type", "set_synth_patch"}, {"trackId", 1}, {"patch", patch(3000)}});
            } else {
                const auto p = synth_plan(s.preset, s.cutoff_hz);
                if (first) e.install(p);
                else e.replace(p);
                first = false;
            }
            e.play_for(0.02);
            EXPECT_FLOAT_EQ(e.ws().voices.get()->synth.track_patches[1].patch.cutoff_hz, s.heard_hz) << "step " << n;
            EXPECT_EQ((track_of(e, 1).live_marks & 4) != 0, s.marked) << "step " << n;
            ++n;
        }
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

// With the effects mark (a live edit on the track), a plan slot is applied
// unless the track slot and the plan slot both hold the same kind, routing
// and bus; an empty plan slot over an empty track slot changes nothing.
TEST(PlanTrackPass, LiveEditedEffectsKeepTheirSettingsWhereThePlanHasTheSameEffect) {
    const nlohmann::json plan_delay = {{"kind", "delay"}, {"enabled", true}, {"timeSeconds", 0.1}};
    struct Case {
        const char* name;
        std::optional<nlohmann::json> live;  // the live set_effect (none: no live edit)
        nlohmann::json planned;              // the new plan's slot 0
        float kind;
        float time_seconds;  // parameter 0 afterwards
        float enabled;
    };
    const nlohmann::json live_delay = {{"kind", "delay"}, {"enabled", true}, {"timeSeconds", 0.3}};
    const nlohmann::json live_off = {{"kind", "delay"}, {"enabled", false}, {"timeSeconds", 0.3}};
    const nlohmann::json as_send = {
        {"kind", "delay"}, {"enabled", true}, {"route", "send"}, {"busId", 2}, {"timeSeconds", 0.1}};
    const nlohmann::json reverb = {{"kind", "reverb"}, {"enabled", true}, {"decaySeconds", 1.0}};
    const Case cases[] = {
        {"same effect: the live one stays", live_delay, plan_delay, 5, 0.3f, 1},
        {"same effect, disabled live: the live one stays", live_off, plan_delay, 5, 0.3f, 0},
        {"another kind: the plan's", live_delay, reverb, 7, 1.0f, 1},
        {"another routing: the plan's", live_delay, as_send, 5, 0.1f, 1},
        {"no live edit: the plan's", std::nullopt, plan_delay, 5, 0.1f, 1},
        {"an empty plan slot clears a live one", live_delay, nullptr, 0, 0.0f, 0},
        {"the live slot cleared: the plan's", nlohmann::json(nullptr), plan_delay, 5, 0.1f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanEngine e;
        auto first = plan({track(1, sampler_program(), {})});
        first.tracks[0].effects = {nlohmann::json{{"kind", "delay"}, {"enabled", true}, {"timeSeconds", 0.2}}};
        e.install(first);
        e.play_for(0.01);
        if (c.live) e.send(Json{{"type", "set_effect"}, {"trackId", 1}, {"slot", 0}, {"effect", *c.live}});
        e.play_for(0.01);
        auto second = plan({track(1, sampler_program(), {})});
        second.tracks[0].effects = {c.planned};
        e.replace(second);
        e.play_for(0.01);
        const auto& slot = track_of(e, 1).effect_slots[0];
        EXPECT_EQ(slot.values[es::H_KIND], c.kind);
        EXPECT_FLOAT_EQ(slot.values[es::HEADER_VALUES], c.time_seconds);
        EXPECT_EQ(slot.values[es::H_ENABLED], c.enabled);
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

}  // namespace

}  // namespace plan_track_pass_test
