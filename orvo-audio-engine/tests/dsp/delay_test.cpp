// Delay kind: echo timing, feedback, time changes (ignored, crossfaded or
// glided), stereo offset and ping-pong routing.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "effect_fixture.h"

namespace delay_test {

namespace {

using effect_slot::EffectKind;
using effect_test::EffectSlot;

constexpr float SR = 48000.0f;
constexpr std::size_t CUR_L = 1, CUR_R = 3, FADE_LEFT = 4, GLIDE_L = 5, WRITE = 9;

std::size_t first_above(const std::vector<float>& x, float level) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > level) return i;
    }
    return x.size();
}

TEST(DelayEcho, ImpulseComesBackAfterTheDelayTime) {
    for (float seconds : {0.01f, 0.125f}) {
        EffectSlot s(EffectKind::Delay, SR, {seconds, 0, 1, 6000, 0, 0, 0});
        std::vector<float> l(8192, 0.0f), r(8192, 0.0f);
        l[3] = 0.5f;
        r[3] = -0.25f;
        s.run(l, r);
        const auto at = static_cast<std::size_t>(std::lround(seconds * SR)) + 3;
        EXPECT_NEAR(l[at], 0.5f, 1e-6f) << seconds;
        EXPECT_NEAR(r[at], -0.25f, 1e-6f) << seconds;
        EXPECT_NEAR(l[3], 0.0f, 1e-6f);  // full wet: the dry impulse is gone
        EXPECT_EQ(first_above(l, 1e-5f), at);
    }
}

TEST(DelayEcho, WetZeroPassesTheDryBlock) {
    EffectSlot s(EffectKind::Delay, SR, {0.01f, 0.5f, 0, 6000, 0, 0, 0});
    auto l = effect_test::sine(700.0, SR, 2048, 0.5);
    auto r = l;
    const auto dry = l;
    s.run(l, r);
    EXPECT_EQ(l, dry);
}

TEST(DelayEcho, FeedbackEchoesDecayAndStayBounded) {
    EffectSlot s(EffectKind::Delay, SR, {0.01f, 0.95f, 1, 10000, 0, 0, 0});
    std::vector<float> l(48000 * 4, 0.0f), r(48000 * 4, 0.0f);
    for (std::size_t i = 0; i < 480; ++i) l[i] = r[i] = (i % 2 ? 1.0f : -1.0f);
    s.run(l, r);
    ASSERT_TRUE(effect_test::all_finite(l));
    const double first = effect_test::rms(l, 480, 960);
    const double later = effect_test::rms(l, 480 * 40, 480 * 41);
    EXPECT_GT(first, 0.1);
    EXPECT_LT(later, first);
    EXPECT_LT(effect_test::peak_abs(l), 1.5);
}

// Each echo is the previous one through the feedback path: saturated as
// 0.5 tanh(2 x), low-passed and scaled by the feedback. A pulse long enough for
// the damping filter to settle shows that value in the middle of every echo;
// with no feedback nothing comes back after the first echo.
TEST(DelayEcho, EveryEchoIsThePreviousOneThroughTheSaturatedFeedback) {
    constexpr std::size_t DELAY = 480;  // 10 ms
    constexpr std::size_t PULSE = 200;
    constexpr std::size_t SETTLED = 40;  // damping filter at 10 kHz: settled long before
    constexpr double AMPLITUDE = 0.4;    // where tanh already bends (0.5 tanh(0.8) = 0.33)
    constexpr int ECHOES = 6;
    for (float feedback : {0.0f, 0.5f, 0.95f}) {
        EffectSlot s(EffectKind::Delay, SR, {0.01f, feedback, 1, 10000, 0, 0, 0});
        std::vector<float> l(DELAY * (ECHOES + 2), 0.0f), r(l.size(), 0.0f);
        for (std::size_t i = 0; i < PULSE; ++i) l[i] = r[i] = static_cast<float>(AMPLITUDE);
        s.run(l, r);
        double expected = AMPLITUDE;  // the first echo is the dry pulse
        for (int n = 1; n <= ECHOES; ++n) {
            const std::size_t at = static_cast<std::size_t>(n) * DELAY;
            for (std::size_t i = at + SETTLED; i < at + PULSE; ++i) {
                ASSERT_NEAR(l[i], expected, 2e-5 + 2e-5 * expected) << "feedback " << feedback << " echo " << n;
                ASSERT_NEAR(r[i], expected, 2e-5 + 2e-5 * expected) << "feedback " << feedback << " echo " << n;
            }
            expected = feedback * 0.5 * std::tanh(2.0 * expected);
        }
        if (feedback == 0.0f) {
            EXPECT_EQ(effect_test::peak_abs(l, 2 * DELAY), 0.0) << "a second echo without feedback";
            EXPECT_EQ(effect_test::peak_abs(r, 2 * DELAY), 0.0) << "a second echo without feedback";
        }
    }
}

