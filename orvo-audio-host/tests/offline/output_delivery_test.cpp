// How rendered samples leave the sidecar: the float WAV layout and its two
// channel-mask rules (checked against libsndfile), Base64 inline output and
// its cap, files moved into place only when complete, and the streamed raw file.
#include <sndfile.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../samples/fixtures.h"
#include "support/float_wav.h"
#include "offline/offline_output.h"
#include "offline/offline_output_delivery.h"
#include "offline/offline_stream_sink.h"
#include "offline_fixtures.h"
#include "process_harness.h"

namespace output_delivery_test {

namespace {

namespace fs = std::filesystem;
using offline_output_delivery::OutputCollector;
using offline_render::OfflineOutputFormat;
using offline_render::OfflineRenderError;
using offline_render::OfflineRenderRequest;

// The standard fixes what mt19937 yields for a seed but leaves the distribution's arithmetic to
// the library, so the tests compare output with the returned vector and hold no literal sample
// values. Values lie in [-1, 1).
std::vector<float> seeded_samples(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
    std::vector<float> out(count);
    for (float& s : out) s = dist(rng);
    return out;
}

using fixtures::names_in;
using fixtures::read_bytes;

// Little-endian fields appended one by one, as the layout table lists them.
struct Bytes {
    // Public so that expected_header can append single bytes that are neither a tag nor an integer
    // field.
    std::vector<std::uint8_t> v;
    // Takes exactly four characters and no terminator, so a shorter tag has to be padded by the
    // caller, as "fmt " is with its space. Returning the object lets the fields be chained in file
    // order.
    Bytes& tag(const char* t) {
        // Byte by byte: GCC 12 at -O1 misreads a ranged insert here as an overflow.
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(t[i]));
        return *this;
    }
    // Only the low 16 bits are kept, low byte first: 0xFFFE becomes FE FF.
    Bytes& u16(std::uint32_t x) {
        v.push_back(x & 0xFF);
        v.push_back((x >> 8) & 0xFF);
        return *this;
    }
    // Low byte first by shifting, whatever the host's byte order: 4000 is 0xFA0 and becomes A0 0F
    // 00 00.
    Bytes& u32(std::uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 0xFF);
        return *this;
    }
};

