// The FLAC writer: the header, frame numbers and sizes, the MD5 signature,
// samples that are the plain dither, the flac tool's check, the size bound.
#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

#include "../fixtures.h"
#include "encode.h"
#include "flac.h"
#include "pcm_input.h"
#include "process_harness.h"

namespace flac_test {

namespace {

using encode::encode;
using encode::EncodeSummary;
using encode_failure::ErrorCode;
using request::BitDepth;

request::EncodeRequest flac_request(const std::string& in, const std::string& out, std::uint32_t rate,
                                    std::uint16_t channels, BitDepth depth) {
    return {in, out, rate, channels, request::Flac{depth}};
}

// What libFLAC's own decoder finds in a stream.
struct DecodedFlac {
    // Both flags start false, so a decoder that cannot be opened reports failure without further
    // work.
    bool md5_ok = false;
    bool ok = false;
    FLAC__StreamMetadata_StreamInfo info{};
    int metadata_blocks = 0;
    std::size_t frames_seen = 0;
    std::vector<unsigned> block_sizes;
    // The first frame starts at the end of the metadata and each later one at the previous entry,
    // so frame sizes are differences between neighbours.
    std::vector<std::uint64_t> frame_ends;           // byte offsets after each frame
    std::vector<std::int32_t> samples;               // interleaved
    std::vector<FLAC__SubframeType> subframe_types;  // per frame, per channel
};

// Decodes one frame at a time instead of the whole stream at once, so that the byte position can
// be noted after each frame. The callbacks fill the result through the client data pointer.
DecodedFlac decode_flac(const std::string& path) {
    DecodedFlac d;
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    // Off by default, and it has to be set before the decoder is initialised.
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    // By default libFLAC passes on only STREAMINFO. With the others passed on too,
    // `metadata_blocks` shows whether the writer added any.
    FLAC__stream_decoder_set_metadata_respond_all(decoder);
    // The callbacks capture nothing because libFLAC takes plain function pointers; they reach the
    // result through `data`.
    auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[],
                    void* data) {
        auto& out = *static_cast<DecodedFlac*>(data);
        ++out.frames_seen;
        out.block_sizes.push_back(frame->header.blocksize);
        for (unsigned c = 0; c < frame->header.channels; ++c) out.subframe_types.push_back(frame->subframes[c].type);
        // libFLAC hands over one buffer per channel, while the expected samples are interleaved,
        // so the outer loop goes over time and the inner one over channels.
        for (unsigned i = 0; i < frame->header.blocksize; ++i) {
            for (unsigned c = 0; c < frame->header.channels; ++c) out.samples.push_back(buffer[c][i]);
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
        auto& out = *static_cast<DecodedFlac*>(data);
        ++out.metadata_blocks;
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO) out.info = m->data.stream_info;
    };
    auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
        // Clearing the flag while frames are being decoded also ends the loop below.
        static_cast<DecodedFlac*>(data)->ok = false;
    };
    if (FLAC__stream_decoder_init_file(decoder, path.c_str(), write, metadata, error, &d) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_delete(decoder);
        return d;
    }
    d.ok = FLAC__stream_decoder_process_until_end_of_metadata(decoder);
    while (d.ok && FLAC__stream_decoder_get_state(decoder) != FLAC__STREAM_DECODER_END_OF_STREAM) {
        // A step can reach the end of the stream without delivering a frame. Comparing the count
        // before and after keeps such a step from adding a frame end.
        const std::size_t before = d.frames_seen;
        if (!FLAC__stream_decoder_process_single(decoder)) {
            d.ok = false;
            break;
        }
        FLAC__uint64 position = 0;
        if (d.frames_seen > before && FLAC__stream_decoder_get_decode_position(decoder, &position)) {
            d.frame_ends.push_back(position);
        }
    }
    // The signature is compared only when the decoder finishes, so this has to come before the
    // delete, and its result is the MD5 verdict.
    d.md5_ok = FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
    return d;
}

