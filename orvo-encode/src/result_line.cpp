/*
 * Fills fixed JSON templates for a successful and a failed run, with json_number and json_string
 * rendering the values that need care. The keys are written out in sorted order, so a new one must
 * be inserted at its place. Text passed to json_string should already be valid UTF-8, as bytes
 * from 0x80 up are copied unchanged.
 */
#include "result_line.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

namespace result_line {

using encode_failure::error_code_text;

std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    // Shortest round-trip digits in exponent form, then laid out by our rule.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    const double magnitude = std::fabs(value);
    // Zero is exempt from the lower limit and comes out as 0.0 through the plain layout.
    if (magnitude != 0.0 && (magnitude < 1e-5 || magnitude >= 1e16)) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.append(std::to_string(exponent));
        return out;
    }
    // 0.0015 has digits 15 and exponent -3, so point is -2 and two zeros follow "0.". 150 has
    // point 3 and is padded to 150.0; 12.5 has digits 125 and point 2, so it is split after 12.
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out.append(digits);
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out.append(".0");
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would be negative and
                // wrongly pass as control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out.append(fmt::format("\\u{:04x}", static_cast<unsigned>(c)));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string success(const EncodeSummary& summary) {
    // Doubled braces are fmt's escape for literal ones. The peak is widened to double first, so a
    // float 0.1 prints as 0.10000000149011612.
    return fmt::format(R"({{"bytes":{},"clippedSamples":{},"frames":{},"ok":true,"peak":{}}})", summary.bytes,
                       summary.clipped_samples, summary.frames, json_number(static_cast<double>(summary.peak)));
}

std::string failure(const EncodeFailure& failure) {
    return fmt::format(R"({{"code":{},"message":{},"ok":false}})", json_string(error_code_text(failure.code)),
                       json_string(failure.message));
}

}  // namespace result_line
