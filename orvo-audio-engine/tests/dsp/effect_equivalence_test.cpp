// Every effect kind against its frozen per-sample form, with its parameters
// moving during the render (the slot's smoothing ramps them) and a few input
// frames that are not finite, at three rates
// and four block sizes (blocks above the effect limit of 256 frames are cut as
// the mixer cuts them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "alloc_guard.h"
#include "effects/effects_limiter.h"
#include "effect_fixture.h"
#include "equivalence.h"
#include "reference/effects_reference.h"

namespace effect_equivalence_test {

namespace {

using effect_slot::EffectKind;
using equivalence::RateAndBlock;

struct Change {
    double seconds;
    std::size_t param;
    float value;
};

struct Scenario {
    std::string name;
    EffectKind kind;
    std::vector<float> params;
    std::vector<Change> changes;
    float ramp_ms = 20.0f;
    float input_gain = 1.0f;
    double tolerance = equivalence::TOLERANCE;
};

// The chorus reads its ring at a delay of base + sin(phase) * excursion, the
// excursion up to 3.75 ms (180 frames at 48 kHz, 360 at 96 kHz): a sine that
// differs in its last bit (the C library's float sine is one unit off the
// correctly rounded value for about 1 % of arguments) moves a read by up to
// 2e-5 frames, and the feedback carries the difference round the ring.
constexpr double CHORUS_TOLERANCE = 5e-5;

// A non-finite input frame leaves the RMS detector restarting from 0. Its
// first steps there are x + (0 - x) k in the per-sample form, which loses up
// to 3e-4 of the step to cancellation (k is close to 1 at 96 kHz); the
// library's v k + x (1 - k) does not. On the loud unreduced frames after the
// restart that reaches 1.1e-5 of full scale.
constexpr double RMS_RESTART_TOLERANCE = 2e-5;

std::vector<Scenario> scenarios() {
    std::vector<Scenario> out;
    for (float mode : {0.0f, 1.0f, 2.0f, 3.0f}) {
        for (float slope : {12.0f, 24.0f}) {
            out.push_back({"filter_mode" + std::to_string(static_cast<int>(mode)) + "_slope" +
                               std::to_string(static_cast<int>(slope)),
                           EffectKind::Filter,
                           {mode, 800, 0.9f, 1, slope},
                           {{0.05, 1, 3000}, {0.08, 2, 6}, {0.1, 3, 0.5f}, {0.15, 1, 150}, {0.2, 1, 30000}}});
        }
    }
    out.push_back({"eq", EffectKind::Eq, {6, -4, 3}, {{0.05, 0, -9}, {0.1, 1, 0.04f}, {0.15, 2, 12}}});
    for (float detector : {0.0f, 1.0f}) {
        out.push_back({detector == 0.0f ? "compressor_peak" : "compressor_rms",
                       EffectKind::Compressor,
                       {-20, 4, 5, 80, 6, 0, 1, 80, detector},
                       {{0.05, 0, -30}, {0.08, 1, 10}, {0.1, 4, 0}, {0.12, 6, 0}, {0.15, 5, 3}},
                       20.0f,
                       2.0f,
                       detector == 0.0f ? equivalence::TOLERANCE : RMS_RESTART_TOLERANCE});
    }
    for (float mode : {0.0f, 1.0f}) {
        out.push_back({mode == 0.0f ? "limiter" : "limiter_lookahead",
                       EffectKind::Limiter,
                       {-6, 50, -1, 2, mode},
                       {{0.05, 0, -12}, {0.08, 3, 0.5f}, {0.1, 1, 300}, {0.12, 2, -8}, {0.15, 3, 4}, {0.17, 0, -1}},
                       20.0f,
                       2.0f});
        // Quiet until the burst: no reduction at first, then limiting sets in.
        out.push_back({mode == 0.0f ? "limiter_quiet_start" : "limiter_lookahead_quiet_start",
                       EffectKind::Limiter,
                       {-6, 20, -1, 2, mode},
                       {{0.15, 0, -3}},
                       20.0f,
                       0.5f});
    }
    out.push_back({"delay",
                   EffectKind::Delay,
                   {0.011f, 0.6f, 0.5f, 6000, 0, 0, 0},
                   {{0.05, 0, 0.023f}, {0.07, 1, 0.9f}, {0.1, 2, 1}, {0.12, 6, 3}, {0.15, 0, 0.0101f}}});
    out.push_back({"delay_ping_pong",
                   EffectKind::Delay,
                   {0.013f, 0.7f, 0.8f, 3000, 1, 0, 0},
                   {{0.06, 3, 9000}, {0.1, 0, 0.005f}},
                   20.0f,
                   1.5f});
    out.push_back(
        {"delay_tape", EffectKind::Delay, {0.02f, 0.5f, 0.6f, 6000, 0, 1, 2}, {{0.05, 0, 0.004f}, {0.12, 0, 0.03f}}});
    for (float voices : {2.0f, 3.0f}) {
        out.push_back({voices == 2.0f ? "chorus_two_voices" : "chorus_three_voices",
                       EffectKind::Chorus,
                       {0.7f, 12, 0.6f, 0.5f, voices, 90, 0.4f},
                       {{0.05, 0, 3.5f}, {0.08, 2, 1}, {0.1, 3, 1}, {0.13, 6, -0.8f}, {0.16, 1, 25}},
                       20.0f,
                       1.0f,
                       CHORUS_TOLERANCE});
    }
    // Delays down to the 2-frame floor: reads close behind the writes.
    out.push_back({"chorus_short_delays",
                   EffectKind::Chorus,
                   {2.0f, 0.5f, 0.3f, 0.6f, 3, 90, 0.7f},
                   {{0.1, 2, 0.05f}},
                   20.0f,
                   1.0f,
                   CHORUS_TOLERANCE});
    out.push_back({"reverb",
                   EffectKind::Reverb,
                   {1.2f, 0.5f, 15, 1, 6000, 160, 1},
                   {{0.05, 0, 4}, {0.08, 1, 1}, {0.1, 6, 0.3f}, {0.13, 2, 40}, {0.16, 0, 0.3f}},
                   20.0f,
                   3.0f});
    out.push_back({"reverb_small", EffectKind::Reverb, {0.5f, 0.8f, 0, 0.6f, 12000, 400, 2}, {{0.1, 4, 900}}});
    for (float curve : {0.0f, 1.0f, 2.0f, 3.0f}) {
        for (float quality : {0.0f, 1.0f}) {
            out.push_back({"distortion_curve" + std::to_string(static_cast<int>(curve)) +
                               (quality > 0.0f ? "_oversampled" : "_plain"),
                           EffectKind::Distortion,
                           {0.3f, 0.7f, curve, 6000, -3, quality},
                           {{0.05, 0, 1}, {0.08, 1, 1}, {0.1, 3, 15000}, {0.12, 4, 6}, {0.15, 0, 0}},
                           20.0f,
                           1.5f});
        }
    }
    return out;
}

// Tones, noise and a loud burst, so shapers, detectors and limits all act.
std::vector<float> input(std::size_t frames, float sr, std::uint32_t seed, float gain) {
    std::vector<float> x(frames);
    effect_test::Lcg g{seed};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / sr;
        const double burst = (t > 0.09 && t < 0.11) ? 2.0 : 1.0;
        x[i] = gain * static_cast<float>(burst * (0.3 * std::sin(2 * effect_test::PI * 220.0 * t) +
                                                  0.2 * std::sin(2 * effect_test::PI * 3100.0 * t))) +
               g.next(0.1f * gain);
    }
    return x;
}

// One block at pos through both sides, the frozen code on want (in l, r)
// and the library on got (in l2, r2); their difference goes into diff.
struct Sides {
    effect_test::EffectSlot& want;
    effect_test::EffectSlot& got;
    std::vector<float>& l;
    std::vector<float>& r;
    std::vector<float>& l2;
    std::vector<float>& r2;