// The coded frame number of the frame starting at `at`: sync code of a
// fixed-block-size stream, then a UTF-8-style number after two header bytes.
std::optional<std::uint64_t> frame_number_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    // The caller must pass a frame start with the whole header inside `bytes`, since no length is
    // checked here. A variable-block-size stream would have 0xF9 as its second byte and gives no
    // number.
    if (bytes[at] != 0xFF || bytes[at + 1] != 0xF8) return std::nullopt;
    const std::uint8_t lead = bytes[at + 4];
    int extra = 0;
    std::uint64_t value = lead;
    // Below 0x80 the byte is the number itself. Otherwise the one bits after the top bit count the
    // bytes that follow: 200 is coded C3 88, where 0x40 is set and 0x20 is not, so one byte
    // follows.
    if (lead >= 0x80) {
        while (lead & (0x40 >> extra)) ++extra;
        // The mask drops the length bits and keeps the payload: C3 gives 3.
        value = lead & (0x3F >> extra);
    }
    // Each following byte adds its low six bits. For C3 88 that is 3 times 64 plus 8, which is
    // 200.
    for (int i = 1; i <= extra; ++i) value = value << 6 | (bytes[at + 4 + static_cast<std::size_t>(i)] & 0x3F);
    return value;
}

TEST(FlacHeader, PacksStreamInfoMostSignificantBitFirst) {
    flac::StreamInfo info;
    info.min_frame_size = 0x123456;
    info.max_frame_size = 0xABCDEF;
    info.sample_rate = 44100;
    info.channels = 2;
    info.bits_per_sample = 16;
    info.total_samples = 4097;
    for (std::uint8_t i = 0; i < 16; ++i) info.md5[i] = i;
    const auto h = flac::stream_header_bytes(info);
    // After the marker, 0x80 flags the last metadata block and 0x22 is its length of 34. The rate
    // takes 20 bits, channels minus one 3 bits, bits minus one 5 bits and the sample total 36. So
    // 44100, 2, 16 and 4097 become 0A C4 42 F0 00 00 10 01, with fields that cross byte borders.
    const std::uint8_t expected[42] = {'f',  'L',  'a',  'C',  0x80, 0x00, 0x00, 0x22, 0x10, 0x00, 0x10,
                                       0x00, 0x12, 0x34, 0x56, 0xAB, 0xCD, 0xEF, 0x0A, 0xC4, 0x42, 0xF0,
                                       0x00, 0x00, 0x10, 0x01, 0,    1,    2,    3,    4,    5,    6,
                                       7,    8,    9,    10,   11,   12,   13,   14,   15};
    EXPECT_EQ(std::memcmp(h.data(), expected, 42), 0);
    // The placeholder states the unset minimum as its low 24 bits.
    const auto placeholder = flac::stream_header_bytes(flac::StreamInfo{});
    // Bytes 12 to 14 hold the smallest frame size and 15 to 17 the largest, whose first byte is
    // zero while it is unset.
    EXPECT_EQ(placeholder[12], 0xFF);
    EXPECT_EQ(placeholder[14], 0xFF);
    EXPECT_EQ(placeholder[15], 0x00);
}

// An input length and the block sizes it must be cut into, in order. The blocks add up to the
// length.
struct FramingCase {
    std::size_t frames;
    std::vector<unsigned> blocks;
};

std::string name_of(const FramingCase& c) { return std::to_string(c.frames) + "_frames"; }
// Failure messages show the case as its name does.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << name_of(c); }

class FlacFraming : public testing::TestWithParam<FramingCase> {};

