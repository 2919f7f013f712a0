/*
 * Answers questions about paths and wraps file-system calls, handing failures back as errno
 * values. Path logic rests on components, so repeated slashes and dots do not affect parent,
 * file_name or within_roots. within_roots resolves the roots but takes its path as given;
 * resolve_leading_links yields a form fit for that comparison, even for a path not yet on disk. A
 * TemporaryFile is created, written and closed, then either released once moved or unlinked by its
 * destructor.
 */
#include "support/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace file_io {

std::string io_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, error_number);
}

// The pieces are views into path and last only as long as its bytes do. ".." is kept as a piece,
// not collapsed.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') out.push_back(path.substr(0, 1));
    std::size_t at = 0;
    while (at < path.size()) {
        // Without a further slash, find gives npos; min turns that into the end of the path, and
        // the step past it ends the loop.
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view piece = path.substr(at, end - at);
        // A leading "." of a relative path stays, as it names the current folder.
        if (!piece.empty() && (piece != "." || (at == 0 && out.empty()))) out.push_back(piece);
        at = end + 1;
    }
    return out;
}

// Compares whole pieces, so "a/../b" counts while a name such as "a..b" does not.
bool has_parent_traversal(std::string_view path) {
    const auto parts = components(path);
    return std::find(parts.begin(), parts.end(), std::string_view("..")) != parts.end();
}

namespace {
std::string assemble(const std::vector<std::string_view>& parts) {
    std::string out;
    for (const std::string_view part : parts) {
        if (part == "/") {
            out.assign(1, '/');  // a C string here trips GCC 12's -O3 -Wrestrict false positive
            continue;
        }
        // The root already ends in a slash, so "/", "a", "b" become "/a/b", not "//a/b".
        if (!out.empty() && out.back() != '/') out += '/';
        out.append(part);
    }
    return out;
}
}  // namespace

// A single relative name such as "a" has the empty string as its parent, not none; "/a" has "/".
std::optional<std::string> parent(std::string_view path) {
    auto parts = components(path);
    if (parts.empty() || (parts.size() == 1 && parts.front() == "/")) return std::nullopt;
    parts.pop_back();
    return assemble(parts);
}

std::optional<std::string> file_name(std::string_view path) {
    const auto parts = components(path);
    if (parts.empty()) return std::nullopt;
    const std::string_view last = parts.back();
    if (last == "/" || last == ".." || last == ".") return std::nullopt;
    return std::string(last);
}

std::string join(std::string_view directory, std::string_view name) {
    std::string out(directory);
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(name);
    return out;
}

bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<std::string, int> canonicalize(const std::string& path) {
    // With a null buffer realpath allocates the result by malloc, so it has to go back through
    // free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(errno);
    return std::string(resolved.get());
}

// If /a links to /x and /x/new does not exist, "/a/new" first becomes "/x" and then "/x/new".
// Pieces after the first missing one are appended as written, ".." included.
std::string resolve_leading_links(const std::string& path) {
    if (auto whole = canonicalize(path)) return *whole;
    std::string built;
    for (const std::string_view part : components(path)) {
        if (part == "/") {
            built.assign(1, '/');
            continue;
        }
        if (part == ".") continue;
        built = join(built, part);
        struct stat st {};
        if (::stat(built.c_str(), &st) == 0) {
            if (auto canonical = canonicalize(built)) built = std::move(*canonical);
        }
    }
    return built;
}

std::vector<std::string> split_roots(std::string_view value) {
    std::vector<std::string> roots;
    std::size_t at = 0;
    while (at <= value.size()) {
        const std::size_t end = std::min(value.find(':', at), value.size());
        // Drops the empty pieces of "/a::/b". This matters to within_roots, where an empty root
        // has no components and would match every path.
        if (end > at) roots.emplace_back(value.substr(at, end - at));
        at = end + 1;
    }
    return roots;
}

// Comparing pieces rather than characters keeps "/data/x2" outside the root "/data/x".
bool within_roots(std::string_view path, const std::vector<std::string>& roots) {
    const auto path_parts = components(path);
    for (const std::string& written : roots) {
        const std::string root = canonicalize(written).value_or(written);
        const auto root_parts = components(root);
        // The size test comes first because this form of std::equal reads as many path pieces as
        // the root has.
        if (root_parts.size() <= path_parts.size() &&
            std::equal(root_parts.begin(), root_parts.end(), path_parts.begin()))
            return true;
    }
    return false;
}

