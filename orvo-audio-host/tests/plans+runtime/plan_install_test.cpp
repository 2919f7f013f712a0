// Installing, replacing and clearing plans on a workspace that plays: the
// continuity counts of a replace, voices that go on sounding across an
// identical replace where a hard install restarts them, stopping with and
// without tails, and the plan's tracks carried onto the workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "effects/effect_slot.h"
#include "plan_engine.h"

namespace plan_install_test {

namespace {

using namespace plan_play;

// ---- continuity counts ----

// Track 1 plays groups "a" and "b", track 2 the two-note group "g"; every
// note lasts 8 s (16 beats at 120 bpm).
std::vector<PlaybackLaneEvent> track1_notes() { return {sharp_note("a", 1, 0.0, 16.0), sharp_note("b", 2, 0.0, 16.0)}; }
std::vector<PlaybackLaneEvent> track2_notes() {
    return {keyed(sharp_note("g1", 3, 0.0, 16.0), "g"), keyed(sharp_note("g2", 4, 0.0, 16.0), "g")};
}
PlaybackPlan base_plan(std::vector<PlaybackLaneEvent> t1 = track1_notes(),
                       std::vector<PlaybackLaneEvent> t2 = track2_notes()) {
    return plan({track(1, sampler_program(), std::move(t1)), track(2, sampler_program(), std::move(t2))});
}

struct ReplaceCase {
    std::string name;
    PlaybackPlan next;
    pps::ContinuityCounts expected;  // continued, retriggered, released, started
};

std::string replace_case_name(const testing::TestParamInfo<ReplaceCase>& info) { return info.param.name; }

std::vector<ReplaceCase> replace_cases() {
    auto t1 = track1_notes();
    auto t2 = track2_notes();
    std::vector<ReplaceCase> all;
    all.push_back({"Identical", base_plan(), {3, 0, 0, 0}});
    all.push_back({"LoneNoteChangesVelocity", base_plan({with_velocity(t1[0], 60), t1[1]}), {3, 0, 0, 0}});
    {
        auto other_buffer = t1[0];
        std::get<PlaybackLaneEvent::Sampler>(other_buffer.value).buffer_id = 2;
        all.push_back({"SameVelocityOtherBuffer", base_plan({other_buffer, t1[1]}), {2, 1, 0, 0}});
    }
    all.push_back({"OneOfTwoNotesChangesVelocity", base_plan(t1, {with_velocity(t2[0], 60), t2[1]}), {2, 1, 0, 0}});
    // A track losing one group and gaining another settles to a retrigger;
    // on different tracks to a release and a start.
    all.push_back({"GroupSwappedOnOneTrack", base_plan({sharp_note("d", 5, 0.0, 16.0), t1[1]}), {2, 1, 0, 0}});
    all.push_back(
        {"GroupMovedToAnotherTrack", base_plan({t1[1]}, {t2[0], t2[1], sharp_note("d", 5, 0.0, 16.0)}), {2, 0, 1, 1}});
    // A note starting exactly at the replace position is left to the next
    // segment and counts nothing.
    all.push_back(
        {"NoteStartingAtThePosition", base_plan({t1[0], t1[1], sharp_note("e", 6, 2.0, 1.0)}, t2), {3, 0, 0, 0}});
    return all;
}

class ReplaceWhilePlaying : public testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceWhilePlaying, CountsWhatContinues) {
    const ReplaceCase& c = GetParam();
    PlanEngine e;
    e.register_level(1, static_cast<std::size_t>(10 * e.rate()));
    e.register_level(2, static_cast<std::size_t>(10 * e.rate()), 0.25f);
    const auto first = base_plan();
    e.install(first);
    e.transport(0.0, true);
    e.play_for(1.0);  // beat 2
    ASSERT_EQ(e.playback_voices(), 4u);

