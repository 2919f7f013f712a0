#pragma once
// File handling shared by the requests that read or write files at paths the
// client chooses: path components, canonical forms, containment under allowed
// roots, the text of a failed file-system call, and temporary files created
// exclusively.
//
// Paths are byte strings (POSIX); a component is a piece between slashes,
// with empty and "." pieces dropped (a path "/a//./b/" has the components
// "/", "a", "b").
//
// Threads: any thread but the render thread; a Directory or
// TemporaryFile belongs to one thread at a time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace file_io {

// "{system message} (os error {n})", as the I/O layer writes a failed call.
std::string io_error_text(int error_number);

// The root ("/") when the path is absolute, then every normal component.
std::vector<std::string_view> components(std::string_view path);
bool has_parent_traversal(std::string_view path);
// The path without its last component; none for "/" alone or an empty path.
std::optional<std::string> parent(std::string_view path);
// The last component when it is a name (not the root, not ".."); none otherwise.
std::optional<std::string> file_name(std::string_view path);
std::string join(std::string_view directory, std::string_view name);

// The longest name one path component may have (Linux's NAME_MAX).
inline constexpr std::size_t NAME_MAX_BYTES = 255;
// A temporary file's name: `name` followed by `tail` (which makes it unique
// and ends it, ".1234-0.tmp"), with `name` cut at a character boundary as
// far as needed to stay within NAME_MAX_BYTES, so that the temporary file
// can be created whenever the final name can.
std::string temporary_name(std::string_view name, std::string_view tail);

// True when the path itself is a symbolic link (not followed; a missing path is none).
bool is_symlink(const std::string& path);
// Every link resolved; the error is errno.
std::expected<std::string, int> canonicalize(const std::string& path);

// The form of a possibly not yet existing path compared with roots: its
// canonical form when it exists, else rebuilt component by component with
// each existing prefix replaced by its canonical form.
std::string resolve_leading_links(const std::string& path);

// Splits a root list at ":" and drops empty pieces.
std::vector<std::string> split_roots(std::string_view value);
// True when `path` begins, component by component, with one of the roots;
// each root is taken in canonical form when it has one, as written otherwise.
bool within_roots(std::string_view path, const std::vector<std::string>& roots);

// What a reader compares before and after reading a file: which file it is
// (device and inode), its size and its modification time in nanoseconds.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of an open file; the error is errno.
std::expected<FileStamp, int> stamp_of(int fd);
// True when the open file is no longer as `opened` found it, or when `path`
// (its last component not followed) no longer names that same file: written
// to, truncated or extended, or replaced or removed under its name.
bool changed_since(int fd, const FileStamp& opened, const std::string& path);

// Where an open file or folder is now, as the kernel names it (through
// /proc/self/fd); the error is errno. A path is checked once and can then be
// swapped; what this names is what the descriptor reads or writes.
std::expected<std::string, int> location_of(int fd);

// An open folder. Files made and moved relative to it stay in the folder that
// was opened, whatever its path leads to later.
class Directory {
public:
    // Opens the folder at `path` (links followed); the error is errno.
    static std::expected<Directory, int> open(const std::string& path);

    Directory(Directory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Directory& operator=(Directory&&) = delete;
    Directory(const Directory&) = delete;
    ~Directory();

    int fd() const noexcept { return fd_; }
    // Whether `path` (links followed) leads to this very folder now; false
    // when it leads nowhere or elsewhere (the folder was moved or replaced).
    bool is_at(const std::string& path) const;

private:
    explicit Directory(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A temporary file this process created exclusively; removed when the object
// goes unless it was moved into place.
class TemporaryFile {
public:
    // Creates `path` for writing (0666 before the umask), failing when
    // anything exists there, never following a link. The error is errno.
    static std::expected<TemporaryFile, int> create_exclusive(std::string path);
    // The same for `name` inside the open folder; `path` is how it is named
    // to people (the folder's path joined with the name).
    static std::expected<TemporaryFile, int> create_exclusive_in(std::shared_ptr<const Directory> folder,
                                                                 const std::string& name, std::string path);

    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;
    ~TemporaryFile();

    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_; }
    // Writes every byte (interrupted writes retried); the error is errno.
    std::expected<void, int> write_all(std::span<const std::byte> bytes);
    // Closes the descriptor (the file stays until moved or discarded).
    std::expected<void, int> close();
    // Flushes the data to the device, then closes the descriptor.
    std::expected<void, int> sync_and_close();
    // The file has been moved away: nothing is removed any more.
    void release() noexcept { path_.clear(); }
    // Closes and removes the file now (failures ignored).
    void discard() noexcept;

private:
    TemporaryFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_ = -1;
    // Set for a file made in an open folder: it is removed there by name.
    std::shared_ptr<const Directory> folder_;
    std::string name_;
};

}  // namespace file_io
