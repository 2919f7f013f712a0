#pragma once
// The one JSON line every run prints: compact, keys in byte order.
// Threads: pure, any thread.
#include <string>
#include <string_view>

#include "encode.h"
#include "encode_failure.h"

namespace result_line {

using encode::EncodeSummary;
using encode_failure::EncodeFailure;

// Shortest text that reads back to the same double; integral values get
// ".0", magnitudes below 1e-5 or from 1e16 up use exponent form ("1e16",
// "1.5e-7"); non-finite values are null.
std::string json_number(double value);
// A JSON string literal with quotes and escapes.
std::string json_string(std::string_view text);

std::string success(const EncodeSummary& summary);  // without the line feed
std::string failure(const EncodeFailure& failure);  // without the line feed

}  // namespace result_line
