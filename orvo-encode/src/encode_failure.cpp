/*
 * Turns error codes and errno values into the text that failures carry.
 */
#include "encode_failure.h"

#include <cstring>

namespace encode_failure {

std::string_view error_code_text(ErrorCode code) {
    switch (code) {
        case ErrorCode::InvalidArgs: return "invalid_args";
        case ErrorCode::UnsupportedCombination: return "unsupported_combination";
        case ErrorCode::InvalidInput: return "invalid_input";
        case ErrorCode::OutputFailed: return "output_failed";
        case ErrorCode::EncodeFailed: return "encode_failed";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets the
    // compiler warn when a new code is not handled.
    return "encode_failed";
}

std::string os_error_text(int errno_value) {
    // strerror_r (GNU flavour) may return a static string instead of filling the buffer.
    char buffer[256] = {};
    const char* text = strerror_r(errno_value, buffer, sizeof buffer);
    // Falls back to the bare number, such as "error 5".
    return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(errno_value);
}

}  // namespace encode_failure
