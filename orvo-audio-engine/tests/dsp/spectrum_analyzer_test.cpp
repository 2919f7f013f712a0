// The live spectrum: an impulse and a tone in its band, the smoothing step,
// non-finite samples, the dB row, and clears and pushes without allocation.
#include "dsp/spectrum_analyzer.h"

#include "alloc_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace spectrum_analyzer_test {

namespace {

using dsp::spectrum_analyzer::BAND_COUNT;
using dsp::spectrum_analyzer::SpectrumAnalyzer;
using dsp::spectrum_analyzer::TrackSpectrumTap;

// The phase is computed from the frame index in double rather than summed, so long tones gather no
// rounding drift. The tone starts at phase 0, which makes the first sample 0.
std::vector<float> sine(double freq_hz, double rate, std::size_t frames, double amp = 1.0) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate));
    }
    return out;
}

// On a tie max_element returns the first maximum, so a row that sits entirely on the floor gives
// band 0.
std::size_t loudest_band(const std::array<float, BAND_COUNT>& bands) {
    return static_cast<std::size_t>(std::max_element(bands.begin(), bands.end()) - bands.begin());
}

// Band k spans 2^(lo + (k-1)/127*span) .. 2^(lo + k/127*span) bins, from 40 Hz to 20 kHz.
std::size_t band_of_frequency(double freq_hz, double rate) {
    // The bin width cancels out of pos - lo, which leaves log2(freq / 40), so the band of a tone
    // does not depend on the rate.
    const double bin_hz = rate / 4096.0;
    const double lo = std::log2(40.0 / bin_hz);
    const double span = std::log2(20000.0 / 40.0);
    const double pos = std::log2(freq_hz / bin_hz);
    // Rounding up matches bands that are closed at their upper edge. For 1000 Hz, log2(25) /
    // log2(500) * 127 is about 65.8, so band 66. The tone must not lie below 40 Hz, since a
    // negative result has no size_t value.
    return static_cast<std::size_t>(std::ceil((pos - lo) / span * 127.0));
}

TEST(LiveSpectrum, ImpulseShowsOnlyAtTheFirstUpdate) {
    SpectrumAnalyzer analyzer(48000.0F);
    analyzer.push(1.0F, 1.0F);
    // The impulse plus 1022 zeros makes 1023 frames, one short of an update, so the bands must
    // still hold their initial floor of 1e-6 exactly.
    for (int i = 1; i < 1023; ++i) analyzer.push(0.0F, 0.0F);
    for (float b : analyzer.left_bands()) ASSERT_EQ(b, 1e-6F);
    analyzer.push(0.0F, 0.0F);  // frame 1024: first update
    const auto& bands = analyzer.left_bands();
    EXPECT_GT(*std::max_element(bands.begin(), bands.end()), 1e-5F);
    EXPECT_EQ(analyzer.left_bands(), analyzer.right_bands());
}

TEST(LiveSpectrum, ToneLightsTheBandThatHoldsItsFrequency) {
    struct Case {
        double rate;
        double freq;
    };
    for (const Case c :
         {Case{48000, 100}, Case{48000, 1000}, Case{48000, 5000}, Case{44100, 440}, Case{96000, 12000}}) {
        SpectrumAnalyzer analyzer(static_cast<float>(c.rate));
        // 8192 frames are two full windows, or eight updates, so the later ones see nothing but
        // tone and the smoothed bands have time to rise.
        const auto left = sine(c.freq, c.rate, 8192);
        // The silent right channel shows that the tone does not leak from one channel's ring or
        // bands into the other's.
        const std::vector<float> right(left.size(), 0.0F);
        analyzer.push_block(left, right);
        const std::size_t expected = band_of_frequency(c.freq, c.rate);
        const std::size_t got = loudest_band(analyzer.left_bands());
        // Both indices are unsigned, so the smaller is subtracted from the larger to avoid
        // wrapping. One band of slack covers tones near a band edge.
        EXPECT_LE(got > expected ? got - expected : expected - got, 1U) << c.rate << " Hz rate, " << c.freq << " Hz";
        EXPECT_LT(*std::max_element(analyzer.right_bands().begin(), analyzer.right_bands().end()), 1e-5F);
    }
}

