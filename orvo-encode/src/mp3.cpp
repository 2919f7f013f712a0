/*
 * Turns the input's float samples into an MP3 file, one chunk at a time. encode_mp3 configures
 * LAME before it creates the file, then passes each chunk through lame_samples, the encoder and
 * write_bytes. Once the input ends, it drains the encoder, writes the tag over the start of the
 * file and flushes the file, in that order. The first failure ends the run and comes back as an
 * EncodeFailure whose kind tells bad input, encoder trouble and output trouble apart.
 */
#include "mp3.h"

#include <lame/lame.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace mp3 {

using encode_failure::os_error_text;

namespace {

// Closes the encoder on every return path of encode_mp3, early errors included.
struct LameDeleter {
    void operator()(lame_global_flags* flags) const { lame_close(flags); }
};
using LameHandle = std::unique_ptr<lame_global_flags, LameDeleter>;

// Capacity handed to LAME: the buffer only grows, and LAME's size argument is an int.
void grow(std::vector<unsigned char>& buffer, std::size_t capacity) {
    if (buffer.size() < capacity) buffer.resize(capacity);
}

// LAME asserts on NaN and infinity, so they become zero here, as the integer
// writers make them; finite values pass unchanged up to MAX_SAMPLE_MAGNITUDE
// and are bounded to it beyond, short of where LAME asserts (mp3.h).
std::span<const float> lame_samples(std::span<const float> samples, std::vector<float>& scratch) {
    // The returned span points into scratch, so it holds only until the next call with the same
    // vector.
    scratch.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float x = samples[i];
        // The finite test has to come first: std::clamp would pass NaN through and turn infinity
        // into the bound. 5000.0 becomes 4096.0, while 1.5 stays 1.5.
        scratch[i] = std::isfinite(x) ? std::clamp(x, -MAX_SAMPLE_MAGNITUDE, MAX_SAMPLE_MAGNITUDE) : 0.0f;
    }
    return scratch;
}

}  // namespace

// The quarter is rounded up: 8192 frames give 8192 + 2048 + 7200 = 17440 bytes, and 5 frames give
// 5 + 1 + 1 + 7200 = 7207.
std::size_t buffer_capacity_for(std::size_t frames) { return frames + frames / 4 + (frames % 4 != 0 ? 1 : 0) + 7200; }

std::string setup_error_text(int code) {
    switch (code) {
        case -1: return "error";
        case -10: return "alloc failure";
        case -11: return "bad bitrate";
        case -12: return "bad sample frequency";
        case -13: return "internal error";
        default: return fmt::format("error code={}", code);
    }
}

// Kept apart from setup_error_text because the same number means something else here: -1 is a full
// buffer, not a general error.
std::string encode_error_text(int code) {
    switch (code) {
        case -1: return "output buffer is insufficient for encoder output";
        case -2: return "alloc failure";
        case -3: return "attempt to use uninitialized encoder";
        case -4: return "psycho acoustic problems";
        default: return fmt::format("error code={}", code);
    }
}

std::expected<void, EncodeFailure> write_bytes(output_file::BufferedFile& file, std::span<const std::uint8_t> bytes) {
    if (auto ok = file.write(bytes); !ok)
        return std::unexpected(EncodeFailure::output_failed("cannot write MP3: " + os_error_text(ok.error())));
    return {};
}

