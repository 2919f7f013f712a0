/*
 * Builds the header and sample bytes in memory and writes no file itself. header fills a fixed
 * array through a Writer whose position advances with each field, so the order of calls is the
 * layout. The data size must be known beforehand, as nothing is patched later.
 */
#include "support/float_wav.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace float_wav {
namespace {

// The IEEE float sub-format 00000003-0000-0010-8000-00AA00389B71 as stored.
constexpr std::array<std::uint8_t, 16> IEEE_FLOAT_GUID = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Has no bounds check: the fields written by header must add up to exactly HEADER_BYTES.
struct Writer {
    std::array<std::byte, HEADER_BYTES>& out;
    std::size_t at = 0;

    // The array type admits only four-character literals; the terminator is not written.
    void text(const char (&tag)[5]) {
        for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::byte>(tag[i]);
    }
    void u16(std::uint16_t v) {
        out[at++] = static_cast<std::byte>(v & 0xFF);
        out[at++] = static_cast<std::byte>(v >> 8);
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
    }
};

std::uint32_t channel_mask(std::uint16_t channels, ChannelMask mask) {
    const std::uint32_t bits = std::min<std::uint32_t>(channels, mask == ChannelMask::AtMostEighteenBits ? 18 : 32);
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. Two channels give 0x3;
    // 20 channels capped at 18 bits give 0x3FFFF.
    return bits == 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << bits) - 1;
}

}  // namespace

std::array<std::byte, HEADER_BYTES> header(std::uint16_t channels, std::uint32_t sample_rate, std::uint32_t data_bytes,
                                           ChannelMask mask) noexcept {
    std::array<std::byte, HEADER_BYTES> out{};
    Writer w{out};
    w.text("RIFF");
    // The RIFF size leaves out its own tag and size field: 68 - 8 = 60.
    w.u32(60 + data_bytes);
    w.text("WAVE");
    w.text("fmt ");
    w.u32(40);
    w.u16(0xFFFE);
    w.u16(channels);
    w.u32(sample_rate);
    // Bytes per second: 48000 Hz in stereo gives 384000, with 8 bytes per frame in the next field.
    w.u32(sample_rate * channels * 4);
    w.u16(static_cast<std::uint16_t>(channels * 4));
    w.u16(32);
    // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of sub-format.
    w.u16(22);
    w.u16(32);
    w.u32(channel_mask(channels, mask));
    for (const std::uint8_t b : IEEE_FLOAT_GUID) out[w.at++] = static_cast<std::byte>(b);
    w.text("data");
    w.u32(data_bytes);
    return out;
}

void append_samples(std::vector<std::byte>& out, std::span<const float> samples) {
    if (samples.empty()) return;
    const std::size_t start = out.size();
    out.resize(start + samples.size() * 4);
    // Taken after the resize, which may move the storage.
    std::byte* dst = out.data() + start;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(dst, samples.data(), samples.size() * 4);
    } else {
        for (const float s : samples) {
            const auto bits = std::bit_cast<std::uint32_t>(s);
            for (int i = 0; i < 4; ++i) *dst++ = static_cast<std::byte>((bits >> (8 * i)) & 0xFF);
        }
    }
}

}  // namespace float_wav