// A full-scale tone on bin 1024 (12 kHz at 48 kHz) has band amplitude about 0.5
// in band 117 (position u = lo + 117/127 * log2(500), about 10.03). The fourth
// update is the first to see a full window; check its smoothing step.
TEST(LiveSpectrum, SmoothingStepFollowsLevelAndPosition) {
    constexpr double RATE = 48000.0;
    constexpr std::size_t BAND = 117;
    const auto tone = sine(12000.0, RATE, 4096);
    // Independent amplitude of the full window: 2 |DFT bin 1024 of the Hann-windowed ring| / 4096.
    std::complex<double> acc = 0.0;
    // The Hann weights sum to about 2048. A full-scale sine puts half of that, 1024, into its bin,
    // and 2 * 1024 / 4096 gives the 0.5 asserted below. The window divides by 4095 so that it ends
    // at zero, while the DFT divides by 4096.
    for (std::size_t n = 0; n < 4096; ++n) {
        const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * n / 4095.0));
        acc += static_cast<double>(tone[n]) * w * std::polar(1.0, -2.0 * std::numbers::pi * 1024.0 * n / 4096.0);
    }
    const double a = 2.0 * std::abs(acc) / 4096.0;
    ASSERT_NEAR(a, 0.5, 1e-3);
    const double u = std::log2(40.0 / (RATE / 4096.0)) + BAND / 127.0 * std::log2(500.0);

    struct Case {
        float smoothing;
        bool minimum_step;
    };
    for (const Case c : {Case{0.72F, false}, Case{0.0F, true}}) {
        SpectrumAnalyzer analyzer(static_cast<float>(RATE));
        analyzer.set_smoothing(c.smoothing);
        // 3072 frames run three updates on a partly filled window, so the band has risen but is
        // still below the full-window amplitude.
        analyzer.push_block(std::span(tone).first(3072), std::span(tone).first(3072));
        const double p = analyzer.left_bands()[BAND];
        ASSERT_LT(p, a);
        analyzer.push_block(std::span(tone).subspan(3072), std::span(tone).subspan(3072));
        // The smoothing moves a band from p towards a by a fraction of the distance, and this
        // solves for that fraction. The assertion p < a above keeps the divisor positive.
        const double step = (analyzer.left_bands()[BAND] - p) / (a - p);
        if (c.minimum_step) {
            EXPECT_NEAR(step, 0.06, 1e-3);
        } else {
            // With u near 10.03 and a near 0.5 this is 0.008 * (30.1 + 54.0), about 0.67. Higher
            // bands and louder levels therefore move faster. With smoothing 0 the step falls to
            // its minimum of 0.06.
            const double expected = 0.008 * (3.0 * u + 20.0 * std::log10(a / 0.001));
            EXPECT_NEAR(expected, 0.67, 0.01);
            EXPECT_NEAR(step, expected, 2e-3);
        }
    }
}

// One non-finite sample makes every magnitude of the windows that hold it
// non-finite; those are skipped, so the bands stay finite and come back once
// the sample has left the 4096-frame window.
TEST(LiveSpectrum, NonFiniteSampleHealsOnceItLeavesTheWindow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const float bad : {nan, inf, -inf}) {
        SpectrumAnalyzer analyzer(48000.0F);
        SpectrumAnalyzer clean(48000.0F);
        const auto tone = sine(1000.0, 48000.0, 4 * 4096);
        for (std::size_t i = 0; i < tone.size(); ++i) {
            // The bad sample at frame 100 is inside the windows of the first four updates. The
            // fifth, at frame 5120, covers frames 1024 to 5119, so 12 of the 16 updates see the
            // plain tone.
            analyzer.push(i == 100 ? bad : tone[i], tone[i]);
            clean.push(tone[i], tone[i]);
        }
        for (std::size_t k = 0; k < BAND_COUNT; ++k) {
            ASSERT_TRUE(std::isfinite(analyzer.left_bands()[k])) << bad << " band " << k;
        }
        // Well after the sample left the window the bands approach the clean ones again.
        const std::size_t band = band_of_frequency(1000.0, 48000.0);
        EXPECT_EQ(loudest_band(analyzer.left_bands()), loudest_band(clean.left_bands())) << bad;
        // The skipped updates leave the two smoothing histories different, so the bands are
        // compared within 10 percent and not for equality.
        EXPECT_NEAR(analyzer.left_bands()[band], clean.left_bands()[band], 0.1F * clean.left_bands()[band]) << bad;
        std::array<float, BAND_COUNT> row{};
        analyzer.write_db_row(row);
        EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); })) << bad;
    }
}

