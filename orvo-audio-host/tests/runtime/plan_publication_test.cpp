// Publishing prepared plans into the mailbox: the fence's admissions, stale and
// superseded plans, spare arena segments, refusals undone, plan diagnostics.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/debug_latch.h"
#include "engine_runtime/engine_playback_plan.h"
#include "../plans/plan_fixtures.h"
#include "plans/plan_fence.h"
#include "plans/playback_plan.h"
#include "runtime_fixture.h"

namespace plan_publication_test {

namespace {

using namespace runtime_test;
using plan_fence::PlanEnvelope;
using plan_fence::PlanPair;
using Kind = hub::PublishOutcome::Kind;

// The session id follows from the epoch, so a test names a renderer by its epoch letter alone and
// can still find the session in the ledger.
PlanEnvelope env(const std::string& epoch, std::uint64_t generation) { return {epoch, "session-" + epoch, generation}; }

// A validated plan with `tracks` tracks (engine ids 1..tracks) and a revision.
playback_plan::PlaybackPlan plan_with_tracks(std::size_t tracks, const std::string& revision = "rev") {
    playback_plan::PlaybackPlan plan = *playback_plan::parse_playback_plan(plan_fixtures::full_plan());
    // A copy, not a reference: the clear() below destroys the original.
    const auto track = plan.tracks.front();
    plan.tracks.clear();
    for (std::size_t i = 0; i < tracks; ++i) {
        plan.tracks.push_back(track);
        plan.tracks.back().track_id = "t" + std::to_string(i);
        // Engine ids start at 1 while the names start at t0, so the track named t0 has engine id
        // 1.
        plan.tracks.back().engine_track_id = static_cast<std::uint32_t>(i + 1);
    }
    // The fixture's lanes came with the tracks that were just replaced, so they go as well.
    plan.automation_lanes.clear();
    plan.revision_id = revision;
    return plan;
}

// The request points at a local plan that ends with this call, so the prepared plan must hold what
// it needs itself and not refer back to it.
hub::PreparedFencedPlan prepared(hub::EngineRuntime& runtime, std::size_t tracks, const std::string& revision = "rev") {
    const auto plan = plan_with_tracks(tracks, revision);
    return hub::PreparedFencedPlan::prepare({hub::PlanKind::Install, &plan}, runtime.plan_admission());
}

// There is no source plan to read, hence the null pointer. Preparation still gives an empty plan,
// so a clear passes through the same fence and mailbox as an install.
hub::PreparedFencedPlan clear_plan(hub::EngineRuntime& runtime) {
    return hub::PreparedFencedPlan::prepare({hub::PlanKind::Clear, nullptr}, runtime.plan_admission());
}

std::expected<hub::PublishOutcome, rc::RuntimeCommandError> publish(hub::EngineRuntime& runtime, const PlanEnvelope& e,
                                                                    std::size_t tracks = 0,
                                                                    const std::string& revision = "rev") {
    // Plan and configure generation are both taken at the moment of publishing, so a plan sent
    // through this helper is not stale. A test that wants a stale one prepares first and
    // configures before it publishes.
    return runtime.publish_prepared_plan(e, prepared(runtime, tracks, revision), runtime.configure_generation.load());
}

// The pair of the plan waiting in the mailbox, if any (taken and put back).
std::optional<PlanPair> mailbox_pair(hub::EngineRuntime& runtime) {
    auto entry = runtime.plan_mailbox.take();
    if (!entry) return std::nullopt;
    // The pair is copied out before the entry is moved back into the mailbox.
    const PlanPair pair{entry->plan->audio_generation, entry->plan->epoch_serial};
    runtime.plan_mailbox.swap(std::move(entry));
    return pair;
}

// Counts by emptying the command queue: whatever else waited there is thrown away, and a second
// call counts only what was sent since the first.
std::size_t spare_segments(hub::EngineRuntime& runtime) {
    std::size_t n = 0;
    while (auto item = runtime.command_queue.try_pop()) n += item->is<RC::SpareArenaSegment>() ? 1 : 0;
    return n;
}

TEST(PlanAdmission, VoiceCapacitiesFromTheConfiguration) {
    auto unconfigured = hub::EngineRuntime::create();
    EXPECT_EQ(unconfigured->plan_admission().voice_capacities, (std::array<std::uint64_t, 3>{256, 128, 256}));
    // The first capacity follows max_voices up to 768, so 1024 gives 768 while 1 stays 1. The
    // other two remain 128 and 256 whatever the configuration.
    for (const auto& [voices, expected] :
         std::vector<std::pair<std::uint32_t, std::uint64_t>>{{32, 32}, {768, 768}, {1024, 768}, {1, 1}}) {
        auto config = small_config();
        config.max_voices = voices;
        Configured engine(config);
        const auto admission = engine.runtime->plan_admission();
        EXPECT_EQ(admission.voice_capacities, (std::array<std::uint64_t, 3>{expected, 128, 256})) << voices;
        EXPECT_EQ(admission.configure_generation, engine.runtime->configure_generation.load());
    }
}

TEST(PlanPreparation, RecordsTracksAndRevision) {
    Configured engine;
    const auto plan = plan_with_tracks(3, "rev-x");
    const auto admission = engine.runtime->plan_admission();
    const auto install = hub::PreparedFencedPlan::prepare({hub::PlanKind::Replace, &plan}, admission);
    EXPECT_EQ(install.kind, hub::PlanKind::Replace);
    // These are the engine ids, in plan order, not the names t0 to t2.
    EXPECT_EQ(install.track_ids, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(install.revision, "rev-x");
    ASSERT_TRUE(install.plan);
    EXPECT_EQ(install.plan->tracks.size(), 3u);
    EXPECT_EQ(install.plan->audio_generation, 0u) << "stamped only at publication";

    const auto clear = clear_plan(*engine.runtime);
    EXPECT_EQ(clear.kind, hub::PlanKind::Clear);
    EXPECT_TRUE(clear.track_ids.empty());
    EXPECT_EQ(clear.revision, std::nullopt);
    // A clear still holds a plan, one without tracks, rather than a null pointer.
    ASSERT_TRUE(clear.plan);
    EXPECT_TRUE(clear.plan->tracks.empty());
}

TEST(PlanPreparationDeathTest, StopsOnTheHostControlThread) {
    // In this style the death test runs its child by starting the test program anew instead of
    // going on from a bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto runtime = hub::EngineRuntime::create();
    const auto plan = plan_with_tracks(1);
    // The hook and the thread flag are set inside the statement, which runs in the child process.
    // Set outside it, they would stay on for the tests that follow.
    EXPECT_DEATH(
        {
            hub::set_control_thread_check(&debug_latch::assert_off_control_thread);
            debug_latch::CHECKED_CONTROL_THREAD = true;
            hub::PreparedFencedPlan::prepare({hub::PlanKind::Install, &plan}, runtime->plan_admission());
        },
        "playback plan preparation ran on the host control thread");
}

TEST(PlanPublication, PublishesIntoTheMailboxAndAdmitsTheFence) {
    Configured engine;
    auto& runtime = *engine.runtime;
    const auto out = publish(runtime, env("A", 5), 2, "rev-5");
    ASSERT_TRUE(out);
    // The audio generation is the envelope's own. The serial is counted by the fence: the first
    // epoch it admits gets 1.
    EXPECT_EQ(out->kind, Kind::Published);
    EXPECT_EQ(out->audio_generation, 5u);
    EXPECT_EQ(out->epoch_serial, 1u);
    // Taking the entry also empties the mailbox, which the last check of this test relies on.
    auto entry = runtime.plan_mailbox.take();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->plan->audio_generation, 5u);
    EXPECT_EQ(entry->plan->epoch_serial, 1u);
    EXPECT_EQ(entry->kind, 0u);
    EXPECT_EQ(entry->configure_generation, runtime.configure_generation.load());
    // The entry notes how many commands had been enqueued when it was published; nothing was sent
    // since, so the two still agree.
    EXPECT_EQ(entry->commands_enqueued_at_publish, runtime.commands_enqueued.load());
    ASSERT_EQ(runtime.plan_fence.ledger().size(), 1u);
    EXPECT_EQ(runtime.plan_fence.ledger().front().session_id, "session-A");
    EXPECT_EQ(runtime.plan_fence.ledger().front().revision, "rev-5");

    // The same generation again is not newer than the accepted one, so it is refused, and the
    // outcome reports the accepted 5.
    const auto again = publish(runtime, env("A", 5));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, Kind::Superseded);
    EXPECT_EQ(again->audio_generation, 5u);
    EXPECT_FALSE(runtime.plan_mailbox.occupied()) << "a refused plan never reaches the mailbox";
}

TEST(PlanPublication, TwoPublicationsBeforeTheTake) {
    Configured engine;
    auto& runtime = *engine.runtime;
    ASSERT_TRUE(publish(runtime, env("A", 1), 0, "first"));
    ASSERT_TRUE(publish(runtime, env("A", 2), 0, "second"));
    EXPECT_EQ(runtime.mailbox_supersedes.load(), 1u);
    // The mailbox holds one plan, so the second takes the first's place. Both are of epoch A and
    // share serial 1; only the generation moves on.
    EXPECT_EQ(mailbox_pair(runtime), (PlanPair{2, 1}));
    ASSERT_EQ(runtime.plan_fence.ledger().size(), 1u) << "the displaced plan's ledger entry goes";
    EXPECT_EQ(runtime.plan_fence.ledger().front().revision, "second");
}

// A plan may play what was registered before it: a newer registration of a
// buffer sent after the plan leaves the earlier one, still waiting, to be
// installed in its turn, where one sent with nothing between replaces it.
TEST(PlanPublication, ARegistrationBeforeAPlanIsNotReplacedByOneAfterIt) {
    Configured engine;
    auto& runtime = *engine.runtime;
    // Registers a buffer under id 7 and returns a weak pointer to it, which expires once the
    // runtime has let go of the samples.
    const auto send = [&](float value) {
        auto audio = std::make_shared<const std::vector<float>>(64, value);
        std::weak_ptr<const std::vector<float>> sent = audio;
        RC::RegisterSampleBuffer registration{audio, audio, {}, 7};
        // Drops the test's own reference. From here only the registration keeps the buffer alive;
        // if this one stayed until the return, it would still not outlive the lambda, but the
        // ownership would be less plain.
        audio.reset();
        auto unit = runtime.begin_unit();
        EXPECT_TRUE(unit.push(std::move(registration)));
        EXPECT_TRUE(std::move(unit).submit());
        return sent;
    };
    for (const bool plan_between : {false, true}) {
        SCOPED_TRACE(plan_between ? "a plan between" : "nothing between");
        const auto first = send(0.5f);
        if (plan_between) {
            ASSERT_TRUE(publish(runtime, env("A", 1)));
        }
        (void)send(0.25f);
        // With nothing between, the second registration replaces the waiting first, whose buffer
        // is freed at once. With a plan between, the first is still queued and its buffer alive.
        EXPECT_EQ(!first.expired(), plan_between);
    }
}

TEST(PlanPublication, StaleAfterAConfigure) {
    Configured engine;
    auto& runtime = *engine.runtime;
    ASSERT_TRUE(publish(runtime, env("A", 3)));
    // Empties the mailbox, so that a plan found in it later could only be the stale one.
    runtime.plan_mailbox.take();
    struct Case {
        PlanEnvelope envelope;
        std::uint64_t reported;
    };
    // The fence's accepted generation while the plan's epoch is the newest, else 0.
    for (const Case& c : {Case{env("A", 4), 3}, Case{env("B", 1), 0}}) {
        SCOPED_TRACE(c.envelope.renderer_epoch);
        auto plan = prepared(runtime, 1);
        // Noted before the new configuration is installed, which raises the generation. The plan
        // then arrives with an outdated one, and A/4 is refused although it is newer than the
        // accepted A/3.
        const auto admitted_at = runtime.configure_generation.load();
        engine_state::install_configuration(runtime, small_config());
        const auto out = runtime.publish_prepared_plan(c.envelope, std::move(plan), admitted_at);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->kind, Kind::Stale);
        EXPECT_EQ(out->audio_generation, c.reported);
        EXPECT_FALSE(runtime.plan_mailbox.occupied());
        EXPECT_EQ(runtime.plan_fence.accepted_audio_generation(), 3u) << "the fence is not touched";
    }
}

