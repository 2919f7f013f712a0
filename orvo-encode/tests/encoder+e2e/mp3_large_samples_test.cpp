// MP3 exports of very large samples end with a result line at every bitrate, channel count and rate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../fixtures.h"
#include "mp3.h"
#include "process_harness.h"

namespace mp3_large_samples_test {

namespace {

constexpr std::size_t FRAMES = 24000;  // three chunks, the last one short
// The smallest amplitude that made LAME 3.100 abort when measured (mp3.h).
constexpr float SMALLEST_MEASURED_FAILURE = 12835.0f;

enum class Kind { Impulse, NegativeImpulse, Square, WhiteNoise, SignNoise, SignNoiseBursts, HeldSignNoiseBursts };

const char* name_of(Kind kind) {
    switch (kind) {
        case Kind::Impulse: return "impulse";
        case Kind::NegativeImpulse: return "negative impulse";
        case Kind::Square: return "square";
        case Kind::WhiteNoise: return "white noise";
        case Kind::SignNoise: return "+-A noise";
        case Kind::SignNoiseBursts: return "+-A noise bursts";
        case Kind::HeldSignNoiseBursts: return "held +-A noise bursts";
    }
    return "?";
}

// Interleaved input of amplitude a. Impulses sit in a 0.5 sine (one sample,
// first channel, second chunk); the square is 100 Hz at full amplitude; the
// noise is uniform in [-a, a] or of random sign at +-a. The bursts are +-a
// noise with each value held for two samples: 10 ms in every 40 ms with the
// same values on both channels, or 20 ms in every 40 ms with values of each
// channel's own: the held bursts, the kind that made LAME abort at the lowest
// amplitude measured (mp3.h), drawn with the seed that did, 277 (at 12835,
// 48 kHz 64 kbit/s mono).
std::vector<float> make(Kind kind, float a, unsigned channels, unsigned rate) {
    std::mt19937 rng(kind == Kind::HeldSignNoiseBursts ? 277 : 29);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::bernoulli_distribution positive(0.5);
    std::vector<float> out(FRAMES * channels);
    const unsigned drawn = kind == Kind::HeldSignNoiseBursts ? channels : 1;  // values drawn at each step
    float held[2] = {};
    for (std::size_t i = 0; i < FRAMES; ++i) {
        if (i % 2 == 0) {
            for (unsigned c = 0; c < drawn; ++c) held[c] = positive(rng) ? a : -a;
        }
        for (unsigned c = 0; c < channels; ++c) {
            float& x = out[i * channels + c];
            switch (kind) {
                case Kind::Impulse:
                case Kind::NegativeImpulse:
                    x = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate));
                    break;
                case Kind::Square: x = (i / (rate / 200)) % 2 == 0 ? a : -a; break;
                case Kind::WhiteNoise: x = a * uniform(rng); break;
                case Kind::SignNoise: x = positive(rng) ? a : -a; break;
                case Kind::SignNoiseBursts: x = i % (rate / 25) < rate / 100 ? held[0] : 0.0f; break;
                case Kind::HeldSignNoiseBursts: x = i % (rate / 25) < rate / 50 ? held[c] : 0.0f; break;
            }
        }
    }
    if (kind == Kind::Impulse) out[10000 * channels] = a;
    if (kind == Kind::NegativeImpulse) out[10000 * channels] = -a;
    return out;
}

struct Setting {
    unsigned rate;
    unsigned channels;
    unsigned kbps;
};

std::string name_of(const Setting& s) {
    return std::to_string(s.rate) + "_" + std::to_string(s.channels) + "ch_" + std::to_string(s.kbps) + "k";
}
void PrintTo(const Setting& s, std::ostream* os) { *os << name_of(s); }

std::vector<Setting> every_setting() {
    std::vector<Setting> settings;
    for (unsigned rate : {44100u, 48000u}) {
        settings.push_back({rate, 1, 64});  // 64 kbit/s is mono only
        for (unsigned channels : {1u, 2u}) {
            for (unsigned kbps : {128u, 192u, 256u, 320u}) settings.push_back({rate, channels, kbps});
        }
    }
    return settings;
}

test_support::RunResult encode_cli(const std::string& in, const std::string& out,
                                   const std::vector<std::string>& format, unsigned rate, unsigned channels) {
    std::vector<std::string> args = {
        "--input", in, "--output", out, "--sample-rate", std::to_string(rate), "--channels", std::to_string(channels)};
    args.insert(args.end(), format.begin(), format.end());
    return fixtures::run(ORVO_ENCODE_BIN, args);
}

// The one result line, parsed; null when the output is not exactly one line.
nlohmann::json result_of(const test_support::RunResult& r) {
    if (r.out.empty() || r.out.back() != '\n' || std::count(r.out.begin(), r.out.end(), '\n') != 1) return nullptr;
    return nlohmann::json::parse(r.out, nullptr, false);
}