// Works out frame numbers and sizes from the decoded byte positions and compares them with what
// the stream states about itself. The size fields can only be known after the last frame is coded,
// so this also covers the header being filled in at the end.
TEST_P(FlacFraming, NumbersFramesAndRecordsTheirSizes) {
    const auto& c = GetParam();
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(c.frames, 1));
    auto summary = encode(flac_request(dir.file("in.raw"), dir.file("out.flac"), 48000, 1, BitDepth::Int16));
    ASSERT_TRUE(summary) << summary.error().message;
    const auto d = decode_flac(dir.file("out.flac"));
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.md5_ok);
    EXPECT_EQ(d.metadata_blocks, 1);  // STREAMINFO only
    EXPECT_EQ(d.block_sizes, c.blocks);
    const auto bytes = fixtures::read_bytes(dir.file("out.flac"));
    for (std::size_t i = 0; i < d.frame_ends.size(); ++i) {
        // The audio starts at byte 42: a 4-byte marker, a 4-byte block header and 34 bytes of
        // STREAMINFO. This holds because there is no other metadata block.
        const std::size_t start = i == 0 ? 42 : d.frame_ends[i - 1];
        EXPECT_EQ(frame_number_at(bytes, start), std::optional<std::uint64_t>(i)) << "frame " << i;
    }
    // Both limits stay at 4096 even when the last block is shorter, and also for the one-frame
    // input whose only block holds a single sample.
    EXPECT_EQ(d.info.min_blocksize, 4096u);
    EXPECT_EQ(d.info.max_blocksize, 4096u);
    EXPECT_EQ(d.info.total_samples, c.frames);
    // This must stop the test on a mismatch, because `back()` below needs at least one entry.
    ASSERT_EQ(d.frame_ends.size(), c.blocks.size());
    std::uint64_t start = 42, min_size = UINT64_MAX, max_size = 0;
    for (auto end : d.frame_ends) {
        min_size = std::min(min_size, end - start);
        max_size = std::max(max_size, end - start);
        start = end;
    }
    EXPECT_EQ(d.info.min_framesize, min_size);
    EXPECT_EQ(d.info.max_framesize, max_size);
    // The last frame ends where the file ends, so nothing may follow the audio, and the summary
    // has to give the finished size with the header included.
    EXPECT_EQ(summary->bytes, d.frame_ends.back());
    EXPECT_EQ(std::filesystem::file_size(dir.file("out.flac")), d.frame_ends.back());
}

// The lengths cover a lone sample, an exact block, one sample over a block, a mixed case (10000 is
// twice 4096 plus 1808) and a long run.
INSTANTIATE_TEST_SUITE_P(Lengths, FlacFraming,
                         testing::Values(FramingCase{1, {1}}, FramingCase{4096, {4096}}, FramingCase{4097, {4096, 1}},
                                         FramingCase{10000, {4096, 4096, 1808}},
                                         FramingCase{4096 * 70 + 5,
                                                     [] {
                                                         // 70 full blocks and one of 5 samples, so the frame
                                                         // numbers go up to 70.
                                                         std::vector<unsigned> blocks(70, 4096);
                                                         blocks.push_back(5);
                                                         return blocks;
                                                     }()}),
                         [](const testing::TestParamInfo<FramingCase>& p) { return name_of(p.param); });

std::string md5_hex_of_file(const std::string& path) {
    auto result = fixtures::run("/usr/bin/md5sum", {path});
    // md5sum prints the digest first, as 32 hex digits, and then the file name.
    return result.out.substr(0, 32);
}

std::string hex(const std::uint8_t* bytes, std::size_t n) {
    std::ostringstream out;
    // The two halves of a byte are printed separately so that a leading zero is kept: 5 becomes
    // "05". The shift and the mask also turn the byte into an int, which the stream prints as a
    // number and not as a character.
    for (std::size_t i = 0; i < n; ++i) out << std::hex << (bytes[i] >> 4) << (bytes[i] & 15);
    return out.str();
}

// Zero samples get no dither, so the coded integers are exactly zero and the digest can be worked
// out from a file of zero bytes, without the encoder's help.
TEST(FlacSignature, AllZeroStereoIsTheDigestOfZeroBytes) {
    test_support::TempDir dir;
    const std::size_t n = 5000;
    fixtures::write_raw(dir.file("in.raw"), std::vector<float>(n * 2, 0.0f));
    auto summary = encode(flac_request(dir.file("in.raw"), dir.file("out.flac"), 44100, 2, BitDepth::Int16));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->peak, 0.0f);
    // Two channels of two bytes make 4 bytes per frame, 20000 in all.
    const std::vector<char> zeros(4 * n, 0);
    fixtures::write_file(dir.file("zeros.bin"), zeros.data(), zeros.size());
    const auto bytes = fixtures::read_bytes(dir.file("out.flac"));
    // The signature is the last 16 bytes of the 42-byte header, so it starts at byte 26.
    EXPECT_EQ(hex(bytes.data() + 26, 16), md5_hex_of_file(dir.file("zeros.bin")));
    const auto d = decode_flac(dir.file("out.flac"));
    EXPECT_TRUE(d.md5_ok);
    EXPECT_EQ(d.samples, std::vector<std::int32_t>(2 * n, 0));
}

