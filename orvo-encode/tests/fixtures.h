#pragma once
// Shared by the encoder test programs: generated raw inputs, file bytes and a
// libsndfile decode of what the encoder wrote.
#include <sndfile.h>

#include "process_harness.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fixtures {

// Runs a tool to completion with the given arguments.
inline test_support::RunResult run(const std::string& program, std::vector<std::string> args) {
    test_support::SpawnOptions options;
    options.args = std::move(args);
    return test_support::run_process(program, options);
}

inline void write_file(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void write_raw(const std::string& path, const std::vector<float>& samples) {
    write_file(path, samples.data(), samples.size() * sizeof(float));
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

inline std::uint64_t be(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

// Interleaved test signal: a different tone per channel plus seeded noise,
// peaking near 0.9.
inline std::vector<float> signal(std::size_t frames, unsigned channels, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            const double phase = 2.0 * M_PI * (220.0 * (c + 1)) * static_cast<double>(i) / 48000.0;
            out[i * channels + c] = static_cast<float>(0.85 * std::sin(phase)) + noise(rng);
        }
    }
    return out;
}

struct Decoded {
    bool ok = false;
    SF_INFO info{};
    std::vector<int> ints;  // libsndfile's 32-bit scale: 16-bit << 16, 24-bit << 8
    std::vector<float> floats;
};

inline Decoded decode(const std::string& path) {
    Decoded d;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &d.info);
    if (f == nullptr) return d;
    const auto n = static_cast<std::size_t>(d.info.frames) * static_cast<std::size_t>(d.info.channels);
    d.ints.resize(n);
    d.floats.resize(n);
    sf_count_t got = sf_readf_int(f, d.ints.data(), d.info.frames);
    sf_seek(f, 0, SEEK_SET);
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    sf_count_t got_f = sf_readf_float(f, d.floats.data(), d.info.frames);
    sf_close(f);
    d.ok = got == d.info.frames && got_f == d.info.frames;
    return d;
}

// The two xorshift64 (13, 7, 17) steps of one dithered sample, written out
// from the generator's definition.
inline std::uint64_t xorshift(std::uint64_t s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// The dither written out plainly, one generator step after another.
struct PlainDither {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    double scale;
    std::int32_t quantise(float x) {
        if (x == 0.0f) return 0;
        double v = std::isfinite(x) ? static_cast<double>(x) * scale : 0.0;
        const std::uint64_t u1 = xorshift(state);
        const std::uint64_t u2 = xorshift(u1);
        state = u2;
        v = std::round(v + (static_cast<double>(u1 >> 11) / 9007199254740992.0 -
                            static_cast<double>(u2 >> 11) / 9007199254740992.0));
        return static_cast<std::int32_t>(std::clamp(v, -scale, scale - 1));
    }
};

// Peak and clipped count of an input as the result line reports them, written
// out plainly: finite samples only, clipped above magnitude 1.
struct PlainStats {
    float peak = 0.0f;
    std::uint64_t clipped = 0;
    explicit PlainStats(const std::vector<float>& samples) {
        for (float x : samples) {
            if (!std::isfinite(x)) continue;
            peak = std::max(peak, std::fabs(x));
            if (std::fabs(x) > 1.0f) ++clipped;
        }
    }
};

}  // namespace fixtures