// ---- temporary files ----

std::string temporary_name(std::string_view name, std::string_view tail) {
    // With an 11-byte tail, a 250-byte name is cut to 244. A tail of 255 bytes or more leaves no
    // room for the name, and testing that first keeps the unsigned subtraction from wrapping.
    std::size_t keep = tail.size() < NAME_MAX_BYTES ? std::min(name.size(), NAME_MAX_BYTES - tail.size()) : 0;
    // Never half a UTF-8 sequence: back up over continuation bytes.
    if (keep < name.size())
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    std::string out(name.substr(0, keep));
    out.append(tail);
    return out;
}

std::expected<std::string, int> location_of(int fd) {
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    std::string out(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return std::unexpected(errno);
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete and is refused.
    if (static_cast<std::size_t>(n) >= out.size()) return std::unexpected(ENAMETOOLONG);
    out.resize(static_cast<std::size_t>(n));
    // A folder or file removed meanwhile, or one outside this process's
    // view, has no path to compare.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    // For a removed file the kernel still gives a text, with a suffix added, so the link count
    // decides. Pipes and sockets give a text with no leading slash.
    if (st.st_nlink == 0 || out.empty() || out.front() != '/') return std::unexpected(ENOENT);
    return out;
}

namespace {
FileStamp stamp_from(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}
}  // namespace

std::expected<FileStamp, int> stamp_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno);
    return stamp_from(st);
}

// Any failed call counts as a change. The descriptor shows writes to the open file, the lstat
// shows a replaced name; a symbolic link put at path has its own inode and so differs.
bool changed_since(int fd, const FileStamp& opened, const std::string& path) {
    const auto now = stamp_of(fd);
    if (!now || *now != opened) return true;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) return true;
    return stamp_from(named) != opened;
}

std::expected<Directory, int> Directory::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Directory(fd);
}

bool Directory::is_at(const std::string& path) const {
    struct stat here {};
    struct stat there {};
    // Inode numbers are unique only within one device, so both must match.
    return ::fstat(fd_, &here) == 0 && ::stat(path.c_str(), &there) == 0 && here.st_dev == there.st_dev &&
           here.st_ino == there.st_ino;
}

Directory::~Directory() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<TemporaryFile, int> TemporaryFile::create_exclusive(std::string path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Returns before a TemporaryFile exists: its destructor unlinks the path, which here may be a
    // file that was there already.
    if (fd < 0) return std::unexpected(errno);
    return TemporaryFile(std::move(path), fd);
}

std::expected<TemporaryFile, int> TemporaryFile::create_exclusive_in(std::shared_ptr<const Directory> folder,
                                                                     const std::string& name, std::string path) {
    const int fd = ::openat(folder->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno);
    TemporaryFile file(std::move(path), fd);
    // Sharing the folder keeps its descriptor open until discard has removed the file through it.
    file.folder_ = std::move(folder);
    file.name_ = name;
    return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      name_(std::move(other.name_)) {
    // A moved-from string has no guaranteed content. Clearing it keeps the other object's
    // destructor from unlinking the file that now belongs to this one.
    other.path_.clear();
}

TemporaryFile::~TemporaryFile() { discard(); }

std::expected<void, int> TemporaryFile::write_all(std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the next one starts at done.
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // Taking no bytes without an error would otherwise repeat this loop forever.
        if (n == 0) return std::unexpected(EIO);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, int> TemporaryFile::close() {
    // The descriptor is given up before the call, since Linux frees the number even when close
    // fails and a second close could hit another file. Closing again returns EBADF.
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return std::unexpected(EBADF);
    if (::close(fd) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> TemporaryFile::sync_and_close() {
    if (fd_ >= 0 && ::fsync(fd_) != 0) {
        // Saved because the close below may overwrite errno. The path stays set, so the destructor
        // still removes the file.
        const int error = errno;
        ::close(std::exchange(fd_, -1));
        return std::unexpected(error);
    }
    return close();
}

// Can be called repeatedly: the descriptor becomes -1 and the path empty. After release the path
// is already empty, so only the descriptor is closed.
void TemporaryFile::discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) {
        // Removal goes through the open folder, so it reaches the right file even if the folder
        // has been renamed.
        if (folder_) ::unlinkat(folder_->fd(), name_.c_str(), 0);
        else ::unlink(path_.c_str());
        path_.clear();
    }
}

}  // namespace file_io