// Builds the header by hand, apart from the code under test, so a wrong field there cannot also be
// wrong here. The result has 68 bytes: 12 for RIFF and WAVE, 48 for the fmt chunk, 8 for the data
// chunk's tag and size.
std::vector<std::uint8_t> expected_header(std::uint16_t channels, std::uint32_t rate, std::uint32_t data_bytes,
                                          std::uint32_t mask) {
    Bytes b;
    // The RIFF size leaves out its own tag and size field, hence 60 rather than 68 on top of the
    // data. The fmt chunk's 40 bytes run from the 0xFFFE extensible tag to the end of the sixteen
    // bytes appended below.
    b.tag("RIFF").u32(60 + data_bytes).tag("WAVE").tag("fmt ").u32(40).u16(0xFFFE).u16(channels).u32(rate);
    // Bytes per second and bytes per frame both follow from 4-byte samples: stereo at 48000 gives
    // 384000 and 8. The 22 is the length of the extension after it: 2 bytes of valid bits, 4 of
    // mask and 16 more.
    b.u32(rate * channels * 4).u16(channels * 4).u16(32).u16(22).u16(32).u32(mask);
    for (std::uint8_t g :
         {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
        b.v.push_back(g);
    b.tag("data").u32(data_bytes);
    return b.v;
}

// A render has one or two channels.
std::vector<std::uint8_t> expected_header(std::uint16_t channels, std::uint32_t rate, std::uint32_t data_bytes) {
    // One mask bit per channel: 1 for mono, 3 for stereo. Other channel counts need the overload
    // that takes the mask.
    return expected_header(channels, rate, data_bytes, channels == 1 ? 1 : 3);
}

// The header depends on the data size alone, so no samples are needed. Its bytes are copied into a
// vector of the expected type, which lets a mismatch be printed byte by byte.
TEST(FloatWav, HeaderFollowsTheExtensibleLayout) {
    for (const std::uint16_t channels : {1, 2}) {
        for (const std::uint32_t rate : {8000U, 48000U, 192000U}) {
            const auto header = float_wav::header(channels, rate, 4000, float_wav::ChannelMask::OneBitPerChannel);
            std::vector<std::uint8_t> got(header.size());
            std::memcpy(got.data(), header.data(), header.size());
            EXPECT_EQ(got, expected_header(channels, rate, 4000)) << channels << " ch at " << rate;
        }
    }
}

// Both mask rules over channel counts that tell them apart: the same up to 18
// channels, then capture takes stop at 18 bits while the others go on to 32.
TEST(FloatWav, EachMaskRuleWritesItsOwnHeader) {
    using float_wav::ChannelMask;
    struct Case {
        std::uint16_t channels;
        std::uint32_t one_bit_per_channel;
        std::uint32_t at_most_eighteen_bits;
    };
    // Row 19 is the first where the rules part. Rows 32, 33 and 1024 hold the full 32-bit mask,
    // where a plain 32-bit shift by the channel count would be undefined.
    for (const Case c : std::vector<Case>{{1, 0x1, 0x1},
                                          {2, 0x3, 0x3},
                                          {18, 0x3FFFF, 0x3FFFF},
                                          {19, 0x7FFFF, 0x3FFFF},
                                          {31, 0x7FFFFFFF, 0x3FFFF},
                                          {32, 0xFFFFFFFF, 0x3FFFF},
                                          {33, 0xFFFFFFFF, 0x3FFFF},
                                          {1024, 0xFFFFFFFF, 0x3FFFF}}) {
        // Five frames of 4-byte samples, so the size is a whole number of frames for every row:
        // 20480 bytes at 1024 channels.
        const std::uint32_t data_bytes = c.channels * 4u * 5;
        for (const auto& [rule, mask] : {std::pair{ChannelMask::OneBitPerChannel, c.one_bit_per_channel},
                                         std::pair{ChannelMask::AtMostEighteenBits, c.at_most_eighteen_bits}}) {
            const auto header = float_wav::header(c.channels, 96000, data_bytes, rule);
            std::vector<std::uint8_t> got(header.size());
            std::memcpy(got.data(), header.data(), header.size());
            EXPECT_EQ(got, expected_header(c.channels, 96000, data_bytes, mask))
                << c.channels << " ch, rule " << static_cast<int>(rule);
        }
    }
}

// A string of Base64 back to bytes (RFC 4648 alphabet, padded).
std::vector<std::uint8_t> base64_decode(const std::string& text) {
    // A character's position is its 6-bit value. The text must hold only these characters and
    // padding, since the result of find is used unchecked.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> out;
    // Collects 6 bits per character, and bits counts those not yet written out. For "Zg==", Z is
    // 25 and g is 32, so acc is 1632 with 12 bits; shifting right by 4 gives 102, the letter f,
    // and the last 4 bits are dropped.
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        acc = acc << 6 | static_cast<std::uint32_t>(alphabet.find(c));
        bits += 6;
        // At most 6 bits wait before a character is added, so there are never more than 12 here
        // and one byte per character is enough. Older bits left in acc are masked off on output.
        if (bits >= 8) {
            bits -= 8;
            out.push_back((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// The plain strings cover every remainder modulo three, hence two, one and no padding characters.
// Only the last row reaches values 62 and 63: FB FF FE splits into 62, 63, 63, 62.
TEST(Base64, StandardAlphabetWithPadding) {
    const std::vector<std::pair<std::string, std::string>> vectors = {{"", ""},
                                                                      {"f", "Zg=="},
                                                                      {"fo", "Zm8="},
                                                                      {"foo", "Zm9v"},
                                                                      {"foob", "Zm9vYg=="},
                                                                      {"fooba", "Zm9vYmE="},
                                                                      {"foobar", "Zm9vYmFy"},
                                                                      {"\xfb\xff\xfe", "+//+"}};
    for (const auto& [plain, encoded] : vectors) {
        std::vector<std::byte> bytes;
        for (const char c : plain) bytes.push_back(static_cast<std::byte>(c));
        EXPECT_EQ(offline_output_delivery::base64_encode(bytes), encoded) << plain;
    }
}

// Without a path the output is delivered inline; with one it goes to that file. Fields not set
// here keep the request's defaults.
OfflineRenderRequest request_for(OfflineOutputFormat format, std::uint16_t channels,
                                 std::optional<std::string> path = std::nullopt) {
    OfflineRenderRequest request;
    request.output_format = format;
    request.channels = channels;
    request.output_file_path = std::move(path);
    return request;
}

// The bytes field is the whole output before encoding, a WAV header included. base64_chars is read
// only for cases that fit, so the others leave it at zero.
struct InlineCase {
    std::string name;
    OfflineOutputFormat format;
    std::uint16_t channels;
    std::size_t frames;
    std::uint64_t bytes;
    bool fits;
    std::size_t base64_chars = 0;
};

// The limit applies to the finished bytes, header included, and is inclusive. The variable is
// cleared first so that a value inherited from the environment plays no part.
TEST(InlineOutput, FitsUpTo24576BytesBeforeBase64) {
    ::unsetenv(offline_output::ROOTS_VARIABLE);
    // Pairs on either side of the limit: 3072 stereo frames are 3072 * 8 = 24576 bytes, and 6127
    // mono frames plus the 68-byte header are 24508 + 68 = 24576. Base64 turns each 3 bytes into 4
    // characters, so 24576 gives 32768; the lone 4-byte sample is padded to 8.
    const std::vector<InlineCase> cases = {
        {"pcm_stereo_3072", OfflineOutputFormat::PcmF32le, 2, 3072, 24576, true, 32768},
        {"pcm_stereo_3073", OfflineOutputFormat::PcmF32le, 2, 3073, 24584, false},
        {"wav_mono_6127", OfflineOutputFormat::WavF32, 1, 6127, 24576, true, 32768},
        {"wav_mono_6128", OfflineOutputFormat::WavF32, 1, 6128, 24580, false},
        {"pcm_mono_1", OfflineOutputFormat::PcmF32le, 1, 1, 4, true, 8},
    };
    for (const InlineCase& c : cases) {
        const auto request = request_for(c.format, c.channels);
        const auto samples = seeded_samples(c.frames * c.channels, 7);
        // Opening and appending succeed even for the cases that are too large; the refusal comes
        // only from finish.
        auto collector = OutputCollector::open(request, samples.size());
        ASSERT_TRUE(collector) << c.name;
        // Appended in uneven pieces, as blocks arrive.
        for (std::size_t at = 0; at < samples.size(); at += 1000)
            ASSERT_TRUE(
                collector->append(std::span(samples).subspan(at, std::min<std::size_t>(1000, samples.size() - at))));
        // finish is called on an rvalue and uses the collector up, so nothing may be appended to
        // it afterwards.
        auto delivered = std::move(*collector).finish(request, 48000.0F);
        if (!c.fits) {
            ASSERT_FALSE(delivered) << c.name;
            // The error carries the size reached and the limit. It counts as recoverable, unlike
            // the streamed file's cap error.
            EXPECT_EQ(delivered.error(), OfflineRenderError::inline_output_too_large(c.bytes, 24576)) << c.name;
            EXPECT_TRUE(delivered.error().recoverable());
            continue;
        }
        ASSERT_TRUE(delivered) << c.name << ": " << delivered.error().message();
        EXPECT_EQ(delivered->encoding, "base64");
        EXPECT_EQ(delivered->byte_length, c.bytes) << c.name;
        EXPECT_FALSE(delivered->file_path);
        ASSERT_TRUE(delivered->base64);
        EXPECT_EQ(delivered->base64->size(), c.base64_chars) << c.name;
        const auto decoded = base64_decode(*delivered->base64);
        ASSERT_EQ(decoded.size(), c.bytes) << c.name;
        const std::size_t offset = c.format == OfflineOutputFormat::WavF32 ? 68 : 0;
        if (offset != 0) {
            EXPECT_EQ(std::vector<std::uint8_t>(decoded.begin(), decoded.begin() + 68),
                      expected_header(c.channels, 48000, static_cast<std::uint32_t>(samples.size() * 4)));
        }
        // Compared bit for bit rather than by value, which works because the host's floats are
        // little-endian like the output.
        EXPECT_EQ(std::memcmp(decoded.data() + offset, samples.data(), samples.size() * 4), 0) << c.name;
    }
}

class FileOutputTest : public ::testing::Test {
protected:
    // Runs before each test, so a value set in the environment does not reach these file tests.
    void SetUp() override { ::unsetenv(offline_output::ROOTS_VARIABLE); }
    test_support::TempDir tmp;
    // Must stay below tmp, because members are initialised in order of declaration. The canonical
    // form has symbolic links resolved.
    std::string dir = fs::canonical(tmp.path()).string();
};

TEST_F(FileOutputTest, FloatWavReadsBackThroughLibsndfileAndRerunsAreIdentical) {
    const auto samples = seeded_samples(2 * 4097, 11);
    // Checks with EXPECT because the ASSERT macros return void and cannot be used in a lambda that
    // returns a value.
    const auto write = [&](const std::string& path) {
        const auto request = request_for(OfflineOutputFormat::WavF32, 2, path);
        auto collector = OutputCollector::open(request, samples.size());
        EXPECT_TRUE(collector);
        EXPECT_TRUE(collector->append(samples));
        return std::move(*collector).finish(request, 44100.0F);
    };
    // Nothing here creates "sub", so the delivery has to make the missing parent folder itself.
    const auto first = write(dir + "/sub/take.wav");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->encoding, "file");
    EXPECT_EQ(first->file_path, dir + "/sub/take.wav");
    EXPECT_EQ(first->byte_length, 68 + samples.size() * 4);
    EXPECT_FALSE(first->base64);

    SF_INFO info{};
    SNDFILE* file = sf_open((dir + "/sub/take.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.frames, 4097);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAVEX);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    // sf_readf_float counts frames, not samples, so the buffer needs frames times channels: 4097 *
    // 2 = 8194 floats.
    std::vector<float> back(samples.size());
    EXPECT_EQ(sf_readf_float(file, back.data(), info.frames), info.frames);
    sf_close(file);
    // Exact equality is right here: the samples are stored as 32-bit floats and read as floats,
    // with no rounding on the way.
    EXPECT_EQ(back, samples);

    const auto bytes = read_bytes(dir + "/sub/take.wav");
    ASSERT_EQ(bytes.size(), *first->byte_length);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 68), expected_header(2, 44100, 4097 * 8));

    ASSERT_TRUE(write(dir + "/again.wav"));
    // Equal bytes under another name show that neither the path nor the time of writing gets into
    // the file.
    EXPECT_EQ(read_bytes(dir + "/again.wav"), bytes);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"again.wav", "sub"})) << "no temporary file is left";
    EXPECT_EQ(names_in(dir + "/sub"), std::vector<std::string>{"take.wav"});
}

TEST_F(FileOutputTest, AFailedMoveLeavesNothingBehind) {
    // A file cannot be renamed over a directory, so the render is written in full and only the
    // final move fails.
    fs::create_directory(dir + "/taken.wav");  // a folder where the file should go
    const auto request = request_for(OfflineOutputFormat::WavF32, 1, dir + "/taken.wav");
    auto collector = OutputCollector::open(request, 4);
    ASSERT_TRUE(collector);
    ASSERT_TRUE(collector->append(seeded_samples(4, 1)));
    const auto delivered = std::move(*collector).finish(request, 48000.0F);
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error().message().rfind("failed to finalize offline output file: ", 0), 0U)
        << delivered.error().message();
    // The one remaining name is the folder made above, so the temporary file was removed on the
    // failure path.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"taken.wav"});
}

TEST_F(FileOutputTest, RawOutputIsStreamedThroughATemporaryFile) {
    const std::string path = dir + "/raw.pcm";
    const auto request = request_for(OfflineOutputFormat::PcmF32le, 2, path);
    const auto samples = seeded_samples(2 * 70000, 3);  // more than one write buffer
    // A raw file needs no sample count in advance: it is opened with 0 and still accepts all
    // 140000 samples.
    auto collector = OutputCollector::open(request, 0);
    ASSERT_TRUE(collector);
    // The temporary file exists as soon as the collector is open, in the target's own folder, so
    // the final move stays within one file system. The requested name is not there until finish.
    const auto during = names_in(dir);
    ASSERT_EQ(during.size(), 1U);
    EXPECT_EQ(during[0].rfind(".orvo-audio-host-" + std::to_string(::getpid()) + "-", 0), 0U) << during[0];
    for (std::size_t at = 0; at < samples.size(); at += 1024)
        ASSERT_TRUE(
            collector->append(std::span(samples).subspan(at, std::min<std::size_t>(1024, samples.size() - at))));
    const auto delivered = std::move(*collector).finish(request, 48000.0F);
    ASSERT_TRUE(delivered) << delivered.error().message();
    EXPECT_EQ(delivered->byte_length, samples.size() * 4);
    EXPECT_EQ(delivered->file_path, path);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"raw.pcm"});
    const auto bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), samples.size() * 4);
    EXPECT_EQ(std::memcmp(bytes.data(), samples.data(), bytes.size()), 0);

    // Dropped unfinished (a failed render): the temporary file goes too.
    {
        auto dropped = OutputCollector::open(request_for(OfflineOutputFormat::PcmF32le, 1, dir + "/gone.pcm"), 0);
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->append(samples));
        // Two names: the finished raw.pcm and the temporary file of the second render. Leaving the
        // scope destroys the collector without finish, which must remove that file and never
        // create gone.pcm.
        EXPECT_EQ(names_in(dir).size(), 2U);
    }
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"raw.pcm"});
}