    void run(float sr, std::size_t pos, std::size_t n, equivalence::Difference& diff) {
        reference::process_effect_block(want.kind, want.header, want.bank, want.state, want.ring_left, want.ring_right,
                                        sr, want.smoothing, std::span<float>(l.data() + pos, n),
                                        std::span<float>(r.data() + pos, n));
        got.process(std::span<float>(l2.data() + pos, n), std::span<float>(r2.data() + pos, n));
        diff.add(l.data() + pos, l2.data() + pos, n, pos, 0);
        diff.add(r.data() + pos, r2.data() + pos, n, pos, 1);
    }
};

class EffectEquivalence : public testing::TestWithParam<RateAndBlock> {};

TEST_P(EffectEquivalence, EveryKindMatchesItsPerSampleForm) {
    const RateAndBlock setup = GetParam();
    const float sr = setup.rate;
    for (const Scenario& sc : scenarios()) {
        std::initializer_list<float> none{};
        effect_test::EffectSlot want(sc.kind, sr, none, sc.ramp_ms);
        effect_test::EffectSlot got(sc.kind, sr, none, sc.ramp_ms);
        for (auto* s : {&want, &got}) {
            s->header[effect_slot::H_PARAM_COUNT] = static_cast<float>(sc.params.size());
            for (std::size_t i = 0; i < sc.params.size(); ++i) s->param(i) = sc.params[i];
        }
        const auto frames = static_cast<std::size_t>(0.2 * sr);
        auto l = input(frames, sr, 1, sc.input_gain);
        auto r = input(frames, sr, 2, sc.input_gain);
        equivalence::put_non_finite_frames(l, r, sr);
        auto l2 = l, r2 = r;
        equivalence::Difference diff;
        double meter_diff = 0.0;
        std::size_t next = 0;
        for (std::size_t pos = 0; pos < frames;) {
            while (next < sc.changes.size() && static_cast<std::size_t>(sc.changes[next].seconds * sr) <= pos) {
                want.param(sc.changes[next].param) = sc.changes[next].value;
                got.param(sc.changes[next].param) = sc.changes[next].value;
                ++next;
            }
            std::size_t end = std::min({pos + setup.block, frames, pos + effect_block::MAX_BLOCK_FRAMES});
            if (next < sc.changes.size()) end = std::min(end, static_cast<std::size_t>(sc.changes[next].seconds * sr));
            const std::size_t n = end - pos;
            reference::process_effect_block(want.kind, want.header, want.bank, want.state, want.ring_left,
                                            want.ring_right, sr, want.smoothing, std::span<float>(l.data() + pos, n),
                                            std::span<float>(r.data() + pos, n));
            {
                test_support::AllocGuard guard;
                got.process(std::span<float>(l2.data() + pos, n), std::span<float>(r2.data() + pos, n));
                EXPECT_EQ(guard.allocations() + guard.frees(), 0u) << sc.name;
            }
            diff.add(l.data() + pos, l2.data() + pos, n, pos, 0);
            diff.add(r.data() + pos, r2.data() + pos, n, pos, 1);
            if (sc.kind == EffectKind::Limiter) {
                // The limiter's meters and clip count follow the same frames.
                for (std::size_t at : {effects_limiter::S_LEVEL_DB, effects_limiter::S_GAIN_REDUCTION_DB,
                                       effects_limiter::S_CLIP_COUNT}) {
                    meter_diff = std::max(meter_diff, std::fabs(static_cast<double>(want.state[at]) -
                                                                static_cast<double>(got.state[at])));
                }
            }
            pos = end;
        }
        // The meters take block logarithms (one unit in the last place off the
        // library's at most), which the followers carry on: a thousandth of a dB.
        EXPECT_LE(meter_diff, 1e-3) << sc.name << ": meters differ";
        EXPECT_GT(diff.expected_peak, 0.01) << sc.name << " rendered silence";
        EXPECT_LE(diff.peak, sc.tolerance)
            << sc.name << ": first peak at frame " << diff.frame << " in channel " << diff.plane;
    }
}

// After limiting, the gain recovers until a step no longer moves it; from
// there quiet chunks keep it as it is. A second of quiet after a loud burst,
// then another burst, in both modes, against the per-sample form.
TEST(LimiterEquivalence, QuietAfterLimitingHoldsTheRecoveredGain) {
    constexpr float SR = 48000.0f;
    for (float mode : {0.0f, 1.0f}) {
        std::initializer_list<float> none{};
        effect_test::EffectSlot want(EffectKind::Limiter, SR, none, 20.0f);
        effect_test::EffectSlot got(EffectKind::Limiter, SR, none, 20.0f);
        for (auto* s : {&want, &got}) {
            s->header[effect_slot::H_PARAM_COUNT] = 5.0f;
            const float params[] = {-6, 20, -1, 2, mode};
            for (std::size_t i = 0; i < 5; ++i) s->param(i) = params[i];
        }
        const auto frames = static_cast<std::size_t>(1.5 * SR);
        auto l = input(frames, SR, 3, 0.2f);
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / SR;
            if (t < 0.05 || (t > 1.3 && t < 1.35)) l[i] *= 8.0f;
        }
        auto r = l;
        auto l2 = l, r2 = r;
        Sides sides{want, got, l, r, l2, r2};
        equivalence::Difference diff;
        double meter_diff = 0.0;
        for (std::size_t pos = 0; pos < frames; pos += effect_block::MAX_BLOCK_FRAMES) {
            const std::size_t n = std::min(effect_block::MAX_BLOCK_FRAMES, frames - pos);
            sides.run(SR, pos, n, diff);
            for (std::size_t at : {effects_limiter::S_LEVEL_DB, effects_limiter::S_GAIN_REDUCTION_DB}) {
                meter_diff = std::max(
                    meter_diff, std::fabs(static_cast<double>(want.state[at]) - static_cast<double>(got.state[at])));
            }
        }
        EXPECT_LE(diff.peak, equivalence::TOLERANCE) << "mode " << mode << ": first peak at frame " << diff.frame;
        EXPECT_LE(meter_diff, 1e-3) << "mode " << mode;
    }
}