TEST(FlacSignature, TwentyFourBitFullScaleNegativeMatchesTheDecoder) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), std::vector<float>(300, -1.0f));
    ASSERT_TRUE(encode(flac_request(dir.file("in.raw"), dir.file("out.flac"), 96000, 1, BitDepth::Int24)));
    const auto d = decode_flac(dir.file("out.flac"));
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.md5_ok);
    // -1.0 scales to -8388608, the lowest 24-bit value. Dither can lift it by one step, while
    // anything lower is clamped.
    for (auto v : d.samples) EXPECT_TRUE(v == -8388608 || v == -8388607) << v;
    EXPECT_EQ(d.info.bits_per_sample, 24u);
    EXPECT_EQ(d.info.sample_rate, 96000u);
}

TEST(FlacReference, FlacToolAcceptsAndSixteenBitMatchesTheWavExport) {
    test_support::TempDir dir;
    const auto samples = fixtures::signal(12345, 2);
    fixtures::write_raw(dir.file("in.raw"), samples);
    ASSERT_TRUE(encode(flac_request(dir.file("in.raw"), dir.file("out.flac"), 48000, 2, BitDepth::Int16)));
    ASSERT_TRUE(encode({dir.file("in.raw"), dir.file("out.wav"), 48000, 2, request::Wav{BitDepth::Int16}}));
    // -t decodes the file without writing anything and -s silences the progress output, so the
    // exit status is the verdict.
    auto tested = fixtures::run("/usr/bin/flac", {"-t", "-s", dir.file("out.flac")});
    EXPECT_EQ(tested.status, 0) << tested.err;
    const auto from_flac = fixtures::decode(dir.file("out.flac"));
    const auto from_wav = fixtures::decode(dir.file("out.wav"));
    ASSERT_TRUE(from_flac.ok);
    ASSERT_TRUE(from_wav.ok);
    EXPECT_EQ(from_flac.info.frames, 12345);
    // Both exports start their dither afresh on the same input, so the integers have to agree
    // sample by sample although the containers differ.
    EXPECT_EQ(from_flac.ints, from_wav.ints);
}

// The md5sum tool's digest of decoded samples laid out as the signature
// takes them: each sample's low bytes, least significant first.
std::string md5_hex_of_samples(const std::vector<std::int32_t>& samples, unsigned bits) {
    std::vector<char> bytes;
    for (auto v : samples) {
        // At 16 bits, -2 is FFFFFFFE as an unsigned value and gives the bytes FE FF. The bytes
        // above the sample's depth are left out.
        for (unsigned b = 0; b < bits / 8; ++b)
            bytes.push_back(static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * b)));
    }
    test_support::TempDir dir;
    fixtures::write_file(dir.file("samples.bin"), bytes.data(), bytes.size());
    return md5_hex_of_file(dir.file("samples.bin"));
}

// The stream decodes, with a signature that is the digest of its samples, to
// the plain per-sample dither of `samples`, and the summary carries their
// plain statistics.
void expect_plain_dither(const std::string& path, const std::vector<float>& samples, unsigned bits,
                         const EncodeSummary& summary) {
    fixtures::PlainDither plain{.scale = std::ldexp(1.0, static_cast<int>(bits) - 1)};
    std::vector<std::int32_t> expected(samples.size());
    // One generator runs over the interleaved samples, so in stereo the two channels draw from it
    // in turn. A separate generator per channel would give other integers.
    for (std::size_t i = 0; i < samples.size(); ++i) expected[i] = plain.quantise(samples[i]);
    const auto d = decode_flac(path);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.md5_ok);
    EXPECT_EQ(d.samples, expected);
    // The decoder skips its check when the signature is unset (all zero).
    const auto bytes = fixtures::read_bytes(path);
    // Computing the digest again with md5sum makes an unset signature fail here.
    EXPECT_EQ(hex(bytes.data() + 26, 16), md5_hex_of_samples(d.samples, bits));
    const fixtures::PlainStats stats(samples);
    EXPECT_EQ(summary.peak, stats.peak);
    EXPECT_EQ(summary.clipped_samples, stats.clipped);
}

