// The plan fence: verdicts across epochs and generations, the epoch history,
// ledger and watermark, undone admissions, envelope ids and reply payloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/json_text.h"
#include "plans/plan_fence.h"
#include "plans/plan_reply.h"

namespace plan_fence_test {

namespace {

using plan_fence::PlanEnvelope;
using plan_fence::PlanFence;
using plan_fence::PlanPair;
using plan_fence::Verdict;
using plan_reply::PlanOutcome;

// The aggregate is filled in its own field order (epoch, session, generation), while the
// parameters put the session last so that the cases that don't care about it can leave it out.
PlanEnvelope env(const std::string& epoch, std::uint64_t generation, const std::string& session = "s") {
    return {epoch, session, generation};
}

// The result is compared as exact text, so key order, spacing and the form of numbers count, not
// just equal JSON values.
std::string text(const nlohmann::json& value) {
    std::string out;
    json_text::append_value(out, value);
    return out;
}

// Each step admits an envelope into one fence and checks the verdict.
struct Step {
    // The sequence inside an expected verdict depends on the epochs admitted by the steps before
    // it, so steps can't be reordered or removed on their own.
    const char* epoch;
    std::uint64_t generation;
    Verdict expected;
};

// Asking for the verdict first and then admitting the same envelope proves two things: both calls
// agree, and asking did not change the state that the admission is judged by. The trace names the
// step, for example "A/5", since every failure would otherwise point at the same two lines.
void run_steps(PlanFence& fence, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.epoch) + "/" + std::to_string(step.generation));
        EXPECT_EQ(fence.verdict(env(step.epoch, step.generation)), step.expected) << "verdict alone";
        EXPECT_EQ(fence.admit(env(step.epoch, step.generation), std::nullopt), step.expected);
    }
}

TEST(PlanFence, VerdictsOfOneEpochAndOfLaterEpochs) {
    PlanFence fence;
    // An admitting verdict holds the generation and the epoch's sequence; a refusing one holds the
    // generation already accepted, or 0 when the epoch is an older one. A/5 opens sequence 1 and
    // A/6 stays in it. B/1 takes sequence 2 although 1 is below 6, because generations are
    // compared within one epoch. After that A/100 is refused with 0, however high its generation.
    run_steps(fence, {
                         {"A", 5, Verdict::admit(5, 1)},  // first plan ever
                         {"A", 5, Verdict::reject(5)},    // not above the accepted generation
                         {"A", 4, Verdict::reject(5)},
                         {"A", 6, Verdict::admit(6, 1)},  // same epoch keeps its sequence
                         {"B", 1, Verdict::admit(1, 2)},  // a new epoch, any generation
                         {"A", 100, Verdict::reject(0)},  // an older epoch
                         {"B", 1, Verdict::reject(1)},
                         {"B", 2, Verdict::admit(2, 2)},
                         {"C", 1, Verdict::admit(1, 3)},
                         {"B", 9, Verdict::reject(0)},
                     });
    // Eleven steps leave three entries, as neither a refusal nor a further generation of a known
    // epoch adds one. The assertion stops the test before the newest entry is dereferenced.
    ASSERT_EQ(fence.history().size(), 3u);
    EXPECT_EQ(fence.newest()->renderer_epoch, "C");
    EXPECT_EQ(fence.accepted_audio_generation(), 1u);
    // A pair is written generation first, then sequence. {1, 3} stands above the earlier {6, 1}
    // and {2, 2} because the sequence decides before the generation does.
    EXPECT_EQ(fence.watermark(), (PlanPair{1, 3}));
}

TEST(PlanFence, HistoryKeepsEightEpochsAndAForgottenOneCountsAsNew) {
    PlanFence fence;
    // The loop counter doubles as the expected sequence: e1 gets 1 and e9 gets 9. The ninth epoch
    // pushes e1 out, which leaves e2 to e9.
    for (std::uint32_t i = 1; i <= 9; ++i) {
        const std::string epoch = "e" + std::to_string(i);
        EXPECT_EQ(fence.admit(env(epoch, 1), std::nullopt), Verdict::admit(1, i)) << epoch;
    }
    ASSERT_EQ(fence.history().size(), 8u);
    EXPECT_EQ(fence.history().front().renderer_epoch, "e2");
    EXPECT_EQ(fence.verdict(env("e2", 50)), Verdict::reject(0)) << "still remembered as older";
    // The sequence goes on from 9 to 10 and e1 does not get its old 1 back, so sequences can't be
    // derived from the length of the history. This admission in turn pushes out e2, which leaves
    // e3 in front.
    EXPECT_EQ(fence.admit(env("e1", 1), std::nullopt), Verdict::admit(1, 10)) << "dropped from the history: new again";
    EXPECT_EQ(fence.history().front().renderer_epoch, "e3");
}

