// Plan preparation: track records (effect slots, instrument identity, synth
// patch, clamps), installed automation lanes, the scheduler's capacities, the
// block swap on the render thread and the transport rebase onto a new tempo
// map.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "alloc_guard.h"
#include "engine_runtime/effect_encode.h"
#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/engine_playback_plan.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/sip_hash.h"
#include "engine_runtime/synth_command_parse.h"
#include "plan_builder.h"
#include "plan_fixtures.h"

namespace plan_preparation_test {

namespace {

using namespace plan_builder;
using automation::AutomationTarget;
using engine_runtime::engine_playback_plan::InstalledPlanBlock;
using engine_runtime::engine_playback_plan::instrument_identity;
using engine_runtime::engine_playback_plan::PreparedPlaybackPlan;
using engine_runtime::engine_playback_plan::rebase_transport_to_tempo;
namespace rw = engine_runtime::render_workspace;

// Three distinct values, handed to every test that goes through prepare() below. The test about
// capacities calls PreparedPlaybackPlan::prepare directly, because it has to vary them.
constexpr playback_plan_scheduler::StartCapacities CAPACITIES{64, 128, 256};

PreparedPlaybackPlan prepare(const PlaybackPlan& p) { return PreparedPlaybackPlan::prepare(p, CAPACITIES); }

// The two tracks split the work: the first leaves the upper gain bound and the lower pan bound,
// the second the lower gain bound, while its pan of 0.25 is in range and must come through
// unchanged.
TEST(PlanPreparation, TrackRecords) {
    const auto delay = plan_fixtures::parse(R"({"kind":"delay","wet":0.3,"feedback":0.4})");
    auto first = track(3, sampler_program(), {});
    // One entry for each way a slot can turn out: null, a usable delay, an object of unknown kind,
    // and an array where an object belongs. The unusable ones must become empty slots rather than
    // vanish, since automation lanes address effects by position and the delay has to stay at
    // index 1.
    first.effects = {nullptr, delay, plan_fixtures::parse(R"({"kind":"bogus"})"), plan_fixtures::parse("[]")};
    first.gain = 9.0;
    first.pan = -3.0;
    first.mute = true;
    const auto patch = plan_fixtures::parse(R"({"oscA":{"level":0.5},"cutoffHz":900})");
    auto second = track(7, synth_program(patch), {});
    second.gain = -1.0;
    second.pan = 0.25;
    second.solo = true;

    const auto prepared = prepare(plan({first, second}));
    ASSERT_EQ(prepared.tracks.size(), 2u);
    const auto& a = prepared.tracks[0];
    EXPECT_EQ(a.engine_track_id, 3u);
    ASSERT_EQ(a.effects.size(), 4u);
    EXPECT_EQ(a.effects[0], effect_slot_record::EffectSlot{});
    // The expected record comes from the encoder itself, so this checks that preparation passes
    // the descriptor through whole. The next check rules out a match between two empty slots.
    EXPECT_EQ(a.effects[1], *effect_encode::encode_effect_descriptor(&delay, 1));
    EXPECT_NE(a.effects[1], effect_slot_record::EffectSlot{});
    EXPECT_EQ(a.effects[2], effect_slot_record::EffectSlot{});
    EXPECT_EQ(a.effects[3], effect_slot_record::EffectSlot{});
    // Gain is held to 4 at the top and to 0 at the bottom, pan to -1 on the left: 9.0 becomes 4.0,
    // -3.0 becomes -1.0, and the second track's gain of -1.0 becomes 0.0.
    EXPECT_EQ(a.gain, 4.0f);
    EXPECT_EQ(a.pan, -1.0f);
    EXPECT_TRUE(a.mute);
    EXPECT_FALSE(a.solo);
    EXPECT_FALSE(a.synth_patch.has_value());

    const auto& b = prepared.tracks[1];
    EXPECT_EQ(b.gain, 0.0f);
    EXPECT_EQ(b.pan, 0.25f);
    EXPECT_TRUE(b.solo);
    ASSERT_TRUE(b.synth_patch.has_value());
    EXPECT_EQ(*b.synth_patch, synth_command_parse::parse_synth_track_patch_snapshot(patch));
    // Preparation leaves both counters at zero, whatever the plan holds.
    EXPECT_EQ(prepared.audio_generation, 0u);
    EXPECT_EQ(prepared.epoch_serial, 0u);
}

std::array<std::uint8_t, 16> counting_key() {
    std::array<std::uint8_t, 16> key{};
    for (std::uint8_t i = 0; i < 16; ++i) key[i] = i;
    return key;
}

// Reads eight bytes with the lowest first. The loop starts at p[7], which is shifted up to the top
// byte by the end, so the bytes 00..07 give 0x0706050403020100 on a host of either byte order.
std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

TEST(PlanPreparation, SipHashMatchesTheReferenceVectors) {
    // SipHash-2-4 with the key 00..0f over 00, 01, .. (the paper's vectors).
    const auto key = counting_key();
    // Fifteen bytes are one whole 8-byte SipHash word and a 7-byte tail, the longest tail there
    // is; length 0 covers the input with no word at all.
    std::vector<std::uint8_t> message;
    for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);
    auto hash = [&](std::size_t length) {
        sip_hash::SipHasher h(le64(key.data()), le64(key.data() + 8), 2, 4);
        h.write(std::span(message.data(), length));
        return h.finish();
    };
    EXPECT_EQ(hash(0), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ(hash(15), 0xa129ca6149be45e5ull);
    // Fed in pieces, the same.
    sip_hash::SipHasher pieces(le64(key.data()), le64(key.data() + 8), 2, 4);
    // The cut after 3 bytes falls inside the first word, so the hasher must hold those bytes back
    // and complete the word with 5 from the second write, leaving the 7-byte tail.
    pieces.write(std::span(message.data(), 3));
    pieces.write(std::span(message.data() + 3, 12));
    EXPECT_EQ(pieces.finish(), hash(15));
}

TEST(PlanPreparation, InstrumentIdentity) {
    // SipHash-1-3 with the zero key over "kind" 0xFF "preset" 0xFF.
    auto expected = [](std::string text) {
        auto h = sip_hash::SipHasher::sip13();
        h.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        return h.finish();
    };
    // 0xFF does not occur in well-formed UTF-8, so a separator cannot be mistaken for part of a
    // kind or preset name.
    const std::string ff(1, '\xff');
    EXPECT_EQ(instrument_identity(sampler_program("kit")), expected("sampler" + ff + "kit" + ff));
    EXPECT_EQ(instrument_identity(synth_program(nullptr, "pad")), expected("synth" + ff + "pad" + ff));
    // An audio program has no preset, so the hash covers the kind and a single separator, not two.
    EXPECT_EQ(instrument_identity(audio_program()), expected("audio" + ff));

    // Identity rests on kind and preset id alone: a different patch, or the sample handles added
    // below, must leave it unchanged, while another preset or another kind must change it.
    const auto with_patch = synth_program(plan_fixtures::parse(R"({"oscA":{"level":0.1}})"), "pad");
    EXPECT_EQ(instrument_identity(with_patch), instrument_identity(synth_program(nullptr, "pad")));
    EXPECT_NE(instrument_identity(synth_program(nullptr, "pad")), instrument_identity(synth_program(nullptr, "pad2")));
    EXPECT_NE(instrument_identity(synth_program(nullptr, "kit")), instrument_identity(sampler_program("kit")));
    auto handles = sampler_program("kit");
    std::get<PlaybackInstrumentProgram::Sampler>(handles.value).sample_handles.push_back({"a", 5});
    EXPECT_EQ(instrument_identity(handles), instrument_identity(sampler_program("kit")));
    // The separator keeps kind and preset apart.
    EXPECT_NE(instrument_identity(sampler_program("")), instrument_identity(synth_program(nullptr, "")));

    // The engine track id takes no part either, so two audio tracks share one identity, and that
    // identity is not zero.
    const auto prepared = prepare(plan({track(1, audio_program(), {}), track(2, audio_program(), {})}));
    EXPECT_EQ(prepared.tracks[0].instrument_identity, prepared.tracks[1].instrument_identity);
    EXPECT_NE(prepared.tracks[0].instrument_identity, 0u);
}

// Builds a lane whose points all have the value 0.5. By default it has one point at beat 0 and
// leaves the enabled flag unset.
automation::PlaybackAutomationLane lane_for(AutomationTarget target, std::optional<bool> enabled = std::nullopt,
                                            std::vector<double> beats = {0.0}) {
    automation::PlaybackAutomationLane l;
    l.lane_id = "l";
    // The track id has to be copied out before the target is moved from two lines down. A master
    // target yields no id, and the lane's own track id then stays at its default.
    if (const std::string* track_id = target.target_track_id()) l.track_id = *track_id;
    l.target = std::move(target);
    for (double b : beats) l.points.push_back({b, 0.5, std::nullopt});
    l.enabled = enabled;
    return l;
}

TEST(PlanPreparation, AutomationLanes) {
    auto fx = track(1, sampler_program(), {});
    fx.track_id = "fx";
    fx.effects = {plan_fixtures::parse(R"({"wet":0.1})"), plan_fixtures::parse(R"({"kind":"delay"})")};
    // The tempo halves at beat 4, so a beat lasts 0.5 s before it and 1 s after it. The pan lane's
    // points lie before, on and after that change.
    auto p = plan({fx}, {tempo(0, 120), tempo(4, 60)});
    p.automation_lanes = {
        lane_for({AutomationTarget::Effect{"fx", 5, "wet"}}),             // slot beyond the list: left out
        lane_for({AutomationTarget::Effect{"fx", 0, "wet"}}),             // no string kind: left out
        lane_for({AutomationTarget::Effect{"fx", 1, "feedback"}}, true),  // installed
        lane_for({AutomationTarget::Track{"fx", "pan"}}, false, {0.0, 4.0, 6.0}),
        lane_for({AutomationTarget::Track{"ghost", "volume"}}),  // installed without a track
        lane_for({AutomationTarget::Instrument{"fx", "levelDb"}}),
        lane_for({AutomationTarget::Instrument{"fx", "filter.cutoffHz"}}),  // not a sampler parameter
        lane_for({AutomationTarget::Master{"gain"}}),
    };
    const auto prepared = prepare(p);
    const auto& lanes = prepared.plan.automation->lanes;
    // Of the eight lanes three are left out: the two effect lanes without a usable slot and the
    // instrument lane with the unsuitable parameter. The rest keep their order, which the indices
    // below depend on.
    ASSERT_EQ(lanes.size(), 5u);

    const auto& effect = lanes[0];
    EXPECT_TRUE(effect.has_track);
    EXPECT_EQ(effect.engine_track_id, 1u);
    EXPECT_EQ(effect.effect_slot, 1u);
    EXPECT_TRUE(effect.effect_reference_present);
    EXPECT_EQ(effect.effect_kind_code, *effect_slot_record::kind_wire("delay"));
    // The reference is resolved from the parameter name alone, so the kind code is filled in from
    // the lane, itself checked just above, before the two are compared.
    auto expected_ref = effect_slot_record::EffectParamRef::resolve("feedback");
    expected_ref.kind = effect.effect_kind_code;
    EXPECT_EQ(effect.effect_param, expected_ref);
    EXPECT_EQ(effect.param_spec->id, "effect.delay.feedback");
    EXPECT_TRUE(effect.enabled);

    const auto& pan = lanes[1];
    // A disabled lane is still installed, with its flag cleared, rather than dropped.
    EXPECT_FALSE(pan.enabled);
    EXPECT_EQ(pan.param_spec->id, "track.pan");
    ASSERT_EQ(pan.points.size(), 3u);
    EXPECT_EQ(pan.points[0].time_seconds, 0.0);
    EXPECT_EQ(pan.points[1].time_seconds, 2.0);  // on the tempo boundary
    // Beat 4 is 4 x 0.5 = 2 s; beat 6 adds two beats of 1 s each, which makes 4 s.
    EXPECT_EQ(pan.points[2].time_seconds, 4.0);
    EXPECT_EQ(pan.points[2].time_beats, 6.0);

    EXPECT_FALSE(lanes[2].has_track);
    EXPECT_EQ(lanes[2].param_spec->id, "track.volume");
    EXPECT_EQ(lanes[3].instrument_param_name, "levelDb");
    EXPECT_FALSE(lanes[3].effect_reference_present);
    EXPECT_EQ(lanes[4].target, AutomationTarget{AutomationTarget::Master{"gain"}});
    EXPECT_FALSE(lanes[4].has_track);
    EXPECT_EQ(prepared.plan.automation->tempo_map, p.tempo_map);
}

// Both tracks carry the same id, and the lane names a synth parameter. It must resolve to engine
// track 2, the later of the two.
TEST(PlanPreparation, LanesNameTheLastTrackWithTheirId) {
    auto a = track(1, sampler_program(), {});
    auto b = track(2, synth_program(), {});
    a.track_id = b.track_id = "same";
    auto p = plan({a, b});
    p.automation_lanes = {lane_for({AutomationTarget::Instrument{"same", "oscA.level"}})};
    const auto prepared = prepare(p);
    ASSERT_EQ(prepared.plan.automation->lanes.size(), 1u);
    EXPECT_EQ(prepared.plan.automation->lanes[0].engine_track_id, 2u);
}

TEST(PlanPreparation, CapacitiesReplaceTheSchedulerDefaultsAndSizeTheActions) {
    const auto p = plan({track(1, sampler_program(), {sampler_note("a", 1, 0.0, 1.0)})});
    for (const auto& capacities :
         {playback_plan_scheduler::DEFAULT_START_CAPACITIES, playback_plan_scheduler::StartCapacities{1, 2, 3}}) {
        const auto prepared = PreparedPlaybackPlan::prepare(p, capacities);
        ASSERT_TRUE(prepared.plan.scheduler.has_value());
        EXPECT_EQ(prepared.plan.scheduler->start_capacities, capacities);
        // One note makes two timeline entries; the swap test below relies on the same ratio, four
        // entries for two notes.
        EXPECT_EQ(prepared.plan.scheduler->timeline.size(), 2u);
        // The render thread's working lists come with the plan.
        EXPECT_EQ(prepared.plan.actions.capacity(), 9 * capacities[0] + 3458);
        // The list is reserved but not filled. With a first capacity of 1 the reservation is 9 +
        // 3458 = 3467 entries.
        EXPECT_TRUE(prepared.plan.actions.empty());
        EXPECT_GE(prepared.plan.post_wrap_offsets.capacity(), 512u);
    }
}

TEST(PlanPreparation, SwapExchangesTheInstalledBlock) {
    engine_config::EngineConfig config;
    config.block_size = 256;
    config.max_tracks = 2;
    auto ws = rw::RenderWorkspace::prebuilt(config, 1);
    // A reference, not a copy, so the checks after the swaps see whatever block is then in place.
    const InstalledPlanBlock& installed = ws->installed_plan;
    auto first = prepare(plan({track(1, sampler_program(), {sampler_note("a", 1, 0.0, 1.0)})}));
    auto second =
        prepare(plan({track(1, sampler_program(), {sampler_note("b", 1, 0.0, 1.0), sampler_note("c", 2, 1.0, 1.0)})}));
    {
        // Only the swaps run under the guard; preparing the plans allocates and is done
        // beforehand. The first swap fills an empty workspace and the second replaces an installed
        // plan, and neither may allocate or free. The block taken out therefore leaves in the
        // prepared plan, to be released later by its holder.
        test_support::AllocGuard guard;
        first.swap_into_workspace(*ws);
        second.swap_into_workspace(*ws);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.frees(), 0u);
    }
    ASSERT_TRUE(installed.scheduler && installed.automation);
    EXPECT_EQ(installed.scheduler->timeline.size(), 4u);
    // The second plan now carries the first one's scheduler; the first carries nothing.
    ASSERT_TRUE(second.plan.scheduler.has_value());
    EXPECT_EQ(second.plan.scheduler->timeline.front().event_id, "a");
    EXPECT_FALSE(first.plan.scheduler.has_value());
    EXPECT_FALSE(first.plan.automation.has_value());
}

// Positions and loop bounds are in seconds. A rebase keeps the beat: the old map turns seconds
// into beats, and the new map turns those beats back into seconds.
struct RebaseCase {
    const char* name;
    std::vector<PlaybackTempoMapSegment> old_map;  // empty: no plan installed
    std::vector<PlaybackTempoMapSegment> new_map;
    double position, loop_start, loop_end;
    double want_position, want_loop_start, want_loop_end;
    float want_tempo;
};

TEST(PlanPreparation, TransportRebase) {
    auto four_four = [](double bpm) { return std::vector<PlaybackTempoMapSegment>{tempo(0, bpm)}; };
    // Same tempo as the old map but another time signature, so the case also shows that the
    // signature has no effect on the times.
    auto three_eight = std::vector<PlaybackTempoMapSegment>{{0, 120, 3, 8}};
    // Across the change, 3 s at 120 bpm is beat 6, which the new map reaches after 2 s for four
    // beats and 2 s for two more. The tempo wanted there is 120, that of the first segment, though
    // beat 6 lies in the second. At the floor, 1 s is 2 beats, or 12 s at 10 bpm: the times use
    // the map's own tempo, and only the reported one is held to 20..999.
    const RebaseCase cases[] = {
        {"identical maps", four_four(120), three_eight, 3.0, 1.0, 2.0, 3.0, 1.0, 2.0, 120.0f},
        {"120 to 60 bpm", four_four(120), four_four(60), 3.0, 1.0, 2.0, 6.0, 2.0, 4.0, 60.0f},
        {"across a change", four_four(120), {tempo(0, 120), tempo(4, 60)}, 3.0, 0.0, 1.0, 4.0, 0.0, 1.0, 120.0f},
        {"negative position", four_four(120), four_four(60), -1.0, 0.0, 1.0, 0.0, 0.0, 2.0, 60.0f},
        {"loop end raised to its start", four_four(120), four_four(60), 0.0, 3.0, 1.0, 0.0, 6.0, 6.0, 60.0f},
        {"tempo floor", four_four(120), four_four(10), 1.0, 0.0, 0.0, 12.0, 0.0, 0.0, 20.0f},
        {"tempo ceiling", four_four(120), four_four(1200), 12.0, 0.0, 0.0, 1.2, 0.0, 0.0, 999.0f},
        // No plan installed: the workspace tempo (90) is the old map; an
        // empty new map is the same constant tempo.
        {"from the workspace tempo", {}, four_four(180), 2.0, 0.0, 0.0, 1.0, 0.0, 0.0, 180.0f},
        {"onto the workspace tempo", four_four(45), {}, 2.0, 0.0, 4.0, 1.0, 0.0, 2.0, 90.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rw::RenderWorkspace ws(1);
        ws.tempo_bpm = 90.0f;
        ws.transport_position = c.position;
        ws.loop_start = c.loop_start;
        ws.loop_end = c.loop_end;
        // The old map is read from the installed scheduler. Without one, the workspace tempo of 90
        // takes its place: 2 s is 3 beats, which last 1 s at 180 bpm.
        if (!c.old_map.empty()) {
            ws.installed_plan.scheduler.emplace();
            ws.installed_plan.scheduler->tempo_map = c.old_map;
        }
        {
            test_support::AllocGuard guard;
            rebase_transport_to_tempo(ws, c.new_map);
            EXPECT_EQ(guard.allocations(), 0u);
        }
        EXPECT_DOUBLE_EQ(ws.transport_position, c.want_position);
        EXPECT_DOUBLE_EQ(ws.loop_start, c.want_loop_start);
        EXPECT_DOUBLE_EQ(ws.loop_end, c.want_loop_end);
        EXPECT_EQ(ws.tempo_bpm, c.want_tempo);
    }
}

}  // namespace

}  // namespace plan_preparation_test
