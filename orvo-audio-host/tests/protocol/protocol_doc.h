#pragma once
// Reading docs/protocol.md: its runnable examples and its section headings.
// An example is a line "→ request" in a ```session block followed by "← reply"
// (the reply byte for byte), "≈ reply" (a reply whose numbers vary) or
// "⊘ note" (no reply: the session has ended). Blocks opened "```session" run
// as the main session; "```session NAME" blocks as session NAME, with a
// sidecar of its own. In a request line "\xHH" stands for that one byte.
// Threads: pure, any thread.
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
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

enum class Reply {
    Exact,  // byte for byte
    Keys,   // compared by its keys and "ok"
    None,   // none comes: the sidecar ends the session without answering
};

struct Example {
    std::string session;  // empty: the main session
    std::string request;
    Reply kind = Reply::Exact;
    std::string reply;  // the reply line, or the note after a "⊘"
};

inline constexpr std::string_view SESSION_FENCE = "```session";
inline constexpr std::string_view REQUEST_MARK = "→ ";
inline constexpr std::string_view EXACT_MARK = "← ";
inline constexpr std::string_view KEYS_MARK = "≈ ";
inline constexpr std::string_view NONE_MARK = "⊘ ";

// Every example, in document order.
inline std::vector<Example> examples(const std::string& doc) {
    constexpr std::pair<std::string_view, Reply> MARKS[] = {
        {EXACT_MARK, Reply::Exact}, {KEYS_MARK, Reply::Keys}, {NONE_MARK, Reply::None}};
    std::vector<Example> out;
    std::optional<std::string> session;  // set inside a session block
    bool answered = true;
    for (const std::string& line : lines_of(doc)) {
        if (line.starts_with("```")) {
            session.reset();
            answered = true;  // a reply never crosses a block
            if (line == SESSION_FENCE) session = "";
            else if (line.starts_with(std::string(SESSION_FENCE) + " "))
                session = line.substr(SESSION_FENCE.size() + 1);
            continue;
        }
        if (!session) continue;
        if (line.starts_with(REQUEST_MARK)) {
            out.push_back({*session, line.substr(REQUEST_MARK.size()), Reply::Exact, {}});
            answered = false;
            continue;
        }
        for (const auto& [mark, kind] : MARKS) {
            if (answered || !line.starts_with(mark)) continue;
            out.back().kind = kind;
            out.back().reply = line.substr(mark.size());
            answered = true;
        }
    }
    return out;
}

// The bytes a request line stands for: each "\xHH" becomes that byte.
inline std::string request_bytes(std::string_view request) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < request.size(); ++i) {
        if (request.substr(i, 2) == "\\x" && i + 3 < request.size() && hex(request[i + 2]) >= 0 &&
            hex(request[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex(request[i + 2]) * 16 + hex(request[i + 3])));
            i += 3;
            continue;
        }
        out.push_back(request[i]);
    }
    return out;
}

// The "id" a request line names, read as text: the line need not be JSON.
inline std::string request_id(std::string_view request) {
    constexpr std::string_view KEY = "\"id\":\"";
    const std::size_t start = request.find(KEY);
    if (start == std::string_view::npos) return {};
    const std::size_t from = start + KEY.size();
    return std::string(request.substr(from, request.find('"', from) - from));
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

// The text under the "### {title}" heading of the "## {section}" section, up
// to the next heading of either level.
inline std::string under_heading(const std::string& doc, std::string_view section, std::string_view title) {
    std::string out;
    bool in_section = false, inside = false;
    for (const std::string& line : lines_of(doc)) {
        if (line.starts_with("## ")) in_section = line.substr(3) == section;
        if (line.starts_with("## ") || line.starts_with("### ")) {
            inside = in_section && line.substr(4) == title;
            continue;
        }
        if (inside) out += line + "\n";
    }
    return out;
}

// The text under the "### `name`" heading of the "## {section}" section.
inline std::string subsection(const std::string& doc, std::string_view section, std::string_view name) {
    return under_heading(doc, section, "`" + std::string(name) + "`");
}

// The `quoted` names in the first cell of every table row of `text` (a row
// may name several: "| `lowDb`, `midDb`, `highDb` | ...").
inline std::vector<std::string> first_cell_names(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(text)) {
        if (!line.starts_with("| ")) continue;
        const std::string cell = line.substr(2, line.find(" |", 1) - 2);
        for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
            const std::size_t close = cell.find('`', open + 1);
            if (close == std::string::npos) break;
            out.push_back(cell.substr(open + 1, close - open - 1));
            open = close + 1;
        }
    }
    return out;
}

}  // namespace protocol_doc
