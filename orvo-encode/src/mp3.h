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
// value with its sign (it counts as clipped already, and "peak" stays the
// input's). LAME takes 1.0 as full scale, and LAME 3.100 aborts on an
// assertion once a granule needs more bits than the bitrate gives at its
// coarsest step. Measured with this writer's settings (every bitrate, mono and
// stereo with equal, independent and opposite channels, 44.1 and 48 kHz;
// impulses, impulse trains, squares, sines, uniform and +-A noise with each
// value held for 1, 2, 3, 4, 6 or 8 samples, and bursts of that noise at 12.5
// to 75 % duty over 10 to 160 ms), the smallest amplitude that aborted was
// 12835, over 460 random draws of the worst shape: +-A noise with each value
// held for 2 samples, on for 20 ms in every 40 ms, at 48 kHz 64 kbit/s mono
// (13139 at 128 kbit/s stereo, 14692 at 44.1 kHz, nothing under 23000 at the
// higher bitrates). This bound is 3.1 times under it, room for shapes not
// measured; 16-bit sample values handed in as floats (up to 32768) are bounded.
constexpr float MAX_SAMPLE_MAGNITUDE = 4096.0f;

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
