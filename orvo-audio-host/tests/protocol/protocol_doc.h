#pragma once
// Reading docs/protocol.md: its runnable examples and its section headings.
// An example is a line "→ request" in a ```session block followed by "← reply"
// (the reply byte for byte) or "≈ reply" (a reply whose numbers vary).
// Threads: pure, any thread.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace protocol_doc {

inline std::string text() {
    std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/docs/protocol.md", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> lines_of(const std::string& doc) {
    std::vector<std::string> lines;
    std::istringstream in(doc);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct Example {
    std::string request;
    bool exact = true;  // false: compared by its keys and "ok"
    std::string reply;
};

inline constexpr std::string_view REQUEST_MARK = "→ ";
inline constexpr std::string_view EXACT_MARK = "← ";
inline constexpr std::string_view KEYS_MARK = "≈ ";

// Every example, in document order.
inline std::vector<Example> examples(const std::string& doc) {
    std::vector<Example> out;
    bool in_session = false;
    for (const std::string& line : lines_of(doc)) {
        if (line.starts_with("```")) {
            in_session = line == "```session";
            continue;
        }
        if (!in_session) continue;
        if (line.starts_with(REQUEST_MARK)) {
            out.push_back({line.substr(REQUEST_MARK.size()), true, {}});
        } else if (!out.empty() && out.back().reply.empty() &&
                   (line.starts_with(EXACT_MARK) || line.starts_with(KEYS_MARK))) {
            out.back().exact = line.starts_with(EXACT_MARK);
            out.back().reply = line.substr(out.back().exact ? EXACT_MARK.size() : KEYS_MARK.size());
        }
    }
    return out;
}

// The names of the "### `name`" headings inside the "## {section}" section.
inline std::vector<std::string> headings(const std::string& doc, std::string_view section) {
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string& line : lines_of(doc)) {
        if (line.starts_with("## ")) inside = line.substr(3) == section;
        if (!inside || !line.starts_with("### `") || !line.ends_with("`")) continue;
        out.push_back(line.substr(5, line.size() - 6));
    }
    return out;
}

// The text under the "### `name`" heading of the "## {section}" section, up
// to the next heading of either level.
inline std::string subsection(const std::string& doc, std::string_view section, std::string_view name) {
    std::string out;
    bool in_section = false, inside = false;
    for (const std::string& line : lines_of(doc)) {
        if (line.starts_with("## ")) in_section = line.substr(3) == section;
        if (line.starts_with("## ") || line.starts_with("### ")) {
            inside = in_section && line == "### `" + std::string(name) + "`";
            continue;
        }
        if (inside) out += line + "\n";
    }
    return out;
}

}  // namespace protocol_doc
