// Reverb kind: worked element lengths, predelay, wet and width, the decay
// time measured on the tail, and the modulated allpass's guards.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "effect_fixture.h"
#include "effects/effects_reverb.h"

namespace reverb_test {

namespace {

using effect_slot::EffectKind;
using effect_test::EffectSlot;

constexpr float SR = 48000.0f;

TEST(ReverbLayout, WorkedElementLengths) {
    const std::array<std::size_t, 12> at48k{229, 173, 611, 447, 1084, 7182, 2903, 6000, 1464, 6801, 4284, 5101};
    EXPECT_EQ(effects_reverb::element_lengths(48000.0f, 1.0f), at48k);
    // At the reference rate the base lengths come back unchanged.
    const std::array<std::size_t, 12> base{142, 107, 379, 277, 672, 4453, 1800, 3720, 908, 4217, 2656, 3163};
    EXPECT_EQ(effects_reverb::element_lengths(29761.0f, 1.0f), base);
    // Size scales lengths (rounded half away from zero).
    const auto half = effects_reverb::element_lengths(29761.0f, 0.5f);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(half[i], (base[i] + 1) / 2) << i;
}

TEST(ReverbLayout, ArenaRingHoldsBothLayoutsAtEveryRate) {
    for (float sr : {8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f}) {
        const std::size_t ring = effect_test::arena_ring_frames(EffectKind::Reverb, sr);
        EXPECT_LE(effects_reverb::left_ring_frames_needed(sr), ring) << sr;
        EXPECT_LE(effects_reverb::right_ring_frames_needed(sr), ring) << sr;
        EXPECT_GT(effects_reverb::left_ring_frames_needed(sr), ring / 2) << sr;
    }
}

TEST(ReverbLayout, RingsTooShortForTheRateLeaveTheBlockUntouched) {
    // At absurd rates the element regions are astronomically large: the sizes
    // must saturate, not wrap into a layout that seems to fit.
    for (float sr : {96000.0f, 1e20f, 1e30f, 3e38f}) {
        std::vector<float> state(effects_reverb::STATE_FLOATS, 0.0f), rl(4096, 0.0f), rr(4096, 0.0f);
        EXPECT_GT(effects_reverb::left_ring_frames_needed(sr), rl.size()) << sr;
        EXPECT_GT(effects_reverb::right_ring_frames_needed(sr), rr.size()) << sr;
        std::vector<float> l(64, 0.5f), r(64, -0.5f);
        const effects_reverb::ReverbParams p{2, 1, 0, 1, 6000, 160, 1};
        effects_reverb::process_reverb_block(state, rl, rr, sr, 0.0f, p, l, r);
        EXPECT_EQ(l, std::vector<float>(64, 0.5f)) << sr;
        EXPECT_EQ(r, std::vector<float>(64, -0.5f)) << sr;
        EXPECT_EQ(state, std::vector<float>(effects_reverb::STATE_FLOATS, 0.0f)) << sr;
    }
}

std::vector<float> impulse_response(float predelay_ms, float width, std::size_t frames, std::vector<float>* right) {
    EffectSlot s(EffectKind::Reverb, SR, {2, 1, predelay_ms, 1, 6000, 20, width});
    std::vector<float> l(frames, 0.0f), r(frames, 0.0f);
    l[0] = 0.5f;
    r[0] = 0.5f;
    s.run(l, r);
    if (right) *right = r;
    return l;
}

std::size_t onset(const std::vector<float>& x) {
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > 1e-6f) return i;
    }
    return x.size();
}

TEST(ReverbPredelay, ZeroBypassesAndLargeValuesStopAtTwoHundredMs) {
    const auto none = onset(impulse_response(0, 1, 24000, nullptr));
    const auto p200 = onset(impulse_response(200, 1, 24000, nullptr));
    const auto p500 = onset(impulse_response(500, 1, 24000, nullptr));
    EXPECT_LT(none, 4000u);
    EXPECT_EQ(p200, none + 9600);
    EXPECT_EQ(p500, p200);
}

// A predelay set to 0 while sound plays leaves its line out of use; set
// again after a silence long enough for the tank to die away, it must read
// nothing of what the line held (as if it had only ever heard the silence).
// Back at 50 ms it reads the last 50 ms before the change, at 200 ms the
// whole line.
TEST(ReverbPredelay, ALineOutOfUseReplaysNothingWhenItIsUsedAgain) {
    for (float back_ms : {50.0f, 200.0f}) {
        SCOPED_TRACE(back_ms);
        EffectSlot s(EffectKind::Reverb, SR, {0.3f, 1, 50, 1, 6000, 20, 1});
        auto l = effect_test::sine(440.0, SR, 9600, 0.5);
        auto r = l;
        s.run(l, r);
        s.param(2) = 0.0f;
        l = effect_test::sine(440.0, SR, 4800, 0.5);
        r = l;
        s.run(l, r);
        // 2 s of a 0.3 s decay: 400 dB down.
        std::vector<float> quiet_l(96000, 0.0f), quiet_r(96000, 0.0f);
        s.run(quiet_l, quiet_r);
        ASSERT_LT(effect_test::peak_abs(quiet_l, 86400), 1e-6) << "the tail has died away";

        s.param(2) = back_ms;
        std::vector<float> after_l(19200, 0.0f), after_r(19200, 0.0f);
        s.run(after_l, after_r);
        EXPECT_LT(effect_test::peak_abs(after_l), 1e-6);
        EXPECT_LT(effect_test::peak_abs(after_r), 1e-6);
    }
}

