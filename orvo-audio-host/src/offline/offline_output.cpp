/*
 * Turns a client-chosen path into a finished file that appears under its final name only once its
 * data is complete. Parsing judges the path as text. Preparation judges it again, creates the
 * parent folder and opens it, and the resulting target carries that open folder and the roots
 * through the rest of the job. Writing then fills a temporary file in the folder, syncs it and
 * hands its name to the finalizing step, which moves it by descriptor rather than by path. The
 * folder is judged both before and after that move, because it can be renamed while a long write
 * runs.
 */
#include "offline/offline_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "support/utf8_text.h"
#include "support/file_io.h"

namespace offline_output {
namespace {

using file_io::io_error_text;

OfflineRenderError output_error(std::string text) { return OfflineRenderError::output(std::move(text)); }

// Creates the folder and every missing ancestor; folders that exist are fine.
std::expected<void, int> create_dir_all(const std::string& path) {
    // Trying mkdir before looking leaves no gap between a check and the creation. A failure is
    // then excused by stat if a folder is there, and since stat follows links, a link to a folder
    // counts as one.
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int first = errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // Only a missing ancestor is worth recursing for. Other errors, such as a denied permission or
    // a plain file in the way, would not change by creating parents. The first errno was saved
    // because the stat above may overwrite it.
    if (first != ENOENT) return std::unexpected(first);
    const auto up = file_io::parent(path);
    if (!up) return std::unexpected(first);
    // With only /a present, a call for /a/b/c fails with ENOENT, recurses to /a/b, creates it,
    // then returns here to create /a/b/c.
    if (auto made = create_dir_all(*up); !made) return made;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int second = errno;
    // Another process may have created the folder since the first attempt, so an existing folder
    // counts as success here too.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(second);
}

std::expected<void, OfflineRenderError> check_roots(const std::string& path, const Roots& roots) {
    return validate_canonical_path_within_roots(path, roots);
}

OfflineRenderError parent_error(const std::string& parent, int error) {
    return output_error(fmt::format("failed to canonicalize output parent {}: {}",
                                    utf8_text::quote_part(utf8_text::to_lossy(parent)), io_error_text(error)));
}

}  // namespace

Roots allowed_offline_output_roots() {
    const char* raw = std::getenv(ROOTS_VARIABLE);
    if (raw == nullptr || *raw == '\0' || !utf8_text::is_valid(raw)) return std::nullopt;
    return file_io::split_roots(raw);
}

// The absence of the parameter is a success with an empty optional, and so are parameters that are
// not an object. Callers must tell that apart from an error. Nothing is created here.
std::expected<std::optional<std::string>, OfflineRenderError> parse_output_file_path(const nlohmann::json& params) {
    if (!params.is_object()) return std::optional<std::string>();
    const auto it = params.find("outputFilePath");
    if (it == params.end()) return std::optional<std::string>();
    if (!it->is_string()) return std::unexpected(OfflineRenderError::malformed());
    const std::string& path = it->get_ref<const std::string&>();
    if (path.empty()) return std::unexpected(output_error("outputFilePath must be a non-empty absolute path"));
    if (path.front() != '/') return std::unexpected(output_error("outputFilePath must be absolute"));
    // A JSON string may hold an escaped NUL. The system calls take C strings and would stop at it,
    // so the path used would be shorter than the path checked.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(output_error("outputFilePath contains invalid characters"));
    }
    if (const Roots roots = allowed_offline_output_roots()) {
        // This branch needs no link check of its own, since the resolver refuses a final link
        // before it resolves anything.
        auto resolved = resolve_path_for_containment_check(path);
        if (!resolved) return std::unexpected(resolved.error());
        if (auto inside = check_roots(*resolved, roots); !inside) return std::unexpected(inside.error());
    } else if (file_io::is_symlink(path)) {
        // One rule for every output, with roots or without: a link, dangling
        // or not, is never written through nor replaced.
        return std::unexpected(output_error("outputFilePath must not be a symlink"));
    }
    // The path goes back as the client wrote it. The resolved form served only the roots check,
    // and prepare_output_target resolves again because the file system may have changed by then.
    return std::optional<std::string>(path);
}

std::expected<std::string, OfflineRenderError> resolve_path_for_containment_check(const std::string& path) {
    // Parent steps are refused before links are resolved: after a link, ".." leads to the parent
    // of the link's target, not to the folder the text suggests.
    if (file_io::has_parent_traversal(path)) {
        return std::unexpected(output_error("outputFilePath contains parent directory traversal"));
    }
    if (file_io::is_symlink(path)) return std::unexpected(output_error("outputFilePath must not be a symlink"));
    std::string resolved = file_io::resolve_leading_links(path);
    if (resolved.empty()) return std::unexpected(output_error("outputFilePath must be non-empty"));
    return resolved;
}

