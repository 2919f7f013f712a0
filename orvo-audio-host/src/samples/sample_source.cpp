/*
 * Reads files through a POSIX descriptor and puts a read buffer on top. FdSource turns failed
 * system calls into error texts, while BufferedReader serves bytes from memory and goes back to
 * its source when they run out. The unread bytes are those from begin_ to end_, and position_ -
 * begin_ is the file offset of the buffer's first byte; seek relies on this. A reader counts from
 * 0, so its source must start at offset 0 and be moved by nobody else.
 */
#include "samples/sample_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace sample_source {

std::string os_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text);
}

FdSource::~FdSource() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> FdSource::read(void* out, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, out, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A signal arrived before any byte was read; this is no file error, so the call is
        // repeated.
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
    }
}

std::expected<void, std::string> FdSource::seek(std::uint64_t offset) {
    // off_t is signed, so a larger offset could turn negative in the cast below.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return std::unexpected(os_error_text(EINVAL));
    }
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return std::unexpected(os_error_text(errno));
    }
    return {};
}

std::expected<std::uint64_t, std::string> FdSource::length() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(os_error_text(errno));
    return static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
}

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity) : source_(source), buffer_(capacity) {}

std::expected<std::size_t, std::string> BufferedReader::read(void* out, std::size_t size) {
    auto* dst = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
        if (begin_ < end_) {
            const std::size_t take = std::min(size - done, end_ - begin_);
            std::memcpy(dst + done, buffer_.data() + begin_, take);
            begin_ += take;
            done += take;
            position_ += take;
            continue;
        }
        const std::size_t want = size - done;
        // Large remainders skip the buffer and its extra copy. With a capacity of 4096, 1000 bytes
        // buffered and 10000 requested, 1000 are copied and 9000 read directly; if the source
        // returns only 6000, the last 3000 go through a refill.
        if (want >= buffer_.size()) {
            auto n = source_.read(dst + done, want);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) {
                at_end_ = true;
                break;
            }
            done += *n;
            position_ += *n;
            // The buffer holds older bytes than those just read. Without this reset, seek would
            // place them at the wrong offset.
            begin_ = end_ = 0;
            continue;
        }
        auto n = source_.read(buffer_.data(), buffer_.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            at_end_ = true;
            break;
        }
        begin_ = 0;
        end_ = *n;
    }
    return done;
}

std::expected<void, std::string> BufferedReader::seek(std::uint64_t offset) {
    // Within the buffered bytes: move the cursor only.
    const std::uint64_t buffered_start = position_ - begin_;
    // The end is included: after loading bytes 0 to 4095, a seek to 4096 only empties the buffer,
    // because the source already stands there.
    if (offset >= buffered_start && offset <= buffered_start + end_) {
        begin_ = static_cast<std::size_t>(offset - buffered_start);
        position_ = offset;
        at_end_ = false;
        return {};
    }
    auto sought = source_.seek(offset);
    // On failure the buffer and position_ stay as they were.
    if (!sought) return sought;
    begin_ = end_ = 0;
    position_ = offset;
    at_end_ = false;
    return {};
}

}  // namespace sample_source
