#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace output_file {

std::expected<BufferedFile, int> BufferedFile::create(const std::filesystem::path& path) {
    // Whatever sits at the name is removed first, so a symbolic link or a second
    // name of another file there cannot send the export into that file or
    // truncate it; O_NOFOLLOW refuses a link that appears in between. When the
    // removal is not allowed, opening decides as before.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(errno);
    return BufferedFile(fd);
}

BufferedFile::BufferedFile(int fd) : fd_(fd) { buffer_.reserve(CAPACITY); }

BufferedFile::BufferedFile(BufferedFile&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
    other.fd_ = -1;
}

BufferedFile::~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, int> BufferedFile::write_all(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(EIO);
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, int> BufferedFile::write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > CAPACITY) {
        if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= CAPACITY) return write_all(bytes.data(), bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

std::expected<void, int> BufferedFile::flush() {
    auto written = write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return written;
}

std::expected<void, int> BufferedFile::seek(std::uint64_t offset) {
    if (auto flushed = flush(); !flushed) return flushed;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(errno);
    return {};
}

}  // namespace output_file
