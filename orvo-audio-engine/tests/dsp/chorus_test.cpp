// Chorus kind: the feedback loop stays stable with lined-up voices, voice
// count and gain, parameter bounds, and the lower bound of the modulated read.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "effect_fixture.h"

namespace chorus_test {

namespace {

using effect_slot::EffectKind;
using effect_test::EffectSlot;

constexpr float SR = 48000.0f;

TEST(ChorusFeedback, LinedUpVoicesDoNotRunAway) {
    // Depth 0: every voice reads the same delay, so the reads line up exactly.
    for (float voices : {2.0f, 3.0f}) {
        for (float feedback : {0.95f, -0.95f}) {
            EffectSlot s(EffectKind::Chorus, SR, {0.5f, 10, 0, 1, voices, 90, feedback});
            std::vector<float> l(48000 * 3, 0.0f), r(48000 * 3, 0.0f);
            effect_test::Lcg g{7};
            for (std::size_t i = 0; i < 4800; ++i) l[i] = r[i] = g.next(1.0f);
            s.run(l, r);
            ASSERT_TRUE(effect_test::all_finite(l)) << voices << " " << feedback;
            // Loop gain |feedback| < 1: the tail decays; the output never
            // exceeds what a 1/(1 - 0.95) resonance of the input could give.
            EXPECT_LT(effect_test::peak_abs(l), 20.0 * std::sqrt(voices)) << voices << " " << feedback;
            EXPECT_LT(effect_test::rms(l, l.size() - 4800, l.size()), 0.5 * effect_test::rms(l, 4800, 9600))
                << voices << " " << feedback;
        }
    }
}

TEST(ChorusVoices, CountAndGain) {
    struct Case {
        float voices;
        double count;
    };
    for (const Case c : {Case{2.4f, 2}, Case{2.5f, 3}, Case{1.0f, 2}, Case{-3.0f, 2}, Case{7.0f, 3}}) {
        // A steady input read by V voices at gain 1/sqrt(V) gives sqrt(V) times it.
        EffectSlot s(EffectKind::Chorus, SR, {0.5f, 10, 0, 1, c.voices, 90, 0});
        std::vector<float> l(2048, 0.5f), r(2048, 0.5f);
        s.run(l, r);
        EXPECT_NEAR(l.back(), 0.5 * std::sqrt(c.count), 1e-5) << c.voices;
    }
}

TEST(ChorusBounds, RateAndDelayAreHeldInRange) {
    // frequencyHz 20 runs at 8 Hz: the first voice's phase advances by 2 pi 8 / rate per frame.
    EffectSlot s(EffectKind::Chorus, SR, {20, 100, 0, 1, 2, 90, 0});
    std::vector<float> l(4096, 0.0f), r(4096, 0.0f);
    l[0] = 1.0f;
    s.run(l, r, 1000);
    const double phase = std::fmod(4096.0 * 2.0 * effect_test::PI * 8.0 / SR, 2.0 * effect_test::PI);
    EXPECT_NEAR(s.state[1], phase, 1e-3);
    // delayTimeMs 100 runs at 30 ms: with depth 0 the impulse returns after 1440 frames.
    const double gain = 1.0 / std::sqrt(2.0);
    EXPECT_NEAR(l[1440], 2.0 * gain, 1e-5);
    EXPECT_NEAR(l[1439], 0.0, 1e-6);
}

TEST(ChorusBounds, LargestStereoPhaseKeepsFinitePhases) {
    // 3e38 degrees is finite; its radian value must not overflow on the way.
    const float deg = 3e38f;
    EffectSlot s(EffectKind::Chorus, SR, {0.5f, 10, 0.5f, 1, 2, deg, 0});
    std::vector<float> l(256, 0.25f), r(256, 0.25f);
    s.run(l, r);
    const double two_pi = 2.0 * effect_test::PI;
    const double phi = std::fmod(static_cast<double>(deg) * effect_test::PI / 180.0, two_pi);
    const double expected = std::fmod(phi + 256.0 * two_pi * 0.5 / SR, two_pi);
    ASSERT_TRUE(std::isfinite(s.state[4]));
    EXPECT_NEAR(s.state[4], expected, 1e-3);
    EXPECT_TRUE(effect_test::all_finite(r));
}

TEST(ChorusRead, ModulatedDelayNeverReachesTheSlotAboutToBeWritten) {
    // Base delay 0.5 ms (24 frames) and excursion 22.5 frames: at the LFO's
    // low point the delay is 1.5 frames. Arrange that low point for the right
    // channel's first voice at the frame where the write position returns to
    // the slot holding an impulse written one ring length earlier.
    const std::size_t ring = effect_test::arena_ring_frames(EffectKind::Chorus, SR);
    const double rate = 0.05;
    const double inc = 2.0 * effect_test::PI * rate / SR;
    const double phase = 1.5 * effect_test::PI - static_cast<double>(ring) * inc;
    const auto degrees = static_cast<float>(phase * 180.0 / effect_test::PI);
    EffectSlot s(EffectKind::Chorus, SR, {static_cast<float>(rate), 0.5f, 0.125f, 1, 2, degrees, 0});
    std::vector<float> l(ring + 64, 0.0f), r(ring + 64, 0.0f);
    r[0] = 1.0f;
    s.run(l, r);
    // The impulse's own echo passes early; around one ring length later a read
    // inside 2 frames of the write position would pick it up again.
    for (std::size_t i = ring - 8; i < ring + 8; ++i) EXPECT_NEAR(r[i], 0.0f, 1e-6f) << i;
    EXPECT_GT(effect_test::peak_abs(r, 0, 64), 0.3);
}

}  // namespace

}  // namespace chorus_test
