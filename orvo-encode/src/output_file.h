#pragma once
// A created (or truncated) output file behind an 8192-byte write buffer.
// Failures are errno values; each writer turns them into its own messages.
// Threads: a BufferedFile is used by one thread at a time, the one that
// drives the export (in a FLAC export also through libFLAC's write callback,
// which runs on that thread).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

namespace output_file {

class BufferedFile {
public:
    static constexpr std::size_t CAPACITY = 8192;

    // Create or truncate for writing, permission bits 0666 before the umask.
    // An entry already at the name is replaced, never followed.
    static std::expected<BufferedFile, int> create(const std::filesystem::path& path);

    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&&) = delete;
    BufferedFile(const BufferedFile&) = delete;
    ~BufferedFile();  // closes without flushing: a failed export is removed anyway

    std::expected<void, int> write(std::span<const std::uint8_t> bytes);
    std::expected<void, int> flush();
    // Flushes, then moves the file position to `offset` from the start.
    std::expected<void, int> seek(std::uint64_t offset);

private:
    explicit BufferedFile(int fd);
    std::expected<void, int> write_all(const std::uint8_t* data, std::size_t size);

    int fd_ = -1;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace output_file
