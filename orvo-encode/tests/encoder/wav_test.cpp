// The WAV writer: headers byte for byte, float and dithered 16-bit samples,
// repeatable output, and the limit of the 32-bit size fields.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "../fixtures.h"
#include "encode.h"
#include "process_harness.h"
#include "wav.h"

namespace wav_test {

namespace {

using encode::encode;
using encode_failure::ErrorCode;
using request::BitDepth;

request::EncodeRequest wav_request(const std::string& in, const std::string& out, std::uint32_t rate,
                                   std::uint16_t channels, BitDepth depth) {
    return {in, out, rate, channels, request::Wav{depth}};
}

// Appends the low byte first, independent of the host's byte order.
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
// Keeps the low 16 bits of x and drops the rest.
void put16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
// Copies exactly four characters without the terminator, so t must have at least four.
void tag(std::vector<std::uint8_t>& v, const char* t) { v.insert(v.end(), t, t + 4); }

// 100 frames of two 2-byte samples make 400 data bytes, and with the 44-byte header the file has
// 444.
TEST(WavHeader, SixteenBitStereoHundredFrames) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(100, 2));
    auto summary = encode(wav_request(dir.file("in.raw"), dir.file("out.wav"), 44100, 2, BitDepth::Int16));
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->bytes, 444u);
    EXPECT_EQ(summary->frames, 100u);

    std::vector<std::uint8_t> expected;
    tag(expected, "RIFF");
    // The RIFF size leaves out its own tag and size field: 444 - 8 = 436.
    put32(expected, 436);
    tag(expected, "WAVE");
    tag(expected, "fmt ");
    put32(expected, 16);
    put16(expected, 1);
    put16(expected, 2);
    put32(expected, 44100);
    // Bytes per second: 44100 frames of 4 bytes each.
    put32(expected, 176400);
    put16(expected, 4);
    put16(expected, 16);
    tag(expected, "data");
    put32(expected, 400);
    const auto bytes = fixtures::read_bytes(dir.file("out.wav"));
    ASSERT_EQ(bytes.size(), 444u);
    // Compares just the header, since the sample bytes depend on the dither.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44), expected);
    // A successful run must leave no file under the .partial name.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav.partial")));
}

// Three mono samples of 3 bytes give an odd 9 bytes of data. The file ends right after them, at 68
// + 9 = 77 bytes, and neither size field counts a pad byte.
TEST(WavHeader, TwentyFourBitMonoIsExtensibleWithoutPadByte) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), {0.1f, -0.2f, 0.3f});
    auto summary = encode(wav_request(dir.file("in.raw"), dir.file("out.wav"), 48000, 1, BitDepth::Int24));
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->bytes, 77u);

    std::vector<std::uint8_t> expected;
    tag(expected, "RIFF");
    put32(expected, 69);
    tag(expected, "WAVE");
    tag(expected, "fmt ");
    // The format chunk grows from 16 to 40 bytes: a 2-byte extension size of 22, then the valid
    // bits, the channel mask and the 16 sub-format bytes. That moves the samples from offset 44 to
    // 68.
    put32(expected, 40);
    put16(expected, 0xFFFE);
    put16(expected, 1);
    put32(expected, 48000);
    put32(expected, 144000);
    put16(expected, 3);
    put16(expected, 24);
    put16(expected, 22);
    put16(expected, 24);
    put32(expected, 1);
    for (std::uint8_t b :
         {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
        expected.push_back(b);
    tag(expected, "data");
    put32(expected, 9);
    const auto bytes = fixtures::read_bytes(dir.file("out.wav"));
    ASSERT_EQ(bytes.size(), 77u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 68), expected);
}

TEST(WavSamples, FloatPassesThroughUnchangedAndIsNeverClipped) {
    test_support::TempDir dir;
    // Samples beyond magnitude 1 and non-finite ones must both survive. The peak is expected to be
    // 2.0, from -2.0, so infinity and NaN do not enter it, and no sample counts as clipped in this
    // format.
    const std::vector<float> samples = {1.5f,          -0.25f, std::numeric_limits<float>::infinity(),
                                        std::nanf(""), -2.0f,  0.0f};
    fixtures::write_raw(dir.file("in.raw"), samples);
    auto summary = encode(wav_request(dir.file("in.raw"), dir.file("out.wav"), 96000, 2, BitDepth::Float32));
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->clipped_samples, 0u);
    EXPECT_EQ(summary->peak, 2.0f);
    const auto bytes = fixtures::read_bytes(dir.file("out.wav"));
    ASSERT_EQ(bytes.size(), 68u + 24u);
    EXPECT_EQ(fixtures::le(bytes, 20, 2), 0xFFFEu);
    EXPECT_EQ(fixtures::le(bytes, 34, 2), 32u);
    EXPECT_EQ(fixtures::le(bytes, 40, 4), 3u);  // stereo channel mask
    EXPECT_EQ(bytes[44], 0x03);                 // IEEE float sub-format
    // Compares bytes rather than floats, because NaN is unequal to itself.
    EXPECT_EQ(std::memcmp(bytes.data() + 68, samples.data(), 24), 0);
}

