// Cross-check of the level analyser against libebur128, an independent
// implementation of BS.1770 / EBU R128, on seeded noise and a music-like signal.
#include "analysis/levels.h"

#include "signals.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace ebur128_crosscheck_test {

namespace {

struct Reference {
    double integrated = 0.0;
    double range = 0.0;
    double true_peak_db = 0.0;
    double momentary_max = -HUGE_VAL;
    double short_term_max = -HUGE_VAL;
};

Reference reference_measure(const test_signals::Stereo& s, unsigned long rate) {
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> st(
        ebur128_init(2, rate,
                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_M | EBUR128_MODE_S),
        [](ebur128_state* p) { ebur128_destroy(&p); });
    Reference r;
    const std::size_t block = rate / 10;  // feed 100 ms at a time, on the same grid as ours
    std::vector<float> interleaved(2 * block);
    for (std::size_t start = 0; start + block <= s.frames(); start += block) {
        for (std::size_t i = 0; i < block; ++i) {
            interleaved[2 * i] = s.left[start + i];
            interleaved[2 * i + 1] = s.right[start + i];
        }
        ebur128_add_frames_float(st.get(), interleaved.data(), block);
        double m = 0.0;
        double sh = 0.0;
        if (start + block >= 4 * block && ebur128_loudness_momentary(st.get(), &m) == EBUR128_SUCCESS) {
            r.momentary_max = std::max(r.momentary_max, m);
        }
        if (start + block >= 30 * block && ebur128_loudness_shortterm(st.get(), &sh) == EBUR128_SUCCESS) {
            r.short_term_max = std::max(r.short_term_max, sh);
        }
    }
    ebur128_loudness_global(st.get(), &r.integrated);
    ebur128_loudness_range(st.get(), &r.range);
    double tp_l = 0.0;
    double tp_r = 0.0;
    ebur128_true_peak(st.get(), 0, &tp_l);
    ebur128_true_peak(st.get(), 1, &tp_r);
    r.true_peak_db = 20.0 * std::log10(std::max(tp_l, tp_r));
    return r;
}

analysis::levels::LevelDetails our_measure(const test_signals::Stereo& s, float rate) {
    auto a = analysis::levels::LevelAnalyzer::with_program_windows(true, rate);
    for (std::size_t i = 0; i < s.frames(); ++i) a.push_sample(s.left[i], s.right[i]);
    return std::move(a).finish_details();
}

// Tolerances: loudness values agree within 0.05 LU once our fixed filter offset
// (20*log10 of the high-pass b0, -0.043 LU at 48 kHz) is added to the reference
// (at 48 kHz they agree to 1e-5; at 44.1 kHz the filter designs differ by 0.03 LU,
// and the gating histogram's 0.1 LU bins could move a block across the gate).
// The loudness range is a difference, so the offset cancels. True peak: the two
// interpolators differ (BS.1770's 12-tap phases against libebur128's own longer
// filter, which also counts the input samples): within 0.2 dB.
void expect_agreement(const test_signals::Stereo& s, unsigned long rate, const char* what) {
    const Reference ref = reference_measure(s, rate);
    const auto ours = our_measure(s, static_cast<float>(rate));
    const double offset = 20.0 * std::log10(analysis::levels::k_weighting_high_pass(static_cast<double>(rate)).b0);
    ASSERT_TRUE(ours.integrated_loudness && ours.loudness_range && ours.true_peak && ours.momentary_max &&
                ours.short_term_max)
        << what;
    EXPECT_NEAR(*ours.integrated_loudness, ref.integrated + offset, 0.05) << what;
    EXPECT_NEAR(*ours.momentary_max, ref.momentary_max + offset, 0.05) << what;
    EXPECT_NEAR(*ours.short_term_max, ref.short_term_max + offset, 0.05) << what;
    EXPECT_NEAR(*ours.loudness_range, ref.range, 0.05) << what;
    EXPECT_NEAR(*ours.true_peak, ref.true_peak_db, 0.2) << what;
}

TEST(LoudnessCrossCheck, SwellingNoiseAgreesWithLibebur128) {
    expect_agreement(test_signals::swelling_noise(48000.0, 24.0, 7), 48000, "noise 48 kHz");
    expect_agreement(test_signals::swelling_noise(44100.0, 16.0, 11), 44100, "noise 44.1 kHz");
}

TEST(LoudnessCrossCheck, MusicLikeSignalAgreesWithLibebur128) {
    expect_agreement(test_signals::music_like(48000.0, 32.0, 120.0, 3), 48000, "music 48 kHz");
}

}  // namespace

}  // namespace ebur128_crosscheck_test