TEST_F(FileOutputTest, AFolderThatTakesNoNewFileIsRefusedWithTheCreateText) {
    // Not even root may create files in /proc, so the temporary file's
    // creation is what fails here.
    const auto sink = offline_stream_sink::PcmFileSink::open("/proc/orvo-render.pcm", 40);
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error().kind(), OfflineRenderError::Kind::Output);
    EXPECT_TRUE(sink.error().message().starts_with("failed to create offline output file: ")) << sink.error().message();
}

// A refused block is not written even in part and does not spoil the sink: smaller blocks still
// fit afterwards and finish still delivers the file.
TEST_F(FileOutputTest, StreamedCapRefusesTheBlockThatWouldPassIt) {
    auto sink = offline_stream_sink::PcmFileSink::open(dir + "/capped.pcm", 40);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->append(seeded_samples(8, 1)));  // 32 bytes
    // 32 bytes plus 3 * 4 would make 44, above the cap of 40. The error reports that would-be
    // total, not the bytes already written.
    const auto refused = sink->append(seeded_samples(3, 2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OfflineRenderError::output_too_large(44, 40));
    EXPECT_FALSE(refused.error().recoverable());
    // 32 + 8 = 40 is accepted, so the cap is inclusive; had the refused block been counted, this
    // one would fail too.
    ASSERT_TRUE(sink->append(seeded_samples(2, 3)));  // exactly at the cap
    EXPECT_EQ(sink->bytes_written(), 40U);
    ASSERT_TRUE(sink->finish());
    EXPECT_EQ(fs::file_size(dir + "/capped.pcm"), 40U);
    // The text for a full disk is checked by building the error directly, with no failing write
    // involved.
    EXPECT_EQ(offline_stream_sink::write_error(ENOSPC).message(),
              "failed to write offline output file: " + file_io::io_error_text(ENOSPC));
}

}  // namespace

}  // namespace output_delivery_test