struct SegmentCase {
    const char* name;
    std::uint32_t max_tracks;
    std::vector<std::size_t> plans;     // track counts published in turn
    std::vector<std::size_t> segments;  // spare segments each publication sends
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class SpareSegments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SpareSegments, OnePerEightKnownTracksUpToTheConfiguredCount) {
    const SegmentCase& c = GetParam();
    Configured engine(small_config(c.max_tracks));
    auto& runtime = *engine.runtime;
    // Raised for each publication, so the fence admits every plan of the sequence and the segment
    // counts depend on the tracks alone.
    std::uint64_t generation = 0;
    for (std::size_t i = 0; i < c.plans.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(publish(runtime, env("A", ++generation), c.plans[i]));
        // The count also empties the queue, so each round sees only the segments of its own plan.
        EXPECT_EQ(spare_segments(runtime), c.segments[i]);
    }
    // The control state read below is guarded by this lock. It is taken only after the
    // publications are done.
    std::lock_guard lock(runtime.control_lock);
    // The largest plan decides: a smaller one later neither takes laid-out tracks away nor gives
    // segments back.
    const std::size_t tracks = *std::max_element(c.plans.begin(), c.plans.end());
    const std::size_t room = std::max<std::uint32_t>(c.max_tracks, 1);
    // Laid out, not yet in the track set: a plan may never be installed.
    EXPECT_EQ(runtime.control.laid_out.size(), std::min(tracks, room));
    EXPECT_TRUE(runtime.control.track_ids.empty());
    EXPECT_EQ(runtime.control.room_unknown, tracks > 0);
    // Expected independently: every eight tracks need one segment, the
    // configured count bounds it, and configure brought the first.
    const std::size_t bounded = std::max<std::size_t>(std::min(tracks, room), 1);
    // Rounded up to whole segments: 33 tracks need (33 + 7) / 8 = 5, one from configure and four
    // sent. With 40 tracks but room for 10, it is 17 / 8 = 2, so one is sent.
    EXPECT_EQ(runtime.control.arena_segments_provisioned, (bounded + 7) / 8);
}

