// The audio analyser: input checks, activity and onsets, transients, the
// summary and its warnings, and block pushes that allocate nothing.
#include "analysis/audio_analyzer.h"

#include "alloc_guard.h"
#include "signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace audio_analyzer_test {

namespace {

using analysis::AnalysisInputError;
using analysis::AudioAnalyzer;
using analysis::WarningCode;

// Meant for rates the analyser accepts: the expectation records a failure but does not stop the
// helper, which then unwraps the result.
AudioAnalyzer make(float rate = 48000.0F) {
    auto a = AudioAnalyzer::create(rate);
    EXPECT_TRUE(a);
    return std::move(*a);
}

// Feeds the whole signal through one analyser in blocks of changing size and returns the finished
// analysis. Most tests here go through it, so they also exercise the state carried from one block
// to the next.
analysis::SignalAnalysis analyse(const test_signals::Stereo& s, bool tail_cut = false, float rate = 48000.0F) {
    AudioAnalyzer a = make(rate);
    // Odd block sizes on purpose: results must not depend on the blocking.
    std::size_t pos = 0;
    std::size_t block = 1;
    while (pos < s.frames()) {
        // The last block is cut to the frames that remain, so both subspans stay inside the
        // signal.
        const std::size_t n = std::min(block, s.frames() - pos);
        EXPECT_TRUE(a.push_block(std::span(s.left).subspan(pos, n), std::span(s.right).subspan(pos, n)));
        pos += n;
        // Gives 1, 4, 13, 40, 121, 364, 72, 217 and so on. The remainder is at most 1020 and the
        // added 1 keeps the size from reaching 0, which would leave the loop stuck.
        block = block * 3 % 1021 + 1;
    }
    return std::move(a).finish_with_options(tail_cut);
}

// Keeps the order in which the warnings were reported, so comparing against a list checks order as
// well as content.
std::vector<WarningCode> codes(const analysis::SignalAnalysis& r) {
    std::vector<WarningCode> out;
    for (const auto& w : r.warnings) out.push_back(w.code);
    return out;
}

TEST(AudioAnalyzerInput, SampleRateMustBeFiniteAndInRange) {
    // 7999 and 192001 lie just outside the range, while the two accepted rates below are its exact
    // limits, so both ends are inclusive. NaN needs its own case because it compares false with
    // either limit.
    for (float bad : {7999.0F, 192001.0F, 0.0F, -48000.0F, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
        const auto a = AudioAnalyzer::create(bad);
        ASSERT_FALSE(a) << bad;
        EXPECT_EQ(a.error(), AnalysisInputError(AnalysisInputError::Kind::InvalidSampleRate));
        EXPECT_EQ(a.error().message(), "InvalidSampleRate");
    }
    EXPECT_TRUE(AudioAnalyzer::create(8000.0F));
    EXPECT_TRUE(AudioAnalyzer::create(192000.0F));
}

TEST(AudioAnalyzerInput, MismatchedBlockIsRefusedWholeAndEmptyBlockIsNothing) {
    AudioAnalyzer a = make();
    const std::vector<float> three(3, 0.5F);
    const std::vector<float> two(2, 0.5F);
    const auto r = a.push_block(three, two);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ChannelLengthMismatch");
    // A count of 0 shows that not even the two frames both channels had were taken. The later push
    // of three frames shows that the refusal leaves the analyser usable.
    EXPECT_EQ(a.frame_count(), 0U);
    EXPECT_TRUE(a.push_block({}, {}));
    EXPECT_EQ(a.frame_count(), 0U);
    EXPECT_TRUE(a.push_block(three, three));
    EXPECT_EQ(a.frame_count(), 3U);
}

TEST(AudioAnalyzerActivity, NonFiniteBlockCountsAsSilence) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Half a second with NaN on the left and infinity on the right, so both kinds of non-finite
    // input are covered in one run. The peak must come out absent, not as NaN or infinity.
    test_signals::Stereo s{std::vector<float>(24000, nan), std::vector<float>(24000, inf)};
    const auto r = analyse(s);
    EXPECT_EQ(r.onsets.count, 0U);
    EXPECT_EQ(r.levels.activity_ratio, 0.0F);
    EXPECT_FALSE(r.levels.sample_peak);
    EXPECT_EQ(codes(r), std::vector<WarningCode>{WarningCode::Silence});

    // Nothing is pushed here. Although the tail-cut flag is set, silence is the only warning, and
    // every optional estimate is absent.
    const auto empty = std::move(make()).finish_with_options(true);
    EXPECT_EQ(codes(empty), std::vector<WarningCode>{WarningCode::Silence});
    EXPECT_EQ(empty.onsets.confidence, 0.0F);
    EXPECT_EQ(empty.onsets.label, "onset_density_estimate");
    EXPECT_FALSE(empty.tempo || empty.key || empty.attack || empty.transient_to_sustain || empty.dominant_pitch);
}

// A signal built from pieces: a sine burst, a decaying click, a step or silence.
struct Piece {
    enum class Kind { Sine, Click, Step, Silence } kind;
    double seconds;
    double amplitude;
};

// Joins the pieces into one signal at 48 kHz, the same in both channels. Time restarts at 0 in
// each piece, so every sine burst begins at a zero crossing whatever came before it.
test_signals::Stereo pieces(const std::vector<Piece>& list) {
    constexpr double RATE = 48000.0;
    test_signals::Stereo s;
    for (const Piece& p : list) {
        // Rounded, not truncated, so that a product falling just under a whole number does not
        // lose a frame; 0.005 s gives 240 frames.
        const auto n = static_cast<std::size_t>(std::llround(p.seconds * RATE));
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / RATE;
            double v = 0.0;
            switch (p.kind) {
                case Piece::Kind::Sine: v = p.amplitude * std::sin(2.0 * std::numbers::pi * 300.0 * t); break;
                case Piece::Kind::Click:
                    // The decay constant is 2 ms, so after the 10 ms used below the level has
                    // fallen by e^-5, from 0.9 to about 0.006, and the cut to silence makes no
                    // second click.
                    v = p.amplitude * std::exp(-t / 0.002) * std::sin(2.0 * std::numbers::pi * 2000.0 * t);
                    break;
                case Piece::Kind::Step: v = p.amplitude; break;
                case Piece::Kind::Silence: break;
            }
            s.left.push_back(static_cast<float>(v));
            s.right.push_back(static_cast<float>(v));
        }
    }
    return s;
}

