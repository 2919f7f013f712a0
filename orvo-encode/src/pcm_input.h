#pragma once
// The raw input: headerless interleaved 32-bit native-endian floats, read in
// chunks, plus the statistics behind "peak" and "clippedSamples".
// Threads: a PcmInput is read by one thread at a time: the caller's, or, for
// the length of a FLAC export, flac's reading thread while the caller leaves
// it alone (flac.h). InputStats: pure, any thread.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "encode_failure.h"

namespace pcm_input {

using encode_failure::EncodeFailure;

struct InputStats {
    std::uint64_t frames = 0;
    float peak = 0.0f;          // largest magnitude of a finite sample
    std::uint64_t clipped = 0;  // finite samples with magnitude above 1.0

    // Measures samples (not frames); non-finite ones are skipped.
    void observe(std::span<const float> samples);
};

class PcmInput {
public:
    static constexpr std::size_t READ_BUFFER_BYTES = 262144;

    // Opens and checks the input: "cannot open input", "cannot stat input",
    // "input is empty", or a size that is not whole frames.
    static std::expected<PcmInput, EncodeFailure> open(const std::filesystem::path& path, unsigned channels);

    PcmInput(PcmInput&& other) noexcept;
    PcmInput& operator=(PcmInput&&) = delete;
    PcmInput(const PcmInput&) = delete;
    ~PcmInput();

    unsigned channels() const { return channels_; }
    std::uint64_t total_frames() const { return total_frames_; }
    // Device and inode of the opened file, to recognise it under another name.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    // Clears `destination`, then fills it with up to `max_frames` interleaved
    // frames; 0 once every frame has been delivered.
    std::expected<std::size_t, EncodeFailure> read_frames(std::size_t max_frames, std::vector<float>& destination);
    // As read_frames, into the front of `destination`, which is not cleared or
    // resized first (a reused buffer is not zeroed before every read): at most
    // max_frames frames and no more than it holds; nothing past them changes.
    std::expected<std::size_t, EncodeFailure> read_frames_into(std::size_t max_frames, std::span<float> destination);

    // Reads the whole input in chunks of `chunk_frames`, measuring each chunk
    // before handing its samples to `action` (which returns
    // std::expected<void, EncodeFailure>). Ends at the first failure.
    template <class Action>
    std::expected<InputStats, EncodeFailure> for_each_chunk(std::size_t chunk_frames, Action&& action) {
        InputStats stats;
        std::vector<float> chunk;
        for (;;) {
            auto read = read_frames(chunk_frames, chunk);
            if (!read) return std::unexpected(read.error());
            if (*read == 0) return stats;
            stats.observe(chunk);
            if (auto done = action(std::span<const float>(chunk), *read); !done) return std::unexpected(done.error());
            stats.frames += *read;
        }
    }

private:
    PcmInput(int fd, unsigned channels, std::uint64_t total_frames, dev_t device, ino_t inode);
    // `last`: these bytes end the input.
    std::expected<void, EncodeFailure> read_exact(std::uint8_t* destination, std::size_t size, bool last);

    int fd_ = -1;
    unsigned channels_;
    std::uint64_t total_frames_;
    std::uint64_t delivered_ = 0;
    dev_t device_;
    ino_t inode_;
    std::vector<std::uint8_t> buffer_;
    std::size_t buffer_pos_ = 0;
    std::size_t buffer_len_ = 0;
};

}  // namespace pcm_input
