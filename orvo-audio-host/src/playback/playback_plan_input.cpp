/*
 * Finds the plan a request refers to and hands it to the plan reader, either as the inline JSON
 * value or as the text of a file. A file path passes its checks in order, and the file is opened
 * by the resolved path that was compared with the roots, not by the path as given.
 */
#include "playback/playback_plan_input.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "control/utf8_text.h"
#include "file_io.h"

namespace playback_plan_input {
namespace {

using playback_plan::PlaybackPlanValidationError;
using Plan = std::expected<playback_plan::PlaybackPlan, PlaybackPlanValidationError>;

Plan malformed() { return std::unexpected(PlaybackPlanValidationError{}); }

std::vector<std::string> allowed_roots() {
    const char* raw = std::getenv(ROOTS_VARIABLE);
    if (raw == nullptr || !utf8_text::is_valid(raw)) return {};
    return file_io::split_roots(raw);
}

Plan read_plan_file(const std::string& path) {
    // An embedded NUL is refused because C file calls would end the path there and see a shorter
    // one.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return malformed();
    if (file_io::has_parent_traversal(path) || file_io::is_symlink(path)) return malformed();
    const std::string canonical = file_io::resolve_leading_links(path);
    if (canonical.empty()) return malformed();
    if (!validate_canonical_path_within_roots(canonical, allowed_roots())) return malformed();
    std::ifstream in(canonical, std::ios::binary);
    if (!in) return malformed();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !utf8_text::is_valid(text)) return malformed();
    return playback_plan::parse_playback_plan_json(text);
}

}  // namespace

bool validate_canonical_path_within_roots(const std::string& canonical_path, const std::vector<std::string>& roots) {
    return roots.empty() || file_io::within_roots(canonical_path, roots);
}

Plan resolve_playback_plan_from_request(const nlohmann::json& params) {
    // For params that are not an object both iterators become end(), so the tests below treat both
    // members as missing.
    const auto file = params.is_object() ? params.find("planFilePath") : params.end();
    const auto inline_plan = params.is_object() ? params.find("plan") : params.end();
    const bool file_given = file != params.end() && file->is_string();
    if (file_given) {
        const auto& path = file->get_ref<const std::string&>();
        // An empty path beside an inline plan is not caught here, but read_plan_file refuses it,
        // so the result is malformed too. A planFilePath that is not a string, such as null, is
        // ignored and the inline plan is used.
        if (!path.empty() && inline_plan != params.end()) return malformed();
        return read_plan_file(path);
    }
    if (inline_plan == params.end()) return malformed();
    return playback_plan::parse_playback_plan(*inline_plan);
}

}  // namespace playback_plan_input