struct OnsetCase {
    std::string name;
    std::vector<Piece> signal;
    std::uint64_t onsets;
};

// Each burst is one onset, whatever its level: the envelope rises through the
// re-arm level at every burst start (and a sine passes zero every half cycle),
// so re-arming must also wait out the attack window since the activation.
TEST(AudioAnalyzerActivity, EveryBurstCountsOnceWhateverItsLevel) {
    using K = Piece::Kind;
    std::vector<OnsetCase> cases;
    // The quietest level, 0.022, lies just above the 0.02 that the attack test further down takes
    // as the start of activity.
    for (const double amplitude : {1.0, 0.5, 0.1, 0.03, 0.022}) {
        cases.push_back(
            {"two_200ms_bursts_at_" + std::to_string(amplitude),
             {{K::Sine, 0.2, amplitude}, {K::Silence, 0.5, 0}, {K::Sine, 0.2, amplitude}, {K::Silence, 0.3, 0}},
             2});
    }
    // A step holds one value and never passes zero inside a piece, so it checks the count without
    // the half-cycle dips of a sine.
    cases.push_back(
        {"two_steps", {{K::Step, 0.1, 0.5}, {K::Silence, 0.5, 0}, {K::Step, 0.1, 0.5}, {K::Silence, 0.1, 0}}, 2});
    std::vector<Piece> clicks;
    for (int i = 0; i < 8; ++i) {  // 120 BPM: one click every 0.5 s
        clicks.push_back({K::Click, 0.01, 0.9});
        clicks.push_back({K::Silence, 0.49, 0});
    }
    cases.push_back({"eight_clicks_at_120_bpm", clicks, 8});
    // 5 ms of silence: the 50 ms release keeps the envelope above 0.005.
    cases.push_back({"bursts_5ms_apart", {{K::Sine, 0.1, 0.5}, {K::Silence, 0.005, 0}, {K::Sine, 0.1, 0.5}}, 1});
    for (const OnsetCase& c : cases) {
        const auto r = analyse(pieces(c.signal));
        EXPECT_EQ(r.onsets.count, c.onsets) << c.name;
    }
    const auto two = analyse(pieces(cases.front().signal));
    // The signal lasts 0.2 + 0.5 + 0.2 + 0.3 = 1.2 s, so two onsets give a density of about 1.667
    // per second.
    EXPECT_NEAR(two.onsets.density, 2.0 / 1.2, 1e-4);
    EXPECT_EQ(two.onsets.confidence, 0.9F);
}

