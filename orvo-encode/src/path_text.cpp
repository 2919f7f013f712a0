/*
 * Splits paths into lexical components, compares paths by them, and builds suffixed names from
 * them. The comparison and the suffixing share one split, so a//b and a/./b count as the same
 * path, while a/../b and b stay different. The components are views into the caller's text, which
 * must outlive them.
 */
#include "path_text.h"

namespace path_text {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    if (!path.empty() && path.front() == '/') {
        out.emplace_back("/");
    } else if (path == "." || path.starts_with("./")) {
        out.emplace_back(".");
        i = 1;
    }
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(i, end - i);
        if (!piece.empty() && piece != ".") out.push_back(piece);
        i = end;
    }
    return out;
}

bool equal(std::string_view a, std::string_view b) { return a == b || components(a) == components(b); }

std::string with_name_suffix(std::string_view path, std::string_view suffix) {
    auto parts = components(path);
    const bool plain_last = !parts.empty() && parts.back() != "/" && parts.back() != "." && parts.back() != "..";
    if (!plain_last) {
        std::string out(path);
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out.append(suffix);
        return out;
    }
    // Rebuilding from components also tidies the separators: music//a.flac/ with .partial gives
    // music/a.flac.partial. No second slash follows the root component.
    std::string out;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        if (!out.empty() && out.back() != '/') out.push_back('/');
        out.append(parts[k]);
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(parts.back());
    out.append(suffix);
    return out;
}

}  // namespace path_text