TEST(LiveSpectrum, NonFiniteSmoothingTakesTheDefault) {
    SpectrumAnalyzer analyzer(48000.0F);
    analyzer.set_smoothing(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(analyzer.smoothing(), 0.72F);
    // Infinity must take the default as NaN does, and not be clamped to the end of a range.
    analyzer.set_smoothing(std::numeric_limits<float>::infinity());
    EXPECT_EQ(analyzer.smoothing(), 0.72F);
    analyzer.set_smoothing(0.3F);
    EXPECT_EQ(analyzer.smoothing(), 0.3F);
}

TEST(LiveSpectrum, DbRowTiltsAndClamps) {
    SpectrumAnalyzer silent(48000.0F);
    std::array<float, BAND_COUNT> row{};
    silent.write_db_row(row);
    // The floor of 1e-6 is -120 dB, and even the largest tilt, about 27 dB in the top band, leaves
    // it far below the -50 dB limit.
    for (float v : row) EXPECT_EQ(v, -50.0F);

    SpectrumAnalyzer loud(48000.0F);
    const auto tone = sine(1000.0, 48000.0, 8192);
    loud.push_block(tone, tone);
    loud.write_db_row(row);
    const std::size_t k = loudest_band(loud.left_bands());
    // The tilt is 3 dB per octave above 40 Hz. In band 66 it adds about 14 dB, so an amplitude of
    // 0.5 (-6 dB) would reach 8 dB and is clamped to 0.
    const double expected = 20.0 * std::log10(loud.left_bands()[k]) + 3.0 * k / 127.0 * std::log2(500.0);
    EXPECT_NEAR(row[k], std::clamp(expected, -50.0, 0.0), 1e-4);
    for (float v : row) {
        EXPECT_GE(v, -50.0F);
        EXPECT_LE(v, 0.0F);
    }
}

TEST(LiveSpectrum, TapClearRestoresInitialStateWithoutFreeing) {
    TrackSpectrumTap tap;
    // Kinds count from 1 and array slots from 0, so the analyzer in slot 8 answers to kind 9.
    // Kinds without an analyzer give a null pointer.
    tap.analyzers[8].emplace(48000.0F);
    tap.identity_set = 1;
    tap.owner_track_id = 7;
    tap.owner_signature = 99;
    tap.slot_bound = 3;
    tap.sample_rate = 44100.0F;
    tap.enabled = true;
    SpectrumAnalyzer* analyzer = tap.analyzer_for_kind(9);
    ASSERT_NE(analyzer, nullptr);
    EXPECT_EQ(tap.analyzer_for_kind(1), nullptr);
    EXPECT_EQ(tap.analyzer_for_kind(10), nullptr);
    analyzer->set_smoothing(0.1F);
    const auto tone = sine(1000.0, 48000.0, 2048);
    analyzer->push_block(tone, tone);

    {
        // The guard's scope holds little besides the clear, so the vector and analyzer work around
        // it is not counted.
        test_support::AllocGuard guard;
        tap.clear();
        EXPECT_EQ(guard.allocations(), 0U);
        EXPECT_EQ(guard.frees(), 0U);
    }
    // The analyzer must be reset in place: the pointer taken before the clear still refers to it,
    // and its bands, smoothing and rate are back at their starting values.
    ASSERT_EQ(tap.analyzer_for_kind(9), analyzer);
    for (float b : analyzer->left_bands()) EXPECT_EQ(b, 1e-6F);
    EXPECT_EQ(analyzer->smoothing(), 0.72F);
    EXPECT_EQ(analyzer->sample_rate(), 44100.0F);
    EXPECT_EQ(tap.identity_set, 0U);
    EXPECT_EQ(tap.owner_track_id, 0U);
    EXPECT_EQ(tap.owner_signature, 0U);
    EXPECT_EQ(tap.slot_bound, UINT64_MAX);
    EXPECT_EQ(tap.sample_rate, 0.0F);
    EXPECT_FALSE(tap.enabled);
    // The cleared rings hold silence: the next update keeps every band at the floor.
    for (int i = 0; i < 1024; ++i) analyzer->push(0.0F, 0.0F);
    for (float b : analyzer->right_bands()) EXPECT_EQ(b, 1e-6F);
}

TEST(LiveSpectrum, PushPathDoesNotAllocate) {
    SpectrumAnalyzer analyzer(48000.0F);
    // The tone is built before the guard starts because its vector allocates.
    const auto tone = sine(440.0, 48000.0, 5000);
    test_support::AllocGuard guard;
    // Odd block sizes across several updates.
    std::size_t pos = 0;
    // The blocks add up to 4000 of the 5000 frames. The 1023-frame block crosses frame 1024 in its
    // middle, and the last one crosses 2048 and 3072, so updates also fall inside blocks.
    for (std::size_t block : {1U, 255U, 256U, 1023U, 1U, 2464U}) {
        analyzer.push_block(std::span(tone).subspan(pos, block), std::span(tone).subspan(pos, block));
        pos += block;
    }
    analyzer.update_channel_amplitudes(1);
    std::array<float, BAND_COUNT> row{};
    analyzer.write_db_row(row);
    EXPECT_EQ(guard.allocations(), 0U);
    EXPECT_EQ(guard.frees(), 0U);
}

}  // namespace

}  // namespace spectrum_analyzer_test
