#pragma once
// The one way every step of an export reports failure: a code from the fixed
// set and a message, both printed verbatim on the result line.
// Threads: pure, any thread (os_error_text reads the system's text with
// strerror_r, which is safe on any thread).
#include <string>
#include <string_view>

namespace encode_failure {

enum class ErrorCode {
    InvalidArgs,
    UnsupportedCombination,
    InvalidInput,
    OutputFailed,
    EncodeFailed,
};

// Wire text of a code ("invalid_args", ...).
std::string_view error_code_text(ErrorCode code);

struct EncodeFailure {
    ErrorCode code;
    std::string message;

    static EncodeFailure invalid_args(std::string message) { return {ErrorCode::InvalidArgs, std::move(message)}; }
    static EncodeFailure unsupported(std::string message) {
        return {ErrorCode::UnsupportedCombination, std::move(message)};
    }
    static EncodeFailure invalid_input(std::string message) { return {ErrorCode::InvalidInput, std::move(message)}; }
    static EncodeFailure output_failed(std::string message) { return {ErrorCode::OutputFailed, std::move(message)}; }
    static EncodeFailure encode_failed(std::string message) { return {ErrorCode::EncodeFailed, std::move(message)}; }
};

// The operating system's text for an errno value ("No such file or directory").
std::string os_error_text(int errno_value);

}  // namespace encode_failure