TEST(ReverbMix, WetZeroPassesDryWhileTheTankRuns) {
    EffectSlot s(EffectKind::Reverb, SR, {2, 0, 0, 1, 6000, 160, 1});
    auto l = effect_test::sine(440.0, SR, 1024, 0.5);
    auto r = l;
    const auto dry = l;
    s.run(l, r);
    EXPECT_EQ(l, dry);
    EXPECT_EQ(r, dry);
    EXPECT_NE(s.state[1], 0.0f);  // diffuser 1 has moved on
}

TEST(ReverbMix, WidthZeroGivesTheSameMidSignalOnBothSides) {
    std::vector<float> r;
    const auto l = impulse_response(0, 0, 8192, &r);
    EXPECT_EQ(l, r);
    std::vector<float> r1;
    const auto l1 = impulse_response(0, 1, 8192, &r1);
    EXPECT_NE(l1, r1);
}

// Decay time from the tail: Schroeder's backward-integrated energy of the
// left output after a noise burst, a least-squares line through the part
// between -10 and -40 dB, extrapolated to 60 dB.
double measured_decay_seconds(float decay_s) {
    EffectSlot s(EffectKind::Reverb, SR, {decay_s, 1, 0, 1, 16000, 20, 1});
    const auto frames = static_cast<std::size_t>(SR * (0.2f + 1.5f * decay_s));
    std::vector<float> l(frames, 0.0f), r(frames, 0.0f);
    effect_test::Lcg g{11};
    constexpr std::size_t BURST = 480;
    for (std::size_t i = 0; i < BURST; ++i) l[i] = r[i] = g.next(0.3f);
    s.run(l, r);
    std::vector<double> edc(frames + 1, 0.0);
    for (std::size_t i = frames; i-- > BURST;) edc[i] = edc[i + 1] + static_cast<double>(l[i]) * l[i];
    double sx = 0, sy = 0, sxx = 0, sxy = 0, count = 0;
    for (std::size_t i = BURST; i < frames; ++i) {
        const double db = 10.0 * std::log10(edc[i] / edc[BURST] + 1e-300);
        if (db > -10.0 || db < -40.0) continue;
        const double t = static_cast<double>(i) / SR;
        sx += t, sy += db, sxx += t * t, sxy += t * db, count += 1;
    }
    if (count < 2) return -1.0;
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);  // dB per second
    return slope < 0.0 ? -60.0 / slope : -1.0;
}

TEST(ReverbDecay, TailDecaysAtAboutTheDecayTime) {
    // Decays well above the tank's round trip (about 0.8 s at size 1); much
    // shorter ones are shaped by the output taps more than by the decay gains.
    for (float t : {1.0f, 2.5f}) {
        const double got = measured_decay_seconds(t);
        EXPECT_GT(got, 0.85 * t) << t;
        EXPECT_LT(got, 1.15 * t) << t;
    }
}

TEST(ReverbAllpass, RegionGuards) {
    std::vector<float> buf(64, 0.0f);
    for (std::size_t size : {0u, 3u}) {
        const auto st = effects_reverb::mod_allpass_in_region(buf, 0, size, 2, 1, 0.0f, 1.0f, 0.3f);
        EXPECT_EQ(st.write_position, 0u);
        EXPECT_EQ(st.output, 0.3f);
    }
    const auto outside = effects_reverb::mod_allpass_in_region(buf, 60, 8, 0, 2, 0.0f, 1.0f, 0.3f);
    EXPECT_EQ(outside.output, 0.3f);
    // Inside: an empty memory outputs -0.7 x and stores x + 0.7 v, then wraps.
    const auto st = effects_reverb::mod_allpass_in_region(buf, 10, 8, 7, 3, 0.0f, 1.0f, 0.5f);
    EXPECT_EQ(st.write_position, 0u);
    EXPECT_FLOAT_EQ(st.output, -0.35f);
    EXPECT_FLOAT_EQ(buf[17], 0.5f + 0.7f * -0.35f);
}

}  // namespace

}  // namespace reverb_test