    const auto fence = e.replace(c.next);
    e.play_for(0.05);
    const hub::AppliedPlanRecord applied = e.applied();
    EXPECT_EQ(applied.audio_generation, fence.audio_generation);
    ASSERT_EQ(applied.continuity_present, 1u);
    EXPECT_EQ(applied.continued, c.expected.continued);
    EXPECT_EQ(applied.retriggered, c.expected.retriggered);
    EXPECT_EQ(applied.released, c.expected.released);
    EXPECT_EQ(applied.started, c.expected.started);
    EXPECT_EQ(e.scheduler()->late_and_dropped, 0u);
    EXPECT_EQ(e.render_allocations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceWhilePlaying, testing::ValuesIn(replace_cases()), replace_case_name);

// A long pad among many short notes is kept apart in the span index; an
// identical replace must still see it once, and continue it.
TEST(PlanInstall, ALongPadAmongShortNotesContinues) {
    PlanEngine e;
    e.register_level(1, static_cast<std::size_t>(2 * e.rate()));
    std::vector<PlaybackLaneEvent> notes;
    for (int k = 0; k < 40; ++k)  // [k + 0.25, k + 1.25) s
        notes.push_back(sharp_note("n" + std::to_string(k), static_cast<std::uint32_t>(k + 1), 2.0 * k + 0.5, 2.0));
    notes.push_back(sharp_note("pad", 100, 77.0, 200.0));  // 38.5 s for 100 s
    const auto p = plan({track(1, sampler_program(), notes)});
    e.install(p);
    e.transport(39.0, true);
    e.play_for(0.01);
    ASSERT_EQ(e.playback_voices(), 2u);  // note 38 and the pad
    e.replace(p);
    e.play_for(0.01);
    const hub::AppliedPlanRecord applied = e.applied();
    ASSERT_EQ(applied.continuity_present, 1u);
    EXPECT_EQ(applied.continued, 2u);
    EXPECT_EQ(applied.retriggered, 0u);
    EXPECT_EQ(applied.released, 0u);
    EXPECT_EQ(applied.started, 0u);
    EXPECT_EQ(e.playback_voices(), 2u);
}

TEST(PlanInstall, AReplaceWhileStoppedOrAfterAClearIsAHardInstall) {
    PlanEngine e;
    e.register_level(1, static_cast<std::size_t>(10 * e.rate()));
    const auto p = base_plan();
    e.install(p);
    e.transport(0.0, true);
    e.play_for(0.5);

    // After a clear a replace continues nothing.
    e.clear();
    e.play_for(0.01);
    EXPECT_EQ(e.scheduler(), nullptr);
    EXPECT_EQ(e.playback_voices(), 0u);
    e.replace(p);
    e.play_for(0.05);
    EXPECT_EQ(e.applied().continuity_present, 0u);
    EXPECT_EQ(e.playback_voices(), 4u);  // restarted where they sound

    // Stopped: no continuity either, and nothing sounds.
    e.transport(1.0, false);
    e.replace(p);
    e.play_for(0.05);
    EXPECT_EQ(e.applied().continuity_present, 0u);
    EXPECT_EQ(e.playback_voices(), 0u);
    EXPECT_EQ(e.render_allocations, 0u);
}

TEST(PlanInstall, AFirstInstallAtZeroLeavesEventsAtZeroToTheNextSegment) {
    PlanEngine e;
    e.register_level(1, static_cast<std::size_t>(e.rate()));
    e.transport(0.0, true);
    const auto p = plan({track(1, sampler_program(), {sharp_note("a", 1, 0.0, 1.0)})});
    e.install(p);
    const auto left = e.play_for(0.1);
    const auto heard = onsets(left);
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_NE(e.scheduler(), nullptr);
    EXPECT_EQ(e.scheduler()->late_and_dropped, 0u);
    EXPECT_EQ(e.playback_voices(), 1u);
}

// ---- continuity heard ----

struct SwapCase {
    std::string name;
    hub::PlanKind kind;
    std::uint8_t velocity;  // of the new plan's note
    bool continues;
};

std::string swap_case_name(const testing::TestParamInfo<SwapCase>& info) { return info.param.name; }

class SwapHeard : public testing::TestWithParam<SwapCase> {};

// One note of constant level plays; the same plan (or one with another
// velocity) arrives mid-note. Continuing, the level holds through the swap
// and the voice count never moves; a hard install restarts the note.
TEST_P(SwapHeard, ContinuingVoicesShowNoDip) {
    const SwapCase& c = GetParam();
    PlanEngine e;
    e.register_level(1, static_cast<std::size_t>(10 * e.rate()));
    const auto note = [&](std::uint8_t velocity) {
        return plan({track(1, sampler_program(), {with_velocity(sharp_note("a", 1, 0.0, 16.0), velocity)})});
    };
    const auto first = note(100);
    e.install(first);
    e.transport(0.0, true);
    const auto before = e.play_for(1.0);
    const float steady = std::fabs(before.back());
    ASSERT_GT(steady, 0.0f);

    const auto next = note(c.velocity);
    e.publish(c.kind, &next);
    std::vector<float> after;
    std::uint32_t fewest_voices = 99;
    for (int block = 0; block < 40; ++block) {
        const auto left = e.play_for(static_cast<double>(e.config.block_size) / e.rate());
        after.insert(after.end(), left.begin(), left.end());
        fewest_voices = std::min(fewest_voices, e.playback_voices());
    }
    float lowest = steady;
    for (float v : after) lowest = std::min(lowest, std::fabs(v));
    if (c.continues) {
        EXPECT_EQ(e.applied().continued, 1u);
        EXPECT_EQ(fewest_voices, 1u);
        EXPECT_NEAR(lowest, steady, 1e-6f * steady);
    } else {
        EXPECT_EQ(e.applied().continuity_present, 0u);
        EXPECT_LT(lowest, 0.5f * steady);
    }
    // Either way the note sounds again at its level by the end.
    EXPECT_NEAR(std::fabs(after.back()), steady, 1e-6f * steady);
    EXPECT_EQ(e.render_allocations, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwapHeard,
                         testing::Values(SwapCase{"IdenticalReplace", hub::PlanKind::Replace, 100, true},
                                         SwapCase{"VelocityChangeReplace", hub::PlanKind::Replace, 60, true},
                                         SwapCase{"HardInstall", hub::PlanKind::Install, 100, false}),
                         swap_case_name);

// ---- stop with and without tails ----

TEST(PlanTransport, StoppingReleasesThePlansVoicesOrCutsThemWithResetTails) {
    for (const bool reset_tails : {false, true}) {
        SCOPED_TRACE(reset_tails ? "reset tails" : "keep tails");
        PlanEngine e;
        e.register_level(1, static_cast<std::size_t>(10 * e.rate()));
        auto long_release = sharp_note("a", 1, 0.0, 16.0);
        std::get<PlaybackLaneEvent::Sampler>(long_release.value).envelope =
            nlohmann::json{{"attackMs", 0.0}, {"releaseMs", 200.0}};
        const auto p = plan({track(1, sampler_program(), {long_release})});
        e.install(p);
        e.transport(0.0, true);
        const float steady = std::fabs(e.play_for(1.0).back());
        e.send(
            Json{{"type", "set_transport"}, {"positionSeconds", 1.0}, {"playing", false}, {"resetTails", reset_tails}});
        const auto tail = e.play_for(0.02);
        const std::span<const float> last(tail.end() - 64, tail.end());
        if (reset_tails) {
            EXPECT_EQ(e.playback_voices(), 0u);
            EXPECT_EQ(peak(tail), 0.0f);
        } else {
            EXPECT_EQ(e.playback_voices(), 1u);  // still in its release
            EXPECT_GT(peak(last), 0.0f);
            EXPECT_LT(peak(last), 0.95f * steady);
        }
        EXPECT_EQ(e.render_allocations, 0u);
    }
}

// ---- the plan's tracks on the workspace ----

const rw::TrackState* track_state(PlanEngine& e, std::uint32_t id) { return e.ws().track_map.find(id); }

struct GainCase {
    std::string name;
    bool playing;
    bool known_track;  // the track exists before the replace
    std::uint32_t ramp_frames;
};

std::string gain_case_name(const testing::TestParamInfo<GainCase>& info) { return info.param.name; }

class PlanGain : public testing::TestWithParam<GainCase> {};

// Gain 1.0 to 0.5: ramped over 3 ms on a playing transport for a known
// track, at once otherwise. Read at block size 1, right after the install.
TEST_P(PlanGain, RampsOnlyAKnownTrackWhilePlaying) {
    const GainCase& c = GetParam();
    PlanEngine e(config_at(48000.0, 1));
    auto full = plan({track(1, sampler_program(), {})});
    auto half = full;
    half.tracks[0].gain = 0.5;
    if (!c.known_track) half.tracks[0].engine_track_id = 2;
    e.install(full);
    e.transport(0.0, c.playing);
    e.play_for(0.001);
    e.replace(half);
    e.render_frames(1);
    const rw::TrackState* t = track_state(e, c.known_track ? 1 : 2);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->in_installed_plan);
    EXPECT_FLOAT_EQ(t->gain.target, 0.5f);
    if (c.ramp_frames == 0) {
        EXPECT_FLOAT_EQ(t->gain.current, 0.5f);
        EXPECT_EQ(t->gain.remaining, 0u);
    } else {
        // The install ran before the block's one frame was mixed.
        EXPECT_EQ(t->gain.remaining, c.ramp_frames - 1);
        EXPECT_FLOAT_EQ(t->gain.step, -0.5f / static_cast<float>(c.ramp_frames));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanGain,
                         testing::Values(GainCase{"Playing", true, true, 144}, GainCase{"Stopped", false, true, 0},
                                         GainCase{"NewTrackWhilePlaying", true, false, 0}),
                         gain_case_name);

TEST(PlanTrackPass, ALiveGainIsKeptAcrossAnInstall) {
    PlanEngine e;
    auto p = plan({track(1, sampler_program(), {})});
    e.install(p);
    e.play_for(0.01);
    e.send(Json{{"type", "set_track_params"}, {"trackId", 1}, {"gain", 0.25}, {"mute", true}});
    e.play_for(0.01);
    p.tracks[0].gain = 0.5;
    e.install(p);
    e.play_for(0.01);
    const rw::TrackState* t = track_state(e, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_FLOAT_EQ(t->gain.target, 0.25f);
    EXPECT_TRUE(t->mute);
}

TEST(PlanTrackPass, SendSlotsFeedTheBusTheirIndexClampsTo) {
    struct Row {
        double bus;
        std::size_t fed;
    };
    for (const Row row : {Row{7.0, 2}, Row{-1.0, 0}, Row{1.0, 1}}) {
        SCOPED_TRACE(row.bus);
        PlanEngine e;
        auto p = plan({track(1, sampler_program(), {})});
        p.tracks[0].effects = {
            nlohmann::json{{"kind", "reverb"}, {"enabled", true}, {"route", "send"}, {"busId", row.bus}}};
        e.install(p);
        e.play_for(0.01);
        for (std::size_t bus = 0; bus < 3; ++bus) {
            const float kind = e.ws().bus_slots[bus].values[effect_slot::H_KIND];
            if (bus == row.fed) EXPECT_GT(kind, 0.0f) << "bus " << bus;
            else EXPECT_EQ(kind, 0.0f) << "bus " << bus;
        }
    }
}

}  // namespace

}  // namespace plan_install_test
