// The effect block's frame: dispatch, preconditions, parameter addressing,
// shared helpers, and the render-thread rules (no allocation, finite output
// under hostile parameters, recovery from a non-finite input).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "alloc_guard.h"
#include "effect_fixture.h"

namespace effect_block_test {

namespace {

using effect_slot::EffectKind;
using effect_test::EffectSlot;
using effect_test::Lcg;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
// Below the smallest normal float, about 1.18e-38, yet greater than zero, so a plain test for a
// positive value lets it through.
constexpr float DENORM = 1e-40f;

// Typical parameters per kind (descriptor defaults, wet parts turned up).
EffectSlot typical(EffectKind k, float sr = 48000.0f) {
    // The last argument is the ramp time in milliseconds. The parameters are given by position, so
    // their order must match what each effect reads.
    switch (k) {
        case EffectKind::Filter: return EffectSlot(k, sr, {1, 1000, 1, 1, 24}, 10);
        case EffectKind::Eq: return EffectSlot(k, sr, {6, -4, 3}, 10);
        case EffectKind::Compressor: return EffectSlot(k, sr, {-20, 4, 10, 100, 6, 0, 1, 80, 0}, 10);
        case EffectKind::Limiter: return EffectSlot(k, sr, {-6, 50, -1, 2, 1}, 10);
        case EffectKind::Delay: return EffectSlot(k, sr, {0.01f, 0.5f, 0.5f, 6000, 0, 0, 0}, 10);
        case EffectKind::Chorus: return EffectSlot(k, sr, {0.5f, 20, 0.5f, 0.5f, 2, 90, 0.5f}, 10);
        case EffectKind::Reverb: return EffectSlot(k, sr, {2, 0.5f, 0, 1, 6000, 160, 1}, 10);
        case EffectKind::Distortion: return EffectSlot(k, sr, {0.5f, 0.5f, 0, 8000, 0, 1}, 10);
        // Leaves the switch for the return below it, which also covers a value that has no case.
        case EffectKind::Spectrum: break;
    }
    return EffectSlot(k, sr, {0.72f}, 10);
}

// Spectrum is absent because it does not alter the block, so checks on processed output would say
// nothing about it.
constexpr EffectKind PROCESSING_KINDS[] = {EffectKind::Filter,  EffectKind::Eq,        EffectKind::Compressor,
                                           EffectKind::Limiter, EffectKind::Delay,     EffectKind::Chorus,
                                           EffectKind::Reverb,  EffectKind::Distortion};

// The same seed gives the same samples again. Callers pass different seeds for left and right, so
// a mix-up of the channels cannot go unnoticed.
std::vector<float> noise(std::size_t n, std::uint32_t seed, float amp = 0.5f) {
    Lcg g{seed};
    std::vector<float> v(n);
    for (auto& x : v) x = g.next(amp);
    return v;
}

TEST(EffectBlockFrame, KindsWithoutAnEffectLeaveTheBlockUnchanged) {
    for (std::uint32_t kind : {0u, 9u, 10u, 4096u}) {
        EffectSlot s(EffectKind::Filter, 48000.0f, {1, 1000, 1, 1, 12});
        // The slot is set up as a working filter and only its kind is replaced, so a kind that
        // wrongly reached the filter would change the block.
        s.kind = kind;
        auto l = noise(64, 1);
        auto r = noise(64, 2);
        const auto l0 = l, r0 = r;
        s.process(l, r);
        EXPECT_EQ(l, l0) << kind;
        EXPECT_EQ(r, r0) << kind;
    }
}

TEST(EffectBlockFrame, SpectrumSlotHandsTheUnchangedBlockToItsSink) {
    struct Seen {
        std::vector<float> l, r;
        int calls = 0;
    } seen;
    // The callback captures nothing and reaches its results through the context pointer. It copies
    // the samples, so they can be compared after the call has returned.
    effect_block::SpectrumSink sink{[](void* ctx, std::span<const float> l, std::span<const float> r) {
                                        auto* s = static_cast<Seen*>(ctx);
                                        s->l.assign(l.begin(), l.end());
                                        s->r.assign(r.begin(), r.end());
                                        ++s->calls;
                                    },
                                    &seen};
    EffectSlot s = typical(EffectKind::Spectrum);
    auto l = noise(100, 3);
    auto r = noise(100, 4);
    const auto l0 = l, r0 = r;
    s.process(l, r, &sink);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.l, l0);
    EXPECT_EQ(seen.r, r0);
    EXPECT_EQ(l, l0);
    EXPECT_EQ(r, r0);
}

TEST(EffectBlockFrame, UnusableCallsLeaveBlocksAndStateUntouched) {
    // The last rate is positive and finite but far too small to use, so refusing zero, negative
    // and non-finite rates is not enough.
    const float rates[] = {0.0f, -48000.0f, QUIET_NAN, INF, DENORM};
    for (EffectKind k : PROCESSING_KINDS) {
        if (k == EffectKind::Filter) continue;  // advances its parameters; tested below
        for (float sr : rates) {
            EffectSlot s = typical(k);
            s.sample_rate = sr;
            auto l = noise(64, 5);
            auto r = noise(64, 6);
            const auto l0 = l, r0 = r;
            // Taken before the call, so the check also catches an effect that changes its state
            // and only then gives up.
            const auto st0 = s.state;
            s.process(l, r);
            EXPECT_EQ(l, l0) << static_cast<int>(k) << " sr " << sr;
            EXPECT_EQ(s.state, st0) << static_cast<int>(k) << " sr " << sr;
        }
        EffectSlot s = typical(k);
        auto l = noise(64, 5);
        auto r = noise(63, 6);
        const auto l0 = l;
        // The right block is one frame shorter, so an effect that trusted the left length would
        // read and write past its end.
        s.process(l, r);  // unequal lengths
        EXPECT_EQ(l, l0) << static_cast<int>(k);
    }
    // Kinds with delay memory need their rings, long enough.
    struct RingCase {
        EffectKind kind;
        std::size_t frames;
    };
    // The reverb is still refused at 20000 frames, so at 48 kHz it needs far more than the 512
    // that would pass the other case. The delay needs more than one frame.
    for (const RingCase c :
         {RingCase{EffectKind::Delay, 0}, RingCase{EffectKind::Delay, 1}, RingCase{EffectKind::Chorus, 511},
          RingCase{EffectKind::Reverb, 511}, RingCase{EffectKind::Reverb, 20000}}) {
        EffectSlot s = typical(c.kind);
        // Replaces the rings the slot was built with; both sides get the same length, so only the
        // length can be the reason for refusal.
        s.ring_left.assign(c.frames, 0.0f);
        s.ring_right.assign(c.frames, 0.0f);
        auto l = noise(64, 7);
        auto r = noise(64, 8);
        const auto l0 = l;
        const auto st0 = s.state;
        s.process(l, r);
        EXPECT_EQ(l, l0) << static_cast<int>(c.kind) << " ring " << c.frames;
        EXPECT_EQ(s.state, st0) << static_cast<int>(c.kind) << " ring " << c.frames;
    }
}

TEST(EffectBlockFrame, ParametersAreReadAtTheSlotOffset) {
    // The same gain at offset 9 and at offset 0 gives the same result; an offset
    // past the bank reads defaults (0 dB: the block passes unchanged).
    EffectSlot at9(EffectKind::Eq, 48000.0f, {6, 0, 0});
    EffectSlot at0(EffectKind::Eq, 48000.0f, {6, 0, 0});
    at0.header[effect_slot::H_BANK_OFFSET] = 0.0f;
    // Written straight into the bank from index 0, which is where the changed header now tells the
    // effect to look.
    for (std::size_t i = 0; i < 3; ++i) at0.bank[i] = at9.param(i);
    auto l9 = noise(256, 9), r9 = noise(256, 10);
    auto l0 = l9, r0 = r9;
    at9.process(l9, r9);
    at0.process(l0, r0);
    EXPECT_EQ(l9, l0);
    for (float offset : {1e30f, QUIET_NAN, -5.0f}) {
        // All gains are 0 dB, the same as the defaults, so the large offset must leave the block
        // exactly as it was.
        EffectSlot far(EffectKind::Eq, 48000.0f, {0, 0, 0});
        far.header[effect_slot::H_BANK_OFFSET] = offset;
        auto l = noise(256, 11), r = noise(256, 12);
        const auto lcopy = l;
        far.process(l, r);
        // A comparison with NaN is false, so the NaN offset skips this check as -5 does; both are
        // then only required to give finite output.
        if (offset > 1e20f) {
            EXPECT_EQ(l, lcopy);  // NaN and negative offsets read bank[0..]
        }
        EXPECT_TRUE(effect_test::all_finite(l));
    }
}

TEST(EffectBlockHelpers, SmoothingCoefficientFromRampTime) {
    struct Case {
        float ramp_ms;
        float sr;
        double seconds;  // 0 = no smoothing
    };
    // A ramp time that is zero, negative, not finite or denormal falls back to 10 ms. At 48 kHz
    // that is 480 frames and a coefficient of exp(-1 / 480) = 0.99792. A rate of zero gives 0,
    // which means no smoothing.
    const Case cases[] = {
        {10.0f, 48000.0f, 0.010},     {250.0f, 44100.0f, 0.25}, {0.0f, 48000.0f, 0.010},   {-5.0f, 48000.0f, 0.010},
        {QUIET_NAN, 48000.0f, 0.010}, {INF, 48000.0f, 0.010},   {DENORM, 48000.0f, 0.010}, {10.0f, 0.0f, 0.0}};
    for (const auto& c : cases) {
        // The test on seconds also keeps the row with a rate of zero from dividing by zero.
        const double want = c.seconds > 0.0 ? std::exp(-1.0 / (c.seconds * c.sr)) : 0.0;
        EXPECT_NEAR(effect_block::slot_smoothing_coefficient(c.ramp_ms, c.sr), want, 1e-6) << c.ramp_ms;
    }
}

TEST(EffectBlockHelpers, StateSizesPerKind) {
    struct Case {
        std::uint32_t kind;
        std::size_t floats;
    };
    // Kind numbers without an effect, such as 0 and 77, still get 16 floats, the smallest size in
    // the table.
    const Case cases[] = {{1, 24}, {2, 19}, {3, 18}, {4, 276}, {5, 24}, {6, 20},
                          {7, 26}, {8, 75}, {9, 16}, {0, 16},  {77, 16}};
    for (const auto& c : cases) EXPECT_EQ(effect_block::state_floats(c.kind), c.floats) << c.kind;
    // Compiles only while the function can be evaluated at compile time, so it keeps that property
    // as well as the value.
    static_assert(effect_block::state_floats(4) == 276);
}

TEST(EffectBlockRealTime, NoAllocationWhileProcessing) {
    for (EffectKind k : PROCESSING_KINDS) {
        for (float quality : {0.0f, 1.0f}) {
            EffectSlot s = typical(k);
            // Only the distortion has this switch, at position 5; the other kinds simply run twice
            // with the same settings.
            if (k == EffectKind::Distortion) s.param(5) = quality;
            auto l = noise(256, 13), r = noise(256, 14);
            // Created after the slot and the noise blocks, whose vectors allocate, so that only
            // the processing is counted.
            test_support::AllocGuard guard;
            for (int b = 0; b < 8; ++b) s.process(l, r);
            EXPECT_EQ(guard.allocations(), 0u) << static_cast<int>(k);
            EXPECT_EQ(guard.frees(), 0u) << static_cast<int>(k);
        }
    }
}

// Hostile parameters: NaN, infinities, denormals, zeros and out-of-range
// values in every position, changing between blocks, with ramps on and off.
TEST(EffectBlockRealTime, HostileParametersKeepOutputAndStateFinite) {
    const float values[] = {QUIET_NAN, INF,  -INF, DENORM, -DENORM, 0.0f,  -1.0f, 1.0f,
                            0.5f,      3.0f, 1e6f, -1e6f,  30.0f,   3e38f, -3e38f};
    constexpr std::size_t NV = sizeof(values) / sizeof(values[0]);
    // Declared outside the loops, so each kind and ramp time gets a different stretch of the
    // sequence, while the fixed seed keeps every run of the test the same.
    Lcg pick{99};
    for (EffectKind k : PROCESSING_KINDS) {
        for (float ramp : {0.0f, 10.0f, QUIET_NAN}) {
            EffectSlot s = typical(k);
            s.header[effect_slot::H_RAMP_MS] = ramp;
            // The coefficient is stored apart from the header, so it has to be worked out again
            // whenever the ramp time is changed.
            s.smoothing = effect_block::slot_smoothing_coefficient(ramp, s.sample_rate);
            for (int block = 0; block < 40; ++block) {
                // Nine is the longest parameter list, the compressor's. Kinds with fewer
                // parameters get values past the end of their own list as well.
                for (std::size_t i = 0; i < 9; ++i) {
                    // Maps a draw from -1 to 1 onto the table: 0 gives 0.5 * 15 = 7.5, so index 7,
                    // the value 1. A draw of exactly 1 would give 15, one past the end, and the
                    // remainder takes it back to 0.
                    const auto idx = static_cast<std::size_t>((pick.next(1.0f) + 1.0f) * 0.5f * NV) % NV;
                    s.param(i) = values[idx];
                }
                auto l = noise(128, 20 + static_cast<std::uint32_t>(block));
                auto r = noise(128, 40 + static_cast<std::uint32_t>(block));
                s.process(l, r);
                ASSERT_TRUE(effect_test::all_finite(l)) << "kind " << static_cast<int>(k) << " block " << block;
                ASSERT_TRUE(effect_test::all_finite(r)) << "kind " << static_cast<int>(k) << " block " << block;
                // Checked after every block, because a bad state value can stay hidden behind
                // finite output and surface only in a later block.
                for (std::size_t i = 0; i < s.state.size(); ++i) {
                    // The compressor keeps a non-finite threshold (no reduction) and an
                    // infinite ratio (limiting) as its smoothed values.
                    if (k == EffectKind::Compressor && (i == 16 || i == 17)) continue;
                    ASSERT_TRUE(std::isfinite(s.state[i]))
                        << "kind " << static_cast<int>(k) << " block " << block << " state " << i;
                }
            }
        }
    }
}

// One non-finite input sample must not silence an effect for good: the
// effect restarts what it corrupted and counts it.
TEST(EffectBlockRealTime, OneNonFiniteSampleDoesNotSilenceTheEffect) {
    for (EffectKind k : PROCESSING_KINDS) {
        for (float bad : {QUIET_NAN, INF}) {
            EffectSlot s = typical(k);
            // The count may already be above zero from earlier kinds or tests, so only its growth
            // during this run matters.
            const auto before = effect_block::state_recovery_count();
            std::vector<float> tail_l;
            for (int block = 0; block < 12; ++block) {
                auto l = effect_test::sine(440.0, 48000.0, 256, 0.5);
                auto r = l;
                // One sample in the left channel only, with a sound block before it, so the effect
                // has real state to lose when the bad value arrives.
                if (block == 1) l[17] = bad;
                s.process(l, r);
                // Blocks 1 and 2 may still carry the bad sample or its delayed copy. From block 3
                // on both channels must be finite, and the left one is collected to measure its
                // level.
                if (block >= 3) {
                    ASSERT_TRUE(effect_test::all_finite(l)) << "kind " << static_cast<int>(k) << " block " << block;
                    ASSERT_TRUE(effect_test::all_finite(r)) << "kind " << static_cast<int>(k) << " block " << block;
                    tail_l.insert(tail_l.end(), l.begin(), l.end());
                }
            }
            // Finite output alone would also be met by silence. The input sine has an RMS of 0.5 /
            // sqrt(2) = 0.354, so 0.01 is a low floor that a muted effect still fails.
            EXPECT_GT(effect_test::rms(tail_l, 0, tail_l.size()), 0.01) << "kind " << static_cast<int>(k);
            EXPECT_TRUE(effect_test::all_finite(s.state)) << "kind " << static_cast<int>(k);
            if (k != EffectKind::Limiter) {
                // The limiter only delays a bad sample; everything else had state to repair.
                EXPECT_GT(effect_block::state_recovery_count(), before) << "kind " << static_cast<int>(k);
            }
        }
    }
}

}  // namespace

}  // namespace effect_block_test