// The samples in the stream are the plain per-sample dither of the input (and
// the result line's statistics the plain ones), and the same input gives the
// same bytes every time: the conversion may be laid out any way, its result
// may not move.
struct SameOutputCase {
    BitDepth depth;
    std::uint16_t channels;
    std::size_t frames;
};

class FlacSameOutput : public testing::TestWithParam<SameOutputCase> {};

TEST_P(FlacSameOutput, SamplesAreThePlainDitherAndBytesRepeat) {
    const auto c = GetParam();
    test_support::TempDir dir;
    auto samples = fixtures::signal(c.frames, c.channels, 11);
    // The steps run in order and later ones win: a zero stays zero when multiplied by 1.4, but NaN
    // or infinity replaces whatever was there.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i % 13 == 0) samples[i] = 0.0f;
        if (i % 97 == 5) samples[i] *= 1.4f;  // clips
        if (i % 1009 == 7) samples[i] = std::numeric_limits<float>::quiet_NaN();
        if (i % 2003 == 9) samples[i] = -std::numeric_limits<float>::infinity();
    }
    fixtures::write_raw(dir.file("in.raw"), samples);
    // Two exports in one process also show that no dither state carries over from the first to the
    // second.
    const auto first = encode(flac_request(dir.file("in.raw"), dir.file("a.flac"), 48000, c.channels, c.depth));
    const auto second = encode(flac_request(dir.file("in.raw"), dir.file("b.flac"), 48000, c.channels, c.depth));
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(fixtures::read_bytes(dir.file("a.flac")), fixtures::read_bytes(dir.file("b.flac")));
    // Checking one file is enough, since the bytes were just found equal. Any depth other than
    // Int16 is taken as 24 bits, so the cases may use only those two.
    expect_plain_dither(dir.file("a.flac"), samples, c.depth == BitDepth::Int16 ? 16 : 24, *first);
    EXPECT_EQ(first->frames, c.frames);
}

// The lengths lie around the 4096-sample block: a single frame, one under, one over, whole blocks
// only, and several blocks with a short rest.
INSTANTIATE_TEST_SUITE_P(
    DepthsChannelsLengths, FlacSameOutput,
    testing::Values(SameOutputCase{BitDepth::Int16, 2, 1}, SameOutputCase{BitDepth::Int16, 2, 4095},
                    SameOutputCase{BitDepth::Int16, 2, 4 * 4096 + 7}, SameOutputCase{BitDepth::Int16, 1, 4097},
                    SameOutputCase{BitDepth::Int24, 2, 3 * 4096}, SameOutputCase{BitDepth::Int24, 1, 9001},
                    // Across several of the blocks the reading thread hands over.
                    SameOutputCase{BitDepth::Int16, 2, 2 * flac::PIPELINE_FRAMES + 4097}),
    [](const testing::TestParamInfo<SameOutputCase>& param_info) {
        return std::string(param_info.param.depth == BitDepth::Int16 ? "Int16" : "Int24") + "_" +
               std::to_string(param_info.param.channels) + "ch_" + std::to_string(param_info.param.frames);
    });

// Signals that fixed predictors code in fewer bits than LPC (a slow ramp, a
// polynomial, a sine so slow it is near linear within a block): no frame may
// carry a fixed-predictor subframe, and the stream still decodes to the
// plain dither with its signature.
struct NoFixedCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    BitDepth depth;
    std::uint16_t channels;
    std::size_t frames;
    // A plain function pointer, so the lambdas given here cannot capture. `x` runs over the whole
    // input and not over one block, so a longer input makes the same shape slower.
    float (*shape)(double x, unsigned channel);  // x in [0, 1)
};