TEST(PlanFence, LedgerRecordsEveryAdmissionWithSessionAndRevision) {
    PlanFence fence;
    // The first two envelopes are identical. The second is refused because generation 1 is not
    // above the accepted 1, so its revision text must not replace "rev-1".
    fence.admit(env("A", 1, "s1"), "rev-1");
    fence.admit(env("A", 1, "s1"), "refused");  // a reject records nothing
    fence.admit(env("B", 7, "s2"), std::nullopt);
    ASSERT_EQ(fence.ledger().size(), 2u);
    EXPECT_EQ(fence.ledger()[0].session_id, "s1");
    EXPECT_EQ(fence.ledger()[0].revision, "rev-1");
    EXPECT_EQ(fence.ledger()[0].pair, (PlanPair{1, 1}));
    EXPECT_EQ(fence.ledger()[1].revision, std::nullopt);
    EXPECT_EQ(fence.ledger()[1].pair, (PlanPair{7, 2}));
}

// One call of forget_discarded on the ledger that the test body builds, with the watermark and the
// ledger pairs expected after it.
struct ForgetCase {
    const char* name;
    PlanPair discarded;
    PlanPair restored;
    PlanPair watermark_after;
    std::vector<PlanPair> ledger_after;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name; without
// it a failing parameter would be shown as raw bytes.
void PrintTo(const ForgetCase& c, std::ostream* os) { *os << c.name; }

class ForgetDiscarded : public ::testing::TestWithParam<ForgetCase> {};

// Ledger (2,1) (3,1) (1,2) (4,2); watermark (4,2).
TEST_P(ForgetDiscarded, RollsTheWatermarkBackOnlyFromTheCurrentNewerPair) {
    const ForgetCase& c = GetParam();
    PlanFence fence;
    fence.admit(env("A", 2), std::nullopt);
    fence.admit(env("A", 3), std::nullopt);
    fence.admit(env("B", 1), std::nullopt);
    fence.admit(env("B", 4), std::nullopt);
    // The rollback takes effect when the discarded pair is the watermark and the restored pair
    // lies below it; otherwise nothing changes. Going from {4, 2} back to {3, 1} also drops (1, 2)
    // from the ledger, since its sequence 2 puts it above (3, 1) despite the lower generation.
    fence.forget_discarded(c.discarded, c.restored);
    EXPECT_EQ(fence.watermark(), c.watermark_after);
    std::vector<PlanPair> ledger;
    for (const auto& entry : fence.ledger()) ledger.push_back(entry.pair);
    EXPECT_EQ(ledger, c.ledger_after);
    EXPECT_EQ(fence.accepted_audio_generation(), 4u) << "never rolled back";
    EXPECT_EQ(fence.verdict(env("B", 4)), Verdict::reject(4)) << "the discarded generation stays superseded";
}

// RestoredAbove is the case that catches a comparison by generation: {1, 3} has the lower
// generation but the higher sequence, so it is not below {4, 2}. The case names become part of the
// test names, so they must be unique and hold only characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForgetDiscarded,
    ::testing::Values(ForgetCase{"DiscardedIsCurrent", {4, 2}, {3, 1}, {3, 1}, {{2, 1}, {3, 1}}},
                      ForgetCase{"BackToNothingApplied", {4, 2}, {0, 0}, {0, 0}, {}},
                      ForgetCase{
                          "DiscardedIsNotTheWatermark", {1, 2}, {3, 1}, {4, 2}, {{2, 1}, {3, 1}, {1, 2}, {4, 2}}},
                      ForgetCase{"RestoredNotBelow", {4, 2}, {4, 2}, {4, 2}, {{2, 1}, {3, 1}, {1, 2}, {4, 2}}},
                      ForgetCase{"RestoredAbove", {4, 2}, {1, 3}, {4, 2}, {{2, 1}, {3, 1}, {1, 2}, {4, 2}}}),
    [](const ::testing::TestParamInfo<ForgetCase>& param_info) { return std::string(param_info.param.name); });

TEST(PlanFence, ConfigureSettlesAtTheAppliedPlanAndLedgerFrontTrims) {
    PlanFence fence;
    for (std::uint64_t g : {1, 2, 3}) fence.admit(env("A", g), std::nullopt);
    // The bound itself is kept: of (1,1), (2,1) and (3,1) only the first goes.
    fence.drop_ledger_before({2, 1});
    ASSERT_EQ(fence.ledger().size(), 2u);
    EXPECT_EQ(fence.ledger().front().pair, (PlanPair{2, 1}));
    // Settling works from the other end: the watermark falls from {3, 1} to {2, 1} and the ledger
    // loses the entry above it, leaving (2,1) alone.
    fence.settle_at({2, 1});
    EXPECT_EQ(fence.watermark(), (PlanPair{2, 1}));
    ASSERT_EQ(fence.ledger().size(), 1u);
    EXPECT_EQ(fence.accepted_audio_generation(), 3u);
    EXPECT_EQ(fence.verdict(env("A", 3)), Verdict::reject(3)) << "history and accepted generation stay";
}

