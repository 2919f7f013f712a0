/*
 * Streams raw float frames into a WAV file in one pass, holding one chunk in memory at a time.
 * encode_wav first checks that the total length fits, writes a header with zero sizes, then
 * repeats read, convert and write until the input is exhausted, counting the bytes as it goes.
 * Only then is the header built again with the real count, and its two size fields are written
 * over the placeholders. The size check, the header builder and that last step all depend on the
 * same header length, so the layout must change in all of them together.
 */
#include "wav.h"

#include <fmt/format.h>

#include "output_file.h"
#include "tpdf_dither.h"

namespace wav {

using encode_failure::os_error_text;

namespace {

// Counted in frames, so the buffers grow with the channel count: a full stereo chunk is 16384
// floats, or 49152 bytes once packed to 24 bits.
constexpr std::uint32_t CHUNK_FRAMES = 8192;

// Low byte first; bits above the sixteenth are dropped silently, so 0x1234 is stored as 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}
// Copies exactly four characters without looking for a terminator, which is why the "fmt " tag
// carries its trailing space.
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

unsigned bytes_per_sample(request::BitDepth depth) { return request::bits_of(depth) / 8; }

// Three or more channels need the long header even at 16 bits, and so does any other depth even in
// mono.
bool extensible(std::uint16_t channels, request::BitDepth depth) {
    return !(depth == request::BitDepth::Int16 && channels <= 2);
}

// 12 bytes of RIFF and WAVE, 8 of "fmt " header, a body of 16 or 40, and 8 of "data" header. It
// must equal what header_bytes emits.
std::size_t header_length(std::uint16_t channels, request::BitDepth depth) {
    return extensible(channels, depth) ? 68 : 44;
}

}  // namespace

// A non-zero os_error wins, and the description is then ignored.
EncodeFailure wav_error(const WavWriterError& error) {
    if (error.os_error != 0) return EncodeFailure::output_failed("cannot write WAV: " + os_error_text(error.os_error));
    return EncodeFailure::encode_failed("WAV encoding failed: " + error.description);
}

std::vector<std::uint8_t> header_bytes(std::uint16_t channels, std::uint32_t sample_rate, request::BitDepth depth,
                                       std::optional<std::uint32_t> data_bytes) {
    const bool ext = extensible(channels, depth);
    const unsigned b = bytes_per_sample(depth);
    const auto length = static_cast<std::uint32_t>(header_length(channels, depth));
    std::vector<std::uint8_t> out;
    out.reserve(length);
    put_tag(out, "RIFF");
    // The RIFF size leaves out the tag and the size field itself: 400 data bytes behind a 44-byte
    // header give 436.
    put_u32(out, data_bytes ? *data_bytes + length - 8 : 0);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, ext ? 40 : 16);
    put_u16(out, ext ? 0xFFFE : 1);
    put_u16(out, channels);
    put_u32(out, sample_rate);
    // Bytes per second, then bytes per frame: 16-bit stereo at 44100 gives 176400 and 4.
    put_u32(out, sample_rate * channels * b);
    put_u16(out, channels * b);
    put_u16(out, 8 * b);
    if (ext) {
        // 22 bytes of extension follow: 2 for the valid bits, 4 for the channel mask and 16 for
        // the sub-format.
        put_u16(out, 22);
        put_u16(out, 8 * b);
        // Sets one bit per channel from the lowest up, so 2 channels give 3 and 6 give 63. The
        // shift needs fewer than 32 channels.
        put_u32(out, (1u << channels) - 1);
        const std::uint8_t sub_format[16] = {depth == request::BitDepth::Float32 ? std::uint8_t{3} : std::uint8_t{1},
                                             0x00,
                                             0x00,
                                             0x00,
                                             0x00,
                                             0x00,
                                             0x10,
                                             0x00,
                                             0x80,
                                             0x00,
                                             0x00,
                                             0xAA,
                                             0x00,
                                             0x38,
                                             0x9B,
                                             0x71};
        out.insert(out.end(), sub_format, sub_format + 16);
    }
    put_tag(out, "data");
    // This must stay the last field, because encode_wav finds it four bytes before the end of the
    // header.
    put_u32(out, data_bytes.value_or(0));
    return out;
}