std::expected<void, OfflineRenderError> validate_canonical_path_within_roots(const std::string& path,
                                                                             const Roots& roots) {
    // Both an absent list and an empty one let the path through, so callers can pass the roots on
    // without testing them first.
    if (!roots || roots->empty() || file_io::within_roots(path, *roots)) return {};
    return std::unexpected(output_error("outputFilePath is outside allowed offline output roots: " +
                                        utf8_text::quote_part(utf8_text::to_lossy(path))));
}

// The order of steps matters: text checks, folder creation, canonicalization, then opening. The
// roots are read once here and stored in the target, so finalize judges by the same list even if
// the environment changes during the write.
std::expected<OutputTarget, OfflineRenderError> prepare_output_target(const std::string& path) {
    if (file_io::is_symlink(path)) return std::unexpected(output_error("outputFilePath must not be a symlink"));
    Roots roots = allowed_offline_output_roots();
    // Checked before anything is created, so no folder outside the roots is made.
    auto resolved = resolve_path_for_containment_check(path);
    if (!resolved) return std::unexpected(resolved.error());
    if (auto inside = check_roots(*resolved, roots); !inside) return std::unexpected(inside.error());

    const auto parent = file_io::parent(path);
    if (!parent) return std::unexpected(output_error("outputFilePath must include a parent directory"));
    if (auto made = create_dir_all(*parent); !made) {
        return std::unexpected(
            output_error("failed to create offline output directory: " + io_error_text(made.error())));
    }
    // Canonicalization needs a folder that exists, so it comes after the creation. Its result is
    // checked against the roots again, because a component may have become a link since the first
    // check.
    auto canonical_parent = file_io::canonicalize(*parent);
    if (!canonical_parent) return std::unexpected(parent_error(*parent, canonical_parent.error()));
    if (auto inside = check_roots(*canonical_parent, roots); !inside) return std::unexpected(inside.error());
    const auto name = file_io::file_name(path);
    if (!name) return std::unexpected(output_error("outputFilePath must include a file name"));
    std::string final_path = file_io::join(*canonical_parent, *name);
    if (auto inside = check_roots(final_path, roots); !inside) return std::unexpected(inside.error());
    auto folder = open_checked_folder(*canonical_parent, *parent, roots);
    if (!folder) return std::unexpected(folder.error());
    // The claim keeps its default of 0. A job that has a place in request order must have it set
    // on the target before finalize reads it.
    return OutputTarget{
        std::move(*canonical_parent), std::move(final_path), std::move(roots), std::move(*folder), *parent, path};
}

std::expected<std::shared_ptr<const file_io::Directory>, OfflineRenderError> open_checked_folder(
    const std::string& canonical_parent, const std::string& shown_parent, const Roots& roots) {
    auto folder = file_io::Directory::open(canonical_parent);
    if (!folder) return std::unexpected(parent_error(shown_parent, folder.error()));
    auto shared = std::make_shared<const file_io::Directory>(std::move(*folder));
    // Without roots there is no location to compare, so the open folder is enough.
    if (!roots || roots->empty()) return shared;
    // The path was checked as text; this checks the folder that was opened.
    const auto location = file_io::location_of(shared->fd());
    if (!location) return std::unexpected(parent_error(shown_parent, location.error()));
    if (auto inside = check_roots(*location, roots); !inside) return std::unexpected(inside.error());
    return shared;
}

// ---- the target ----

namespace {
std::string temporary_name() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before the epoch gives a negative count, which becomes 0 instead of wrapping to
    // a huge unsigned number.
    const unsigned long long stamp = nanos > 0 ? static_cast<unsigned long long>(nanos) : 0;
    return file_io::temporary_name(".orvo-audio-host", fmt::format("-{}-{}.tmp", ::getpid(), stamp));
}
}  // namespace

// Each call builds a new name from the current time and creates nothing, so two calls can differ
// and neither gives the name of a file made by create_temp_file.
std::string OutputTarget::temp_path() const { return file_io::join(parent_directory, temporary_name()); }

std::expected<TemporaryFile, int> OutputTarget::create_temp_file() const {
    // Two files named in the same nanosecond collide; the next name differs.
    for (int attempt = 0;; ++attempt) {
        const std::string name = temporary_name();
        auto file = TemporaryFile::create_exclusive_in(folder, name, file_io::join(parent_directory, name));
        // Only a name collision is retried. Attempts run from 0 to 8, so after nine collisions
        // EEXIST itself is returned.
        if (file || file.error() != EEXIST || attempt == 8) return file;
    }
}

