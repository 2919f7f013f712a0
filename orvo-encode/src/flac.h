#pragma once
// FLAC output: our own 42-byte header (fLaC + STREAMINFO, the only metadata),
// then the frames of libFLAC's stream encoder with its own metadata dropped.
// The header is rewritten at the end with the MD5 signature, the frame sizes
// and the sample count.
// Threads: the encode functions run on the caller's thread, which drives
// libFLAC and so also runs its write callback and write_bytes. For the length
// of the call they start one reading thread that reads `input`, dithers,
// measures and signs the samples a block ahead, and join it before returning;
// the caller does not touch `input` meanwhile. With one usable CPU, or when no
// thread can be started, that work runs on the caller's thread instead.
// stream_header_bytes and size_bound: pure, any thread.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "encode_failure.h"
#include "output_file.h"
#include "pcm_input.h"
#include "request.h"

namespace flac {

using encode_failure::EncodeFailure;

constexpr std::uint32_t BLOCK_SIZE = 4096;
// Frames handed to libFLAC at a time (whole FLAC blocks), and frames read
// and converted at a time on the way.
constexpr std::uint32_t PIPELINE_FRAMES = 8 * BLOCK_SIZE;
constexpr std::uint32_t READ_FRAMES = 8192;
constexpr unsigned LPC_ORDER = 10;
constexpr unsigned QLP_COEFF_PRECISION = 15;
constexpr const char* APODIZATION = "tukey(0.4)";
// Rice partition orders searched (libFLAC's default-level range).
constexpr unsigned MAX_RESIDUAL_PARTITION_ORDER = 5;

struct StreamInfo {
    std::uint16_t min_block_size = BLOCK_SIZE;
    std::uint16_t max_block_size = BLOCK_SIZE;
    std::uint32_t min_frame_size = 0xFFFFFFFFu;
    std::uint32_t max_frame_size = 0;
    std::uint32_t sample_rate = 0;
    std::uint8_t channels = 0;
    std::uint8_t bits_per_sample = 0;
    std::uint64_t total_samples = 0;  // per channel
    std::array<std::uint8_t, 16> md5{};
};

constexpr std::size_t HEADER_BYTES = 42;
std::array<std::uint8_t, HEADER_BYTES> stream_header_bytes(const StreamInfo& info);

// Largest FLAC file accepted: raw integer PCM size * 1.5 + 65536 bytes.
std::uint64_t size_bound(std::uint64_t frames, unsigned channels, unsigned bits_per_sample);

// Appends to the buffered output: "cannot write FLAC: {}" (output_failed).
std::expected<void, EncodeFailure> write_bytes(output_file::BufferedFile& file, std::span<const std::uint8_t> bytes);

std::expected<pcm_input::InputStats, EncodeFailure> encode_flac_bounded(const request::EncodeRequest& request,
                                                                        pcm_input::PcmInput& input,
                                                                        const std::filesystem::path& temporary);

// As encode_flac_bounded, with the size bound given.
std::expected<pcm_input::InputStats, EncodeFailure> encode_flac_with_bound(const request::EncodeRequest& request,
                                                                           pcm_input::PcmInput& input,
                                                                           const std::filesystem::path& temporary,
                                                                           std::uint64_t bound);

}  // namespace flac
