#pragma once
// Byte sources for sample decoding. A decode reads its file only through one
// of these, so the checked descriptor is the only thing read, and tests can
// put a failing source in its place.
// Threads: a source or reader is used by one decode at a time, on
// whichever thread runs it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace sample_source {

// A readable, seekable file. Errors are the operating system's texts.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes into `out`; 0 only at the end of the file.
    virtual std::expected<std::size_t, std::string> read(void* out, std::size_t size) = 0;
    // Moves to an absolute offset.
    virtual std::expected<void, std::string> seek(std::uint64_t offset) = 0;
    // Length of the file in bytes.
    virtual std::expected<std::uint64_t, std::string> length() = 0;
};

// Owns an open descriptor and closes it on every exit.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) noexcept : fd_(fd) {}
    ~FdSource() override;
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;

    int fd() const noexcept { return fd_; }
    std::expected<std::size_t, std::string> read(void* out, std::size_t size) override;
    std::expected<void, std::string> seek(std::uint64_t offset) override;
    std::expected<std::uint64_t, std::string> length() override;

private:
    int fd_;
};

// The operating system's text for an errno value.
std::string os_error_text(int error_number);

// A read buffer over a source that tracks its own position. Reads larger than
// the buffer go straight to the source.
class BufferedReader {
public:
    BufferedReader(ByteSource& source, std::size_t capacity);

    std::uint64_t position() const noexcept { return position_; }
    // Up to `size` bytes; fewer only at the end of the file.
    std::expected<std::size_t, std::string> read(void* out, std::size_t size);
    std::expected<void, std::string> seek(std::uint64_t offset);
    // True once a read has met the end of the file.
    bool at_end() const noexcept { return at_end_; }

private:
    ByteSource& source_;
    std::vector<unsigned char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t position_ = 0;  // logical offset of the next byte handed out
    bool at_end_ = false;
};

}  // namespace sample_source
