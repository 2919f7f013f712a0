/*
 * Walks the chunks of a RIFF file up to its sample data, then turns stored samples into floats
 * block by block as the caller asks. Opening leaves the source at the first data byte and each
 * later read carries on from there, so the source must outlive the reader and nobody else may move
 * it in between. The format checks made while opening are what let the conversion pick its routine
 * from the byte width alone and step by whole frames. Errors keep a failing source apart from a
 * file whose contents are refused.
 */
#include "samples/wav_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace wav_reader {
namespace {

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
// Says that the real format tag sits in the first two bytes of the subtype GUID; parse_fmt swaps
// it in before it chooses a sample format.
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
// The tail shared by the standard KSDATAFORMAT_SUBTYPE GUIDs.
constexpr std::array<unsigned char, 14> SUBTYPE_TAIL = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Built from single bytes, so neither alignment nor host byte order matters: 0x80 0xBB gives
// 0xBB80, or 48000.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string ill_formed(std::string_view reason) { return fmt::format("Ill-formed WAVE file: {}", reason); }

OpenError rejected(std::string text) { return {std::move(text), false}; }

// Reads exactly n bytes; a short read is reported as `short_text`.
std::expected<void, OpenError> read_exact(sample_source::BufferedReader& reader, unsigned char* out, std::size_t n,
                                          std::string_view short_text) {
    auto got = reader.read(out, n);
    if (!got) return std::unexpected(OpenError{got.error(), true});
    // The source worked but ended too soon, which counts against the file and not as an I/O error.
    if (*got != n) return std::unexpected(rejected(std::string(short_text)));
    return {};
}

std::expected<void, OpenError> skip(sample_source::BufferedReader& reader, std::uint64_t bytes) {
    if (bytes == 0) return {};
    if (auto s = reader.seek(reader.position() + bytes); !s) return std::unexpected(OpenError{s.error(), true});
    return {};
}

std::expected<WavSpec, OpenError> parse_fmt(const unsigned char* p, std::uint32_t size) {
    WavSpec spec;
    std::uint16_t tag = le16(p);
    spec.channels = le16(p + 2);
    spec.sample_rate = le32(p + 4);
    const std::uint16_t block_align = le16(p + 12);
    spec.bits_per_sample = le16(p + 14);
    if (tag == FORMAT_EXTENSIBLE) {
        // Tests the size the chunk declares, not the bytes kept. The fields read below reach up to
        // offset 40, the full length of the caller's buffer.
        if (size < 40) return std::unexpected(rejected(ill_formed("invalid extensible fmt chunk size")));
        const std::uint16_t valid_bits = le16(p + 18);
        // The GUID starts at offset 24; its first two bytes are the tag, so the fixed tail is
        // compared from 26.
        if (!std::equal(SUBTYPE_TAIL.begin(), SUBTYPE_TAIL.end(), p + 26)) {
            return std::unexpected(rejected(UNSUPPORTED_TEXT));
        }
        tag = le16(p + 24);
        // Fewer valid bits than the container holds are fine, such as 24 in 32. The spec keeps the
        // container size, which sets both the byte width and the scale.
        if (valid_bits > spec.bits_per_sample) {
            return std::unexpected(rejected(ill_formed("valid bits per sample exceed the container size")));
        }
    }
    if (spec.channels == 0) return std::unexpected(rejected(ill_formed("number of channels is zero")));
    if (spec.sample_rate == 0) return std::unexpected(rejected(ill_formed("sample rate is zero")));
    if (tag == FORMAT_PCM) {
        if (spec.bits_per_sample > 32) return std::unexpected(OpenError{UNSUPPORTED_TEXT, false, true});
        if (spec.bits_per_sample < 1) return std::unexpected(rejected(UNSUPPORTED_TEXT));
        spec.format = SampleFormat::Int;
    } else if (tag == FORMAT_FLOAT) {
        if (spec.bits_per_sample != 32) return std::unexpected(rejected(UNSUPPORTED_TEXT));
        spec.format = SampleFormat::Float;
    } else {
        return std::unexpected(rejected(UNSUPPORTED_TEXT));
    }
    // Frames must be whole channel-by-sample blocks, as every reader here assumes.
    if (block_align != spec.channels * spec.bytes_per_sample()) {
        // Stereo at 24 bits must state 2 * 3 = 6 bytes per frame; a header that states 8 ends
        // here.
        return std::unexpected(rejected(UNSUPPORTED_TEXT));
    }
    return spec;
}

// One stored sample to f32.
template <std::size_t Width, bool Float>
float sample_at(const unsigned char* p) {
    if constexpr (Float) {
        float v;
        std::memcpy(&v, p, sizeof v);  // little-endian host
        return v;
    } else if constexpr (Width == 1) {
        // 8-bit samples are unsigned with silence at 128: 0 becomes -1.0 and 255 becomes 127/128.
        return static_cast<float>(static_cast<int>(p[0]) - 128) * (1.0f / 128.0f);
    } else if constexpr (Width == 2) {
        return static_cast<float>(static_cast<std::int16_t>(le16(p))) * (1.0f / 32768.0f);
    } else if constexpr (Width == 3) {
        // The three bytes go into the top of the word so that their sign bit lands in bit 31, and
        // the shift back down extends it: FF FF FF becomes 0xFFFFFF00, then -1.
        const auto v = static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) << 8) |
                                                 (static_cast<std::uint32_t>(p[1]) << 16) |
                                                 (static_cast<std::uint32_t>(p[2]) << 24));
        return static_cast<float>(v >> 8) * (1.0f / 8388608.0f);
    } else {
        // A float cannot hold all 32 bits, so the largest positive values round up to exactly 1.0.
        return static_cast<float>(static_cast<std::int32_t>(le32(p))) * (1.0f / 2147483648.0f);
    }
}