class FlacSubframes : public testing::TestWithParam<NoFixedCase> {};

TEST_P(FlacSubframes, NoneUsesAFixedPredictor) {
    const auto& c = GetParam();
    test_support::TempDir dir;
    std::vector<float> samples(c.frames * c.channels);
    for (std::size_t i = 0; i < c.frames; ++i) {
        for (unsigned ch = 0; ch < c.channels; ++ch) {
            samples[i * c.channels + ch] = c.shape(static_cast<double>(i) / static_cast<double>(c.frames), ch);
        }
    }
    fixtures::write_raw(dir.file("in.raw"), samples);
    const auto summary = encode(flac_request(dir.file("in.raw"), dir.file("out.flac"), 48000, c.channels, c.depth));
    ASSERT_TRUE(summary) << summary.error().message;
    const auto d = decode_flac(dir.file("out.flac"));
    ASSERT_TRUE(d.ok);
    // Each frame must add one subframe per channel, otherwise the count below would cover only
    // part of the stream.
    ASSERT_EQ(d.subframe_types.size(), d.frames_seen * c.channels);
    // With no frames at all, the count of zero below would pass without proving anything.
    ASSERT_GT(d.frames_seen, 0u);
    std::size_t fixed = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (auto type : d.subframe_types) fixed += type == FLAC__SUBFRAME_TYPE_FIXED;
    EXPECT_EQ(fixed, 0u) << "of " << d.subframe_types.size() << " subframes";
    expect_plain_dither(dir.file("out.flac"), samples, c.depth == BitDepth::Int16 ? 16 : 24, *summary);
}

// The ramp climbs 1.8 over 24576 samples, about 2.4 steps of 16 bits per sample. The sine makes
// one cycle in 16384 samples, so a block of 4096 sees a quarter of it.
INSTANTIATE_TEST_SUITE_P(
    Signals, FlacSubframes,
    testing::Values(NoFixedCase{"Ramp16Mono", BitDepth::Int16, 1, 6 * 4096,
                                [](double x, unsigned) { return static_cast<float>(-0.9 + 1.8 * x); }},
                    NoFixedCase{"Polynomial16Stereo", BitDepth::Int16, 2, 5 * 4096 + 300,
                                [](double x, unsigned ch) {
                                    // Maps the input onto -1 to 1, so the cubic on one channel and
                                    // the parabola on the other are centred on the middle of the
                                    // file.
                                    const double u = 2 * x - 1;
                                    return static_cast<float>(ch == 0 ? 0.8 * u * u * u - 0.1 * u : 0.5 * u * u - 0.4);
                                }},
                    NoFixedCase{"SlowSine24Stereo", BitDepth::Int24, 2, 4 * 4096,
                                [](double x, unsigned ch) {
                                    // The second channel is a quarter cycle ahead, so the two
                                    // channels differ.
                                    return static_cast<float>(0.7 * std::sin(2 * M_PI * (x + 0.25 * ch)));
                                }}),
    [](const testing::TestParamInfo<NoFixedCase>& p) { return p.param.name; });

// An input that shrinks while it is encoded fails with the read's error,
// wherever the missing part falls: in the first read, in a later read of a
// block being made, or in a later block.
class FlacShrinkingInput : public testing::TestWithParam<std::size_t> {};

// The file is opened at full length and cut afterwards, so the loss is met while reading and not
// when opening. The writer is called directly because `encode` takes just a path and leaves no
// moment to cut the file in between.
TEST_P(FlacShrinkingInput, FailsWithTheReadError) {
    const std::size_t kept_frames = GetParam();
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(3 * flac::PIPELINE_FRAMES, 2));
    auto input = pcm_input::PcmInput::open(dir.file("in.raw"), 2);
    ASSERT_TRUE(input);
    // A frame is 8 bytes: two channels of 4-byte floats. Keeping 100 frames leaves 800 bytes.
    ASSERT_EQ(::truncate(dir.file("in.raw").c_str(), static_cast<off_t>(kept_frames * 8)), 0);
    const auto request = flac_request(dir.file("in.raw"), dir.file("out.flac"), 48000, 2, BitDepth::Int16);
    auto result = flac::encode_flac_bounded(request, *input, dir.file("out.flac.partial"));
    ASSERT_FALSE(result);
    // The fault must be reported as the input's, although it comes up while the output is being
    // written.
    EXPECT_EQ(result.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(result.error().message, "cannot read input: failed to fill whole buffer");
}

