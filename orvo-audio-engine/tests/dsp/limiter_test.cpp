// Lookahead limiter: worked lookahead lengths, ceiling behaviour on sines,
// spikes and random input, instant-mode release, the ring counter in long
// sessions and switching modes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "effect_fixture.h"
#include "effects/effects_limiter.h"

namespace limiter_test {

namespace {

using effects_limiter::process_limiter_block;

constexpr float SR = 48000.0f;

struct Limiter {
    std::vector<float> state = std::vector<float>(effects_limiter::STATE_FLOATS, 0.0f);
    std::vector<float> ring_l;
    std::vector<float> ring_r;
    float threshold_db = 0.0f, release_ms = 50.0f, ceiling_db = 0.0f, lookahead_ms = 2.0f, mode = 1.0f;

    explicit Limiter(std::size_t ring = 248) : ring_l(ring, 0.0f), ring_r(ring, 0.0f) {}

    void run(std::vector<float>& l, std::vector<float>& r, std::size_t block = 256) {
        for (std::size_t s = 0; s < l.size(); s += block) {
            const std::size_t n = std::min(block, l.size() - s);
            process_limiter_block(state, ring_l, ring_r, SR, threshold_db, release_ms, ceiling_db, lookahead_ms, mode,
                                  std::span<float>(l.data() + s, n), std::span<float>(r.data() + s, n));
        }
    }
};

TEST(LimiterLookahead, WorkedLengths) {
    struct Case {
        float sr, ms;
        std::size_t ring, window;
    };
    const Case cases[] = {
        {48000, 2, 248, 96}, {48000, 10, 248, 247}, {48000, 10, 1000, 255},  {44100, 2, 228, 89},
        {48000, 0, 248, 96}, {48000, -3, 248, 96},  {48000, 0.001f, 248, 1}, {48000, 2, 2, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(effects_limiter::lookahead_window_frames(c.sr, c.ms, c.ring), c.window) << c.ms << " ms";
    }
}

TEST(LimiterLookahead, SignalIsDelayedByTheWindow) {
    for (float ms : {2.0f, 10.0f}) {
        Limiter lim;
        lim.lookahead_ms = ms;
        std::vector<float> l(512, 0.0f), r(512, 0.0f);
        l[10] = 0.25f;
        r[10] = -0.25f;
        lim.run(l, r, 100);
        const std::size_t delay = ms == 2.0f ? 96 : 247;
        for (std::size_t i = 0; i < l.size(); ++i) {
            EXPECT_EQ(l[i], i == 10 + delay ? 0.25f : 0.0f) << ms << " ms frame " << i;
            EXPECT_EQ(r[i], i == 10 + delay ? -0.25f : 0.0f) << ms << " ms frame " << i;
        }
    }
}

TEST(LimiterCeiling, FullScaleSinePeaksAtTheCeiling) {
    for (float mode : {0.0f, 1.0f}) {
        Limiter lim;
        lim.threshold_db = -6.0f;
        lim.ceiling_db = -1.0f;
        lim.mode = mode;
        auto l = effect_test::sine(1000.0, SR, 48000, 1.0);
        auto r = l;
        lim.run(l, r);
        const double ceiling = std::pow(10.0, -1.0 / 20.0);
        EXPECT_NEAR(effect_test::peak_abs(l, 24000), ceiling, 0.002 * ceiling) << "mode " << mode;
        EXPECT_LE(effect_test::peak_abs(l), ceiling + 1e-6) << "mode " << mode;
    }
}

TEST(LimiterCeiling, NeverExceedsTheCeilingOnRandomInput) {
    effect_test::Lcg g{4242};
    for (int run = 0; run < 24; ++run) {
        Limiter lim(run % 3 == 0 ? 1 : 248);          // some without usable rings
        lim.ceiling_db = -20.0f * (g.next() + 1.0f);  // -40..0
        const double ceiling = std::pow(10.0, lim.ceiling_db / 20.0);
        std::vector<float> all;
        for (int block = 0; block < 30; ++block) {
            lim.threshold_db = -40.0f * (g.next() + 1.0f);  // -80..0
            lim.release_ms = 300.0f * (g.next() + 1.0f);
            lim.lookahead_ms = 3.0f * (g.next() + 1.0f);
            lim.mode = g.next() > 0.0f ? 1.0f : 0.0f;
            const float amp = 10.0f * (g.next() + 1.0f);
            const auto n = static_cast<std::size_t>(1 + (g.next() + 1.0f) * 127.0f);
            std::vector<float> l(n), r(n);
            for (std::size_t i = 0; i < n; ++i) {
                l[i] = g.next(amp);
                r[i] = (i % 7 == 0) ? g.next(amp * 3.0f) : g.next(0.01f);
            }
            lim.run(l, r);
            all.insert(all.end(), l.begin(), l.end());
            all.insert(all.end(), r.begin(), r.end());
        }
        EXPECT_LE(effect_test::peak_abs(all), ceiling + 1e-6) << "run " << run;
    }
}

// A ceiling above 0 dBFS is not a ceiling above full scale: +6 dB holds the
// output at 1.0, whether the limiter runs as a block or through its slot.
TEST(LimiterCeiling, CeilingAboveFullScaleHoldsFullScale) {
    struct Case {
        bool through_slot;
        float mode;
    };
    for (const Case c : {Case{false, 0.0f}, Case{false, 1.0f}, Case{true, 0.0f}, Case{true, 1.0f}}) {
        auto l = effect_test::sine(1000.0, SR, 24000, 2.0);  // +6 dBFS
        auto r = effect_test::sine(700.0, SR, 24000, 2.0);
        if (c.through_slot) {
            effect_test::EffectSlot s(effect_slot::EffectKind::Limiter, SR, {0, 50, 6, 2, c.mode});
            s.run(l, r);
        } else {
            Limiter lim;
            lim.ceiling_db = 6.0f;
            lim.mode = c.mode;
            lim.run(l, r);
        }
        const char* how = c.through_slot ? "slot" : "block";
        EXPECT_LE(effect_test::peak_abs(l), 1.0 + 1e-6) << how << " mode " << c.mode;
        EXPECT_LE(effect_test::peak_abs(r), 1.0 + 1e-6) << how << " mode " << c.mode;
        // Held at full scale, not merely below it.
        EXPECT_NEAR(effect_test::peak_abs(l, 12000), 1.0, 0.002) << how << " mode " << c.mode;
        EXPECT_NEAR(effect_test::peak_abs(r, 12000), 1.0, 0.002) << how << " mode " << c.mode;
    }
}

TEST(LimiterCeiling, SingleSpikeIsCaughtAheadAndTheRestGuarded) {
    Limiter lim;
    lim.threshold_db = -6.0f;
    lim.ceiling_db = -6.0f;
    std::vector<float> l(400, 0.0f), r(400, 0.0f);
    l[100] = 4.0f;
    lim.run(l, r);
    const float ceiling = std::pow(10.0f, -6.0f / 20.0f);
    EXPECT_NEAR(l[196], ceiling, 1e-5f);  // out 96 frames later, at the ceiling
    // Its gain had risen one release step when it came out: the guard took the rest.
    EXPECT_EQ(lim.state[effects_limiter::S_CLIP_COUNT], 1.0f);
    EXPECT_GT(lim.state[effects_limiter::S_GAIN_REDUCTION_DB], 0.0f);
}

TEST(LimiterInstant, NoDelayInstantDropAndReleaseOverReleaseTime) {
    Limiter lim;
    lim.mode = 0.0f;
    lim.release_ms = 50.0f;
    std::vector<float> l(4800, 2.0f);
    for (std::size_t i = 2400; i < l.size(); ++i) l[i] = 0.5f;
    auto r = l;
    lim.run(l, r);
    EXPECT_EQ(l[0], 1.0f);  // gain 0.5 at once, no delay
    EXPECT_EQ(l[2399], 1.0f);
    // After the loud part the gain recovers from 0.5 with exp(-t / 50 ms).
    const double expected = 0.5 * (1.0 - 0.5 * std::exp(-1.0));
    EXPECT_NEAR(l[2400 + 2400 - 1], expected, 1e-3);
}

TEST(LimiterState, ZeroedStateStartsAtUnityGain) {
    Limiter lim;
    lim.mode = 0.0f;
    auto l = effect_test::sine(300.0, SR, 256, 0.5);
    auto r = l;
    const auto dry = l;
    lim.run(l, r);
    EXPECT_EQ(l, dry);
    EXPECT_EQ(lim.state[effects_limiter::S_INIT], 1.0f);
    EXPECT_EQ(lim.state[effects_limiter::S_GAIN], 1.0f);
    for (std::size_t i = 0; i < effects_limiter::GAIN_RING_FRAMES; ++i) {
        ASSERT_EQ(lim.state[effects_limiter::S_GAIN_RING + i], 1.0f);
    }
}

TEST(LimiterState, RingCounterStaysReducedInLongSessions) {
    // A counter that had grown past 2^24 as a float could no longer advance,
    // so the lookahead window would see only the current frame.
    Limiter lim;
    lim.threshold_db = -6.0f;
    lim.ceiling_db = -6.0f;
    std::vector<float> warm(256, 0.0f), warm_r(256, 0.0f);
    lim.run(warm, warm_r);
    lim.state[effects_limiter::S_RING_POS] = 16777216.0f;
    std::vector<float> l(1024, 0.0f), r(1024, 0.0f);
    for (std::size_t i = 100; i < 150; ++i) l[i] = 4.0f;
    lim.run(l, r);
    EXPECT_LE(lim.state[effects_limiter::S_CLIP_COUNT], 1.0f);  // caught ahead, not clipped frame by frame
    for (int b = 0; b < 2000; ++b) lim.run(warm, warm_r, 97);
    EXPECT_LT(lim.state[effects_limiter::S_RING_POS], 256.0f);
    EXPECT_EQ(lim.state[effects_limiter::S_RING_POS], std::floor(lim.state[effects_limiter::S_RING_POS]));
}

TEST(LimiterModes, SwitchingBackToLookaheadReplaysOnlyRecentAudio) {
    Limiter lim;
    auto a = effect_test::sine(440.0, SR, 1000, 0.1);
    auto ar = a;
    lim.run(a, ar);
    lim.mode = 0.0f;
    auto b = effect_test::sine(1000.0, SR, 1000, 0.1);
    auto b_in = b;
    auto br = b;
    lim.run(b, br);
    EXPECT_EQ(b, b_in);  // instant mode, below threshold: unchanged
    lim.mode = 1.0f;
    std::vector<float> c(200, 0.0f), cr(200, 0.0f);
    lim.run(c, cr);
    // The first 96 frames are the last 96 frames of B, then silence.
    for (std::size_t i = 0; i < 96; ++i) EXPECT_EQ(c[i], b_in[1000 - 96 + i]) << i;
    for (std::size_t i = 96; i < 200; ++i) EXPECT_EQ(c[i], 0.0f) << i;
}

TEST(LimiterSlot, ParametersPastTheSlotCountTakeDefaults) {
    // Count 3: lookahead 2 ms and mode 0 whatever the bank holds after it.
    effect_test::EffectSlot s(effect_slot::EffectKind::Limiter, SR, {-6, 50, -6});
    s.bank[9 + 3] = 500.0f;
    s.bank[9 + 4] = 1.0f;
    std::vector<float> l(300, 0.0f), r(300, 0.0f);
    l[5] = 0.25f;
    s.run(l, r);
    EXPECT_EQ(l[5], 0.25f);  // instant: no delay
    // Ceiling absent with count 2: it follows the threshold.
    effect_test::EffectSlot t(effect_slot::EffectKind::Limiter, SR, {-12, 50});
    auto x = effect_test::sine(500.0, SR, 9600, 1.0);
    auto xr = x;
    t.run(x, xr);
    EXPECT_NEAR(effect_test::peak_abs(x, 4800), std::pow(10.0, -12.0 / 20.0), 1e-3);
}

}  // namespace

}  // namespace limiter_test
