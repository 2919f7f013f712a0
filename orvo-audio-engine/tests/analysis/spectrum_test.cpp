// The offline spectrum: band levels and the dominant pitch of tones, bands
// above Nyquist at low rates, the final partial window, and silence.
#include "analysis/spectrum.h"

#include "signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace spectrum_test {

namespace {

using analysis::spectrum::SpectrumAnalyzer;
using analysis::spectrum::SpectrumSummary;

// Feeds the frames one by one and closes the analysis. finish is called on an rvalue, so the
// analyser is spent afterwards and each call starts a fresh one. The right channel must be at
// least as long as the left, which sets the frame count.
SpectrumSummary spectrum_of(const test_signals::Stereo& s, float rate, bool pitch = true) {
    auto a = SpectrumAnalyzer::with_pitch(pitch, rate);
    for (std::size_t i = 0; i < s.frames(); ++i) a.push_frame(s.left[i], s.right[i]);
    return std::move(a).finish();
}

// Takes a frame count instead of seconds so that tests can land exactly on, or just past, a
// 4096-frame window. An amplitude of 0 gives silence.
test_signals::Stereo sine_frames(double freq, double rate, std::size_t frames, double amp) {
    test_signals::Stereo s;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v =
            static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
        s.left.push_back(v);
        s.right.push_back(v);
    }
    return s;
}

TEST(OfflineSpectrum, FullScale1kHzReadsMinus3dBInTheMidBand) {
    const auto summary = spectrum_of(sine_frames(1000.0, 48000.0, 4 * 4096, 1.0), 48000.0F);
    ASSERT_TRUE(summary.bands[3].energy);
    EXPECT_EQ(summary.bands[3].name, "mid");
    // A sine of peak 1 has a mean square of 0.5, and 10 * log10(0.5) = -3.01 dB. The tone sits at
    // bin 1000 / 11.72 = 85.3, between two bins, so the level must come from the summed energy and
    // not from one peak bin.
    EXPECT_NEAR(*summary.bands[3].energy, -3.01, 0.01);
    for (std::size_t b = 0; b < 8; ++b) {
        if (b == 3) continue;
        ASSERT_TRUE(summary.bands[b].energy) << summary.bands[b].name;
        // The other bands hold only leakage from the tone, yet they must still report a level.
        EXPECT_LT(*summary.bands[b].energy, -103.0F) << summary.bands[b].name;
    }
}

TEST(OfflineSpectrum, Tone440GivesLowMidLevelAndDominantPitch) {
    const auto summary = spectrum_of(sine_frames(440.0, 48000.0, 4 * 4096, 0.5), 48000.0F);
    ASSERT_TRUE(summary.bands[2].energy);
    EXPECT_EQ(summary.bands[2].name, "low_mid");
    // Half amplitude lowers the full-scale reading by 6.02 dB: -3.01 - 6.02 = -9.03.
    EXPECT_NEAR(*summary.bands[2].energy, -9.03, 0.02);
    ASSERT_TRUE(summary.pitch);
    // 440 Hz lies at bin 37.55, off any centre, so the interpolated peak is slightly biased. The
    // expected value is the estimate, 0.08 Hz low, and not the true pitch.
    EXPECT_NEAR(summary.pitch->frequency_hz, 439.92, 0.02);
    EXPECT_NEAR(summary.pitch->salience, 0.985, 0.002);
}

TEST(OfflineSpectrum, PitchIsPlacedWithinHalfABin) {
    constexpr double BIN_HZ = 48000.0 / 4096.0;
    // One bin is 11.72 Hz wide, so the allowed error is 5.86 Hz. The list includes a bin centre
    // (20) and the hardest place, midway between two bins (37.5).
    for (const double freq : {20 * BIN_HZ, 100.0, 261.63, 37.5 * BIN_HZ, 1500.0}) {
        const auto summary = spectrum_of(sine_frames(freq, 48000.0, 3 * 4096, 0.3), 48000.0F);
        ASSERT_TRUE(summary.pitch) << freq;
        EXPECT_NEAR(summary.pitch->frequency_hz, freq, BIN_HZ / 2) << freq;
    }
    // On a bin centre the parabola is flat on both sides: exactly that bin.
    const auto centred = spectrum_of(sine_frames(64 * BIN_HZ, 48000.0, 2 * 4096, 0.3), 48000.0F);
    ASSERT_TRUE(centred.pitch);
    EXPECT_NEAR(centred.pitch->frequency_hz, 64 * BIN_HZ, 1e-3);
}

