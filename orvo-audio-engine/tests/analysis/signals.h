#pragma once
// Seeded test signals for the analysis tests: tone sequences, noise and a
// music-like mix. Everything is generated here, nothing is read from files.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace test_signals {

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
    std::size_t frames() const { return left.size(); }
};

inline double db_to_amp(double db) { return std::pow(10.0, db / 20.0); }

// Consecutive segments of one continuous-phase sine (same in both channels),
// each at a peak level in dBFS for a duration in seconds.
struct Segment {
    double level_dbfs;
    double seconds;
};

inline Stereo tone_sequence(double freq_hz, double rate, const std::vector<Segment>& segments) {
    Stereo s;
    std::size_t n = 0;
    for (const Segment& seg : segments) {
        const auto frames = static_cast<std::size_t>(std::llround(seg.seconds * rate));
        const double amp = seg.level_dbfs <= -200.0 ? 0.0 : db_to_amp(seg.level_dbfs);
        for (std::size_t i = 0; i < frames; ++i, ++n) {
            const auto v =
                static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq_hz * static_cast<double>(n) / rate));
            s.left.push_back(v);
            s.right.push_back(v);
        }
    }
    return s;
}

// Gaussian noise, independent channels, slowly swelling in level.
inline Stereo swelling_noise(double rate, double seconds, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    Stereo s;
    s.left.resize(frames);
    s.right.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double gain = 0.1 * (1.0 + 0.8 * std::sin(2.0 * std::numbers::pi * t / 7.0));
        s.left[i] = static_cast<float>(gain * dist(rng));
        s.right[i] = static_cast<float>(0.7 * gain * dist(rng));
    }
    return s;
}

// Music-like: a bass line and chords of harmonic tones with note envelopes, a
// kick and hats on a beat grid, a quiet verse and a louder chorus.
inline Stereo music_like(double rate, double seconds, double bpm, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    const double beat = 60.0 / bpm;
    const double roots[] = {110.0, 87.31, 130.81, 98.0};  // A, F, C, G
    Stereo s;
    s.left.resize(frames);
    s.right.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const auto bar = static_cast<std::size_t>(t / (4 * beat));
        const double root = roots[bar % 4];
        const double in_beat = std::fmod(t, beat);
        const double section = (static_cast<int>(t / 8.0) % 2 == 0) ? 0.35 : 1.0;
        double chord = 0.0;
        for (double ratio : {1.0, 1.25, 1.5, 2.0}) {
            for (int h = 1; h <= 4; ++h) {
                chord += std::sin(2.0 * std::numbers::pi * root * 2.0 * ratio * h * t) / (h * h);
            }
        }
        chord *= 0.05 * std::exp(-in_beat * 1.5);
        const double bass = 0.2 * std::sin(2.0 * std::numbers::pi * root * 0.5 * t) * std::exp(-in_beat * 3.0);
        const double kick = 0.6 * std::sin(2.0 * std::numbers::pi * 55.0 * in_beat) * std::exp(-in_beat * 25.0);
        const double off = std::fmod(t + beat / 2, beat);
        const double hat = 0.08 * uni(rng) * std::exp(-off * 60.0);
        const double mono = section * (chord + bass) + kick;
        s.left[i] = static_cast<float>(mono + hat);
        s.right[i] = static_cast<float>(0.9 * mono - 0.5 * hat);
    }
    return s;
}

}  // namespace test_signals
