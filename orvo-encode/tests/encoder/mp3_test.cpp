// The MP3 writer: length limit, decoded length, tag frame, statistics, the bound on large samples and LAME's texts.
#include <gtest/gtest.h>
#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "../fixtures.h"
#include "encode.h"
#include "mp3.h"
#include "process_harness.h"

namespace mp3_test {

namespace {

using encode::encode;
using encode_failure::ErrorCode;

// Exports generated raw float samples to MP3 and checks the results in three ways: by decoding the
// file again, by comparing it byte for byte with a direct LAME run, and by reading the returned
// summary. Exporting tests write their input into a temporary directory and build the request with
// mp3_request. The byte comparisons rest on encode_directly, which repeats the writer's LAME
// settings, so a changed setting has to change in both places. lame_file then joins its stream and
// tag frame into the layout of a finished file. The last test needs no audio and calls the size
// and text helpers directly.
request::EncodeRequest mp3_request(const std::string& in, const std::string& out, std::uint32_t rate,
                                   std::uint16_t channels, request::Bitrate bitrate) {
    return {in, out, rate, channels, request::Mp3{bitrate}};
}

// The limit is checked from both sides with one mono signal length each: 1375 frames must be
// refused and 1376 accepted.
TEST(Mp3Length, RefusesFewerThan1376Frames) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("short.raw"), fixtures::signal(1375, 1));
    auto refused = encode(mp3_request(dir.file("short.raw"), dir.file("out.mp3"), 44100, 1, request::Bitrate::K64));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(refused.error().message, "MP3 export needs at least 1376 frames of audio, got 1375");
    // A refused export must leave neither the temporary file nor the final one behind, so the
    // second run below starts with a free output path.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.mp3.partial")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.mp3")));
    fixtures::write_raw(dir.file("enough.raw"), fixtures::signal(1376, 1));
    EXPECT_TRUE(encode(mp3_request(dir.file("enough.raw"), dir.file("out.mp3"), 44100, 1, request::Bitrate::K64)));
}

// The sample vector holds frames times channels values, since a frame has one sample for each
// channel. The numeric value of bitrate is its rate in kbit/s.
struct LengthCase {
    std::size_t frames;
    std::uint32_t rate;
    std::uint16_t channels;
    request::Bitrate bitrate;
};

// Makes a distinct name out of letters, digits and underscores, the characters GoogleTest accepts
// in test names. The case {1376, 44100, 1, K64} becomes "1376_frames_44100_1ch_64k".
std::string name_of(const LengthCase& c) {
    return std::to_string(c.frames) + "_frames_" + std::to_string(c.rate) + "_" + std::to_string(c.channels) + "ch_" +
           std::to_string(static_cast<unsigned>(c.bitrate)) + "k";
}
// Failure messages show the case as its name does.
void PrintTo(const LengthCase& c, std::ostream* os) { *os << name_of(c); }

class Mp3Decoding : public testing::TestWithParam<LengthCase> {};

// Takes each case through the export and back through a decoder, so it checks what a listener gets
// and not the exact bytes. The byte layout is left to the tag test.
TEST_P(Mp3Decoding, DecodedLengthCoversTheInput) {
    const auto& c = GetParam();
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(c.frames, c.channels));
    auto summary = encode(mp3_request(dir.file("in.raw"), dir.file("out.mp3"), c.rate, c.channels, c.bitrate));
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->frames, c.frames);
    const auto decoded = fixtures::decode(dir.file("out.mp3"));
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.info.channels, c.channels);
    EXPECT_EQ(decoded.info.samplerate, static_cast<int>(c.rate));
    // MP3 holds audio in fixed-size frames, so the decoded file may be longer than the input. It
    // must not be shorter, as that would mean lost samples at the end.
    EXPECT_GE(decoded.info.frames, static_cast<sf_count_t>(c.frames));
    // The tone is there: decoded energy is close to the input's.
    const auto input = fixtures::signal(c.frames, c.channels);
    // Energy is a sum of squares, so a small shift in time hardly changes it, while comparing
    // sample by sample would fail on a lossy format. The ratio may lie between 0.8 and 1.2.
    // Summing in double keeps rounding small over many samples.
    double in_energy = 0, out_energy = 0;
    for (float x : input) in_energy += static_cast<double>(x) * x;
    for (float x : decoded.floats) out_energy += static_cast<double>(x) * x;
    EXPECT_NEAR(out_energy / in_energy, 1.0, 0.2);
}

