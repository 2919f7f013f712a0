/*
 * Checks, decodes, repairs, trims and quotes UTF-8 text. check_sequence judges one sequence at a
 * time, and validation, lossy conversion and decoding step through the text by the length it
 * returns. White-space skipping and trimming are built on the decoder. Quoting works on raw bytes
 * instead and counts what each will cost once written as JSON. No state is kept between calls.
 */
#include "support/utf8_text.h"

#include <fmt/format.h>

namespace utf8_text {
namespace {

// Byte width of a sequence by its lead byte; 0 for a byte that cannot lead.
int lead_width(unsigned char b) {
    if (b < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and a lead from 0xF5 up would pass
    // U+10FFFF, so both ranges end at 0 below, as continuation bytes do.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

std::size_t json_byte_width(unsigned char b) {
    if (b == '"' || b == '\\') return 2;
    // Bytes from 0x80 up count one each, so a multi-byte character costs its own length and no
    // escape.
    if (b >= 0x20) return 1;
    return b == '\b' || b == '\t' || b == '\n' || b == '\f' || b == '\r' ? 2 : 6;
}

// Checks one sequence at `i`. Returns its length, or sets `err`.
std::size_t check_sequence(std::string_view s, std::size_t i, std::optional<Utf8Error>& err) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char first = at(i);
    const int w = lead_width(first);
    // A length covers the lead and the continuation bytes accepted before the bad one: E2 82 41
    // fails with 2, as 41 is not part of the sequence. No length means the text ended too early.
    const auto fail = [&](std::optional<std::size_t> len) {
        err = Utf8Error{i, len};
        return std::size_t{0};
    };
    if (w == 1) return 1;
    if (w == 0) return fail(1);
    if (i + 1 >= s.size()) return fail(std::nullopt);
    const unsigned char second = at(i + 1);
    switch (w) {
        case 2:
            if (!is_cont(second)) return fail(1);
            return 2;
        case 3: {
            // The second byte carries the range limits: after E0 it must be A0 or more, which
            // rules out overlong forms, and after ED at most 9F, which keeps out the surrogates
            // U+D800 to U+DFFF.
            const bool ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                            (first >= 0xE1 && first <= 0xEC && is_cont(second)) ||
                            (first == 0xED && second >= 0x80 && second <= 0x9F) || (first >= 0xEE && is_cont(second));
            if (!ok) return fail(1);
            if (i + 2 >= s.size()) return fail(std::nullopt);
            if (!is_cont(at(i + 2))) return fail(2);
            return 3;
        }
        default: {
            // After F0 a second byte of 90 or more makes the value reach U+10000; after F4 one of
            // 8F or less keeps it within U+10FFFF.
            const bool ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                            (first >= 0xF1 && first <= 0xF3 && is_cont(second)) ||
                            (first == 0xF4 && second >= 0x80 && second <= 0x8F);
            if (!ok) return fail(1);
            if (i + 2 >= s.size()) return fail(std::nullopt);
            if (!is_cont(at(i + 2))) return fail(2);
            if (i + 3 >= s.size()) return fail(std::nullopt);
            if (!is_cont(at(i + 3))) return fail(3);
            return 4;
        }
    }
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC: the top 4 bits, then two groups of 6.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t json_string_bytes(std::string_view text) {
    std::size_t bytes = 0;
    for (const char c : text) bytes += json_byte_width(static_cast<unsigned char>(c));
    return bytes;
}

// With max_bytes 5, "abcde" comes back whole, while "abcdef" passes the limit at its last byte and
// is cut to "ab" plus the three-byte mark.
std::string quote_part(std::string_view text, std::size_t max_bytes) {
    constexpr std::string_view MARK = "\u2026";
    std::size_t written = 0;
    std::size_t keep = 0;  // the longest whole-character prefix the mark still fits after
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The cut falls before byte i, and continuation bytes are passed over, so a character is
        // not split.
        if (!is_cont(b) && written + MARK.size() <= max_bytes) keep = i;
        written += json_byte_width(b);
        if (written > max_bytes) {
            std::string out(text.substr(0, keep));
            out.append(MARK);
            return out;
        }
    }
    return std::string(text);
}

std::string Utf8Error::message() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate(std::string_view bytes) {
    std::optional<Utf8Error> err;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = check_sequence(bytes, i, err);
        // Must come before `len` is used: a failed check returns 0, and the loop would stay at the
        // same byte.
        if (err) return err;
        i += len;
    }
    return std::nullopt;
}

bool is_valid(std::string_view bytes) { return !validate(bytes).has_value(); }

std::string to_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::optional<Utf8Error> err;
        const std::size_t len = check_sequence(bytes, i, err);
        if (err) {
            // Scanning resumes right after the bad bytes, so the byte that broke the sequence is
            // read afresh: E2 82 41 gives one U+FFFD and then "A".
            append_utf8(out, U'\uFFFD');
            // An incomplete tail is replaced once, whole.
            i += err->error_len ? *err->error_len : bytes.size() - i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

bool is_whitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
    std::optional<Utf8Error> err;
    const std::size_t len = check_sequence(text, pos, err);
    // A length of 1 rather than 0 keeps the loops in skip_whitespace and trim moving through
    // invalid text.
    if (err) return {U'\uFFFD', 1};
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + k])); };
    switch (len) {
        case 1: return {b(0), 1};
        case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
        case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
        default: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    }
}

std::size_t skip_whitespace(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        auto [cp, len] = decode_at(text, pos);
        if (!is_whitespace(cp)) break;
        pos += len;
    }
    return pos;
}

// Walks forward once and moves `end` past each character that is not white space, so inner spaces
// stay: " a b " gives start 1 and end 4, hence "a b". Text of white space alone gives an empty
// view. The result points into the argument's memory.
std::string_view trim(std::string_view text) {
    const std::size_t start = skip_whitespace(text, 0);
    std::size_t end = start;
    std::size_t pos = start;
    while (pos < text.size()) {
        auto [cp, len] = decode_at(text, pos);
        pos += len;
        if (!is_whitespace(cp)) end = pos;
    }
    return text.substr(start, end - start);
}

}  // namespace utf8_text
