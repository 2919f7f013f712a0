#pragma once
// MP3 output through libmp3lame: constant bitrate, mono or joint stereo, the
// whole tail flushed, and LAME's tag frame written back over the first frame.
// Threads: encode_mp3 runs on the caller's thread, which reads `input`, drives
// LAME and writes the file; it starts no thread. write_bytes: the thread that
// owns `file`. buffer_capacity_for and the error texts: pure, any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "encode_failure.h"
#include "output_file.h"
#include "pcm_input.h"
#include "request.h"

namespace mp3 {

using encode_failure::EncodeFailure;

// Shorter inputs are refused before LAME starts.
constexpr std::uint64_t MIN_FRAMES = 1376;
constexpr std::size_t CHUNK_FRAMES = 8192;
// Largest sample magnitude handed to LAME; a sample beyond it goes in as this
// value (it counts as clipped already). LAME takes 1.0 as full scale and
// asserts once a granule needs more bits than the bitrate gives at its
// coarsest step. Measured with LAME 3.100 (impulses, full-scale squares,
// white and +-A noise, noise bursts; every bitrate, mono and stereo, 44.1 and
// 48 kHz), the smallest amplitude that aborted was 19884 (+-A noise bursts at
// 64 kbit/s mono): this is well under half of it. 16-bit values handed in as
// floats are bounded too, since dense ones abort LAME from about 20000.
constexpr float MAX_SAMPLE_MAGNITUDE = 8192.0f;

// LAME's worst case for one call of n frames: 1.25 n + 7200 bytes.
std::size_t buffer_capacity_for(std::size_t frames);

// Texts of LAME's negative results.
std::string setup_error_text(int code);
std::string encode_error_text(int code);

// Appends to the buffered output: "cannot write MP3: {}" (output_failed).
std::expected<void, EncodeFailure> write_bytes(output_file::BufferedFile& file, std::span<const std::uint8_t> bytes);

std::expected<pcm_input::InputStats, EncodeFailure> encode_mp3(const request::EncodeRequest& request,
                                                               pcm_input::PcmInput& input,
                                                               const std::filesystem::path& temporary);

}  // namespace mp3