std::expected<pcm_input::InputStats, EncodeFailure> encode_mp3(const request::EncodeRequest& request,
                                                               pcm_input::PcmInput& input,
                                                               const std::filesystem::path& temporary) {
    // Checked before the file is created, so a refused input leaves no output behind; 1375 frames
    // are refused, 1376 go on.
    if (input.total_frames() < MIN_FRAMES) {
        return std::unexpected(EncodeFailure::invalid_input(
            fmt::format("MP3 export needs at least {} frames of audio, got {}", MIN_FRAMES, input.total_frames())));
    }
    LameHandle lame(lame_init());
    if (!lame) return std::unexpected(EncodeFailure::encode_failed("LAME could not start"));
    // The request must hold the Mp3 format; std::get throws on another alternative.
    const auto bitrate = static_cast<int>(std::get<request::Mp3>(request.format).bitrate);
    const int results[] = {
        lame_set_num_channels(lame.get(), request.channels),
        lame_set_in_samplerate(lame.get(), static_cast<int>(request.sample_rate)),
        lame_set_brate(lame.get(), bitrate),
        lame_set_mode(lame.get(), request.channels == 1 ? MONO : JOINT_STEREO),
        lame_set_quality(lame.get(), 2),
    };
    // All the setters have run by now; the first negative result in array order is the one
    // reported.
    for (int result : results) {
        if (result < 0)
            return std::unexpected(EncodeFailure::encode_failed("LAME setup failed: " + setup_error_text(result)));
    }
    // Has to follow the setters, whose values it puts into effect, and precede the first encode
    // call.
    if (int result = lame_init_params(lame.get()); result < 0) {
        return std::unexpected(EncodeFailure::encode_failed("LAME setup failed: " + setup_error_text(result)));
    }

    auto created = output_file::BufferedFile::create(temporary);
    if (!created)
        return std::unexpected(EncodeFailure::output_failed("cannot create MP3: " + os_error_text(created.error())));
    output_file::BufferedFile& file = *created;

    // Both vectors live outside the callback so that their memory is reused from chunk to chunk.
    std::vector<unsigned char> encoded;
    std::vector<float> bounded;
    auto stats = input.for_each_chunk(
        CHUNK_FRAMES, [&](std::span<const float> samples, std::size_t frames) -> std::expected<void, EncodeFailure> {
            grow(encoded, buffer_capacity_for(frames));
            const int capacity = static_cast<int>(encoded.size());
            // LAME counts samples per channel, so this is the frame count; a stereo chunk holds 2
            // * n floats.
            const int n = static_cast<int>(frames);
            // LAME's float scale has 1.0 as full scale, so overs within the bound go in as read.
            const float* in = lame_samples(samples, bounded).data();
            const int result =
                request.channels == 1
                    ? lame_encode_buffer_ieee_float(lame.get(), in, nullptr, n, encoded.data(), capacity)
                    : lame_encode_buffer_interleaved_ieee_float(lame.get(), in, n, encoded.data(), capacity);
            if (result < 0)
                return std::unexpected(
                    EncodeFailure::encode_failed("MP3 encoding failed: " + encode_error_text(result)));
            // A result of 0 is no error: LAME may hold samples back until it has enough for a
            // frame, and the span is then empty.
            return write_bytes(file, std::span(encoded.data(), static_cast<std::size_t>(result)));
        });
    if (!stats) return std::unexpected(stats.error());

    // lame_encode_flush pads and writes the last partial frame; the no-gap
    // flush would leave the end of the input out of the file.
    grow(encoded, 7200);
    // Must come after the last chunk and before the tag is fetched, since the tag describes the
    // finished stream.
    const int flushed = lame_encode_flush(lame.get(), encoded.data(), static_cast<int>(encoded.size()));
    if (flushed < 0)
        return std::unexpected(EncodeFailure::encode_failed("MP3 flush failed: " + encode_error_text(flushed)));
    if (auto ok = write_bytes(file, std::span(encoded.data(), static_cast<std::size_t>(flushed))); !ok) {
        return std::unexpected(ok.error());
    }

    if (lame_get_bWriteVbrTag(lame.get()) != 0) {
        // Called with no buffer, LAME returns the size the tag needs; 0 means there is no tag, and
        // the file stays as written.
        const std::size_t size = lame_get_lametag_frame(lame.get(), nullptr, 0);
        std::vector<unsigned char> tag(size);
        const std::size_t written = size > 0 ? lame_get_lametag_frame(lame.get(), tag.data(), tag.size()) : 0;
        // LAME also returns the needed size when the buffer is too small, so a value above
        // tag.size() means nothing was copied.
        if (written > 0 && written <= tag.size()) {
            // The tag replaces the placeholder frame LAME put out at the start of the stream, so
            // the audio after it is untouched.
            if (auto ok = file.seek(0); !ok) {
                return std::unexpected(
                    EncodeFailure::output_failed("cannot rewrite MP3 tag: " + os_error_text(ok.error())));
            }
            if (auto ok = write_bytes(file, std::span(tag.data(), written)); !ok) return std::unexpected(ok.error());
        }
    }
    // Output is buffered, so a write error may show up only here; without this check a truncated
    // file could be reported as a success.
    if (auto ok = file.flush(); !ok)
        return std::unexpected(EncodeFailure::output_failed("cannot flush MP3: " + os_error_text(ok.error())));
    return *stats;
}

}  // namespace mp3
