// WAV and FLAC exports read back by a reference decoder within the dither's
// step, over rates, channel counts and awkward lengths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "../fixtures.h"
#include "encode.h"
#include "process_harness.h"

namespace roundtrip_test {

namespace {

using encode::encode;
using request::BitDepth;

struct Format {
    bool flac;
    BitDepth depth;
};

std::string name_of(const Format& f) {
    return std::string(f.flac ? "flac" : "wav") + std::to_string(request::bits_of(f.depth));
}
// Failure messages show the case as its name does.
void PrintTo(const Format& f, std::ostream* os) { *os << name_of(f); }

class RoundTrip : public testing::TestWithParam<Format> {};

// Every sample rate, channel count and awkward length of one format: the
// reference decoder reads back what went in, within the dither's step.
TEST_P(RoundTrip, ReferenceDecoderReadsBackTheInput) {
    const Format f = GetParam();
    test_support::TempDir dir;
    std::vector<std::string> flac_files;
    for (std::uint32_t rate : {44100u, 48000u, 88200u, 96000u}) {
        for (std::uint16_t channels : {1, 2}) {
            for (std::size_t frames : {1u, 2u, 3u, 7u, 4095u, 4096u, 4097u}) {
                const std::string tag =
                    std::to_string(rate) + "_" + std::to_string(channels) + "_" + std::to_string(frames);
                SCOPED_TRACE(tag);
                const auto samples = fixtures::signal(frames, channels, static_cast<unsigned>(frames));
                const std::string in = dir.file(tag + ".raw");
                fixtures::write_raw(in, samples);
                const std::string out = dir.file(tag + (f.flac ? ".flac" : ".wav"));
                const request::OutputFormat format = f.flac ? request::OutputFormat{request::Flac{f.depth}}
                                                            : request::OutputFormat{request::Wav{f.depth}};
                auto summary = encode({in, out, rate, channels, format});
                ASSERT_TRUE(summary) << summary.error().message;
                EXPECT_EQ(summary->frames, frames);

                const auto decoded = fixtures::decode(out);
                ASSERT_TRUE(decoded.ok);
                EXPECT_EQ(decoded.info.frames, static_cast<sf_count_t>(frames));
                EXPECT_EQ(decoded.info.channels, channels);
                EXPECT_EQ(decoded.info.samplerate, static_cast<int>(rate));
                ASSERT_EQ(decoded.ints.size(), samples.size());
                if (f.depth == BitDepth::Float32) {
                    EXPECT_EQ(std::memcmp(decoded.floats.data(), samples.data(), samples.size() * sizeof(float)), 0);
                    continue;
                }
                // Dither moves a sample by less than one step, rounding by half a step.
                const int bits = static_cast<int>(request::bits_of(f.depth));
                const double scale = std::ldexp(1.0, bits - 1);
                for (std::size_t i = 0; i < samples.size(); ++i) {
                    const double value = static_cast<double>(decoded.ints[i] >> (32 - bits));
                    ASSERT_LE(std::fabs(value - static_cast<double>(samples[i]) * scale), 1.5) << "sample " << i;
                }
                if (f.flac) {
                    flac_files.push_back(out);
                    // The same input as WAV carries the same integers.
                    const std::string wav = dir.file(tag + ".wav");
                    ASSERT_TRUE(encode({in, wav, rate, channels, request::Wav{f.depth}}));
                    EXPECT_EQ(fixtures::decode(wav).ints, decoded.ints);
                }
            }
        }
    }
    if (!flac_files.empty()) {
        // The flac tool decodes every stream and checks its MD5 signature.
        std::vector<std::string> args = {"-t", "-s"};
        args.insert(args.end(), flac_files.begin(), flac_files.end());
        auto tested = fixtures::run("/usr/bin/flac", args);
        EXPECT_EQ(tested.status, 0) << tested.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Grid, RoundTrip,
                         testing::Values(Format{false, BitDepth::Int16}, Format{false, BitDepth::Int24},
                                         Format{false, BitDepth::Float32}, Format{true, BitDepth::Int16},
                                         Format{true, BitDepth::Int24}),
                         [](const testing::TestParamInfo<Format>& p) { return name_of(p.param); });

}  // namespace

}  // namespace roundtrip_test