TEST(AudioAnalyzerTransients, DecayFromFrameZeroHasRatioButNoAttack) {
    test_signals::Stereo s;
    for (int i = 0; i < 48000; ++i) {
        // A cosine starts at its full 0.8, which makes frame 0 the loudest. There is no rise to
        // time, so the attack must be absent, while the 50 ms decay still yields a ratio.
        const auto v = static_cast<float>(0.8 * std::exp(-i / (0.05 * 48000.0)) *
                                          std::cos(2.0 * std::numbers::pi * 200.0 * i / 48000.0));
        s.left.push_back(v);
        s.right.push_back(v);
    }
    const auto r = analyse(s);
    EXPECT_FALSE(r.attack);
    ASSERT_TRUE(r.transient_to_sustain);
    EXPECT_GT(r.transient_to_sustain->value, 3.0F);
    EXPECT_EQ(r.transient_to_sustain->confidence, 0.8F);
    EXPECT_EQ(r.transient_to_sustain->applicability, analysis::Applicability::Transient);
}

TEST(AudioAnalyzerTransients, RampedAttackIsMeasuredFromFirstActivityToPeak) {
    // 0.1 s silence, a 20 ms linear rise to 0.9, then a fast decay.
    constexpr double RATE = 48000.0;
    test_signals::Stereo s;
    std::size_t first_active = 0;
    std::size_t peak = 0;
    for (std::size_t i = 0; i < 48000; ++i) {
        const double t = static_cast<double>(i) / RATE - 0.1;
        double env = 0.0;
        if (t >= 0.0 && t < 0.02) env = 0.9 * t / 0.02;
        if (t >= 0.02) env = 0.9 * std::exp(-(t - 0.02) / 0.03);
        const auto v = static_cast<float>(env);  // DC-shaped envelope keeps the peak exact
        // Index 0 can mean "not found yet" because the first 4800 frames are silent. The ramp
        // reaches 0.02 after 0.44 ms, which makes frame 4822 the first active one.
        if (first_active == 0 && v >= 0.02F) first_active = i;
        // While the peak is still 0 the comparison uses 0, which also avoids reading the empty
        // vector on the first pass. The last ramp step multiplies the level by 960/959, about
        // 1.00104, so it still clears the 1.001 factor and the peak index follows the ramp to its
        // top.
        if (v > (peak ? s.left[peak] : 0.0F) * 1.001F && t < 0.05) peak = i;
        s.left.push_back(v);
        // The opposite sign makes the sum of the channels zero, so an attack can only be found if
        // the channels are not simply added.
        s.right.push_back(-v);
    }
    const auto r = analyse(s);
    ASSERT_TRUE(r.attack);
    EXPECT_NEAR(r.attack->value, static_cast<double>(peak - first_active) / RATE, 1.0 / RATE);
    // From frame 4822 to the peak near 5760 are 938 frames, or 0.01954 s; this guards against a
    // mistake in the indices tracked above.
    EXPECT_NEAR(r.attack->value, 0.0195, 0.001);
    EXPECT_EQ(r.attack->confidence, 0.8F);
    ASSERT_TRUE(r.transient_to_sustain);
}

TEST(AudioAnalyzerSummary, ToneGivesPitchLevelsAndPlr) {
    // 20 * log10(0.5) is -6.02 dBFS, a sine of amplitude 0.5.
    const auto r = analyse(test_signals::tone_sequence(440.0, 48000.0, {{20.0 * std::log10(0.5), 1.0}}));
    ASSERT_TRUE(r.dominant_pitch && r.dominant_pitch_salience);
    EXPECT_NEAR(r.dominant_pitch->value, 439.92, 0.05);
    EXPECT_EQ(r.dominant_pitch->confidence, *r.dominant_pitch_salience);
    EXPECT_GE(*r.dominant_pitch_salience, 0.8F);
    EXPECT_EQ(r.dominant_pitch->applicability, analysis::Applicability::Monophonic);
    EXPECT_EQ(r.bands[2].name, "low_mid");
    ASSERT_TRUE(r.bands[2].energy);
    // The band holds the mean square of the whole tone: 0.5^2 / 2 = 0.125, or -9.03 dB.
    EXPECT_NEAR(*r.bands[2].energy, -9.03, 0.05);
    ASSERT_TRUE(r.plr && r.levels.true_peak && r.levels.integrated_loudness);
    EXPECT_FLOAT_EQ(*r.plr, *r.levels.true_peak - *r.levels.integrated_loudness);
    EXPECT_TRUE(r.warnings.empty());
    // Too short for a pitch: under 0.2 s.
    EXPECT_FALSE(analyse(test_signals::tone_sequence(440.0, 48000.0, {{-6.0, 0.15}})).dominant_pitch);
}