// In GrowingPlans the tracks need 1, 2, 3, 3 and 1 segments in turn. Only growth beyond what is
// already provided sends any, hence 0, 1, 1, 0, 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpareSegments,
    ::testing::Values(SegmentCase{"EightTracksNeedNone", 64, {8}, {0}}, SegmentCase{"NineTracksOneMore", 64, {9}, {1}},
                      SegmentCase{"ThirtyThreeTracks", 64, {33}, {4}},
                      SegmentCase{"GrowingPlans", 64, {3, 12, 17, 17, 5}, {0, 1, 1, 0, 0}},
                      SegmentCase{"BoundByMaxTracks", 10, {40}, {1}}, SegmentCase{"NoTracks", 64, {0}, {0}}),
    [](const ::testing::TestParamInfo<SegmentCase>& param_info) { return std::string(param_info.param.name); });

TEST(PlanPublication, ClearsPublishTheirPairAndLaterPlansCarryIt) {
    Configured engine;
    auto& runtime = *engine.runtime;
    const auto cleared =
        runtime.publish_prepared_plan(env("A", 2), clear_plan(runtime), runtime.configure_generation.load());
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->kind, Kind::Published);
    // Generation first, then epoch serial: the clear A/2 is the first plan of the first epoch.
    EXPECT_EQ(runtime.published_clear.load(), (PlanPair{2, 1}));
    auto clear_entry = runtime.plan_mailbox.take();
    ASSERT_TRUE(clear_entry);
    EXPECT_EQ(clear_entry->kind, 2u);
    EXPECT_EQ(clear_entry->clear_generation, 2u);
    EXPECT_EQ(clear_entry->clear_serial, 1u);

    // B is the second epoch, so this plan's own serial is 2; the clear pair it carries is still
    // that of A/2.
    ASSERT_TRUE(publish(runtime, env("B", 1)));
    auto install_entry = runtime.plan_mailbox.take();
    ASSERT_TRUE(install_entry);
    EXPECT_EQ(install_entry->clear_generation, 2u);
    EXPECT_EQ(install_entry->clear_serial, 1u);
    EXPECT_EQ(runtime.published_clear.load(), (PlanPair{2, 1})) << "only a clear changes it";
}