// The eq clears state values that decay below 1e-20 to 0; where the decay
// ends (at 0, or circling just above the threshold) depends on each of those
// clears. Sound, a long silence and sound again: the block form must follow
// the per-sample form through the decay and end the silence where it does,
// to far below the threshold (a missed clear leaves a difference of its
// size, 1e-20); for each set of active bands.
constexpr double SILENCE_MATCH = 1e-24;

class EqSilenceEquivalence : public testing::TestWithParam<RateAndBlock> {};

TEST_P(EqSilenceEquivalence, DecayIntoSilenceAndBackMatchesThePerSampleForm) {
    const RateAndBlock setup = GetParam();
    const float sr = setup.rate;
    const std::vector<std::vector<float>> gain_sets = {{6, -4, 3}, {0, 0, 9}, {-12, 0, 0}, {0, 5, -7}};
    const auto sound = static_cast<std::size_t>(0.05 * sr);
    const auto silence_end = sound + static_cast<std::size_t>(0.5 * sr);
    const std::size_t frames = silence_end + sound;
    for (const auto& gains : gain_sets) {
        std::initializer_list<float> none{};
        effect_test::EffectSlot want(EffectKind::Eq, sr, none, 20.0f);
        effect_test::EffectSlot got(EffectKind::Eq, sr, none, 20.0f);
        for (auto* s : {&want, &got}) {
            s->header[effect_slot::H_PARAM_COUNT] = 3.0f;
            for (std::size_t i = 0; i < 3; ++i) s->param(i) = gains[i];
        }
        auto l = input(frames, sr, 5, 1.0f);
        auto r = input(frames, sr, 6, 1.0f);
        std::fill(l.begin() + static_cast<std::ptrdiff_t>(sound), l.begin() + static_cast<std::ptrdiff_t>(silence_end),
                  0.0f);
        std::fill(r.begin() + static_cast<std::ptrdiff_t>(sound), r.begin() + static_cast<std::ptrdiff_t>(silence_end),
                  0.0f);
        auto l2 = l, r2 = r;
        Sides sides{want, got, l, r, l2, r2};
        equivalence::Difference diff;
        const std::string name =
            "gains " + std::to_string(gains[0]) + " " + std::to_string(gains[1]) + " " + std::to_string(gains[2]);
        for (std::size_t pos = 0; pos < frames;) {
            // Blocks end where the silence does, so its end state can be read.
            std::size_t end = std::min({pos + setup.block, frames, pos + effect_block::MAX_BLOCK_FRAMES});
            if (pos < silence_end) end = std::min(end, silence_end);
            const std::size_t n = end - pos;
            sides.run(sr, pos, n, diff);
            pos = end;
            if (pos == silence_end) {
                // The band states: two per band and channel.
                for (std::size_t i = 0; i < 12; ++i) {
                    EXPECT_NEAR(got.state[i], want.state[i], SILENCE_MATCH) << name << ": state " << i;
                }
            }
        }
        // The silence's second half, where only the smallest values are left.
        const std::size_t quiet_from = sound + static_cast<std::size_t>(0.25 * sr);
        double quiet_peak = 0.0;
        for (std::size_t i = quiet_from; i < silence_end; ++i) {
            quiet_peak = std::max({quiet_peak, std::fabs(static_cast<double>(l2[i]) - l[i]),
                                   std::fabs(static_cast<double>(r2[i]) - r[i])});
        }
        EXPECT_LE(quiet_peak, SILENCE_MATCH) << name;
        EXPECT_GT(diff.expected_peak, 0.01) << name << " rendered silence";
        EXPECT_LE(diff.peak, equivalence::TOLERANCE) << name << ": first peak at frame " << diff.frame;
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, EqSilenceEquivalence, testing::ValuesIn(equivalence::setups()),
                         equivalence::setup_name);

// Delay rings shorter than the render, so reads and writes wrap at the
// ring's end many times, and input frames that are not finite (the ring
// takes silence for them, which the echoes then show): plain, ping-pong
// and tape delays against the per-sample form.
TEST(DelayEquivalence, ShortRingsWrapAndNonFiniteFramesAreWrittenAsSilence) {
    constexpr float SR = 48000.0f;
    struct Case {
        const char* name;
        std::size_t ring;
        std::vector<float> params;
    };
    const Case cases[] = {
        {"plain", 700, {0.011f, 0.6f, 0.5f, 6000, 0, 0, 0}},
        {"ping_pong", 701, {0.009f, 0.7f, 0.8f, 3000, 1, 0, 1}},
        {"tape", 1500, {0.02f, 0.5f, 0.6f, 6000, 0, 1, 2}},
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : cases) {
        for (std::size_t block : {31u, 256u}) {
            std::initializer_list<float> none{};
            effect_test::EffectSlot want(EffectKind::Delay, SR, none, 20.0f);
            effect_test::EffectSlot got(EffectKind::Delay, SR, none, 20.0f);
            for (auto* s : {&want, &got}) {
                s->header[effect_slot::H_PARAM_COUNT] = static_cast<float>(c.params.size());
                for (std::size_t i = 0; i < c.params.size(); ++i) s->param(i) = c.params[i];
                s->ring_left.assign(c.ring, 0.0f);
                s->ring_right.assign(c.ring, 0.0f);
            }
            const auto frames = static_cast<std::size_t>(0.2 * SR);
            auto l = input(frames, SR, 7, 1.0f);
            auto r = input(frames, SR, 8, 1.0f);
            l[3000] = inf;
            r[5000] = nan;
            l[5001] = -inf;
            auto l2 = l, r2 = r;
            Sides sides{want, got, l, r, l2, r2};
            equivalence::Difference diff;
            for (std::size_t pos = 0; pos < frames; pos += block) {
                const std::size_t n = std::min(block, frames - pos);
                sides.run(SR, pos, n, diff);
            }
            EXPECT_GT(diff.expected_peak, 0.01) << c.name;
            EXPECT_LE(diff.peak, equivalence::TOLERANCE)
                << c.name << ", blocks of " << block << ": first peak at frame " << diff.frame << " in channel "
                << diff.plane;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, EffectEquivalence, testing::ValuesIn(equivalence::setups()),
                         equivalence::setup_name);

}  // namespace

}  // namespace effect_equivalence_test