TEST(AudioAnalyzerWarnings, CodesInOrderAndTailCutOnlyWhenFlagged) {
    // Clipping, DC and negative correlation together; the signal runs to the end.
    test_signals::Stereo s;
    for (int i = 0; i < 24000; ++i) {
        // Half a second holds 50 whole cycles of 100 Hz, so the sine averages out and the mean of
        // each channel is the added 0.05. The mirrored sine on the right makes the correlation
        // negative.
        const auto v = static_cast<float>(0.6 * std::sin(2.0 * std::numbers::pi * 100.0 * i / 48000.0));
        s.left.push_back(v + 0.05F);
        s.right.push_back(-v + 0.05F);
    }
    // The sine with its offset peaks at 0.65, so this is the only clipped sample. One is enough,
    // since the clipping threshold is 0, and it moves the mean by far less than the 1e-3 allowed
    // below.
    s.left[100] = 1.0F;
    const auto flagged = analyse(s, true);
    ASSERT_EQ(codes(flagged), (std::vector<WarningCode>{WarningCode::Clipping, WarningCode::DcOffset,
                                                        WarningCode::NegativeCorrelation, WarningCode::TailCut}));
    EXPECT_EQ(flagged.warnings[0].measured, 1.0F);
    EXPECT_EQ(flagged.warnings[0].threshold, 0.0F);
    EXPECT_NEAR(flagged.warnings[1].measured, 0.05F, 1e-3);
    EXPECT_EQ(flagged.warnings[1].threshold, 0.01F);
    EXPECT_EQ(flagged.warnings[2].threshold, -0.25F);
    EXPECT_EQ(flagged.warnings[3].measured, 1.0F);
    EXPECT_EQ(flagged.warnings[3].threshold, 0.05F);
    // The same signal without the flag loses only the last warning; running to the end is not
    // enough by itself.
    const auto unflagged = analyse(s, false);
    EXPECT_EQ(codes(unflagged), (std::vector<WarningCode>{WarningCode::Clipping, WarningCode::DcOffset,
                                                          WarningCode::NegativeCorrelation}));
}

TEST(AudioAnalyzerSummary, MusicLikeSignalHasTempoAndKey) {
    const auto r = analyse(test_signals::music_like(48000.0, 12.0, 120.0, 9));
    // Tempo is checked against the rate the signal was made with, the key only for being present.
    // The 12 s are long enough for the 3 s loudness windows.
    ASSERT_TRUE(r.tempo);
    EXPECT_NEAR(r.tempo->bpm, 120.0, 0.5);
    ASSERT_TRUE(r.key);
    EXPECT_TRUE(r.levels.loudness_range && r.levels.integrated_loudness && r.levels.short_term_max);
}

TEST(AudioAnalyzerRealtime, PushingBlocksDoesNotAllocate) {
    AudioAnalyzer a = make();
    const auto s = test_signals::music_like(48000.0, 4.0, 100.0, 1);
    // Created after the analyser and the signal, so their own allocations are not counted. The
    // push results are discarded, which keeps test assertions out of the guarded loop.
    test_support::AllocGuard guard;
    for (std::size_t pos = 0; pos < s.frames(); pos += 512) {
        const std::size_t n = std::min<std::size_t>(512, s.frames() - pos);
        (void)a.push_block(std::span(s.left).subspan(pos, n), std::span(s.right).subspan(pos, n));
    }
    EXPECT_EQ(guard.allocations(), 0U);
    EXPECT_EQ(guard.frees(), 0U);
}

}  // namespace

}  // namespace audio_analyzer_test