// A plan waits in its mailbox, not in the backlog: a full backlog refuses
// only one whose tracks need effect memory the engine does not hold yet,
// which travels through the queue. A clear brings no tracks.
TEST(PlanPublication, AFullBacklogRefusesOnlyAPlanThatNeedsMoreEffectMemory) {
    Configured engine(small_config(64));
    auto& runtime = *engine.runtime;
    fill_queue_and_backlog(runtime);

    // Eight tracks fit the one segment that configure brought, so nothing has to go through the
    // full queue.
    const auto fits = publish(runtime, env("A", 1), 8);
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_EQ(fits->kind, Kind::Published);
    EXPECT_EQ(mailbox_pair(runtime), (PlanPair{1, 1}));
    // The clear takes the place of A/1, which mailbox_pair() had put back.
    const auto cleared =
        runtime.publish_prepared_plan(env("A", 2), clear_plan(runtime), runtime.configure_generation.load());
    ASSERT_TRUE(cleared) << cleared.error().message();
    EXPECT_EQ(cleared->kind, Kind::Published);

    // The ninth track needs a second segment, and that one must travel through the queue.
    const auto more = publish(runtime, env("A", 3), 9);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message(), "engine command backlog is full (16384 units)");
}

// A publication refused by the backlog undoes its admission wholly, the
// accepted audio generation included.
TEST(PlanPublication, RefusedPublicationRestoresTheAcceptedGeneration) {
    Configured engine(small_config(64));
    auto& runtime = *engine.runtime;
    ASSERT_EQ(publish(runtime, env("A", 5))->kind, Kind::Published);
    // Called to empty the queue; the count is not needed here.
    spare_segments(runtime);
    fill_queue_and_backlog(runtime);

    // Nine tracks need a spare segment, which the full backlog refuses.
    const auto refused = publish(runtime, env("A", 6), 9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "engine command backlog is full (16384 units)");
    // A/6 had passed the fence before the backlog refused its segment, so accepted generation,
    // watermark and ledger must all return to A/5.
    EXPECT_EQ(runtime.plan_fence.accepted_audio_generation(), 5u);
    EXPECT_EQ(runtime.plan_fence.watermark(), (PlanPair{5, 1}));
    EXPECT_EQ(runtime.plan_fence.ledger().size(), 1u);
    const auto refused_b = publish(runtime, env("B", 1), 9);
    ASSERT_FALSE(refused_b);
    // Epoch B leaves no trace either: the history holds A alone, which keeps A the newest epoch.
    EXPECT_EQ(runtime.plan_fence.history().size(), 1u);
    {
        std::lock_guard lock(runtime.control_lock);
        EXPECT_EQ(runtime.control.track_ids.size(), 0u) << "the control state is restored too";
    }

    {
        // Backlog and queue are both emptied, so the retry below finds room for its segment.
        std::lock_guard lock(runtime.backlog_lock);
        runtime.backlog.clear();
    }
    while (runtime.command_queue.try_pop()) {}
    // The reported number tells which state was restored: a leftover A/6 would make it 6, and a
    // leftover epoch B would make it 0, as A would no longer be the newest epoch.
    EXPECT_EQ(runtime.plan_fence_verdict(env("A", 3)), plan_fence::Verdict::reject(5))
        << "a late A/3 stays superseded after the refused B/1";
    const auto retried = publish(runtime, env("A", 6), 9);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->kind, Kind::Published) << "the retry of the refused A/6 is admitted";
    EXPECT_EQ(mailbox_pair(runtime), (PlanPair{6, 1}));
}