// Width and format are template parameters, so they are chosen once per block and not per sample.
// The stride covers all channels, which is how channels after the second are passed over.
template <std::size_t Width, bool Float>
void convert_frames(const unsigned char* src, std::size_t frames, std::size_t stride, float* left, float* right) {
    if (right == nullptr) {
        for (std::size_t f = 0; f < frames; ++f) left[f] = sample_at<Width, Float>(src + f * stride);
        return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        left[f] = sample_at<Width, Float>(src + f * stride);
        right[f] = sample_at<Width, Float>(src + f * stride + Width);
    }
}

}  // namespace

// Loops over chunks until "data" is met and returns without reading any of it. A "fmt " chunk must
// come first, because the sample count depends on its width; unknown chunks are skipped. Running
// out of chunks shows up as a short read of the next chunk header.
std::expected<WavReader, OpenError> WavReader::open(sample_source::BufferedReader& reader) {
    unsigned char head[12];
    if (auto r = read_exact(reader, head, 12, ill_formed("no RIFF tag found")); !r) return std::unexpected(r.error());
    if (std::memcmp(head, "RIFF", 4) != 0) return std::unexpected(rejected(ill_formed("no RIFF tag found")));
    if (std::memcmp(head + 8, "WAVE", 4) != 0) return std::unexpected(rejected(ill_formed("no WAVE tag found")));

    std::optional<WavSpec> format;
    for (;;) {
        unsigned char chunk[8];
        if (auto r = read_exact(reader, chunk, 8, ill_formed("no data chunk found")); !r) {
            return std::unexpected(r.error());
        }
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) return std::unexpected(rejected(ill_formed("invalid fmt chunk size")));
            unsigned char body[40] = {};
            // A 16-byte chunk fills only the start of the zeroed buffer; a chunk over 40 bytes is
            // cut to 40 and the rest skipped below.
            const std::uint32_t keep = std::min<std::uint32_t>(size, sizeof body);
            if (auto r = read_exact(reader, body, keep, ill_formed("fmt chunk ends early")); !r) {
                return std::unexpected(r.error());
            }
            auto parsed = parse_fmt(body, size);
            if (!parsed) return std::unexpected(parsed.error());
            format = *parsed;
            // Chunks are padded to an even length and the pad byte is not in the size: for size
            // 41, 40 bytes are kept and 1 + 1 skipped.
            if (auto s = skip(reader, std::uint64_t{size} - keep + (size & 1u)); !s) return std::unexpected(s.error());
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!format) return std::unexpected(rejected(ill_formed("missing fmt chunk")));
            // The width is at least 1 here, and a trailing part of a sample is dropped: 10 bytes
            // of 4-byte samples count as 2.
            return WavReader(reader, *format, size / format->bytes_per_sample());
        } else {
            if (auto s = skip(reader, std::uint64_t{size} + (size & 1u)); !s) return std::unexpected(s.error());
        }
    }
}

std::expected<void, std::string> WavReader::read_frames(std::size_t frames, float* left, float* right) {
    const std::size_t width = spec_.bytes_per_sample();
    const std::size_t stride = width * spec_.channels;
    const std::uint64_t count = std::uint64_t{frames} * spec_.channels;
    // Refuses the whole request instead of shortening it, before anything is read. With 10 samples
    // declared in stereo and 8 read, asking for 2 frames makes 12 and fails.
    if (samples_read_ + count > total_samples_) {
        return std::unexpected(ill_formed("read past the end of the data chunk"));
    }
    scratch_.resize(frames * stride);
    auto got = reader_->read(scratch_.data(), scratch_.size());
    if (!got) return std::unexpected(got.error());
    if (*got != scratch_.size()) {
        // Whole frames from earlier calls plus those in this short read: 200 stereo 16-bit samples
        // are 100 frames, and 50 more bytes at stride 4 add 12, so 112.
        const std::uint64_t seen = samples_read_ / spec_.channels + *got / stride;
        return std::unexpected(
            ill_formed(fmt::format("data ends after {} of {} frames", seen, total_samples_ / spec_.channels)));
    }
    samples_read_ += count;
    // A mono frame has no second sample, and reading one would take the next frame's bytes. The
    // caller's right buffer is then left unwritten.
    if (spec_.channels < 2) right = nullptr;
    const unsigned char* src = scratch_.data();
    if (spec_.format == SampleFormat::Float) {
        convert_frames<4, true>(src, frames, stride, left, right);
        return {};
    }
    switch (width) {
        case 1: convert_frames<1, false>(src, frames, stride, left, right); break;
        case 2: convert_frames<2, false>(src, frames, stride, left, right); break;
        case 3: convert_frames<3, false>(src, frames, stride, left, right); break;
        // Only width 4 is left, since parse_fmt accepts integers of 1 to 32 bits.
        default: convert_frames<4, false>(src, frames, stride, left, right); break;
    }
    return {};
}

}  // namespace wav_reader
