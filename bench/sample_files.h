#pragma once
// The sample file the decoding benchmarks share: 16-bit stereo WAV of two
// tones per channel under seeded noise, so that sox and our code read the
// very same bytes.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <sndfile.h>

namespace bench_files {

inline void write_stereo_test_wav(const std::string& path, double seconds, int rate, unsigned seed) {
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<short> pcm(frames * 2);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.02);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double l = 0.4 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 5000 * t) + noise(rng);
        const double r = 0.4 * std::sin(2 * M_PI * 660 * t) + 0.2 * std::sin(2 * M_PI * 9000 * t) + noise(rng);
        pcm[2 * i] = static_cast<short>(std::lround(std::clamp(l, -1.0, 1.0) * 32767));
        pcm[2 * i + 1] = static_cast<short>(std::lround(std::clamp(r, -1.0, 1.0) * 32767));
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_short(f, pcm.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

}  // namespace bench_files