TEST(PlanPublication, LookAheadVerdictLeavesTheFenceUnchanged) {
    Configured engine;
    auto& runtime = *engine.runtime;
    ASSERT_TRUE(publish(runtime, env("A", 5)));
    struct Case {
        PlanEnvelope first;
        PlanEnvelope second;
        plan_fence::Verdict expected;
    };
    // The second envelope is judged as if the first had been decided already. After B/1, epoch C
    // would be the third and gets serial 3, and B gets the same after C: serials follow arrival,
    // not names. A/9 after B/1 is refused with 0, since an older epoch loses however high its
    // generation.
    const std::vector<Case> cases = {
        {env("A", 6), env("A", 6), plan_fence::Verdict::reject(6)},
        {env("A", 6), env("A", 7), plan_fence::Verdict::admit(7, 1)},
        {env("B", 1), env("C", 1), plan_fence::Verdict::admit(1, 3)},
        {env("C", 1), env("B", 1), plan_fence::Verdict::admit(1, 3)},
        {env("B", 1), env("A", 9), plan_fence::Verdict::reject(0)},
        {env("A", 4), env("A", 6), plan_fence::Verdict::admit(6, 1)},  // a refused first changes nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtime.plan_fence_verdict_after(c.first, c.second), c.expected)
            << c.first.renderer_epoch << c.first.audio_generation << " then " << c.second.renderer_epoch;
        // The cases share one runtime, so each relies on the one before having left A/5 in place.
        EXPECT_EQ(runtime.plan_fence.history().size(), 1u);
        EXPECT_EQ(runtime.plan_fence.accepted_audio_generation(), 5u);
        EXPECT_EQ(runtime.plan_fence.ledger().size(), 1u);
    }
}

