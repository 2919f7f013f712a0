#pragma once
// What one export asks for, read from the command line and checked before any
// file is touched.
// Threads: pure, any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "encode_failure.h"

namespace request {

using encode_failure::EncodeFailure;

enum class BitDepth { Int16, Int24, Float32 };

// kbit/s of a constant-bitrate MP3.
enum class Bitrate : std::uint16_t { K64 = 64, K128 = 128, K192 = 192, K256 = 256, K320 = 320 };

struct Wav {
    BitDepth bit_depth;
};
struct Flac {
    BitDepth bit_depth;
};
struct Mp3 {
    Bitrate bitrate;
};
using OutputFormat = std::variant<Wav, Flac, Mp3>;

struct EncodeRequest {
    std::filesystem::path input;   // raw argument bytes, need not be UTF-8
    std::filesystem::path output;  // raw argument bytes, need not be UTF-8
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    OutputFormat format;
};

// Integer bits of a depth: 16, 24, or 32 for float.
unsigned bits_of(BitDepth depth);

// Succeeds when no bitrate was given; a given one is not valid for `format_name`.
std::expected<void, EncodeFailure> reject_bitrate(std::optional<Bitrate> bitrate, std::string_view format_name);
// The bit depth when one was given, else the "--bit-depth is required" failure.
std::expected<BitDepth, EncodeFailure> require_bit_depth(std::optional<BitDepth> bit_depth);

// Reads the arguments after the program name into a request: option pairs in
// any order (last wins), the required options, the input/output identity and
// the per-format checks, stopping at the first failure.
std::expected<EncodeRequest, EncodeFailure> read_request(std::span<const std::string> args);

bool is_valid_utf8(std::string_view bytes);
// Bytes with every maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace request