// Computed in 64 bits. The RIFF size exceeds the data size by 36 or 60, so testing it covers both
// fields. For 16-bit stereo the limit is 1073741814 frames, giving 4294967292; one more frame
// would wrap.
bool fits_size_fields(std::uint64_t frames, unsigned channels, request::BitDepth depth) {
    const std::uint64_t data = frames * channels * bytes_per_sample(depth);
    const std::uint64_t riff = data + header_length(static_cast<std::uint16_t>(channels), depth) - 8;
    return riff <= 0xFFFFFFFFull;
}

std::expected<pcm_input::InputStats, EncodeFailure> encode_wav(const request::EncodeRequest& request,
                                                               pcm_input::PcmInput& input,
                                                               const std::filesystem::path& temporary) {
    const auto depth = std::get<request::Wav>(request.format).bit_depth;
    const unsigned b = bytes_per_sample(depth);
    // Refused before the file exists: larger data would wrap the size fields.
    if (!fits_size_fields(input.total_frames(), request.channels, depth)) {
        return std::unexpected(EncodeFailure::invalid_input(
            fmt::format("input too long for WAV: {} bytes of samples exceed the format's 32-bit size fields",
                        input.total_frames() * request.channels * b)));
    }
    auto io = [](int os_error) { return std::unexpected(wav_error({os_error, {}})); };

    auto created = output_file::BufferedFile::create(temporary);
    if (!created) return io(created.error());
    output_file::BufferedFile& file = *created;
    const auto header = header_bytes(request.channels, request.sample_rate, depth);
    if (auto ok = file.write(header); !ok) return io(ok.error());

    // One generator serves the whole file, so its sequence runs on across chunks and the chunk
    // size does not affect the samples. Float output is not dithered.
    std::optional<tpdf_dither::TpdfDither> dither;
    if (depth != request::BitDepth::Float32) dither.emplace(request::bits_of(depth));

    pcm_input::InputStats stats;
    std::uint32_t data_bytes = 0;
    std::vector<float> chunk;
    std::vector<std::uint8_t> bytes;
    std::vector<std::int32_t> integers;
    for (;;) {
        auto read = input.read_frames(CHUNK_FRAMES, chunk);
        if (!read) return std::unexpected(read.error());
        if (*read == 0) break;
        std::span<const std::uint8_t> out;
        if (!dither) {
            stats.observe(chunk);
            // Float samples go out as their own bytes.
            out = std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size() * sizeof(float));
        } else {
            integers.resize(chunk.size());
            dither->quantise_measuring(chunk, integers.data(), stats.peak, stats.clipped);
            bytes.resize(chunk.size() * b);
            tpdf_dither::pack_little_endian(integers, b, bytes.data());
            out = bytes;
        }
        if (auto ok = file.write(out); !ok) return io(ok.error());
        data_bytes += static_cast<std::uint32_t>(out.size());  // bounded by fits_size_fields
        stats.frames += *read;
    }

    const auto final_header = header_bytes(request.channels, request.sample_rate, depth, data_bytes);
    const std::size_t length = final_header.size();
    // Buffered samples have to reach the file before the position moves, and each patched field
    // before the next seek. Offset 4 is the RIFF size, just behind its tag.
    if (auto ok = file.flush(); !ok) return io(ok.error());
    if (auto ok = file.seek(4); !ok) return io(ok.error());
    if (auto ok = file.write(std::span(final_header).subspan(4, 4)); !ok) return io(ok.error());
    if (auto ok = file.flush(); !ok) return io(ok.error());
    if (auto ok = file.seek(length - 4); !ok) return io(ok.error());
    if (auto ok = file.write(std::span(final_header).subspan(length - 4, 4)); !ok) return io(ok.error());
    if (auto ok = file.flush(); !ok) return io(ok.error());
    return stats;
}

}  // namespace wav