TEST(PlanPublication, SupersededWithForTheWorkersRecheck) {
    Configured engine;
    auto& runtime = *engine.runtime;
    ASSERT_TRUE(publish(runtime, env("A", 5)));
    // Kept from before the new configuration, so that the same value is current in the first three
    // checks and outdated in the last two.
    const auto now = runtime.configure_generation.load();
    // No value means the plan may still be published. Otherwise the value is the generation to
    // report for the superseded plan.
    EXPECT_EQ(runtime.plan_superseded_with(env("A", 6), now), std::nullopt);
    EXPECT_EQ(runtime.plan_superseded_with(env("A", 5), now), 5u);
    // A new epoch is not measured against the old one's generation: B/1 may go ahead although 1 is
    // below 5.
    EXPECT_EQ(runtime.plan_superseded_with(env("B", 1), now), std::nullopt);
    engine_state::install_configuration(runtime, small_config());
    EXPECT_EQ(runtime.plan_superseded_with(env("A", 6), now), 5u) << "configured since: the epoch is the newest";
    EXPECT_EQ(runtime.plan_superseded_with(env("B", 1), now), 0u) << "configured since: not the newest epoch";
}

TEST(PlanPublication, GivenUpPlansRaiseTheUnpublishedMark) {
    Configured engine;
    auto& runtime = *engine.runtime;
    ASSERT_TRUE(publish(runtime, env("A", 1)));
    ASSERT_TRUE(publish(runtime, env("B", 1)));  // B is the newest, serial 2
    struct Case {
        PlanEnvelope given_up;
        PlanPair mark_after;
    };
    // The rows run in order on one mark, a pair of generation and serial. B/3 raises it to 3, B/2
    // leaves it there and B/4 raises it again; A and C, not being the newest epoch, leave it at
    // zero.
    const std::vector<Case> cases = {
        {env("A", 9), {0, 0}},                         // not the newest epoch
        {env("C", 1), {0, 0}},                         // never admitted
        {env("B", 3), {3, 2}}, {env("B", 2), {3, 2}},  // never lowered
        {env("B", 4), {4, 2}},
    };
    for (const Case& c : cases) {
        runtime.note_plan_given_up(c.given_up);
        EXPECT_EQ(runtime.worker_discarded_plan.load(), c.mark_after)
            << c.given_up.renderer_epoch << "/" << c.given_up.audio_generation;
    }
}