// The three lengths end inside the first read, inside a later read of the first block, and inside
// the second of the three blocks.
INSTANTIATE_TEST_SUITE_P(KeptFrames, FlacShrinkingInput,
                         testing::Values(std::size_t{100}, std::size_t{flac::READ_FRAMES + 100},
                                         std::size_t{flac::PIPELINE_FRAMES + 5000}),
                         [](const testing::TestParamInfo<std::size_t>& p) {
                             return "Kept_" + std::to_string(p.param);
                         });

// Allowed a single CPU, the writer makes its blocks on the encoding thread
// instead of a reading one: the file is byte for byte the one made with more
// CPUs, and its samples are the plain dither.
TEST(FlacOneCpu, GivesTheSameFileAsWithMoreCpus) {
    test_support::TempDir dir;
    // Two full blocks and a short third one, so the single-thread path also has to handle a
    // partial last block.
    auto samples = fixtures::signal(2 * flac::PIPELINE_FRAMES + 777, 2, 5);
    for (std::size_t i = 0; i < samples.size(); i += 31) samples[i] = 0.0f;
    fixtures::write_raw(dir.file("in.raw"), samples);
    // Made before the CPU limit is set, so it uses the CPUs the process was given. On a machine
    // with one CPU both files take the same path.
    ASSERT_TRUE(encode(flac_request(dir.file("in.raw"), dir.file("many.flac"), 48000, 2, BitDepth::Int16)));
    cpu_set_t all;
    // The original set is kept so that it can be put back for the tests that run afterwards.
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    // Takes the first CPU this thread may use. CPU 0 may be outside the allowed set, and then
    // setting it could fail.
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // this thread, and threads it starts
    const auto single = encode(flac_request(dir.file("in.raw"), dir.file("one.flac"), 48000, 2, BitDepth::Int16));
    // The limit is lifted before the export's result is checked: a failed ASSERT returns at once
    // and would leave the thread tied to one CPU for later tests.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(single);
    EXPECT_EQ(fixtures::read_bytes(dir.file("one.flac")), fixtures::read_bytes(dir.file("many.flac")));
    expect_plain_dither(dir.file("one.flac"), samples, 16, *single);
}

TEST(FlacBound, IsRawPlusHalfPlus64KiB) {
    // 100 frames of two 2-byte samples are 400 bytes raw, and half of that is 200.
    EXPECT_EQ(flac::size_bound(100, 2, 16), 400u + 200u + 65536u);
    // Three 3-byte samples are 9 bytes raw; the half, 4.5, is rounded down to 4.
    EXPECT_EQ(flac::size_bound(3, 1, 24), 9u + 4u + 65536u);
}

TEST(FlacBound, EncodingStopsOnceTheOutputPassesIt) {
    test_support::TempDir dir;
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(9000, 2));
    auto input = pcm_input::PcmInput::open(dir.file("in.raw"), 2);
    ASSERT_TRUE(input);
    const auto request = flac_request(dir.file("in.raw"), dir.file("out.flac"), 48000, 2, BitDepth::Int16);
    // The limit is passed in because the normal one is out of reach here: 9000 stereo frames at 16
    // bits are 36000 bytes raw, which allows 119536.
    auto result = flac::encode_flac_with_bound(request, *input, dir.file("out.flac.partial"), 600);
    ASSERT_FALSE(result);
    // Passing the limit counts as a failed encode, not as an output error, and the message names
    // the limit that was in force.
    EXPECT_EQ(result.error().code, ErrorCode::EncodeFailed);
    EXPECT_EQ(result.error().message, "FLAC output exceeded 600 bytes while encoding");
}

}  // namespace

}  // namespace flac_test
