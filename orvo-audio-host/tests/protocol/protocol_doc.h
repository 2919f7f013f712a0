#pragma once
// Reading docs/protocol.md: its runnable examples and its section headings.
// An example is a line "→ request" in a ```session block followed by "← reply"
// (the reply byte for byte), "≈ reply" (a reply whose numbers vary: its keys
// and its payload's are compared, nothing deeper), "⊇ reply"
// (part of a reply: the keys shown, with their values), "↻ reply" (the same,
// once the audio thread has applied what was sent before: the request is sent
// again until its reply holds them) or "⊘ note" (no reply: the session has
// ended). A reply line further down, after other requests,
// answers the earlier request of its "id" (a request held meanwhile). Blocks
// opened "```session" run as the main session; "```session NAME" blocks as
// session NAME, with a sidecar of its own. In a request line "\xHH" stands
// for that one byte.
// Threads: pure, any thread.
#include <expected>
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
    Exact,   // byte for byte
    Keys,    // compared by "ok", "type", its keys and its payload's keys
    Part,    // holds the keys shown, with their values (objects compared the same way down)
    Polled,  // as Part, once it does: the request is sent again until then
    None,    // none comes: the sidecar ends the session without answering
};

struct Example {
    std::string session;  // empty: the main session
    std::string request;
    Reply kind = Reply::Exact;
    std::string reply;  // the reply line, or the note after a "⊘"
    // The index of the example after which the reply is awaited: its own, or
    // a later one's when the reply is shown further down (the requests
    // between are sent without waiting for it).
    std::size_t answered_after = 0;
};

inline constexpr std::string_view SESSION_FENCE = "```session";
inline constexpr std::string_view REQUEST_MARK = "→ ";
inline constexpr std::string_view EXACT_MARK = "← ";
inline constexpr std::string_view KEYS_MARK = "≈ ";
inline constexpr std::string_view PART_MARK = "⊇ ";
inline constexpr std::string_view POLLED_MARK = "↻ ";
inline constexpr std::string_view NONE_MARK = "⊘ ";

// The "id" a line names, read as text: the line need not be JSON.
inline std::string request_id(std::string_view request) {
    constexpr std::string_view KEY = "\"id\":\"";
    const std::size_t start = request.find(KEY);
    if (start == std::string_view::npos) return {};
    const std::size_t from = start + KEY.size();
    return std::string(request.substr(from, request.find('"', from) - from));
}

// Every example, in document order.
inline std::vector<Example> examples(const std::string& doc) {
    constexpr std::pair<std::string_view, Reply> MARKS[] = {{EXACT_MARK, Reply::Exact},
                                                            {KEYS_MARK, Reply::Keys},
                                                            {PART_MARK, Reply::Part},
                                                            {POLLED_MARK, Reply::Polled},
                                                            {NONE_MARK, Reply::None}};
    std::vector<Example> out;
    std::optional<std::string> session;  // set inside a session block
    bool answered = true;                // the last request has its reply
    // The example a reply line answers: the last request when it names no
    // other id; else the earlier request of its id in the session that has
    // no reply yet; else none (a second reply line to one request).
    const auto answers = [&](const std::string& reply) -> Example* {
        const std::string id = request_id(reply);
        if (!answered && (id.empty() || id == request_id(out.back().request))) return &out.back();
        for (auto it = out.rbegin(); !id.empty() && it != out.rend(); ++it)
            if (it->session == *session && it->reply.empty() && request_id(it->request) == id) return &*it;
        return answered ? nullptr : &out.back();
    };
    for (const std::string& line : lines_of(doc)) {
        if (line.starts_with("```")) {
            session.reset();
            answered = true;  // a reply never crosses a block, unless it names a held request
            if (line == SESSION_FENCE) session = "";
            else if (line.starts_with(std::string(SESSION_FENCE) + " "))
                session = line.substr(SESSION_FENCE.size() + 1);
            continue;
        }
        if (!session) continue;
        if (line.starts_with(REQUEST_MARK)) {
            out.push_back({*session, line.substr(REQUEST_MARK.size()), Reply::Exact, {}, out.size()});
            answered = false;
            continue;
        }
        for (const auto& [mark, kind] : MARKS) {
            if (!line.starts_with(mark)) continue;
            Example* example = answers(line.substr(mark.size()));
            if (example == nullptr) continue;
            example->kind = kind;
            example->reply = line.substr(mark.size());
            example->answered_after = out.size() - 1;
            if (example == &out.back()) answered = true;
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

// The "quoted" names of `text` before the first `clause`, in order; an error
// when the clause is missing, or when a quote opened before it does not close
// before it (the names would run into the clause, or never end).
inline std::expected<std::vector<std::string>, std::string> quoted_before(std::string_view text,
                                                                          std::string_view clause) {
    const std::size_t end = text.find(clause);
    if (end == std::string_view::npos) return std::unexpected("no text \"" + std::string(clause) + "\"");
    std::vector<std::string> out;
    for (std::size_t open = text.find('"'); open < end; open = text.find('"', open + 1)) {
        const std::size_t close = text.find('"', open + 1);
        if (close >= end)
            return std::unexpected("the quote at byte " + std::to_string(open) + " is not closed before \"" +
                                   std::string(clause) + "\"");
        out.emplace_back(text.substr(open + 1, close - open - 1));
        open = close;
    }
    return out;
}

}  // namespace protocol_doc
