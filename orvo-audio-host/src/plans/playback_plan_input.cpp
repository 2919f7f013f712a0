#include "plans/playback_plan_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "control/json_text.h"
#include "plans/plan_json.h"
#include "support/file_io.h"
#include "support/huge_pages.h"
#include "support/utf8_text.h"

namespace playback_plan_input {

namespace {

using playback_plan::PlaybackPlanValidationError;
using Kind = PlaybackPlanValidationError::Kind;

std::unexpected<PlaybackPlanValidationError> malformed() {
    return std::unexpected(PlaybackPlanValidationError{.kind = Kind::Malformed});
}

// The non-empty pieces between separators.
std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string_view> components(std::string_view path) { return pieces(path, '/'); }

std::optional<std::string> real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
    return std::string(resolved);
}

// realpath, or, when that fails (a missing file), prefix by prefix: each
// prefix that exists is replaced by its canonical form.
std::string canonical_path(const std::string& path) {
    if (auto resolved = real_path(path)) return *resolved;
    std::string result = "/";
    for (const std::string_view part : components(path)) {
        if (part == ".") continue;
        if (result.back() != '/') result += '/';
        result += part;
        if (auto resolved = real_path(result)) result = std::move(*resolved);
    }
    return result;
}

// Reads the whole regular file at the checked canonical path: opened once,
// never following a final link, never waiting on a FIFO; at most one byte
// beyond the plan bound is read. With roots, the file that was opened must
// lie within them: a folder swapped for a link after the path was checked
// cannot lead outside.
std::expected<std::string, PlaybackPlanValidationError> read_plan_file(const std::string& path,
                                                                       const std::vector<std::string>& roots) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return malformed();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (!roots.empty()) {
        const auto location = file_io::location_of(fd);
        if (!location || !validate_canonical_path_within_roots(*location, roots)) return malformed();
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return malformed();
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    const auto too_large = [&](std::uint64_t length) {
        return std::unexpected(PlaybackPlanValidationError{.kind = Kind::PayloadTooLarge, .n1 = length});
    };
    if (size > playback_plan::MAX_PAYLOAD_BYTES) return too_large(size);

    std::string text;
    text.reserve(static_cast<std::size_t>(size) + 1);
    huge_pages::advise(text.data(), text.capacity());  // tens of megabytes touched at once
    std::size_t filled = 0;
    bool failed = false;
    // Read straight into the room reserved, which is never cleared first.
    const auto read_more = [&](std::size_t room) {
        const std::size_t wanted = filled + room;
        text.resize_and_overwrite(wanted, [&](char* data, std::size_t length) {
            while (filled < length) {
                const ssize_t n = ::read(fd, data + filled, length - filled);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failed = n < 0;
                    return filled;
                }
                filled += static_cast<std::size_t>(n);
            }
            return filled;
        });
        return filled == wanted && !failed;  // filled up: there may be more
    };
    // The file may have grown since fstat: at most the bound plus one byte.
    for (std::size_t room = static_cast<std::size_t>(size) + 1;
         read_more(room) && filled <= playback_plan::MAX_PAYLOAD_BYTES;
         room = std::min(filled, playback_plan::MAX_PAYLOAD_BYTES + 1 - filled)) {}
    if (failed) return malformed();
    if (filled > playback_plan::MAX_PAYLOAD_BYTES) return too_large(std::max<std::uint64_t>(size, filled));
    // UTF-8 is checked by the plan text reader, inside strings, where
    // anything but ASCII may stand.
    return text;
}

PlanResult resolve_file(const std::string& path) {
    if (path.empty() || path.front() != '/') return malformed();
    if (path.find('\0') != std::string::npos) return malformed();
    const auto parts = components(path);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return malformed();
    struct stat link_info {};
    if (::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) return malformed();
    const std::string canonical = canonical_path(path);
    if (canonical.empty()) return malformed();
    const std::vector<std::string> roots = allowed_plan_roots();
    if (!validate_canonical_path_within_roots(canonical, roots)) return malformed();
    auto text = read_plan_file(canonical, roots);
    if (!text) return std::unexpected(std::move(text.error()));
    // Shared with the plan: its event values may be views into the text.
    return playback_plan::parse_playback_plan_json(std::make_shared<const std::string>(std::move(*text)));
}

}  // namespace

std::vector<std::string> allowed_plan_roots() {
    std::vector<std::string> roots;
    const char* raw = std::getenv(ROOTS_VARIABLE);
    if (raw == nullptr || !utf8_text::is_valid(raw)) return roots;
    for (const std::string_view root : pieces(raw, ':')) roots.emplace_back(root);
    return roots;
}

bool validate_canonical_path_within_roots(std::string_view canonical_path, const std::vector<std::string>& roots) {
    if (roots.empty()) return true;
    const auto path_parts = components(canonical_path);
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
        const std::string resolved = real_path(root).value_or(root);
        // A relative root that does not resolve names no place for an absolute path.
        if (resolved.empty() || resolved.front() != '/') return false;
        const auto root_parts = components(resolved);
        return root_parts.size() <= path_parts.size() &&
               std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
    });
}

// An inline plan is a member of a request line, one level below the request
// object: the deepest plan must still fit the line's nesting bound.
static_assert(plan_json::MAX_NESTING_DEPTH + 1 <= json_text::MAX_NESTING_DEPTH);

PlanResult resolve_playback_plan_from_request(const nlohmann::json& params) {
    if (!params.is_object()) return malformed();
    const auto file = params.find("planFilePath");
    const auto inline_plan = params.find("plan");
    if (file != params.end() && file->is_string()) {
        const auto& path = file->get_ref<const std::string&>();
        if (!path.empty() && inline_plan != params.end()) return malformed();
        return resolve_file(path);
    }
    if (inline_plan == params.end()) return malformed();
    return playback_plan::parse_playback_plan(*inline_plan);
}

}  // namespace playback_plan_input
