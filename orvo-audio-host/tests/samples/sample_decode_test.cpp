// Decoding sample files in every format: file checks, integer scaling, round
// trips over a grid, frame bounds, fixed errors, cancellation, level summaries.
#include "samples/sample_decode.h"

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures.h"
#include "process_harness.h"
#include "sampler/sample_levels.h"

namespace sample_decode_test {

namespace {

using namespace fixtures;
using sample_decode::decode_bounded;
using sample_decode::decode_source;
using sample_decode::DecodeResult;

// Meant for the failure message of ASSERT_TRUE(r). The success check comes first so that error()
// is read only when the result holds an error.
std::string describe(const DecodeResult& r) {
    if (r) return "ok";
    return std::string(r.error().code()) + ": " + r.error().message();
}

// Code and message are compared in full, so a changed wording in the decoder shows up here. The
// fatal assert keeps error() from being read on a success; it returns from this helper only, and
// the calling test carries on with its next statement.
void expect_error(const DecodeResult& r, std::string_view code, const std::string& message) {
    ASSERT_FALSE(r) << "decoded " << r->pcm.frames() << " frames";
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().message(), message);
}

// Draws from the whole signed range of the given width, for example -128 to 127 for 8 bits. The
// same seed gives the same samples on each run of one build, so a failing case can be repeated.
// The width has to lie between 1 and 32 for the results to fit.
std::vector<std::int32_t> random_ints(std::size_t n, int bits, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // The shift is done in 64 bits because a width of 32 needs 1 << 31, which does not fit a
    // signed 32-bit value.
    const std::int64_t lo = -(std::int64_t{1} << (bits - 1));
    const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1;
    std::uniform_int_distribution<std::int64_t> dist(lo, hi);
    std::vector<std::int32_t> v(n);
    for (auto& s : v) s = static_cast<std::int32_t>(dist(rng));
    // Both extremes appear whenever there is room.
    if (n >= 2) {
        // Set after the random fill, so the two extremes replace drawn values and the length stays
        // n. Very short lists therefore consist mostly or wholly of extremes.
        v[0] = static_cast<std::int32_t>(lo);
        v[1] = static_cast<std::int32_t>(hi);
    }
    return v;
}

// FLAC through libFLAC's encoder on a stream that cannot seek back, so the
// STREAMINFO total stays 0 ("unknown"), as in piped encodes.
std::vector<unsigned char> flac_without_total(const std::vector<std::int32_t>& samples, unsigned channels,
                                              unsigned bits, unsigned rate) {
    std::vector<unsigned char> out;
    FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(enc, channels);
    FLAC__stream_encoder_set_bits_per_sample(enc, bits);
    FLAC__stream_encoder_set_sample_rate(enc, rate);
    // The lambda captures nothing, so it converts to the plain function pointer the C interface
    // takes. The output vector travels through the user pointer, the last argument of the init
    // call, and has to outlive the encoder.
    auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t, uint32_t,
                    void* user) {
        auto* v = static_cast<std::vector<unsigned char>*>(user);
        v->insert(v->end(), buffer, buffer + bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    // The null arguments stand for the seek, tell and metadata callbacks. A non-fatal EXPECT is
    // needed because gtest's fatal asserts cannot be used in a function that returns a value.
    EXPECT_EQ(FLAC__stream_encoder_init_stream(enc, write, nullptr, nullptr, nullptr, &out),
              FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    // With no samples the encoder still writes its stream header, which gives a well-formed FLAC
    // file holding no audio.
    if (!samples.empty()) {
        // The encoder counts samples per channel, not single values: 100000 interleaved values in
        // 2 channels are passed as 50000.
        FLAC__stream_encoder_process_interleaved(enc, samples.data(), static_cast<uint32_t>(samples.size() / channels));
    }
    // Finishing encodes the last partly filled block and hands it to the write callback, so it has
    // to happen before the vector is returned.
    FLAC__stream_encoder_finish(enc);
    FLAC__stream_encoder_delete(enc);
    return out;
}

// The phase advances 0.05 radians per sample, a period of about 126 samples, and starts at zero. A
// negative amplitude gives the same curve upside down.
std::vector<float> tone_samples(std::size_t n, float amplitude) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
    return v;
}

// The three formats with a declared frame count, as 16-bit PCM.
struct Pcm16Format {
    // Serves both as the format argument of the decoder and as the file extension.
    const char* format;
    int sf_format;
};
constexpr Pcm16Format PCM16_FORMATS[] = {
    {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
};

// gtest constructs a new fixture object for each test, so each test works with a TempDir of its
// own.
class SampleDecodeTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
};

// ---------------------------------------------------------------- dispatch and file checks

TEST_F(SampleDecodeTest, UnknownFormatIsRefusedBeforeTheFileIsTouched) {
    // The path does not exist either, so the error tells which check ran first: opening the file
    // first would give "decode_failed" instead.
    const auto r = decode_bounded("/nonexistent/dir/x.wav", "wave", bounds(1000));
    expect_error(r, "unsupported_format", "sample decode is not implemented for format 'wave'");
    // Format names are case-sensitive: "wav" is accepted elsewhere in these tests, "WAV" is not.
    expect_error(decode_bounded("/nonexistent/x", "WAV", bounds(1000)), "unsupported_format",
                 "sample decode is not implemented for format 'WAV'");
}

TEST_F(SampleDecodeTest, PathChecksRefuseLinksDirectoriesFifosAndDevices) {
    const std::string wav = dir.file("a.wav");
    WavBytes w;
    w.data = pcm16({1, 2, 3, 4});
    write_bytes(wav, w.build());
    ASSERT_TRUE(decode_bounded(wav, "wav", bounds(1000))) << "the plain file decodes";

    // The link points to the file that has just decoded, so a refusal can only be about the link
    // and not about the contents behind it.
    const std::string link = dir.file("link.wav");
    std::filesystem::create_symlink(wav, link);
    // Nothing opens the writing end of this pipe, so a plain blocking open for reading would hang
    // the test instead of failing it.
    const std::string fifo = dir.file("pipe.wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {link, "sample path may not be a symlink"},         {dir.path(), "sample path is not a regular file"},
        {fifo, "sample path is not a regular file"},  // must not wait for a writer
        {"/dev/zero", "sample path is not a regular file"}, {dir.file("missing.wav"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        // The same text is expected for each format, since the path checks must not depend on
        // which decoder would have been chosen.
        for (const char* format : {"wav", "flac", "ogg"}) {
            SCOPED_TRACE(c.path + " as " + format);
            expect_error(decode_bounded(c.path, format, bounds(1000)), "decode_failed", c.message);
        }
    }
}

TEST_F(SampleDecodeTest, FileSizeLimitIsInclusive) {
    const std::string at_limit = dir.file("limit.wav");
    const std::string over = dir.file("over.wav");
    for (const auto& [path, size] :
         {std::pair{at_limit, sample_decode::MAX_FILE_BYTES}, std::pair{over, sample_decode::MAX_FILE_BYTES + 1}}) {
        // truncate() does not create files, so an empty one is written first and then grown to the
        // wanted size.
        write_bytes(path, {});
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);  // sparse
    }
    // The file at the limit goes through the size check alone. It consists of zero bytes without a
    // WAV header, so a full decode would fail for a reason that has nothing to do with its size.
    auto file = sample_decode::open_verified_file(at_limit);
    ASSERT_TRUE(file);
    EXPECT_TRUE(sample_decode::assert_file_size(**file));
    // The limit is 256 MiB, 256 * 1024 * 1024 = 268435456 bytes, and this file is one byte longer.
    // Both numbers are written out, so changing MAX_FILE_BYTES means changing this text too.
    expect_error(decode_bounded(over, "wav", bounds(1000)), "too_large",
                 "file 268435457 bytes exceeds decode limit 268435456");
}

// ---------------------------------------------------------------- sample scaling

struct ScalingCase {
    // Used for the failure trace and as the stem of the file name.
    const char* name;
    const char* format;  // decode_bounded format
    int sf_format;       // 0: hand-built WAV
    int bits;
    // The signed integer as stored. For the 12-bit case this is the shifted value: 2047 * 16 =
    // 32752, or 0x7FF0.
    std::int32_t value;
    // Compared for exact equality, so it must be the very float the decoder produces, not an
    // approximation.
    float expected;
};

TEST_F(SampleDecodeTest, ExtremeIntegerValuesScaleByFormat) {
    // On the general path 8- and 16-bit data are divided by the largest
    // positive value, so the most negative one lands just beyond -1: the
    // exact quotient, rounded once.
    const auto general = [](double value, double largest) { return static_cast<float>(value / largest); };
    // WAV and FLAC divide by the full scale, so their minimum is exactly -1 and their maximum
    // falls just short of 1, while 8 and 16-bit AIFF reach 1 exactly. The 24-bit values fit the
    // 24-bit significand of a float, so 8388607 / 8388608 is represented without rounding.
    const ScalingCase cases[] = {
        {"wav16 min", "wav", 0, 16, -32768, -1.0f},
        {"wav16 max", "wav", 0, 16, 32767, 32767.0f / 32768.0f},
        // 12 valid bits stored left-justified in 16: scaled by the storage width.
        {"wav12 max", "wav", 0, 12, 0x7FF0, 32752.0f / 32768.0f},
        {"wav8 min", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8, -128, -1.0f},
        {"wav8 max", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8, 127, 127.0f / 128.0f},
        {"wav24 min", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, -8388608, -1.0f},
        {"wav24 max", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24, 8388607, 8388607.0f / 8388608.0f},
        {"wav32 min", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32, std::numeric_limits<std::int32_t>::min(), -1.0f},
        {"aiff16 max", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16, 32767, 1.0f},
        {"aiff16 min", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16, -32768, general(-32768, 32767)},
        {"aif8 max", "aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8, 127, 1.0f},
        {"aif8 min", "aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8, -128, general(-128, 127)},
        {"aiff24 min", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24, -8388608, -1.0f},
        {"aiff32 min", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, 32, std::numeric_limits<std::int32_t>::min(), -1.0f},
        {"flac16 min", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16, -32768, -1.0f},
        {"flac24 max", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24, 8388607, 8388607.0f / 8388608.0f},
        {"flac8 min", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, 8, -128, -1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + "." + c.format);
        // The value sits in frames 0 and 2 with zeros between, so a wrong stride or offset in the
        // conversion shows up as a value in the wrong frame.
        const std::vector<std::int32_t> samples = {c.value, 0, c.value, 0};  // mono, 4 frames
        // The hand-built route lets the header declare 12 valid bits while pcm16 still stores
        // 16-bit words.
        if (c.sf_format == 0) {
            WavBytes w;
            w.channels = 1;
            w.bits = static_cast<std::uint16_t>(c.bits);
            w.data = pcm16(samples);
            write_bytes(path, w.build());
        } else {
            write_sndfile_ints(path, c.sf_format, 44100, 1, samples, c.bits);
        }
        const auto r = decode_bounded(path, c.format, bounds(1000));
        ASSERT_TRUE(r) << describe(r);
        // Fatal, because the checks below index up to frame 2.
        ASSERT_EQ(r->pcm.frames(), 4u);
        EXPECT_EQ((*r->pcm.left())[0], c.expected);
        // The source is mono, so the right side has to carry the same samples; frame 2 repeats the
        // value of frame 0.
        EXPECT_EQ((*r->pcm.right())[2], c.expected);
        EXPECT_EQ((*r->pcm.left())[1], 0.0f);
    }
}

TEST_F(SampleDecodeTest, SixteenBitWavScalesTheSameOnTheGeneralPath) {
    // An odd-sized chunk before "data" sends the file to the general decoder.
    WavBytes w;
    w.channels = 1;
    w.data = pcm16({-32768, 32767, 0});
    w.has_extra_chunk = true;
    // Three bytes of content make the chunk odd-sized, which is all that matters here; the letters
    // have no role.
    w.chunk_before_data = {'I', 'N', 'F'};
    const std::string path = dir.file("odd.wav");
    write_bytes(path, w.build());
    const auto r = decode_bounded(path, "wav", bounds(1000));
    ASSERT_TRUE(r) << describe(r);
    ASSERT_EQ(r->pcm.frames(), 3u);
    // Being on the general path does not bring the AIFF scale along. Dividing by 32767 would give
    // about -1.00003 here and exactly 1 for the next sample.
    EXPECT_EQ((*r->pcm.left())[0], -1.0f);
    EXPECT_EQ((*r->pcm.left())[1], 32767.0f / 32768.0f);
}

TEST_F(SampleDecodeTest, FloatDataIsTakenAsIs) {
    // Interleaved stereo, two frames. The values -1.5 and 2.0 lie outside the nominal range, and
    // all four are exact in binary, so they can be compared with plain equality.
    const std::vector<float> samples = {0.25f, -1.5f, 2.0f, -0.125f};  // not clamped
    for (const auto& [format, sf] :
         {std::pair{"wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT}, std::pair{"aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT}}) {
        SCOPED_TRACE(format);
        const std::string path = dir.file(std::string("f.") + format);
        write_sndfile_floats(path, sf, 48000, 2, samples);
        const auto r = decode_bounded(path, format, bounds(1000));
        ASSERT_TRUE(r) << describe(r);
        // Samples 0 and 2 belong to the left side, 1 and 3 to the right.
        EXPECT_EQ(*r->pcm.left(), (std::vector<float>{0.25f, 2.0f}));
        EXPECT_EQ(*r->pcm.right(), (std::vector<float>{-1.5f, -0.125f}));
    }
}

// ---------------------------------------------------------------- round trips

struct GridFormat {
    // Appears only in the failure trace; the decoder is picked by the format field below.
    const char* name;
    // The 24-bit AIFF row uses the short spelling "aif", so both spellings pass through the grid.
    const char* format;
    int sf_format;
    // Sets the range of the random samples and the expected scale, so it has to agree with the
    // subtype in sf_format.
    int bits;
};

TEST_F(SampleDecodeTest, LosslessRoundTripsOverDepthsChannelsAndAwkwardLengths) {
    const GridFormat formats[] = {
        {"wav-u8", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8},
        {"wav16", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
        {"wav24", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24},
        {"wav32", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32},
        {"aiff8", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8},
        {"aiff16", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16},
        {"aiff24", "aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24},
        {"flac8", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, 8},
        {"flac16", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16},
        {"flac24", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24},
    };
    // Odd and very short lengths, and one frame either side of 4096, are where block-wise loops
    // tend to lose or repeat a frame.
    const std::size_t lengths[] = {1, 2, 3, 7, 4095, 4097};
    // Six channels cover sources with more channels than the two sides that are kept.
    const int channel_counts[] = {1, 2, 6};
    std::uint32_t seed = 1;
    for (const auto& f : formats) {
        for (int channels : channel_counts) {
            for (std::size_t frames : lengths) {
                SCOPED_TRACE(fmt::format("{} channels={} frames={}", f.name, channels, frames));
                // libsndfile's AIFF writer counts the pad byte of odd-sized 8-bit data as a frame.
                if (f.bits == 8 && std::string_view(f.format).starts_with("aif") &&
                    (frames * static_cast<std::size_t>(channels)) % 2 == 1) {
                    continue;
                }
                // Each combination that runs takes its own seed. The file name below reads the
                // seed after the increment, so the names differ as well.
                const auto samples = random_ints(frames * static_cast<std::size_t>(channels), f.bits, seed++);
                const std::string path = dir.file(fmt::format("g{}.{}", seed, f.format));
                write_sndfile_ints(path, f.sf_format, 22050, channels, samples, f.bits);
                const auto r = decode_bounded(path, f.format, bounds(1000000));
                ASSERT_TRUE(r) << describe(r);
                const auto& pcm = r->pcm;
                // Both length checks are fatal because the loop at the end indexes both sides by
                // frame.
                ASSERT_EQ(pcm.frames(), frames);
                ASSERT_EQ(pcm.right()->size(), frames);
                // The channel count reported is that of the source, 6 for a six-channel file,
                // although the result has only a left and a right side.
                EXPECT_EQ(pcm.channels(), static_cast<std::uint32_t>(channels));
                EXPECT_EQ(pcm.sample_rate(), 22050u);
                EXPECT_EQ(pcm.source_sample_rate(), 22050u);
                EXPECT_EQ(r->source_frames, frames);
                // The general decoder (AIFF) scales signed 8 and 16-bit data by 1/127
                // and 1/32767; everything else divides by the full scale.
                const bool general = std::string_view(f.format) != "wav" && std::string_view(f.format) != "flac";
                // One over 2 to the power bits - 1, for example 1/32768 for 16 bits. The 24-bit
                // AIFF row keeps this value, since only 8 and 16 bits are overridden below.
                float scale = static_cast<float>(std::ldexp(1.0, -(f.bits - 1)));
                if (general && f.bits == 8) scale = static_cast<float>(1.0 / 127.0);
                // The expected samples are products with a reciprocal already rounded to float.
                // Dividing by 32767 instead can differ in the last bit for some values, and the
                // comparison is exact. Powers of two do not have this problem.
                if (general && f.bits == 16) scale = static_cast<float>(1.0 / 32767.0);
                for (std::size_t i = 0; i < frames; ++i) {
                    // Index of the frame's first channel in the interleaved data. With 6 channels,
                    // frame 2 starts at 12, so left is sample 12 and right is sample 13.
                    const auto at = i * static_cast<std::size_t>(channels);
                    const float want_l = static_cast<float>(samples[at]) * scale;
                    // Mono has no second channel, so the right side is expected to repeat the
                    // first one. With more than two channels the others are ignored, not mixed in.
                    const float want_r = static_cast<float>(samples[at + (channels > 1 ? 1 : 0)]) * scale;
                    ASSERT_EQ((*pcm.left())[i], want_l) << "frame " << i;
                    ASSERT_EQ((*pcm.right())[i], want_r) << "frame " << i;
                }
            }
        }
    }
}

// Covers the half-open range from up to but excluding to. The range must not be empty, which would
// divide by zero, and must lie within the vector. Squares are summed in double so that tens of
// thousands of small terms keep their precision.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

TEST_F(SampleDecodeTest, LossyFormatsDecodeToTheirLengthAndLevel) {
    struct Case {
        const char* format;
        int sf_format;
        // Zero for Vorbis means exactly 44100 frames are expected, while the MP3 may have up to
        // 46404.
        std::size_t slack;  // frames of encoder padding accepted
    };
    const Case cases[] = {
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0},
        {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2304},
    };
    const std::size_t frames = 44100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string path = dir.file(std::string("tone.") + c.format);
        write_sndfile_floats(path, c.sf_format, 44100, 2, sine(frames, 2, 440.0, 44100.0, 0.5));
        const auto r = decode_bounded(path, c.format, bounds(1000000));
        ASSERT_TRUE(r) << describe(r);
        EXPECT_EQ(r->pcm.channels(), 2u);
        EXPECT_EQ(r->pcm.sample_rate(), 44100u);
        // Padding may add frames, but no codec may lose any.
        EXPECT_GE(r->pcm.frames(), frames);
        EXPECT_LE(r->pcm.frames(), frames + c.slack);
        // A 0.5 sine has an RMS of 0.354; the codecs keep it within 1 dB.
        const double level = rms(*r->pcm.left(), 4096, 40000);
        // One decibel either way admits an RMS of roughly 0.315 to 0.397. The measured window
        // leaves out both ends of the tone, where codec delay and padding would disturb the level.
        EXPECT_NEAR(20 * std::log10(level / (0.5 / std::sqrt(2.0))), 0.0, 1.0);
        // Compares the pointers, not the samples: a stereo source must get two separate lists even
        // if their contents happened to match.
        EXPECT_NE(r->pcm.left(), r->pcm.right());
    }
}

TEST_F(SampleDecodeTest, MonoSourcesShareOneListForBothSides) {
    const auto samples = random_ints(100, 16, 7);
    for (const auto& [format, sf] :
         {std::pair{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16}, std::pair{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
          std::pair{"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16}}) {
        SCOPED_TRACE(format);
        const std::string path = dir.file(std::string("mono.") + format);
        write_sndfile_ints(path, sf, 48000, 1, samples, 16);
        const auto r = decode_bounded(path, format, bounds(1000));
        ASSERT_TRUE(r) << describe(r);
        EXPECT_EQ(r->pcm.channels(), 1u);
        // Pointer equality again: two lists with equal contents would not pass, the single channel
        // has to be shared.
        EXPECT_EQ(r->pcm.left(), r->pcm.right());
    }
}

// ---------------------------------------------------------------- frame bounds

TEST_F(SampleDecodeTest, FrameLimitTruncatesOrFails) {
    const std::size_t frames = 480000;  // 10 s at 48 kHz
    const auto samples = std::vector<std::int32_t>(frames, 1000);
    for (const auto& c : PCM16_FORMATS) {
        SCOPED_TRACE(c.format);
        const std::string path = dir.file(std::string("long.") + c.format);
        write_sndfile_ints(path, c.sf_format, 48000, 1, samples, 16);
        // The second argument of bounds chooses between cutting at the limit (true) and failing
        // (false).
        const auto cut = decode_bounded(path, c.format, bounds(48000, true));
        ASSERT_TRUE(cut) << describe(cut);
        EXPECT_EQ(cut->pcm.frames(), 48000u);
        // A truncated result still reports the full length of the source, so a caller can tell
        // that something was cut off.
        EXPECT_EQ(cut->source_frames, 480000u);
        // The message names the full 480000 frames because these files declare their length, so
        // the decoder need not run into the limit to know it.
        expect_error(decode_bounded(path, c.format, bounds(48000, false)), "too_large",
                     "frame count 480000 exceeds decode limit 48000");
        // A count equal to the limit is accepted even when truncation is off.
        const auto exact = decode_bounded(path, c.format, bounds(480000, false));
        ASSERT_TRUE(exact) << describe(exact);
        EXPECT_EQ(exact->pcm.frames(), 480000u);
    }
}

TEST_F(SampleDecodeTest, FlacWithoutDeclaredTotalDecodesInFullAndCountsItsLength) {
    const std::size_t frames = 50000;
    const auto samples = random_ints(frames * 2, 16, 3);
    const std::string path = dir.file("piped.flac");
    write_bytes(path, flac_without_total(samples, 2, 16, 44100));

    const auto whole = decode_bounded(path, "flac", bounds(1000000));
    ASSERT_TRUE(whole) << describe(whole);
    EXPECT_EQ(whole->pcm.frames(), frames);
    EXPECT_EQ(whole->source_frames, frames);
    // In interleaved stereo the very last value belongs to the right side of the last frame.
    // Checking it shows that the final, partly filled block was decoded too.
    EXPECT_EQ((*whole->pcm.right())[frames - 1], static_cast<float>(samples.back()) / 32768.0f);

    // Truncating keeps counting past the limit, so the true length is known.
    const auto cut = decode_bounded(path, "flac", bounds(10000, true));
    ASSERT_TRUE(cut) << describe(cut);
    EXPECT_EQ(cut->pcm.frames(), 10000u);
    EXPECT_EQ(cut->source_frames, frames);

    // Without a declared total, the decoder notices the excess at the first frame past the limit
    // and stops there. The text therefore says 10001, not the real 50000.
    expect_error(decode_bounded(path, "flac", bounds(10000, false)), "too_large",
                 "frame count 10001 exceeds decode limit 10000");

    // Only stream headers and no audio. With no declared total to look at, the lack of frames can
    // be noticed only by decoding.
    const std::string empty = dir.file("empty.flac");
    write_bytes(empty, flac_without_total({}, 2, 16, 44100));
    expect_error(decode_bounded(empty, "flac", bounds(1000)), "decode_failed", "flac contains zero frames");
}

// ---------------------------------------------------------------- errors

TEST_F(SampleDecodeTest, MalformedFilesGetTheirFixedErrors) {
    struct Case {
        const char* name;
        const char* format;
        std::vector<unsigned char> bytes;
        std::string message;
    };
    WavBytes too_short;  // fewer samples than channels
    too_short.channels = 2;
    // One 16-bit sample is 2 bytes, while a stereo frame needs 4, so the chunk holds no complete
    // frame.
    too_short.data = pcm16({5});
    WavBytes cut_data;  // declares 100 frames, holds 10
    cut_data.channels = 1;
    cut_data.data = pcm16(std::vector<std::int32_t>(10, 1));
    // 200 bytes are 100 mono frames of 2 bytes each; the data written is only 20 bytes, or 10
    // frames.
    cut_data.declared_data_size = 200;
    // Copied after the sizes are set, so both files differ only in the extra chunk. The two
    // readers word the same failure differently, as the table shows.
    WavBytes cut_odd = cut_data;  // the same through the general path
    cut_odd.has_extra_chunk = true;
    cut_odd.chunk_before_data = {'x'};
    WavBytes no_frames;
    no_frames.data = {};
    const std::vector<unsigned char> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'};
    // The error of the general reader when it recognises nothing. For WAV it follows the first
    // reader's own message after "; ", because both were tried; AIFF and Ogg report it alone.
    const std::string no_reader = "unsupported feature: core (probe): no suitable format reader found";
    const Case cases[] = {
        {"fewer samples than channels", "wav", too_short.build(), "wav contains zero frames"},
        {"empty data chunk", "wav", no_frames.build(), "wav contains zero frames"},
        {"data shorter than declared", "wav", cut_data.build(),
         "Ill-formed WAVE file: data ends after 10 of 100 frames"},
        {"general path data shorter than declared", "wav", cut_odd.build(), "wav data ends after 10 of 100 frames"},
        {"not a wav file", "wav", text, "Ill-formed WAVE file: no RIFF tag found; " + no_reader},
        {"empty wav", "wav", {}, "Ill-formed WAVE file: no RIFF tag found; " + no_reader},
        {"not an aiff file", "aiff", text, no_reader},
        {"not an ogg file", "ogg", text, no_reader},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with the same format share one file name, so each write has to replace the
        // contents left by the case before.
        const std::string path = dir.file(std::string("bad.") + c.format);
        write_bytes(path, c.bytes);
        expect_error(decode_bounded(path, c.format, bounds(1000)), "decode_failed", c.message);
    }
}

TEST_F(SampleDecodeTest, NotAFlacFileFailsWithADecoderText) {
    const std::string path = dir.file("text.flac");
    write_bytes(path, std::vector<unsigned char>(100, 'a'));
    const auto r = decode_bounded(path, "flac", bounds(1000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "decode_failed");
    // Only the prefix is fixed here; the text after it is left open and printed if the check
    // fails.
    EXPECT_TRUE(r.error().message().starts_with("Ill-formed FLAC stream: ")) << r.error().message();
}

TEST_F(SampleDecodeTest, TruncatedFlacIsAFailure) {
    const std::string path = dir.file("whole.flac");
    write_sndfile_floats(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, sine(100000, 2, 440, 44100, 0.5));
    const auto bytes = read_bytes(path);
    for (const double kept : {0.3, 0.6, 0.99}) {
        SCOPED_TRACE(kept);
        // A source in memory goes straight to decode_source, so no shortened file has to be
        // written for each fraction.
        MemorySource cut(
            {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept * static_cast<double>(bytes.size()))});
        // The limit lies far above the 100000 frames encoded, so the decoder has to run to the
        // end. Even with 99 percent of the bytes present it must fail rather than return a
        // shortened result.
        const auto r = decode_source(cut, "flac", bounds(1000000));
        ASSERT_FALSE(r) << "decoded " << r->pcm.frames() << " frames";
        EXPECT_EQ(r.error().code(), "decode_failed");
        EXPECT_TRUE(r.error().message().starts_with("Ill-formed FLAC stream: ")) << r.error().message();
    }
    // Cut at the limit of a truncating decode, the lost tail does not matter.
    MemorySource cut(
        {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(0.99 * static_cast<double>(bytes.size()))});
    // The limit of 50000 is reached well before the missing part. The full 100000 can then only
    // come from the total in the stream header, since the frames at the end cannot be counted.
    const auto r = decode_source(cut, "flac", bounds(50000, true));
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->pcm.frames(), 50000u);
    EXPECT_EQ(r->source_frames, 100000u);
}

TEST_F(SampleDecodeTest, WavDataOfUnknownLengthDecodesWhatIsThere) {
    WavBytes w;
    w.channels = 2;
    w.data = pcm16({100, -100, 200, -200, 300, -300});
    // The largest 32-bit size is treated as "length unknown", so reaching the end of the file ends
    // the data normally. An ordinary size that is too large, such as the 200 bytes in the
    // malformed cases, is an error.
    w.declared_data_size = 0xFFFFFFFFu;
    const std::string path = dir.file("stream.wav");
    write_bytes(path, w.build());
    const auto r = decode_bounded(path, "wav", bounds(1000));
    ASSERT_TRUE(r) << describe(r);
    // Six samples in two channels make three frames, and the source length is reported as what was
    // found, not as what the header claims.
    EXPECT_EQ(r->pcm.frames(), 3u);
    EXPECT_EQ(r->source_frames, 3u);
    EXPECT_EQ((*r->pcm.right())[2], -300.0f / 32768.0f);
}

TEST_F(SampleDecodeTest, SixtyFourBitFloatWavIsRefusedByBothReaders) {
    const std::string path = dir.file("double.wav");
    write_sndfile_floats(path, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 48000, 1, {0.5f, 0.25f});
    // Two messages joined by "; ": the first reader refuses the format, the file then goes to the
    // general decoder, and that one refuses the sample type as well.
    expect_error(decode_bounded(path, "wav", bounds(1000)), "decode_failed",
                 "The wave format of the file is not supported.; decoded sample format 64-bit float is unsupported");
    // The cancel poll comes before any packet is decoded.
    expect_error(decode_bounded(path, "wav", bounds(1000, false, [] { return true; })), "canceled",
                 "sample decode canceled");
}

TEST_F(SampleDecodeTest, CancellationStopsEveryPath) {
    const auto samples = std::vector<std::int32_t>(40000, 7);
    for (const auto& c : PCM16_FORMATS) {
        SCOPED_TRACE(c.format);
        const std::string path = dir.file(std::string("c.") + c.format);
        write_sndfile_ints(path, c.sf_format, 48000, 1, samples, 16);
        int polls = 0;
        // The callback answers true on its first call. A final count of exactly 1 shows both that
        // the decoder asks at all and that it does not ask again after being told to stop.
        const auto r = decode_bounded(path, c.format, bounds(1000000, false, [&] { return ++polls >= 1; }));
        expect_error(r, "canceled", "sample decode canceled");
        EXPECT_EQ(polls, 1);
    }
}

// ---------------------------------------------------------------- I/O errors and multi-stream containers

TEST_F(SampleDecodeTest, ReadErrorMidFileIsAFailureInEveryFormat) {
    const auto samples = random_ints(30000 * 2, 16, 11);
    struct Case {
        const char* name;
        const char* format;
        int sf_format;
    };
    const Case cases[] = {
        {"wav", "wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},          {"aiff", "aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {"flac", "flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},       {"ogg", "ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"mp3", "mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    };
    // The expected message is the bare system text for EIO. A decoder that mistook the failed read
    // for the end of the file or for bad data would report its own wording, such as "Ill-formed
    // FLAC stream".
    const std::string io_text = sample_source::os_error_text(EIO);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string("io.") + c.format);
        write_sndfile_ints(path, c.sf_format, 44100, 2, samples, 16);
        const auto bytes = read_bytes(path);
        MemorySource intact(bytes);
        // Decoding the intact bytes first shows that the failures below come from the read error
        // and not from the file.
        ASSERT_TRUE(decode_source(intact, c.format, bounds(1000000))) << "the intact file decodes";
        // The offsets reach different stages: at 0.0 not even the header can be read, at 0.5
        // decoding is under way, and at 0.95 it is nearly done.
        for (const double at : {0.0, 0.5, 0.95}) {
            SCOPED_TRACE(at);
            FailingSource failing(bytes, static_cast<std::size_t>(at * static_cast<double>(bytes.size())));
            expect_error(decode_source(failing, c.format, bounds(1000000)), "decode_failed", io_text);
        }
    }
    // A WAV on the general path (odd chunk before "data").
    WavBytes w;
    w.data = pcm16(samples);
    w.has_extra_chunk = true;
    w.chunk_before_data = {'a'};
    const auto bytes = w.build();
    // The samples take 120000 bytes, so the middle of the file lies well inside the data chunk,
    // after the headers and the odd chunk have been read.
    FailingSource failing(bytes, bytes.size() / 2);
    expect_error(decode_source(failing, "wav", bounds(1000000)), "decode_failed", io_text);
}

TEST_F(SampleDecodeTest, ChainedOggDecodesOnlyTheFirstStream) {
    const std::string first = dir.file("first.ogg");
    const std::string second = dir.file("second.ogg");
    write_sndfile_floats(first, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1, sine(44100, 1, 440, 44100, 0.5));
    // Rate, channel count and length all differ from the first stream, so reading on into this one
    // would change at least one of the values checked below.
    write_sndfile_floats(second, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 2, sine(66150, 2, 220, 22050, 0.5));
    auto bytes = read_bytes(first);
    const auto tail = read_bytes(second);
    // Ogg allows complete streams to be joined end to end, so plain concatenation gives a valid
    // chained file.
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const std::string chained = dir.file("chained.ogg");
    write_bytes(chained, bytes);

    // The first stream decoded by itself is the reference. Vorbis is lossy, so the original sine
    // could not be compared sample by sample, but two decodes of the same packets can.
    const auto alone = decode_bounded(first, "ogg", bounds(1000000));
    ASSERT_TRUE(alone) << describe(alone);
    const auto r = decode_bounded(chained, "ogg", bounds(1000000));
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->pcm.channels(), 1u);
    EXPECT_EQ(r->pcm.sample_rate(), 44100u);
    EXPECT_EQ(r->pcm.frames(), alone->pcm.frames());
    EXPECT_EQ(*r->pcm.left(), *alone->pcm.left());
}

// Splits an Ogg file into its pages. A page is a 27-byte header, whose last byte gives the number
// of segments, then one size byte per segment, then the data. With two segments of 255 and 10
// bytes the page is 27 + 2 + 265 = 294 bytes. The input has to start at a page boundary and hold
// whole pages; fewer than 27 bytes left at the end are ignored.
std::vector<std::vector<unsigned char>> ogg_pages(const std::vector<unsigned char>& bytes) {
    std::vector<std::vector<unsigned char>> pages;
    std::size_t pos = 0;
    while (pos + 27 <= bytes.size()) {
        const std::size_t segments = bytes[pos + 26];
        std::size_t size = 27 + segments;
        for (std::size_t i = 0; i < segments; ++i) size += bytes[pos + 27 + i];
        pages.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                           bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
        pos += size;
    }
    return pages;
}

TEST_F(SampleDecodeTest, MultiplexedOggDecodesOnlyTheFirstStream) {
    const std::string first = dir.file("first.ogg");
    const std::string second = dir.file("second.ogg");
    write_sndfile_floats(first, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1, sine(44100, 1, 440, 44100, 0.5));
    write_sndfile_floats(second, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 2, sine(88200, 2, 1000, 22050, 0.5));
    const auto a = ogg_pages(read_bytes(first));
    const auto b = ogg_pages(read_bytes(second));
    ASSERT_GT(a.size(), 2u);
    ASSERT_GT(b.size(), 2u);
    // Bytes 14 to 17 of a page header hold the serial number of its stream. Pages of a multiplexed
    // file are told apart by it, so with equal serials the two streams would merge into one.
    ASSERT_NE(std::memcmp(a[0].data() + 14, b[0].data() + 14, 4), 0) << "the writers chose the same serial";
    // Both start pages first, then the pages of the two streams interleaved.
    std::vector<unsigned char> muxed;
    auto append = [&](const std::vector<unsigned char>& page) { muxed.insert(muxed.end(), page.begin(), page.end()); };
    // Ogg requires the start pages of all streams to come before any other page. Putting this one
    // in front makes the mono stream the first.
    append(a[0]);
    append(b[0]);
    // Runs to the end of the longer stream; once the shorter one is used up, only the other adds
    // pages. The pages are copied unchanged and in order within each stream, so their checksums
    // and sequence numbers stay valid.
    for (std::size_t i = 1; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size()) append(a[i]);
        if (i < b.size()) append(b[i]);
    }
    const std::string path = dir.file("muxed.ogg");
    write_bytes(path, muxed);

    const auto alone = decode_bounded(first, "ogg", bounds(1000000));
    ASSERT_TRUE(alone) << describe(alone);
    const auto r = decode_bounded(path, "ogg", bounds(1000000));
    ASSERT_TRUE(r) << describe(r);
    EXPECT_EQ(r->pcm.frames(), alone->pcm.frames());
    EXPECT_EQ(r->source_frames, alone->source_frames);
    EXPECT_EQ(*r->pcm.left(), *alone->pcm.left());
}

// ---------------------------------------------------------------- level cache

TEST_F(SampleDecodeTest, LevelSummaryIsBuiltOnceAndSharedByCopies) {
    auto pcm = sample_decode::DecodedSamplePcm::from_vecs({1, 2, 3}, {4, 5, 6}, 2, 48000);
    const auto copy = pcm;
    // Atomic because a cache that let two threads build at once would call the builder
    // concurrently, and the count must still be right to expose that.
    std::atomic<int> builds{0};
    const float* seen_left = nullptr;
    const float* seen_right = nullptr;
    sample_decode::LevelsBuilder builder = [&](std::span<const float> l, std::span<const float> r) {
        builds.fetch_add(1);
        seen_left = l.data();
        seen_right = r.data();
        // Keeps the first build running long enough for the other threads to arrive while it is in
        // progress, rather than after it has finished.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Any object stands in for the summary here: only its identity matters.
        auto holder = std::make_shared<int>(1);
        // This shared_ptr constructor shares ownership with the holder while pointing to another
        // type. The pointer is only compared, never followed, because there is no SampleLevels
        // behind it.
        return sample_decode::SharedLevels(holder, reinterpret_cast<const sample_levels::SampleLevels*>(holder.get()));
    };
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes to its own element and the vector
    // never reallocates meanwhile.
    std::vector<sample_decode::SharedLevels> results(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(
            [&, i] { results[static_cast<std::size_t>(i)] = (i % 2 ? copy : pcm).levels_for(builder); });
    }
    // Joining has to come before the checks: the results and the two recorded pointers are plain
    // variables written by the threads.
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    // The builder was handed the stored lists themselves, not temporary copies of them.
    EXPECT_EQ(seen_left, pcm.left()->data());
    EXPECT_EQ(seen_right, pcm.right()->data());
    for (const auto& r : results) EXPECT_EQ(r.get(), results[0].get());
    // Rules out that the results above were equal only because they were all null.
    EXPECT_NE(results[0], nullptr);

    const auto other = sample_decode::DecodedSamplePcm::from_vecs({1}, {1}, 2, 48000);
    // A separately created object has its own cache, so the builder runs again. The earlier
    // results still hold the first summary, so its address cannot be reused for the new one.
    EXPECT_NE(other.levels_for(builder).get(), results[0].get());
    EXPECT_EQ(builds.load(), 2);
}

TEST_F(SampleDecodeTest, DefaultLevelSummaryIsTheEngineBuildOfBothChannels) {
    const auto mono =
        sample_decode::DecodedSamplePcm::from_vecs(tone_samples(3000, 0.5f), tone_samples(3000, 0.5f), 1, 48000);
    const auto copy = mono;
    const auto levels = mono.levels_for();
    ASSERT_NE(levels, nullptr);
    // Pointer comparison: the copy was made before the summary existed and still gets the same
    // one.
    EXPECT_EQ(copy.levels_for(), levels);
    const auto& l = *mono.left();
    // Build takes two channels, so the left list is passed twice; only the left half of the
    // outcome is used as the reference.
    const auto expected = sample_levels::SampleLevels::build(l.data(), l.size(), l.data(), l.size());
    EXPECT_EQ(levels->frames, 3000u);
    EXPECT_EQ(levels->left, expected.left);
    // A mono sample gets no right-hand summary, even though it was created from two lists.
    EXPECT_FALSE(levels->right.has_value());

    // Opposite in sign and half as loud as the left side, so a summary built from the wrong
    // channel would not match.
    auto right = tone_samples(3000, -0.25f);
    const auto stereo = sample_decode::DecodedSamplePcm::from_vecs(tone_samples(3000, 0.5f), right, 2, 48000);
    const auto both = stereo.levels_for();
    ASSERT_TRUE(both->right.has_value());
    // The reference is again the left half of a build, this time fed with the right channel's
    // samples.
    EXPECT_EQ(*both->right,
              sample_levels::SampleLevels::build(right.data(), right.size(), right.data(), right.size()).left);
}

}  // namespace

}  // namespace sample_decode_test
