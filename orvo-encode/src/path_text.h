#pragma once
// Lexical path handling on raw bytes: no file system access, so links and
// ".." are taken as written.
// Threads: pure, any thread.
#include <string>
#include <string_view>
#include <vector>

namespace path_text {

// Components of a path: "/" for the root, "." only as a leading component,
// then every other non-empty piece between separators ("." pieces dropped).
std::vector<std::string_view> components(std::string_view path);

// Equal bytes, or the same sequence of components.
bool equal(std::string_view a, std::string_view b);

// The path with `suffix` appended to its last plain name (/music/a.flac ->
// /music/a.flac.partial); when the last component is not a plain name ("/",
// "..", "." or nothing) `suffix` alone is added as a new last component.
std::string with_name_suffix(std::string_view path, std::string_view suffix);

}  // namespace path_text