// 1376 is the shortest accepted length, here with both channel counts. 16384 is exactly two blocks
// of 8192 frames, and 20001 leaves a partial block of 3617 after two full ones.
INSTANTIATE_TEST_SUITE_P(Lengths, Mp3Decoding,
                         testing::Values(LengthCase{1376, 44100, 1, request::Bitrate::K64},
                                         LengthCase{1376, 48000, 2, request::Bitrate::K128},
                                         LengthCase{48000, 48000, 2, request::Bitrate::K320},
                                         LengthCase{20001, 44100, 1, request::Bitrate::K192},
                                         LengthCase{16384, 44100, 2, request::Bitrate::K256}),
                         [](const testing::TestParamInfo<LengthCase>& p) { return name_of(p.param); });

// Encodes like the writer does, straight through LAME: the stream bytes and the tag frame.
struct LameOutput {
    // All bytes returned by the encode and flush calls, in order. LAME reserves the first frame of
    // it as a placeholder for the tag.
    std::vector<std::uint8_t> stream;
    // The finished tag frame, meant to replace the same number of bytes at the start of stream.
    std::vector<std::uint8_t> tag;
};

// Takes interleaved samples and returns stream and tag separately, so that callers can check how
// the writer puts them together. Mode, quality and bitrate all influence the bytes, and each has
// to equal the writer's own choice for the comparisons to hold.
LameOutput encode_directly(const std::vector<float>& samples, int channels, int rate, int kbps) {
    LameOutput out;
    lame_global_flags* lame = lame_init();
    lame_set_num_channels(lame, channels);
    lame_set_in_samplerate(lame, rate);
    lame_set_brate(lame, kbps);
    lame_set_mode(lame, channels == 1 ? MONO : JOINT_STEREO);
    lame_set_quality(lame, 2);
    // LAME works out its internal settings here, so this call has to follow the setters and come
    // before the first samples.
    lame_init_params(lame);
    // That is 30784 bytes, well above the 17440 that buffer_capacity_for gives for a block of 8192
    // frames.
    std::vector<unsigned char> buffer(2 * 8192 + 7200 * 2);
    const std::size_t frames = samples.size() / static_cast<std::size_t>(channels);
    // Steps in frames, not samples. With 30000 frames there are three full blocks and a last one
    // of 5424.
    for (std::size_t at = 0; at < frames; at += 8192) {
        const int n = static_cast<int>(std::min<std::size_t>(8192, frames - at));
        const float* p = samples.data() + at * static_cast<std::size_t>(channels);
        // The interleaved call steps through the samples in pairs, so mono goes through the call
        // with one pointer per channel and has no right channel to pass.
        int got =
            channels == 1
                ? lame_encode_buffer_ieee_float(lame, p, nullptr, n, buffer.data(), static_cast<int>(buffer.size()))
                : lame_encode_buffer_interleaved_ieee_float(lame, p, n, buffer.data(), static_cast<int>(buffer.size()));
        out.stream.insert(out.stream.end(), buffer.begin(), buffer.begin() + got);
    }
    // LAME holds back samples until it can fill a frame. Without the flush the end of the audio
    // would be missing from the stream.
    int got = lame_encode_flush(lame, buffer.data(), static_cast<int>(buffer.size()));
    out.stream.insert(out.stream.end(), buffer.begin(), buffer.begin() + got);
    // The first call has no room to write and only returns the size needed; the second fills the
    // buffer. Both come after the flush, because the tag records totals of the whole stream, and
    // before lame_close, which frees the encoder.
    out.tag.resize(lame_get_lametag_frame(lame, nullptr, 0));
    out.tag.resize(lame_get_lametag_frame(lame, out.tag.data(), out.tag.size()));
    lame_close(lame);
    return out;
}