TEST(OfflineSpectrum, WithoutPitchEvidenceNoPitch) {
    const auto summary = spectrum_of(sine_frames(440.0, 48000.0, 4096, 0.5), 48000.0F, false);
    EXPECT_FALSE(summary.pitch);
    // Turning pitch off must leave the band levels working.
    EXPECT_TRUE(summary.bands[2].energy);
}

TEST(OfflineSpectrum, BandsAboveNyquistAreAbsentAtLowRates) {
    // Noise puts energy into every bin, so a missing level can only mean that the band lies out of
    // reach, not that it is quiet.
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0F, 0.2F);
    test_signals::Stereo s;
    for (int i = 0; i < 3 * 4096; ++i) {
        s.left.push_back(noise(rng));
        s.right.push_back(noise(rng));
    }
    // The same samples are read at two rates. At 8000 Hz Nyquist is 4000 Hz, so bands from
    // presence upwards have no bins; at 48000 Hz all eight are filled.
    const auto at8k = spectrum_of(s, 8000.0F);
    EXPECT_TRUE(at8k.bands[4].energy);   // upper_mid
    EXPECT_FALSE(at8k.bands[5].energy);  // presence
    EXPECT_FALSE(at8k.bands[6].energy);
    EXPECT_FALSE(at8k.bands[7].energy);
    const auto at48k = spectrum_of(s, 48000.0F);
    for (const auto& band : at48k.bands) EXPECT_TRUE(band.energy) << band.name;
}

TEST(OfflineSpectrum, SubBandHoldsOneBinAt192k) {
    // 46.875 Hz is bin 1 at 192 kHz, the only bin of 20..60 Hz.
    const auto summary = spectrum_of(sine_frames(46.875, 192000.0, 2 * 4096, 0.5), 192000.0F);
    ASSERT_TRUE(summary.bands[0].energy);
    EXPECT_GT(*summary.bands[0].energy, *summary.bands[1].energy + 3.0F);
}

TEST(OfflineSpectrum, FinalPartialWindow) {
    const auto full = spectrum_of(sine_frames(1000.0, 48000.0, 4096, 0.5), 48000.0F);
    // 24 extra frames form a final window under 32 frames: ignored.
    const auto with_short_tail = spectrum_of(sine_frames(1000.0, 48000.0, 4120, 0.5), 48000.0F);
    // Exact equality is intended: an ignored tail must not change any sum or average.
    for (std::size_t b = 0; b < 8; ++b) EXPECT_EQ(full.bands[b].energy, with_short_tail.bands[b].energy);
    // 904 extra frames: zero-padded and normalised by their own window energy,
    // so a steady tone keeps its level.
    const auto with_tail = spectrum_of(sine_frames(1000.0, 48000.0, 5000, 0.5), 48000.0F);
    ASSERT_TRUE(with_tail.bands[3].energy);
    // The inequality shows that the 904-frame tail really was counted; the next check shows that
    // it hardly moves the level.
    EXPECT_NE(*with_tail.bands[3].energy, *full.bands[3].energy);
    EXPECT_NEAR(*with_tail.bands[3].energy, 20.0 * std::log10(0.5) - 3.01, 0.1);
}

TEST(OfflineSpectrum, SilenceHasNoBandsAndNoPitch) {
    const auto summary = spectrum_of(sine_frames(440.0, 48000.0, 3 * 4096, 0.0), 48000.0F);
    // Silence is reported as no value instead of a very low level, while names and band edges stay
    // filled in.
    for (const auto& band : summary.bands) EXPECT_FALSE(band.energy) << band.name;
    EXPECT_FALSE(summary.pitch);
    EXPECT_EQ(summary.bands[7].name, "air");
    EXPECT_EQ(summary.bands[7].low_hz, 16000.0F);
    EXPECT_EQ(summary.bands[7].high_hz, 24000.0F);
}

}  // namespace

}  // namespace spectrum_test
