/*
 * Turns the argument list into a checked export request, and supplies the UTF-8 helpers that keep
 * its messages printable. Option pairs are first gathered as optional values, each checked on its
 * own; after that come the required options, the comparison of the two paths, and the rules that
 * tie format, depth, rate and bitrate together. A bad value is therefore reported before a missing
 * option, and the order of the pairs does not affect the cross-checks.
 */
#include "request.h"

#include <array>
#include <fmt/format.h>

#include "path_text.h"

namespace request {
namespace {

// Length of the UTF-8 sequence at `i`, or, when it is invalid, the negated
// length of its maximal valid prefix (at least 1).
long utf8_step(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    size_t need = 0;
    // Allowed range of the second byte. Some lead bytes narrow it: E0 and F0 to exclude overlong
    // forms, ED to exclude surrogates, F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b == 0xE0) {
        need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need = 2;
    } else if (b == 0xED) {
        need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
        need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 3;
    } else if (b == 0xF4) {
        need = 3, hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 upwards can never start a sequence, so one byte is
        // skipped.
        return -1;
    }
    // At a failure k bytes have been accepted, the lead included. For E2 82 41 the third byte
    // fails at k = 2, giving -2, and 41 is then read afresh as a character of its own.
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return -static_cast<long>(k);
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (c < lo || c > hi) return -static_cast<long>(k);
        // The narrowed range holds for the second byte only; later ones may be any continuation
        // byte.
        lo = 0x80, hi = 0xBF;
    }
    return static_cast<long>(need + 1);
}

// A name added here also needs its own branch in read_value, whose last branch takes whatever is
// left as --bitrate.
constexpr std::array<std::string_view, 7> OPTION_NAMES = {"--input",    "--output",    "--format", "--sample-rate",
                                                          "--channels", "--bit-depth", "--bitrate"};

enum class FormatName { Wav, Flac, Mp3 };

// Values as given, before any check between options. An empty optional means "not given", which
// the checks for required options and for options a format does not take both depend on.
struct Options {
    std::optional<std::string> input;
    std::optional<std::string> output;
    std::optional<FormatName> format;
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint16_t> channels;
    std::optional<BitDepth> bit_depth;
    std::optional<Bitrate> bitrate;
};

// An unsigned decimal with an optional leading "+", no overflow of 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // 64 bits wide so that the range test can follow each digit: the value before a step is at
    // most 0xFFFFFFFF, and ten times that plus 9 still fits. 4294967296 is refused at its last
    // digit.
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::expected<void, EncodeFailure> read_value(Options& options, std::string_view name, const std::string& value) {
    // Both paths are stored before the UTF-8 check, since file names may be arbitrary bytes.
    if (name == "--input") {
        options.input = value;
        return {};
    }
    if (name == "--output") {
        options.output = value;
        return {};
    }
    if (!is_valid_utf8(value))
        return std::unexpected(EncodeFailure::invalid_args(fmt::format("{} value is not valid UTF-8", name)));
    // Quotes the value unchanged in the message, which is why the UTF-8 check has to come first.
    auto refuse = [&] {
        return std::unexpected(EncodeFailure::invalid_args(fmt::format("unsupported {} {}", name, value)));
    };
    if (name == "--format") {
        if (value == "wav") options.format = FormatName::Wav;
        else if (value == "flac") options.format = FormatName::Flac;
        else if (value == "mp3") options.format = FormatName::Mp3;
        else return refuse();
    } else if (name == "--sample-rate") {
        auto rate = parse_u32(value);
        // The comparison is on the parsed number, so +44100 and 044100 are accepted as well.
        if (!rate || (*rate != 44100 && *rate != 48000 && *rate != 88200 && *rate != 96000)) return refuse();
        options.sample_rate = *rate;
    } else if (name == "--channels") {
        if (value == "1") options.channels = 1;
        else if (value == "2") options.channels = 2;
        else return refuse();
    } else if (name == "--bit-depth") {
        if (value == "16") options.bit_depth = BitDepth::Int16;
        else if (value == "24") options.bit_depth = BitDepth::Int24;
        else if (value == "32f") options.bit_depth = BitDepth::Float32;
        else return refuse();
    } else {  // --bitrate
        if (value == "64") options.bitrate = Bitrate::K64;
        else if (value == "128") options.bitrate = Bitrate::K128;
        else if (value == "192") options.bitrate = Bitrate::K192;
        else if (value == "256") options.bitrate = Bitrate::K256;
        else if (value == "320") options.bitrate = Bitrate::K320;
        else return refuse();
    }
    return {};
}