class Mp3LargeSamples : public testing::TestWithParam<Setting> {};

// From the bound (which passes as read) up to the float limit, through the
// smallest amplitude that made LAME abort when measured (mp3.h). Unbounded,
// every kind makes LAME abort from some amplitude here, at the lowest bitrates
// first; the held bursts at 48 kHz do from 12835 at 64 kbit/s mono and from
// 16384 at 128 kbit/s stereo.
TEST_P(Mp3LargeSamples, EveryKindAndAmplitudeEncodes) {
    const Setting s = GetParam();
    const float bound = mp3::MAX_SAMPLE_MAGNITUDE;
    const float max = std::numeric_limits<float>::max();
    const float amplitudes[] = {
        bound, std::nextafter(bound, max), SMALLEST_MEASURED_FAILURE, 16384.0f, 32767.0f, 1e5f, 1e7f, 1e8f, 3.4e38f,
        max};
    const Kind kinds[] = {
        Kind::Impulse,         Kind::NegativeImpulse,    Kind::Square, Kind::WhiteNoise, Kind::SignNoise,
        Kind::SignNoiseBursts, Kind::HeldSignNoiseBursts};
    for (Kind kind : kinds) {
        for (float a : amplitudes) {
            SCOPED_TRACE(std::string(name_of(kind)) + " at " + std::to_string(a));
            test_support::TempDir dir;
            const auto samples = make(kind, a, s.channels, s.rate);
            fixtures::write_raw(dir.file("in.raw"), samples);
            const auto r = encode_cli(dir.file("in.raw"), dir.file("out.mp3"),
                                      {"--format", "mp3", "--bitrate", std::to_string(s.kbps)}, s.rate, s.channels);
            EXPECT_EQ(r.status, 0) << r.out;  // 134: LAME aborted
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(std::filesystem::exists(dir.file("out.mp3.partial")));
            const auto line = result_of(r);
            EXPECT_TRUE(line.is_object()) << r.out;
            if (!line.is_object()) continue;  // the rest of the table still runs
            EXPECT_EQ(line["ok"], true);
            EXPECT_EQ(line["frames"], FRAMES);
            const fixtures::PlainStats plain(samples);
            EXPECT_EQ(line["clippedSamples"], plain.clipped);
            EXPECT_EQ(line["peak"], static_cast<double>(plain.peak));
            const auto decoded = fixtures::decode(dir.file("out.mp3"));
            EXPECT_TRUE(decoded.ok);
            EXPECT_EQ(decoded.info.channels, static_cast<int>(s.channels));
            EXPECT_GE(decoded.info.frames, static_cast<sf_count_t>(FRAMES));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, Mp3LargeSamples, testing::ValuesIn(every_setting()),
                         [](const testing::TestParamInfo<Setting>& p) { return name_of(p.param); });

// The bounded samples are counted as the WAV and FLAC writers count clipped
// samples (each sample of each channel once), and the peak is the input's own.
TEST(Mp3LargeSamplesCount, ClippedSamplesAndPeakMatchWavAndFlac) {
    struct Case {
        Kind kind;
        float amplitude;
        unsigned channels;
    };
    const Case cases[] = {
        {Kind::Impulse, 1e8f, 1},
        {Kind::NegativeImpulse, 3.4e38f, 2},
        {Kind::SignNoise, 32767.0f, 1},
        {Kind::SignNoiseBursts, 1e7f, 2},
        // Just over the bound: bounded for LAME, yet the peak is the input's.
        {Kind::HeldSignNoiseBursts, 1.5f * mp3::MAX_SAMPLE_MAGNITUDE, 2},
        {Kind::HeldSignNoiseBursts, 16384.0f, 1},
    };
    const std::vector<std::string> formats[] = {
        {"--format", "mp3", "--bitrate", "128"},
        {"--format", "wav", "--bit-depth", "16"},
        {"--format", "flac", "--bit-depth", "24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.kind)) + " at " + std::to_string(c.amplitude));
        test_support::TempDir dir;
        const auto samples = make(c.kind, c.amplitude, c.channels, 48000);
        fixtures::write_raw(dir.file("in.raw"), samples);
        std::vector<nlohmann::json> lines;
        for (const auto& format : formats) {
            const auto r = encode_cli(dir.file("in.raw"), dir.file("out"), format, 48000, c.channels);
            EXPECT_EQ(r.status, 0) << format[1] << ": " << r.out;
            lines.push_back(result_of(r));
            EXPECT_TRUE(lines.back().is_object()) << format[1] << ": " << r.out;
        }
        const fixtures::PlainStats plain(samples);
        EXPECT_GT(plain.clipped, 0u);
        for (const auto& line : lines) {
            if (!line.is_object()) continue;
            EXPECT_EQ(line["clippedSamples"], plain.clipped);
            EXPECT_EQ(line["peak"], static_cast<double>(plain.peak));
        }
    }
}

}  // namespace

}  // namespace mp3_large_samples_test