std::expected<void, OfflineRenderError> OutputTarget::judge_folder() const {
    // Compares the requested path with the open folder, which catches a rename even when no roots
    // are set.
    if (!folder->is_at(requested_parent)) {
        return std::unexpected(
            output_error(fmt::format("failed to finalize offline output file: the output folder {} was moved or "
                                     "replaced while the file was written",
                                     utf8_text::quote_part(utf8_text::to_lossy(requested_parent)))));
    }
    if (!allowed_roots) return {};
    // Where the folder is now, whatever path led to it.
    const auto location = file_io::location_of(folder->fd());
    if (!location) {
        return std::unexpected(output_error(fmt::format("failed to canonicalize output path {}: {}",
                                                        utf8_text::quote_part(utf8_text::to_lossy(final_path)),
                                                        io_error_text(location.error()))));
    }
    // The file name is joined to the folder's present location, so the roots judge where the file
    // would really lie and not the final_path recorded at preparation.
    return check_roots(file_io::join(*location, file_io::file_name(final_path).value_or("")), allowed_roots);
}

std::expected<void, OfflineRenderError> OutputTarget::finalize(const std::string& temporary) const {
    const int dir = folder->fd();
    // Only the bare names are kept. Both are looked up relative to the open descriptor, so a
    // changed path cannot redirect the move to another folder.
    const std::string from = file_io::file_name(temporary).value_or("");
    const std::string to = file_io::file_name(final_path).value_or("");
    // For failures before the move only: it removes the temporary file and passes the error on.
    // The result of unlinkat is ignored so that the first cause is the one reported.
    const auto dropped = [&](OfflineRenderError error) {
        ::unlinkat(dir, from.c_str(), 0);
        return std::unexpected(std::move(error));
    };
    // Judged before the move, so that nothing is replaced in a folder that
    // was moved away or out of the roots meanwhile.
    if (auto here = judge_folder(); !here) return dropped(here.error());
    struct stat st {};
    // A failing fstatat is no error here, since the final name usually does not exist yet.
    if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return dropped(output_error("outputFilePath must not be a symlink"));
    const auto moved = output_claims::move_into_place(dir, from, to, claim);
    if (!moved) return dropped(output_error("failed to finalize offline output file: " + io_error_text(moved.error())));
    // Being overtaken is an outcome of a successful call, not an error code, so it needs its own
    // test after the one above.
    if (*moved == output_claims::Moved::Overtaken) return dropped(OfflineRenderError::superseded(requested_path));
    // From here nothing is removed: the move stayed in the folder written, and
    // replaced there only the file the request named. A folder moved during
    // the move itself makes the reply an error; the file stays in it.
    if (::fsync(dir) != 0)
        return std::unexpected(output_error("failed to finalize offline output file: " + io_error_text(errno)));
    // Judged again because the folder may have moved between the first check and the move.
    return judge_folder();
}

std::expected<void, OfflineRenderError> OutputTarget::write_file(std::span<const std::byte> bytes,
                                                                 const std::atomic<bool>* stop) const {
    const auto failed = [](int error) {
        return std::unexpected(output_error("failed to write offline output file: " + io_error_text(error)));
    };
    // Relaxed order is enough: the flag carries no other data, and a value seen late only costs
    // one more chunk.
    const auto stopping = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
    auto file = create_temp_file();
    if (!file) return failed(file.error());
    // In chunks, so that a shutdown does not wait for a whole large file.
    constexpr std::size_t CHUNK_BYTES = std::size_t{16} << 20;
    // A chunk is 16 MiB, so 40 MiB goes out as 16, 16 and 8. Empty input skips the loop and still
    // yields an empty file.
    for (std::size_t at = 0; at < bytes.size(); at += CHUNK_BYTES) {
        if (stopping()) return std::unexpected(OfflineRenderError::shutting_down());
        if (auto written = file->write_all(bytes.subspan(at, std::min(CHUNK_BYTES, bytes.size() - at))); !written)
            return failed(written.error());
    }
    // The last point at which a stop counts. Once the sync begins, the write runs through to
    // finalize.
    if (stopping()) return std::unexpected(OfflineRenderError::shutting_down());
    // Synced before the move, so that the final name does not come to stand for data that has not
    // reached the disk.
    if (auto synced = file->sync_and_close(); !synced) return failed(synced.error());
    const std::string temporary = file->path();
    // Until here, an early return leaves the removal to the file object. Releasing it passes that
    // duty to finalize, which needs the name copied above.
    file->release();
    return finalize(temporary);
}

}  // namespace offline_output