// Compares the exported file with the direct run in two parts, split at the size of the tag frame,
// once for mono and once for stereo.
TEST(Mp3Tag, FileIsTheTagFrameThenTheRestOfTheStream) {
    for (int channels : {1, 2}) {
        test_support::TempDir dir;
        const auto samples = fixtures::signal(30000, static_cast<unsigned>(channels));
        fixtures::write_raw(dir.file("in.raw"), samples);
        ASSERT_TRUE(encode(mp3_request(dir.file("in.raw"), dir.file("out.mp3"), 48000,
                                       static_cast<std::uint16_t>(channels), request::Bitrate::K192)));
        const auto reference = encode_directly(samples, channels, 48000, 192);
        // An empty tag would let the comparison of the first part pass without checking anything.
        ASSERT_GT(reference.tag.size(), 0u);
        const auto bytes = fixtures::read_bytes(dir.file("out.mp3"));
        // Equal sizes show that the tag frame takes the place of the placeholder. A tag put in
        // front of the stream would make the file longer by its size.
        ASSERT_EQ(bytes.size(), reference.stream.size());
        EXPECT_TRUE(std::equal(reference.tag.begin(), reference.tag.end(), bytes.begin()));
        EXPECT_TRUE(std::equal(bytes.begin() + static_cast<long>(reference.tag.size()), bytes.end(),
                               reference.stream.begin() + static_cast<long>(reference.tag.size())));
        // A CBR stream's tag frame is marked "Info".
        const std::string head(bytes.begin(), bytes.begin() + static_cast<long>(reference.tag.size()));
        EXPECT_NE(head.find("Info"), std::string::npos);
        // Channel mode of the first audio frame: 3 = mono, 1 = joint stereo.
        const std::size_t second = reference.tag.size();
        // The first audio frame starts right behind the tag frame, and an MPEG frame header begins
        // with eight set sync bits.
        ASSERT_EQ(bytes[second], 0xFF);
        // The channel mode is in the top two bits of the fourth header byte, hence offset 3 and a
        // shift by 6.
        EXPECT_EQ(bytes[second + 3] >> 6, channels == 1 ? 3 : 1);
    }
}

// The two samples set here are the only ones above full scale, so a count of 2 also needs the
// generated signal to stay within 1.0. The peak is a magnitude: -2.0 gives 2.0.
TEST(Mp3Statistics, SamplesAboveFullScaleAreCountedButEncoded) {
    test_support::TempDir dir;
    auto samples = fixtures::signal(2000, 1);
    samples[10] = 1.25f;
    samples[11] = -2.0f;
    fixtures::write_raw(dir.file("in.raw"), samples);
    auto summary = encode(mp3_request(dir.file("in.raw"), dir.file("out.mp3"), 44100, 1, request::Bitrate::K128));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->clipped_samples, 2u);
    EXPECT_EQ(summary->peak, 2.0f);
}