TEST(WavSamples, SixteenBitValuesFollowTheDither) {
    test_support::TempDir dir;
    const std::vector<float> samples = {0.0f, 1.0f, -1.0f, 1.5f, -3.0f, 0.25f, std::nanf(""), -0.0f};
    fixtures::write_raw(dir.file("in.raw"), samples);
    auto summary = encode(wav_request(dir.file("in.raw"), dir.file("out.wav"), 48000, 1, BitDepth::Int16));
    ASSERT_TRUE(summary);
    // Just 1.5 and -3.0 count as clipped. 1.0 does not, though it is clamped to 32767, because the
    // count needs a magnitude above 1.
    EXPECT_EQ(summary->clipped_samples, 2u);
    EXPECT_EQ(summary->peak, 3.0f);
    const auto bytes = fixtures::read_bytes(dir.file("out.wav"));
    ASSERT_EQ(bytes.size(), 44u + 16u);
    // le returns an unsigned value, so the cast to 16 bits brings back the sign.
    auto at = [&](std::size_t i) { return static_cast<std::int16_t>(fixtures::le(bytes, 44 + 2 * i, 2)); };
    // Exact zeros, negative zero included, stay 0 without dither. NaN at index 6 is treated as
    // silence but still dithered, hence its range of -1 to 1.
    EXPECT_EQ(bytes[44], 0);
    EXPECT_EQ(bytes[45], 0);
    EXPECT_EQ(at(1), 32767);
    EXPECT_TRUE(at(2) == -32768 || at(2) == -32767) << at(2);
    EXPECT_EQ(at(3), 32767);
    EXPECT_EQ(at(4), -32768);
    EXPECT_TRUE(at(5) >= 8191 && at(5) <= 8193) << at(5);
    EXPECT_TRUE(at(6) >= -1 && at(6) <= 1) << at(6);
    EXPECT_EQ(at(7), 0);
}

// The dither must start from the same state on each run, or the two files would differ. The second
// depth writes over the files of the first.
TEST(WavOutput, RunsTwiceToTheSameBytes) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(20000, 2));
    for (BitDepth depth : {BitDepth::Int16, BitDepth::Int24}) {
        ASSERT_TRUE(encode(wav_request(dir.file("in.raw"), dir.file("a.wav"), 48000, 2, depth)));
        ASSERT_TRUE(encode(wav_request(dir.file("in.raw"), dir.file("b.wav"), 48000, 2, depth)));
        EXPECT_EQ(fixtures::read_bytes(dir.file("a.wav")), fixtures::read_bytes(dir.file("b.wav")));
    }
}

TEST(WavSizeLimit, RefusesDataBeyondThe32BitFields) {
    // 68-byte header: RIFF size = data + 60 must stay within 32 bits.
    EXPECT_TRUE(wav::fits_size_fields((0xFFFFFFFFull - 60) / 4 / 2, 2, BitDepth::Float32));
    // One frame more gives 1073741809 * 4 = 4294967236 data bytes, one above the largest allowed
    // 4294967235.
    EXPECT_FALSE(wav::fits_size_fields((0xFFFFFFFFull - 60) / 4 + 1, 1, BitDepth::Float32));
    // With the 44-byte header the RIFF size is data + 36. 2147483629 samples make 4294967258
    // bytes, which fits under 4294967259, and one more sample makes 4294967260, which does not.
    EXPECT_TRUE(wav::fits_size_fields((0xFFFFFFFFull - 36) / 2, 1, BitDepth::Int16));
    EXPECT_FALSE(wav::fits_size_fields((0xFFFFFFFFull - 36) / 2 + 1, 1, BitDepth::Int16));

    test_support::TempDir dir;
    // A sparse input just past the limit: refused before any output exists.
    const std::uint64_t frames = (0xFFFFFFFFull - 60) / 4 + 1;
    { std::ofstream(dir.file("big.raw")).close(); }
    // truncate needs an existing file, which is why an empty one is made first. It then extends
    // the file to over 4 GB without writing the data.
    ASSERT_EQ(::truncate(dir.file("big.raw").c_str(), static_cast<off_t>(frames * 4)), 0);
    auto summary = encode(wav_request(dir.file("big.raw"), dir.file("out.wav"), 96000, 1, BitDepth::Float32));
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(summary.error().message,
              "input too long for WAV: 4294967236 bytes of samples exceed the format's 32-bit size fields");
    // Neither the final name nor the .partial one may exist after the refusal.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav.partial")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
}

}  // namespace

}  // namespace wav_test