TEST(PlanFence, RestoreUndoesAnAdmissionWholly) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::uint64_t>> before;
        std::pair<const char*, std::uint64_t> undone;
    };
    const std::vector<Case> cases = {
        {"FirstEver", {}, {"A", 5}},
        {"SameEpoch", {{"A", 5}}, {"A", 6}},
        {"NewEpoch", {{"A", 5}}, {"B", 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlanFence fence;
        for (const auto& [epoch, g] : c.before) fence.admit(env(epoch, g), std::nullopt);
        // The copy serves as the reference for the comparisons below. It and the saved state must
        // both be taken before the admission that is to be undone.
        const PlanFence before = fence;
        const auto saved = fence.save();
        // If this admission were refused, the restore would have nothing to undo and the
        // comparisons would pass without proving anything.
        ASSERT_TRUE(fence.admit(env(c.undone.first, c.undone.second), "x").admitted);
        fence.restore(saved);
        EXPECT_EQ(fence.history().size(), before.history().size());
        EXPECT_EQ(fence.accepted_audio_generation(), before.accepted_audio_generation());
        EXPECT_EQ(fence.watermark(), before.watermark());
        EXPECT_EQ(fence.ledger().size(), before.ledger().size());
        EXPECT_TRUE(fence.verdict(env(c.undone.first, c.undone.second)).admitted) << "a retry is admitted again";
    }
}

TEST(PlanFence, ScratchCopiesEverythingButTheLedger) {
    PlanFence fence;
    fence.admit(env("A", 5), "r");
    PlanFence scratch = fence.scratch();
    EXPECT_TRUE(scratch.ledger().empty());
    // Both must refuse A/5 with 5, so the history and the accepted generation came along although
    // the ledger did not.
    EXPECT_EQ(scratch.verdict(env("A", 5)), fence.verdict(env("A", 5)));
    // B becomes the second epoch in the scratch fence. The real one must still offer B sequence 2
    // as a new epoch, which it would not do if the two shared a history.
    EXPECT_EQ(scratch.admit(env("B", 1), std::nullopt), Verdict::admit(1, 2));
    EXPECT_EQ(fence.verdict(env("B", 1)), Verdict::admit(1, 2)) << "the real fence is untouched";
}

TEST(PlanFence, EnvelopeIds) {
    // The longest accepted id and one a single byte longer, so that an off-by-one in the limit
    // shows.
    const std::string limit(128, 'e');
    const std::string over(129, 'e');
    struct Case {
        nlohmann::json params;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {{{"rendererEpoch", limit}}, limit},       {{{"rendererEpoch", "a"}}, "a"},
        {{{"rendererEpoch", over}}, std::nullopt}, {{{"rendererEpoch", ""}}, std::nullopt},
        {{{"rendererEpoch", 7}}, std::nullopt},    {{{"rendererEpoch", nullptr}}, std::nullopt},
        {nlohmann::json::object(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        const auto got = plan_reply::envelope_id(c.params, "rendererEpoch");
        if (c.value) {
            EXPECT_EQ(got, *c.value);
        } else {
            // The error is read only once the result is known to hold no value.
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "playback plan requests require a non-empty rendererEpoch of at most 128 bytes");
        }
    }
    // The message is built from the key that was asked for, and a number is refused rather than
    // turned into text.
    EXPECT_EQ(plan_reply::envelope_id({{"sessionId", 1}}, "sessionId").error(),
              "playback plan requests require a non-empty sessionId of at most 128 bytes");
}

TEST(PlanFence, ReplyPayloads) {
    const PlanEnvelope e{"epoch-1", "session-not-echoed", 42};
    // The 7 passed as accepted generation must not show up: a prepared reply leaves that field
    // out. The session id is not part of any reply either.
    EXPECT_EQ(text(plan_reply::plan_reply_json(e, PlanOutcome::Prepared, 7, "rev-9")),
              R"({"audioGeneration":42,"outcome":"prepared","rendererEpoch":"epoch-1","revisionId":"rev-9"})");
    EXPECT_EQ(text(plan_reply::plan_reply_json(e, PlanOutcome::Prepared, 0, std::nullopt)),
              R"({"audioGeneration":42,"outcome":"prepared","rendererEpoch":"epoch-1","revisionId":null})");
    EXPECT_EQ(
        text(plan_reply::plan_reply_json(e, PlanOutcome::Superseded, 43, "rev-9")),
        R"({"acceptedAudioGeneration":43,"audioGeneration":42,"outcome":"superseded","rendererEpoch":"epoch-1","revisionId":null})")
        << "a superseded reply never names a revision";
    // Four different counts reveal a mix-up of fields. The keys are written in alphabetical order,
    // so released (3) comes before retriggered (2), unlike the order in the initializer.
    EXPECT_EQ(text(plan_reply::continuity_json(plan_fence::ContinuityCounts{1, 2, 3, 4})),
              R"({"continued":1,"released":3,"retriggered":2,"started":4})");
    EXPECT_EQ(text(plan_reply::continuity_json(std::nullopt)), "null");
}

}  // namespace

}  // namespace plan_fence_test