TEST(DelayTime, SmallChangesAreIgnoredLargerOnesCrossfade) {
    EffectSlot s(EffectKind::Delay, SR, {0.01f, 0, 1, 6000, 0, 0, 0});
    std::vector<float> l(256, 0.0f), r(256, 0.0f);
    s.run(l, r);
    EXPECT_FLOAT_EQ(s.state[CUR_L], 480.0f);
    s.param(0) = 0.01f + 0.4f / SR;
    s.run(l, r);
    EXPECT_FLOAT_EQ(s.state[CUR_L], 480.0f);
    EXPECT_EQ(s.state[FADE_LEFT], 0.0f);
    s.param(0) = 0.01f + 0.6f / SR;
    s.run(l, r);
    EXPECT_NEAR(s.state[CUR_L], 480.6f, 1e-3f);
    EXPECT_EQ(s.state[FADE_LEFT], 2400.0f - 256.0f);  // 0.05 * rate frames, 256 done
}

TEST(DelayTime, CrossfadeMovesFromOldToNewTap) {
    EffectSlot s(EffectKind::Delay, SR, {0.01f, 0, 1, 6000, 0, 0, 0});
    // A steady 50 Hz tone: the taps at 10 and 20 ms read it in opposite
    // phase. The time changes where the tone peaks, so a switch from one tap
    // to the other would step by the whole peak-to-peak level; the fade moves
    // over smoothly and ends on the new tap.
    const auto tone = effect_test::sine(50.0, SR, 9840, 0.5);
    const std::size_t change = 5040;  // whole periods plus a quarter
    std::vector<float> before(tone.begin(), tone.begin() + change), before_r = before;
    s.run(before, before_r);
    s.param(0) = 0.02f;
    std::vector<float> after(tone.begin() + change, tone.end()), after_r = after;
    s.run(after, after_r);
    double largest_step = std::fabs(double(after[0]) - before.back());
    for (std::size_t i = 1; i < after.size(); ++i)
        largest_step = std::max(largest_step, std::fabs(double(after[i]) - after[i - 1]));
    // The tone itself moves by at most 0.5 * 2 pi * 50 / 48000 = 0.0033 per frame.
    EXPECT_LT(largest_step, 0.01);
    for (std::size_t i = 2400; i < after.size(); ++i) ASSERT_NEAR(after[i], tone[change + i - 960], 1e-4f) << i;

    auto l2 = std::vector<float>(4800, 0.0f);
    auto r2 = l2;
    // Impulse now: with the fade from 480 to 960 frames, both echoes appear,
    // the old one weighted by cos, the new one by sin of the fade position.
    l2[0] = 1.0f;
    EffectSlot t(EffectKind::Delay, SR, {0.01f, 0, 1, 6000, 0, 0, 0});
    std::vector<float> warm(1024, 0.0f), warm_r(1024, 0.0f);
    t.run(warm, warm_r);
    t.param(0) = 0.02f;
    t.run(l2, r2);
    const double fade_old = (2400.0 + 1.0 - (2400.0 - 480.0)) / 2400.0;  // k = 2400 - 480 frames left
    EXPECT_NEAR(l2[480], std::cos(fade_old * effect_test::PI / 2), 1e-4);
    const double fade_new = std::min((2400.0 + 1.0 - (2400.0 - 960.0)) / 2400.0, 1.0);
    EXPECT_NEAR(l2[960], std::sin(fade_new * effect_test::PI / 2), 1e-4);
}

TEST(DelayTime, TapeModeGlidesTowardTheNewTime) {
    EffectSlot s(EffectKind::Delay, SR, {0.01f, 0, 1, 6000, 0, 1, 0});
    std::vector<float> l(256, 0.0f), r(256, 0.0f);
    s.run(l, r);
    EXPECT_FLOAT_EQ(s.state[GLIDE_L], 480.0f);
    s.param(0) = 0.02f;
    s.run(l, r);
    const double a = std::exp(-1.0 / (0.05 * SR));
    EXPECT_NEAR(s.state[GLIDE_L], 960.0 + (480.0 - 960.0) * std::pow(a, 256.0), 0.01);
    EXPECT_FLOAT_EQ(s.state[CUR_L], 480.0f);  // crossfade delays untouched in tape mode
}

TEST(DelayStereo, NegativeOffsetClampsToOneFrame) {
    EffectSlot s(EffectKind::Delay, SR, {0.5f, 0, 1, 6000, 0, 0, -1000});
    std::vector<float> l(64, 0.0f), r(64, 0.0f);
    r[0] = 1.0f;
    s.run(l, r);
    EXPECT_FLOAT_EQ(s.state[CUR_R], 1.0f);
    EXPECT_NEAR(r[1], 1.0f, 1e-6f);
}

TEST(DelayStereo, PingPongKeepsDryOutOfTheRightRing) {
    EffectSlot s(EffectKind::Delay, SR, {0.01f, 0.5f, 1, 6000, 1, 0, 0});
    auto l = effect_test::sine(300.0, SR, 400, 0.5);  // shorter than the delay: no feedback yet
    auto r = effect_test::sine(500.0, SR, 400, 0.5);
    const auto dl = l, dr = r;
    s.run(l, r);
    for (std::size_t i = 0; i < 400; ++i) {
        ASSERT_EQ(s.ring_right[i], 0.0f) << i;
        ASSERT_NEAR(s.ring_left[i], 0.5f * (dl[i] + dr[i]), 1e-7f) << i;
    }
    EXPECT_EQ(s.state[WRITE], 400.0f);
}

}  // namespace

}  // namespace delay_test
