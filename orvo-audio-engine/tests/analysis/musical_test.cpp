// Musical analysis: quantities derived from the rate, the key of tones and
// chord progressions, the tempo of clicks and drums, loud and featureless input.
#include "analysis/musical.h"

#include "signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace musical_test {

namespace {

using analysis::musical::KeyMode;
using analysis::musical::MusicalAnalyzer;

// The frame rates and cutoffs follow from two ratios shared by all three rates: the decimated rate
// divided by 256 gives frames per second, and 0.4 times the decimated rate gives the cutoff. At
// 48000 Hz, 48000 / 4 = 12000, then 12000 / 256 = 46.875 and 0.4 * 12000 = 4800. The exact
// comparisons hold because these rates have exact float representations.
TEST(MusicalSetup, DerivedQuantitiesFollowTheRate) {
    const MusicalAnalyzer a48(48000.0F);
    EXPECT_EQ(a48.decimation_factor(), 4U);
    EXPECT_EQ(a48.decimated_rate(), 12000.0F);
    EXPECT_EQ(a48.frames_per_second(), 46.875F);
    EXPECT_FLOAT_EQ(a48.cutoff_hz(), 4800.0F);
    EXPECT_EQ(a48.low_band_limit(), 34U);
    EXPECT_EQ(a48.min_lag(), 11U);
    EXPECT_EQ(a48.onset_capacity(), 286U);

    const MusicalAnalyzer a44(44100.0F);
    EXPECT_EQ(a44.decimation_factor(), 4U);
    EXPECT_EQ(a44.decimated_rate(), 11025.0F);
    EXPECT_NEAR(a44.frames_per_second(), 43.07, 0.01);
    EXPECT_FLOAT_EQ(a44.cutoff_hz(), 4410.0F);

    // 8000 Hz is not decimated at all, so the frame rate is 8000 / 256 = 31.25 and the cutoff 0.4
    // * 8000 = 3200 Hz.
    const MusicalAnalyzer a8(8000.0F);
    EXPECT_EQ(a8.decimation_factor(), 1U);
    EXPECT_EQ(a8.frames_per_second(), 31.25F);
    EXPECT_FLOAT_EQ(a8.cutoff_hz(), 3200.0F);

    // Quarter-tone neighbourhood of the flux: at least one bin each side, never bin 0.
    EXPECT_EQ(a48.neighbourhood(1), (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
    // A quarter tone is a factor of 2^(1/24), about 1.0293: 100 / 1.0293 = 97.2 and 100 * 1.0293 =
    // 102.9 round to 97 and 103.
    EXPECT_EQ(a48.neighbourhood(100), (std::pair<std::uint64_t, std::uint64_t>{97, 103}));
    // The upper edge would be near 526, so it is held at bin 511; the lower edge, 511 / 1.0293 =
    // 496.45, rounds to 496.
    EXPECT_EQ(a48.neighbourhood(511), (std::pair<std::uint64_t, std::uint64_t>{496, 511}));
}

// Sets a weight of 1 for each listed pitch class and 0 elsewhere. Classes must lie in 0..11, since
// they index the array directly; a repeated class changes nothing.
std::array<double, 12> chroma_of(std::initializer_list<int> classes) {
    std::array<double, 12> c{};
    for (int pc : classes) c[static_cast<std::size_t>(pc)] = 1.0;
    return c;
}

// C major and its relative A minor share the same seven notes, so only the profile weights can
// tell them apart: 0.900 against 0.754. The correlations take the normalised float copy, while
// key_from_chroma is given the raw sums.
TEST(MusicalKey, WorkedChromaExamples) {
    const auto scale = chroma_of({0, 2, 4, 5, 7, 9, 11});
    std::array<float, 12> c{};
    for (std::size_t i = 0; i < 12; ++i) c[i] = static_cast<float>(scale[i] / 7.0);
    EXPECT_NEAR(analysis::musical::correlate(c, analysis::musical::MAJOR_PROFILE, 0), 0.900, 0.001);
    EXPECT_NEAR(analysis::musical::correlate(c, analysis::musical::MINOR_PROFILE, 9), 0.754, 0.001);
    // Six frames is the smallest count that yields a key; the same chroma with five is refused
    // further down.
    const auto key = analysis::musical::key_from_chroma(scale, 6);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->tonic, 0);
    EXPECT_EQ(key->mode, KeyMode::Major);
    EXPECT_FLOAT_EQ(key->confidence, 0.91F);

    const auto triad = chroma_of({0, 4, 7});
    for (std::size_t i = 0; i < 12; ++i) c[i] = static_cast<float>(triad[i] / 3.0);
    EXPECT_NEAR(analysis::musical::correlate(c, analysis::musical::MAJOR_PROFILE, 0), 0.801, 0.001);
    // E minor is the close rival here because its triad E-G-B shares two notes with C-E-G.
    EXPECT_NEAR(analysis::musical::correlate(c, analysis::musical::MINOR_PROFILE, 4), 0.533, 0.001);
    const auto triad_key = analysis::musical::key_from_chroma(triad, 10);
    ASSERT_TRUE(triad_key);
    EXPECT_EQ(triad_key->tonic, 0);
    EXPECT_EQ(triad_key->mode, KeyMode::Major);
    EXPECT_FLOAT_EQ(triad_key->confidence, 0.85F);

    EXPECT_FALSE(analysis::musical::key_from_chroma(scale, 5));                      // too few frames
    EXPECT_FALSE(analysis::musical::key_from_chroma(std::array<double, 12>{}, 50));  // no energy
    // Every pitch class alike: no profile correlates, no clear key.
    std::array<double, 12> flat{};
    flat.fill(1.0);
    EXPECT_FALSE(analysis::musical::key_from_chroma(flat, 50));
}

// Harmonic tone: fundamental plus its octave, so every partial keeps the pitch class.
double note(double midi, double t) {
    // MIDI 69 is A at 440 Hz and each semitone is a factor of 2^(1/12), so note 60 gives 440 *
    // 2^(-0.75) = 261.63 Hz.
    const double f = 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
    return std::sin(2.0 * std::numbers::pi * f * t) + 0.5 * std::sin(4.0 * std::numbers::pi * f * t);
}

void feed_chords(MusicalAnalyzer& a, double rate, const std::vector<std::vector<int>>& chords, double chord_seconds,
                 int repeats, float gain = 1.0F) {
    // Counts samples over the whole feed and is not reset per chord, so a note held into the next
    // chord keeps its phase; only the envelope restarts, through the per-chord index.
    std::size_t n = 0;
    for (int rep = 0; rep < repeats; ++rep) {
        for (const auto& chord : chords) {
            const auto frames = static_cast<std::size_t>(chord_seconds * rate);
            for (std::size_t i = 0; i < frames; ++i, ++n) {
                const double t = static_cast<double>(n) / rate;
                const double local = static_cast<double>(i) / rate;
                double v = 0.0;
                for (int m : chord) v += note(m, t);
                // The factor 0.1 keeps a triad below 3 * 1.5 * 0.1 = 0.45 before gain. The decay
                // marks each chord start: after a 0.5 s chord the envelope is down to exp(-0.75),
                // about 0.47.
                a.push(static_cast<float>(0.1 * v * std::exp(-local * 1.5)) * gain);
            }
        }
    }
}

TEST(MusicalKey, SustainedAIsPitchClassNine) {
    MusicalAnalyzer a(48000.0F);
    feed_chords(a, 48000.0, {{69}}, 2.0, 1);
    const auto sums = a.chroma_sums();
    // Two seconds must supply at least the six frames that key_from_chroma needs.
    EXPECT_GE(a.chroma_frames(), 6U);
    EXPECT_EQ(std::max_element(sums.begin(), sums.end()) - sums.begin(), 9);
}

TEST(MusicalKey, ChordProgressionsInMajorAndMinorKeys) {
    struct Case {
        const char* name;
        int tonic;
        KeyMode mode;
        std::vector<std::vector<int>> chords;  // MIDI notes
    };
    // Tonics are pitch classes, the MIDI root modulo 12: Eb is 63 % 12 = 3 and F# is 66 % 12 = 6.
    // The G major and E minor cases draw on the same key signature, so they check that the tonic
    // is weighed and not just the set of notes. The V chords in A minor and F# minor bring in the
    // raised seventh.
    const Case cases[] = {
        {"C major I-IV-V-I", 0, KeyMode::Major, {{60, 64, 67}, {65, 69, 72}, {67, 71, 74}, {60, 64, 67}}},
        {"G major I-vi-IV-V", 7, KeyMode::Major, {{55, 59, 62}, {64, 67, 71}, {60, 64, 67}, {62, 66, 69}}},
        {"Eb major I-IV-V-I", 3, KeyMode::Major, {{63, 67, 70}, {68, 72, 75}, {70, 74, 77}, {63, 67, 70}}},
        {"A minor i-iv-V-i", 9, KeyMode::Minor, {{57, 60, 64}, {62, 65, 69}, {64, 68, 71}, {57, 60, 64}}},
        {"E minor i-VI-iv-i", 4, KeyMode::Minor, {{64, 67, 71}, {60, 64, 67}, {57, 60, 64}, {64, 67, 71}}},
        {"F# minor i-iv-V-i", 6, KeyMode::Minor, {{66, 69, 73}, {59, 62, 66}, {61, 65, 68}, {66, 69, 73}}},
    };
    for (const auto& c : cases) {
        MusicalAnalyzer a(44100.0F);
        feed_chords(a, 44100.0, c.chords, 0.5, 2);
        const auto key = a.key();
        // ASSERT leaves the test on failure, so the optional is never dereferenced empty; the
        // cases after a failing one are then not run.
        ASSERT_TRUE(key) << c.name;
        EXPECT_EQ(key->tonic, c.tonic) << c.name << " got " << analysis::musical::TONIC_NAMES[key->tonic];
        EXPECT_EQ(key->mode, c.mode) << c.name;
        EXPECT_GT(key->confidence, 0.3F) << c.name;
        EXPECT_LE(key->confidence, 0.95F) << c.name;
    }
}

enum class Pattern { Clicks, Drums };

// Clicks: a 3 ms decaying burst on every beat. Drums: kick on every beat, snare
// (noise) on 2 and 4, hats on the off-beats.
void feed_beat(MusicalAnalyzer& a, double rate, double bpm, double seconds, Pattern pattern, float gain = 1.0F) {
    // The fixed seed makes every drum feed repeat the same noise, so results do not vary between
    // runs. The click pattern draws no random numbers.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    const double beat = 60.0 / bpm;
    const auto frames = static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double beats = t / beat;
        // Seconds since the last beat. At 120 BPM a beat lasts 0.5 s, so t = 0.6 gives beats = 1.2
        // and since_beat = 0.1.
        const double since_beat = (beats - std::floor(beats)) * beat;
        const auto beat_index = static_cast<long>(std::floor(beats));
        double v = 0.0;
        if (pattern == Pattern::Clicks) {
            v = 0.8 * std::exp(-since_beat / 0.003) * std::sin(2.0 * std::numbers::pi * 1500.0 * since_beat);
        } else {
            // The frequency term starts at 50 + 80 = 130 Hz and sinks towards 50 Hz within a few
            // hundredths of a second, which gives the kick its falling pitch.
            v += 0.7 * std::exp(-since_beat / 0.06) *
                 std::sin(2.0 * std::numbers::pi * (50.0 + 80.0 * std::exp(-since_beat / 0.01)) * since_beat);
            // Beats count from zero, so the odd indices are beats 2 and 4 of a bar.
            if (beat_index % 2 == 1) v += 0.4 * std::exp(-since_beat / 0.05) * uni(rng);
            // Time since the last off-beat: with a 0.5 s beat, t = 0.25 gives fmod(0.5, 0.5) = 0,
            // where the hat is loudest.
            const double half = std::fmod(t + beat / 2.0, beat);
            v += 0.15 * std::exp(-half / 0.01) * uni(rng);
        }
        a.push(static_cast<float>(v) * gain);
    }
}

TEST(MusicalTempo, ClickTrainsAndDrumPatterns) {
    for (const Pattern pattern : {Pattern::Clicks, Pattern::Drums}) {
        for (const double bpm : {90.0, 120.0, 150.0}) {
            MusicalAnalyzer a(48000.0F);
            feed_beat(a, 48000.0, bpm, 10.0, pattern);
            const auto tempo = a.tempo();
            const char* name = pattern == Pattern::Clicks ? "clicks" : "drums";
            ASSERT_TRUE(tempo) << name << " " << bpm;
            // At 46.875 frames per second a beat at 120 BPM spans 23.4375 frames. Whole lags of 23
            // or 24 would read 122.3 or 117.2 BPM, so this tolerance demands a resolution finer
            // than one frame.
            EXPECT_NEAR(tempo->bpm, bpm, 0.5) << name;
            EXPECT_GT(tempo->confidence, 0.0F) << name << " " << bpm;
            EXPECT_LE(tempo->confidence, 0.95F) << name << " " << bpm;
            if (tempo->alternate_bpm) {
                // An alternate is optional, but if given it must be a metrical relative of the
                // main tempo: double, half, three halves or two thirds. For 120 BPM that means
                // about 240, 60, 180 or 80.
                const double ratio = *tempo->alternate_bpm / tempo->bpm;
                const bool known = std::fabs(ratio - 2.0) < 0.1 || std::fabs(ratio - 0.5) < 0.05 ||
                                   std::fabs(ratio - 1.5) < 0.1 || std::fabs(ratio - 2.0 / 3.0) < 0.05;
                EXPECT_TRUE(known) << name << " " << bpm << " alternate " << *tempo->alternate_bpm;
            }
        }
    }
}

// A loud clip keeps its tempo and key: magnitudes must not overflow on the
// way (the squares of a bin's parts do, long before the magnitude itself).
TEST(MusicalLoudInput, TempoAndKeyDoNotDependOnTheLevel) {
    const std::vector<std::vector<int>> c_major = {{60, 64, 67}, {65, 69, 72}, {67, 71, 74}, {60, 64, 67}};
    // The runs at gain 1 are the reference, so the loud runs are compared with what the analyser
    // itself reported and not with the nominal tempo.
    MusicalAnalyzer quiet_beat(48000.0F);
    feed_beat(quiet_beat, 48000.0, 120.0, 10.0, Pattern::Clicks);
    MusicalAnalyzer quiet_chords(44100.0F);
    feed_chords(quiet_chords, 44100.0, c_major, 0.5, 2);
    const auto tempo = quiet_beat.tempo();
    const auto key = quiet_chords.key();
    ASSERT_TRUE(tempo && key);
    // A float square overflows once its input passes about 1.8e19. The samples themselves still
    // fit at both gains, but the sums inside a spectrum bin can pass that point.
    for (const float gain : {1e17F, 1e19F}) {
        MusicalAnalyzer loud_beat(48000.0F);
        feed_beat(loud_beat, 48000.0, 120.0, 10.0, Pattern::Clicks, gain);
        MusicalAnalyzer loud_chords(44100.0F);
        feed_chords(loud_chords, 44100.0, c_major, 0.5, 2, gain);
        const auto loud_tempo = loud_beat.tempo();
        const auto loud_key = loud_chords.key();
        ASSERT_TRUE(loud_tempo) << gain;
        EXPECT_NEAR(loud_tempo->bpm, tempo->bpm, 0.01) << gain;
        ASSERT_TRUE(loud_key) << gain;
        EXPECT_EQ(loud_key->tonic, key->tonic) << gain;
        EXPECT_EQ(loud_key->mode, key->mode) << gain;
    }
}

TEST(MusicalTempo, TooShortOrFeaturelessGivesNoTempo) {
    MusicalAnalyzer short_clip(48000.0F);
    // 2.5 s at 120 BPM holds only five clicks, too little for a tempo however regular they are.
    feed_beat(short_clip, 48000.0, 120.0, 2.5, Pattern::Clicks);
    EXPECT_FALSE(short_clip.tempo());

    MusicalAnalyzer silent(48000.0F);
    for (int i = 0; i < 48000 * 5; ++i) silent.push(0.0F);
    EXPECT_FALSE(silent.tempo());
    EXPECT_FALSE(silent.key());

    // Twice as long as the short clip and not silent, but with a single onset at the start
    // followed by a smooth decay, so there is no repetition to measure.
    MusicalAnalyzer steady(48000.0F);
    feed_chords(steady, 48000.0, {{69}}, 5.0, 1);
    EXPECT_FALSE(steady.tempo());
}

}  // namespace

}  // namespace musical_test