TEST(PlanDiagnostics, NamesTheAppliedPlanFromTheLedger) {
    Configured engine;
    auto& runtime = *engine.runtime;
    const auto none = runtime.playback_plan_diagnostics();
    EXPECT_EQ(none.revision_id, std::nullopt);
    EXPECT_EQ(none.applied_generation, 0u);
    EXPECT_EQ(none.applied_epoch_serial, 0u);
    EXPECT_EQ(none.prepared_generation, 0u);
    EXPECT_EQ(none.last_replace, std::nullopt);

    ASSERT_TRUE(publish(runtime, env("A", 1), 0, "one"));
    // Without this take, the second publication would displace the first plan, and its ledger
    // entry, which the diagnostics need for the revision, would go with it.
    runtime.plan_mailbox.take();                        // the render thread takes it...
    runtime.applied_plan.write({1, 1, 1, 4, 3, 2, 1});  // ...and applies it
    runtime.last_replace_present.store(true);
    // Index 0 is read back as the continued count and index 3 as the started one.
    runtime.last_replace_continuity[0].store(4);
    runtime.last_replace_continuity[3].store(1);
    ASSERT_TRUE(publish(runtime, env("A", 2), 0, "two"));
    const auto diagnostics = runtime.playback_plan_diagnostics();
    // The revision is looked up by the applied pair, so it stays "one" although the newer "two" is
    // already in the ledger.
    EXPECT_EQ(diagnostics.revision_id, "one");
    EXPECT_EQ(diagnostics.applied_generation, 1u);
    EXPECT_EQ(diagnostics.applied_epoch_serial, 1u);
    EXPECT_EQ(diagnostics.prepared_generation, 2u) << "the watermark: the newest admitted";
    EXPECT_EQ(diagnostics.prepared_epoch_serial, 1u);
    ASSERT_TRUE(diagnostics.last_replace);
    EXPECT_EQ(diagnostics.last_replace->continued, 4u);
    EXPECT_EQ(diagnostics.last_replace->started, 1u);

    // The render thread discards the mailbox plan A/2 (older configuration):
    // diagnostics roll the watermark back to the applied plan.
    runtime.audio_discarded_plan.write({2, 1});
    // The roll-back happens within this call, which reads the discarded pair; writing the pair did
    // not touch the fence.
    const auto rolled_back = runtime.playback_plan_diagnostics();
    EXPECT_EQ(rolled_back.prepared_generation, 1u);
    // The discarded plan's entry has left the ledger, while the applied plan's stays.
    EXPECT_EQ(runtime.plan_fence.ledger().size(), 1u);
}

}  // namespace

}  // namespace plan_publication_test