EncodeFailure required(std::string_view name) {
    return EncodeFailure::invalid_args(fmt::format("{} is required", name));
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        long step = utf8_step(bytes, i);
        if (step < 0) return false;
        // A step is never 0, so the loop always moves forward.
        i += static_cast<size_t>(step);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        long step = utf8_step(bytes, i);
        if (step > 0) {
            out.append(bytes.substr(i, static_cast<size_t>(step)));
            i += static_cast<size_t>(step);
        } else {
            // The bytes of U+FFFD, written once for a whole invalid prefix: E2 82 followed by "b"
            // becomes one replacement character and then "b".
            out.append("\xEF\xBF\xBD");
            i += static_cast<size_t>(-step);
        }
    }
    return out;
}

unsigned bits_of(BitDepth depth) {
    switch (depth) {
        case BitDepth::Int16: return 16;
        case BitDepth::Int24: return 24;
        case BitDepth::Float32: return 32;
    }
    // Reached only by a value outside the enumerators.
    return 32;
}

std::expected<void, EncodeFailure> reject_bitrate(std::optional<Bitrate> bitrate, std::string_view format_name) {
    if (!bitrate) return {};
    return std::unexpected(EncodeFailure::unsupported(fmt::format("--bitrate is not valid for {}", format_name)));
}

std::expected<BitDepth, EncodeFailure> require_bit_depth(std::optional<BitDepth> bit_depth) {
    if (bit_depth) return *bit_depth;
    return std::unexpected(required("--bit-depth"));
}

std::expected<EncodeRequest, EncodeFailure> read_request(std::span<const std::string> args) {
    Options options;
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string& name = args[i];
        // Tested before the name is looked up, so a lone unknown option at the end is reported as
        // lacking a value. The name may be any bytes at this point, hence utf8_lossy.
        if (i + 1 >= args.size()) {
            return std::unexpected(EncodeFailure::invalid_args(fmt::format("{} requires a value", utf8_lossy(name))));
        }
        bool known = false;
        for (auto option : OPTION_NAMES) known = known || option == name;
        if (!known)
            return std::unexpected(EncodeFailure::invalid_args(fmt::format("unknown argument {}", utf8_lossy(name))));
        // A repeated option overwrites the earlier value, but the earlier one must still have been
        // valid.
        if (auto read = read_value(options, name, args[i + 1]); !read) return std::unexpected(read.error());
    }
    if (!options.input) return std::unexpected(required("--input"));
    if (!options.output) return std::unexpected(required("--output"));
    if (!options.sample_rate) return std::unexpected(required("--sample-rate"));
    if (!options.channels) return std::unexpected(required("--channels"));
    if (!options.format) return std::unexpected(required("--format"));
    // Compares the text only: ./a and a, or a link and its target, pass as different here.
    if (path_text::equal(*options.input, *options.output)) {
        return std::unexpected(EncodeFailure::invalid_args("--input and --output must differ"));
    }

    // The format is only a placeholder, because the variant needs some value; every case below
    // replaces it or returns a failure.
    EncodeRequest request{*options.input, *options.output, *options.sample_rate, *options.channels,
                          Wav{BitDepth::Int16}};
    switch (*options.format) {
        case FormatName::Wav: {
            if (auto ok = reject_bitrate(options.bitrate, "wav"); !ok) return std::unexpected(ok.error());
            auto depth = require_bit_depth(options.bit_depth);
            if (!depth) return std::unexpected(depth.error());
            request.format = Wav{*depth};
            break;
        }
        case FormatName::Flac: {
            if (auto ok = reject_bitrate(options.bitrate, "flac"); !ok) return std::unexpected(ok.error());
            auto depth = require_bit_depth(options.bit_depth);
            if (!depth) return std::unexpected(depth.error());
            // Float32 is a valid depth as such, so read_value accepted it; only the combination
            // with FLAC is refused.
            if (*depth == BitDepth::Float32) {
                return std::unexpected(EncodeFailure::unsupported("FLAC supports 16-bit and 24-bit output only"));
            }
            request.format = Flac{*depth};
            break;
        }
        case FormatName::Mp3: {
            if (options.bit_depth)
                return std::unexpected(EncodeFailure::unsupported("--bit-depth is not valid for mp3"));
            // 88200 and 96000 passed read_value and are refused only for this format.
            if (request.sample_rate != 44100 && request.sample_rate != 48000) {
                return std::unexpected(EncodeFailure::unsupported(
                    fmt::format("MP3 supports 44100 and 48000 Hz only, not {}", request.sample_rate)));
            }
            if (!options.bitrate) return std::unexpected(required("--bitrate"));
            // 64 kbit/s is accepted for mono only; the other bitrates go with either channel
            // count.
            if (*options.bitrate == Bitrate::K64 && request.channels == 2) {
                return std::unexpected(EncodeFailure::invalid_args("--bitrate 64 requires --channels 1"));
            }
            request.format = Mp3{*options.bitrate};
            break;
        }
    }
    return request;
}

}  // namespace request