// NaN and infinity would stop LAME; they are encoded as silence, as the
// integer formats write them, and the run ends with a normal summary.
TEST(Mp3Statistics, NonFiniteSamplesAreEncodedAsZero) {
    struct Case {
        const char* what;
        float value;
        std::uint16_t channels;
    };
    const Case cases[] = {
        {"NaN mono", std::numeric_limits<float>::quiet_NaN(), 1},
        {"NaN stereo", std::numeric_limits<float>::quiet_NaN(), 2},
        {"+inf mono", std::numeric_limits<float>::infinity(), 1},
        {"+inf stereo", std::numeric_limits<float>::infinity(), 2},
        {"-inf mono", -std::numeric_limits<float>::infinity(), 1},
        {"-inf stereo", -std::numeric_limits<float>::infinity(), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        // Two chunks, with bad samples in each and on each channel.
        auto samples = fixtures::signal(9000, c.channels);
        // These are sample indexes, not frames. In stereo, even ones are left and odd ones right,
        // so 8192 * 2 + 1 = 16385 is the right sample of the first frame in the second chunk. In
        // mono the same term gives 8193, the second frame of that chunk.
        const std::size_t at[] = {0, 7, 1234, std::size_t{8192} * c.channels + 1, samples.size() - 1};
        // The reference input differs only in holding 0.0 where the other holds a bad value, so
        // both exports should give the same file.
        auto zeroed = samples;
        for (std::size_t i : at) {
            samples[i] = c.value;
            zeroed[i] = 0.0f;
        }
        fixtures::write_raw(dir.file("bad.raw"), samples);
        fixtures::write_raw(dir.file("zeroed.raw"), zeroed);
        auto summary =
            encode(mp3_request(dir.file("bad.raw"), dir.file("bad.mp3"), 48000, c.channels, request::Bitrate::K128));
        ASSERT_TRUE(summary) << summary.error().message;
        auto reference = encode(
            mp3_request(dir.file("zeroed.raw"), dir.file("zeroed.mp3"), 48000, c.channels, request::Bitrate::K128));
        ASSERT_TRUE(reference);
        EXPECT_EQ(summary->frames, 9000u);
        EXPECT_EQ(summary->clipped_samples, 0u);
        // Bad samples must not enter the peak. Zeros cannot raise it either, so both runs report
        // the same value.
        EXPECT_EQ(summary->peak, reference->peak);
        EXPECT_EQ(fixtures::read_bytes(dir.file("bad.mp3")), fixtures::read_bytes(dir.file("zeroed.mp3")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("bad.mp3.partial")));
    }
}

// The file LAME makes of these samples, as the writer lays it out: the tag
// frame over the start of the stream.
std::vector<std::uint8_t> lame_file(const std::vector<float>& samples, int channels, int rate, int kbps) {
    const auto reference = encode_directly(samples, channels, rate, kbps);
    // The tag overwrites bytes and adds none, so the file keeps the length of the stream, which
    // must be at least as long as the tag.
    auto file = reference.stream;
    std::copy(reference.tag.begin(), reference.tag.end(), file.begin());
    return file;
}

// Overs up to the bound reach LAME as read; larger ones reach it as the bound
// with their sign (mp3.h says why), and still count as clipped.
TEST(Mp3LargeSamples, PassUpToTheBoundAndAreBoundedBeyondIt) {
    const float bound = mp3::MAX_SAMPLE_MAGNITUDE;
    const float max = std::numeric_limits<float>::max();
    struct Case {
        const char* what;
        std::vector<float> values;
        std::vector<float> reaching_lame;
    };
    // The second list is what LAME should receive for each value of the first. In "beyond",
    // nextafter gives the smallest float above the bound, and the last two values lie at the edge
    // of the float range.
    const Case cases[] = {
        {"within", {bound, -bound, 1000.5f, -1.5f}, {bound, -bound, 1000.5f, -1.5f}},
        {"beyond", {std::nextafter(bound, max), -1e5f, 1e8f, -3.4e38f, max}, {bound, -bound, bound, -bound, bound}},
    };
    for (const auto& c : cases) {
        for (std::uint16_t channels : {1, 2}) {
            SCOPED_TRACE(std::string(c.what) + (channels == 1 ? " mono" : " stereo"));
            // 64 kbit/s mono and 128 kbit/s stereo give LAME the fewest bits per channel.
            const auto bitrate = channels == 1 ? request::Bitrate::K64 : request::Bitrate::K128;
            test_support::TempDir dir;
            auto samples = fixtures::signal(9000, channels);
            auto reaching = samples;
            // In both chunks and on both channels.
            const std::size_t ch = channels;
            // Sample indexes again: 5, 1000, 8195, 8999 and 4000 in mono, and 5, 2001, 16387,
            // 17999 and 8000 in stereo. The four values of "within" use the first four; the fifth
            // serves "beyond" alone.
            const std::size_t at[] = {5, 1000 * ch + ch - 1, 8192 * ch + 3, samples.size() - 1, 4000 * ch};
            for (std::size_t i = 0; i < c.values.size(); ++i) {
                samples[at[i]] = c.values[i];
                reaching[at[i]] = c.reaching_lame[i];
            }
            fixtures::write_raw(dir.file("in.raw"), samples);
            auto summary = encode(mp3_request(dir.file("in.raw"), dir.file("out.mp3"), 44100, channels, bitrate));
            ASSERT_TRUE(summary) << summary.error().message;
            // The statistics are expected from the samples as written, before bounding, so
            // "beyond" has the largest float as its peak and not the bound.
            const fixtures::PlainStats plain(samples);
            EXPECT_EQ(summary->clipped_samples, plain.clipped);
            EXPECT_EQ(summary->peak, plain.peak);
            // Equal bytes show that the bound was applied to the chosen samples and that their
            // neighbours went through unchanged.
            EXPECT_EQ(fixtures::read_bytes(dir.file("out.mp3")),
                      lame_file(reaching, channels, 44100, static_cast<int>(bitrate)));
        }
    }
}

// The capacity is 1.25 bytes per frame, rounded up, plus 7200: 8192 gives 10240 + 7200 = 17440,
// and 1377 gives 1722 + 7200 = 8922. Setup and encoding have separate text tables, and a code
// without a text falls back to "error code=" and its number.
TEST(Mp3Writer, BufferSizeAndErrorTexts) {
    EXPECT_EQ(mp3::buffer_capacity_for(8192), 17440u);
    EXPECT_EQ(mp3::buffer_capacity_for(1377), 8922u);
    EXPECT_EQ(mp3::setup_error_text(-11), "bad bitrate");
    EXPECT_EQ(mp3::setup_error_text(-12), "bad sample frequency");
    EXPECT_EQ(mp3::setup_error_text(-7), "error code=-7");
    EXPECT_EQ(mp3::encode_error_text(-1), "output buffer is insufficient for encoder output");
    EXPECT_EQ(mp3::encode_error_text(-4), "psycho acoustic problems");
    EXPECT_EQ(mp3::encode_error_text(-9), "error code=-9");
}

}  // namespace

}  // namespace mp3_test
