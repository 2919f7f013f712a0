#pragma once
// WAV output: a RIFF header, one "fmt " chunk and one "data" chunk, nothing
// else. 16-bit (at most stereo) uses the plain 44-byte header; 24-bit and
// 32-bit float use the 68-byte extensible one.
// Threads: encode_wav runs on the caller's thread, which reads `input`,
// dithers and writes the file; it starts no thread. wav_error, header_bytes
// and fits_size_fields: pure, any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "encode_failure.h"
#include "pcm_input.h"
#include "request.h"

namespace wav {

using encode_failure::EncodeFailure;

// A failure of the WAV writer: an operating-system error (os_error != 0) or
// a value the writer refuses.
struct WavWriterError {
    int os_error = 0;
    std::string description;
};

// "cannot write WAV: {}" (output_failed) for I/O, else "WAV encoding failed: {}".
EncodeFailure wav_error(const WavWriterError& error);

// Header bytes of a finished file holding `data_bytes` of samples, or, with
// none, the placeholder written first (both size fields 0).
std::vector<std::uint8_t> header_bytes(std::uint16_t channels, std::uint32_t sample_rate, request::BitDepth depth,
                                       std::optional<std::uint32_t> data_bytes = std::nullopt);

// Whether `frames` fit the 32-bit RIFF and data size fields.
bool fits_size_fields(std::uint64_t frames, unsigned channels, request::BitDepth depth);

std::expected<pcm_input::InputStats, EncodeFailure> encode_wav(const request::EncodeRequest& request,
                                                               pcm_input::PcmInput& input,
                                                               const std::filesystem::path& temporary);

}  // namespace wav
