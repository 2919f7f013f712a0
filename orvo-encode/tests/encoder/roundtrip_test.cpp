#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "../fixtures.h"
#include "encode.h"
#include "process_harness.h"

namespace {

using request::BitDepth;

struct GridCase {
    bool flac;
    BitDepth depth;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t frames;
};

std::string name_of(const GridCase& c) {
    return std::string(c.flac ? "flac" : "wav") + std::to_string(request::bits_of(c.depth)) + "_" + std::to_string(c.rate) + "_" +
           std::to_string(c.channels) + "ch_" + std::to_string(c.frames);
}

std::vector<GridCase> grid() {
    std::vector<GridCase> out;
    const std::pair<bool, BitDepth> formats[] = {{false, BitDepth::Int16}, {false, BitDepth::Int24}, {false, BitDepth::Float32},
                                                 {true, BitDepth::Int16},  {true, BitDepth::Int24}};
    for (auto [flac, depth] : formats) {
        for (std::uint32_t rate : {44100u, 48000u, 88200u, 96000u}) {
            for (std::uint16_t channels : {1, 2}) {
                for (std::size_t frames : {1u, 2u, 3u, 7u, 4095u, 4096u, 4097u}) out.push_back({flac, depth, rate, channels, frames});
            }
        }
    }
    return out;
}

class RoundTrip : public testing::TestWithParam<GridCase> {};

TEST_P(RoundTrip, ReferenceDecoderReadsBackTheInput) {
    const auto& c = GetParam();
    test_support::TempDir dir;
    const auto samples = fixtures::signal(c.frames, c.channels, static_cast<unsigned>(c.frames));
    fixtures::write_raw(dir.file("in.raw"), samples);
    const std::string out = dir.file(c.flac ? "out.flac" : "out.wav");
    const request::OutputFormat format = c.flac ? request::OutputFormat{request::Flac{c.depth}} : request::OutputFormat{request::Wav{c.depth}};
    auto summary = encode({dir.file("in.raw"), out, c.rate, c.channels, format});
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->frames, c.frames);

    const auto decoded = fixtures::decode(out);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.info.frames, static_cast<sf_count_t>(c.frames));
    EXPECT_EQ(decoded.info.channels, c.channels);
    EXPECT_EQ(decoded.info.samplerate, static_cast<int>(c.rate));
    ASSERT_EQ(decoded.ints.size(), samples.size());
    if (c.depth == BitDepth::Float32) {
        EXPECT_EQ(std::memcmp(decoded.floats.data(), samples.data(), samples.size() * sizeof(float)), 0);
        return;
    }
    // Dither moves a sample by less than one step, rounding by half a step.
    const int bits = static_cast<int>(request::bits_of(c.depth));
    const double scale = std::ldexp(1.0, bits - 1);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double value = static_cast<double>(decoded.ints[i] >> (32 - bits));
        ASSERT_LE(std::fabs(value - static_cast<double>(samples[i]) * scale), 1.5) << "sample " << i;
    }
    if (c.flac) {
        auto tested = fixtures::run("/usr/bin/flac", {"-t", "-s", out});
        EXPECT_EQ(tested.status, 0) << tested.err;
        // The same input as WAV carries the same integers.
        ASSERT_TRUE(encode({dir.file("in.raw"), dir.file("out.wav"), c.rate, c.channels, request::Wav{c.depth}}));
        EXPECT_EQ(fixtures::decode(dir.file("out.wav")).ints, decoded.ints);
    }
}

INSTANTIATE_TEST_SUITE_P(Grid, RoundTrip, testing::ValuesIn(grid()), [](const testing::TestParamInfo<GridCase>& p) { return name_of(p.param); });

}  // namespace
