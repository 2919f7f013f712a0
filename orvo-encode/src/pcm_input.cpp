/*
 * Opens a raw float file, checks that it holds whole frames, and hands them out front to back,
 * with peak and clipping measured separately. The frame count is fixed from the size at opening
 * and deliveries are counted against it, so bytes appended later are not read and a file that
 * shrinks ends in a read failure. Both frame readers end in read_exact, which serves small
 * requests through a buffer and large ones straight from the descriptor.
 */
#include "pcm_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <fmt/format.h>

namespace pcm_input {

using encode_failure::os_error_text;

void InputStats::observe(std::span<const float> samples) {
    // Running values stay in locals: peak is a float like the samples, so storing it on each pass
    // could force the compiler to assume the samples had changed.
    float peak_now = peak;
    std::uint64_t clipped_now = clipped;
    // Branch-free: NaN fails both comparisons and infinity is above FLT_MAX.
    for (float x : samples) {
        const float magnitude = std::fabs(x);
        const bool finite = magnitude <= std::numeric_limits<float>::max();
        // A non-finite sample counts as 0.0 here, which can never raise the peak.
        peak_now = std::max(peak_now, finite ? magnitude : 0.0f);
        // Exactly 1.0 or -1.0 is full scale and not clipped; only a magnitude above it counts.
        clipped_now += (finite && magnitude > 1.0f) ? 1 : 0;
    }
    peak = peak_now;
    clipped = clipped_now;
}

std::expected<PcmInput, EncodeFailure> PcmInput::open(const std::filesystem::path& path, unsigned channels) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(EncodeFailure::invalid_input("cannot open input: " + os_error_text(errno)));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // errno is saved first because close may overwrite it.
        int error = errno;
        ::close(fd);
        return std::unexpected(EncodeFailure::invalid_input("cannot stat input: " + os_error_text(error)));
    }
    // PcmInput owns the descriptor from here on, so every road closes it.
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    // `channels` must not be zero, as the size is divided by this. For stereo a frame is 8 bytes:
    // 80 bytes give 10 frames, while 84 leave a remainder of 4 and are refused below.
    const std::uint64_t frame_bytes = 4ull * channels;
    PcmInput input(fd, channels, size / frame_bytes, info.st_dev, info.st_ino);
    if (size == 0) return std::unexpected(EncodeFailure::invalid_input("input is empty"));
    if (size % frame_bytes != 0) {
        return std::unexpected(EncodeFailure::invalid_input(
            fmt::format("input length {} is not a multiple of {} bytes per frame", size, frame_bytes)));
    }
    return input;
}

PcmInput::PcmInput(int fd, unsigned channels, std::uint64_t total_frames, dev_t device, ino_t inode)
    : fd_(fd), channels_(channels), total_frames_(total_frames), device_(device), inode_(inode) {}

PcmInput::PcmInput(PcmInput&& other) noexcept
    : fd_(other.fd_),
      channels_(other.channels_),
      total_frames_(other.total_frames_),
      delivered_(other.delivered_),
      device_(other.device_),
      inode_(other.inode_),
      buffer_(std::move(other.buffer_)),
      buffer_pos_(other.buffer_pos_),
      buffer_len_(other.buffer_len_) {
    // Marks the source as empty, so that its destructor does not close the descriptor now owned
    // here.
    other.fd_ = -1;
}

PcmInput::~PcmInput() {
    if (fd_ >= 0) ::close(fd_);
}

// Fills all `size` bytes or fails. A failure may come after part of the destination was written
// and the file position moved, so the call cannot simply be repeated.
std::expected<void, EncodeFailure> PcmInput::read_exact(std::uint8_t* destination, std::size_t size, bool last) {
    auto read_some = [&](std::uint8_t* into, std::size_t capacity) -> std::expected<std::size_t, EncodeFailure> {
        for (;;) {
            ssize_t n = ::read(fd_, into, capacity);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return std::unexpected(EncodeFailure::invalid_input("cannot read input: " + os_error_text(errno)));
        }
    };
    while (size > 0) {
        // Buffered bytes come before the descriptor's position in the file, so they must be used
        // up before any further read or samples would arrive out of order.
        if (buffer_pos_ < buffer_len_) {
            std::size_t take = std::min(size, buffer_len_ - buffer_pos_);
            std::memcpy(destination, buffer_.data() + buffer_pos_, take);
            buffer_pos_ += take;
            destination += take;
            size -= take;
            continue;
        }
        std::size_t got = 0;
        // The threshold is 65536 bytes. A large request that begins with buffered bytes is judged
        // by what remains of it after they are copied.
        if (size >= READ_BUFFER_BYTES / 4 || last) {
            // Large requests (a stereo chunk and up) bypass the buffer rather
            // than copy twice, and so does the one that ends the input: no
            // later read could use what the buffer would hold.
            auto n = read_some(destination, size);
            if (!n) return std::unexpected(n.error());
            got = *n;
            destination += got;
            size -= got;
        } else {
            buffer_.resize(READ_BUFFER_BYTES);
            auto n = read_some(buffer_.data(), READ_BUFFER_BYTES);
            if (!n) return std::unexpected(n.error());
            got = *n;
            buffer_pos_ = 0;
            buffer_len_ = got;
        }
        // End of file before the bytes promised by the size at opening. A short read that returned
        // something just goes round the loop again.
        if (got == 0)
            return std::unexpected(EncodeFailure::invalid_input("cannot read input: failed to fill whole buffer"));
    }
    return {};
}

std::expected<std::size_t, EncodeFailure> PcmInput::read_frames(std::size_t max_frames,
                                                                std::vector<float>& destination) {
    destination.clear();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total_frames_ - delivered_, max_frames));
    destination.resize(n * channels_);
    auto read = read_frames_into(n, destination);
    // On failure the vector is emptied, so partly read samples cannot be taken for audio.
    if (!read) destination.clear();
    return read;
}

std::expected<std::size_t, EncodeFailure> PcmInput::read_frames_into(std::size_t max_frames,
                                                                     std::span<float> destination) {
    if (delivered_ >= total_frames_) return 0;
    // Only whole frames are read: a span of 7 floats holds 3 stereo frames. With room for none the
    // result is 0, the same as at the end of the input, so callers must offer at least one frame.
    const std::size_t room = std::min(max_frames, destination.size() / channels_);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total_frames_ - delivered_, room));
    // Floats are in the machine's own byte order, so the bytes go straight in.
    const bool last = delivered_ + n == total_frames_;
    if (auto filled =
            read_exact(reinterpret_cast<std::uint8_t*>(destination.data()), n * channels_ * sizeof(float), last);
        !filled) {
        return std::unexpected(filled.error());
    }
    // Counted only after the complete read, so a failed one delivers nothing.
    delivered_ += n;
    return n;
}

}  // namespace pcm_input
