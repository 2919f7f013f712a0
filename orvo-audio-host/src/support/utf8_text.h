#pragma once
// UTF-8 checks and Unicode white-space trimming for control-channel text.
// Error descriptions match what the control side logs for a bad line:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
//
// Threads: pure, any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace utf8_text {

struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence; none when the input ends inside a
    // sequence that was valid so far.
    std::optional<std::size_t> error_len;

    std::string message() const;
};

// None when the bytes are valid UTF-8.
std::optional<Utf8Error> validate(std::string_view bytes);
bool is_valid(std::string_view bytes);

// Invalid sequences replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

// Unicode White_Space property.
bool is_whitespace(char32_t cp);

// Decodes one code point of valid UTF-8 at `pos`; returns the code point and
// its length in bytes. On an invalid sequence returns U+FFFD and length 1.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos);

// Skips Unicode white space from `pos`; returns the first position that is not.
std::size_t skip_whitespace(std::string_view text, std::size_t pos);

// Text with leading and trailing Unicode white space removed.
std::string_view trim(std::string_view text);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Bytes the text takes inside a JSON string on the wire: a quotation mark, a
// backslash and \b \t \n \f \r take two, other control characters six.
std::size_t json_string_bytes(std::string_view text);

// The most of a client's text a message quotes, in bytes as written on the
// wire: a reply that quotes a client's text then fits the line whatever the
// text's length.
inline constexpr std::size_t QUOTE_MAX_BYTES = 128;

// A client's text as a message quotes it: whole when it takes at most
// `max_bytes` as written; else its longest run of whole characters from the
// start that leaves room for "…", then "…".
std::string quote_part(std::string_view text, std::size_t max_bytes = QUOTE_MAX_BYTES);

}  // namespace utf8_text
