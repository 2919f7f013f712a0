// Reading the encoder's request: the first failure with its code and text,
// number forms, path bytes, WAV depths, and lossy UTF-8.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "request.h"

namespace request_test {

namespace {

using Args = std::vector<std::string>;
using encode_failure::ErrorCode;

// A complete valid WAV request to vary one thing at a time.
Args base(Args extra = {}) {
    // Leaves out --format on purpose: used alone it gives the "missing_format" case, and the other
    // callers add the format and what belongs to it.
    Args args = {"--input", "in.raw", "--output", "out.wav", "--sample-rate", "48000", "--channels", "2"};
    // Extra options go last, so a repeated one replaces the value above. base({"--channels", "3"})
    // holds --channels twice, and the failure comes from the second.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// One argument list with the single failure expected for it. The code matters as well as the text:
// a bad or missing option is InvalidArgs, while options that do not fit together are mostly
// UnsupportedCombination.
struct FailureCase {
    // Also becomes the test's name, so it must be unique in the table and use only letters, digits
    // and underscores.
    const char* name;
    Args args;
    ErrorCode code;
    std::string message;
};

// Failure messages show the case as its name does.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RequestFailures : public testing::TestWithParam<FailureCase> {};

// Runs for every row of the table below. Many rows contain more than one problem, so the expected
// text also fixes which check comes first.
TEST_P(RequestFailures, ReportTheFirstFailureWithItsCodeAndText) {
    const auto& c = GetParam();
    auto result = request::read_request(c.args);
    // Has to stop the test here, because reading error() of a result that holds a value is
    // undefined.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
}

// The rows fix the order of the checks. Arguments are read in pairs from left to right, and a
// missing value is reported before an unknown name. Each value is checked when read, so "ogg"
// fails although "wav" follows. Then come the required options: input, output, sample rate,
// channels, format. Only then are the paths compared, which is why "same_components" still reports
// the format. The rules of the format come last; for mp3 these are depth, rate, missing bitrate,
// and 64 with stereo.
INSTANTIATE_TEST_SUITE_P(
    Options, RequestFailures,
    testing::Values(
        FailureCase{"no_arguments", {}, ErrorCode::InvalidArgs, "--input is required"},
        FailureCase{
            "trailing_output", {"--input", "a.raw", "--output"}, ErrorCode::InvalidArgs, "--output requires a value"},
        FailureCase{"lone_help", {"--help"}, ErrorCode::InvalidArgs, "--help requires a value"},
        FailureCase{"help_with_value", {"--help", "x"}, ErrorCode::InvalidArgs, "unknown argument --help"},
        FailureCase{"short_form", {"-i", "x"}, ErrorCode::InvalidArgs, "unknown argument -i"},
        FailureCase{"case_of_name", {"--Input", "x"}, ErrorCode::InvalidArgs, "unknown argument --Input"},
        FailureCase{
            "invalid_utf8_name", {"--in\xffput", "x"}, ErrorCode::InvalidArgs, "unknown argument --in\xEF\xBF\xBDput"},
        FailureCase{"invalid_utf8_name_alone", {"\xe2\x82"}, ErrorCode::InvalidArgs, "\xEF\xBF\xBD requires a value"},
        FailureCase{"invalid_utf8_value", base({"--format", "w\xc3"}), ErrorCode::InvalidArgs,
                    "--format value is not valid UTF-8"},
        FailureCase{"format_case", base({"--format", "WAV"}), ErrorCode::InvalidArgs, "unsupported --format WAV"},
        FailureCase{"rate_k", base({"--sample-rate", "44.1k"}), ErrorCode::InvalidArgs,
                    "unsupported --sample-rate 44.1k"},
        FailureCase{"rate_negative", base({"--sample-rate", "-44100"}), ErrorCode::InvalidArgs,
                    "unsupported --sample-rate -44100"},
        FailureCase{"rate_empty", base({"--sample-rate", ""}), ErrorCode::InvalidArgs, "unsupported --sample-rate "},
        FailureCase{"rate_plus_only", base({"--sample-rate", "+"}), ErrorCode::InvalidArgs,
                    "unsupported --sample-rate +"},
        FailureCase{"rate_overflow", base({"--sample-rate", "4294967296"}), ErrorCode::InvalidArgs,
                    "unsupported --sample-rate 4294967296"},
        FailureCase{"rate_other", base({"--sample-rate", "22050"}), ErrorCode::InvalidArgs,
                    "unsupported --sample-rate 22050"},
        FailureCase{"channels_01", base({"--channels", "01"}), ErrorCode::InvalidArgs, "unsupported --channels 01"},
        FailureCase{"channels_3", base({"--channels", "3"}), ErrorCode::InvalidArgs, "unsupported --channels 3"},
        FailureCase{"bit_depth_32", base({"--bit-depth", "32"}), ErrorCode::InvalidArgs, "unsupported --bit-depth 32"},
        FailureCase{"bitrate_96", base({"--bitrate", "96"}), ErrorCode::InvalidArgs, "unsupported --bitrate 96"},
        FailureCase{"invalid_value_before_valid_one", base({"--format", "ogg", "--format", "wav"}),
                    ErrorCode::InvalidArgs, "unsupported --format ogg"},
        FailureCase{"missing_output", {"--input", "a"}, ErrorCode::InvalidArgs, "--output is required"},
        FailureCase{
            "missing_rate", {"--input", "a", "--output", "b"}, ErrorCode::InvalidArgs, "--sample-rate is required"},
        FailureCase{"missing_channels",
                    {"--input", "a", "--output", "b", "--sample-rate", "48000"},
                    ErrorCode::InvalidArgs,
                    "--channels is required"},
        FailureCase{"missing_format", base(), ErrorCode::InvalidArgs, "--format is required"},
        FailureCase{"same_paths",
                    {"--input", "x", "--output", "x", "--sample-rate", "48000", "--channels", "1", "--format", "wav"},
                    ErrorCode::InvalidArgs,
                    "--input and --output must differ"},
        FailureCase{"same_components",
                    {"--input", "dir/x", "--output", "dir//x/", "--sample-rate", "48000", "--channels", "1"},
                    ErrorCode::InvalidArgs,
                    "--format is required"},
        FailureCase{
            "same_components_checked",
            {"--input", "dir/x", "--output", "dir//x/", "--sample-rate", "48000", "--channels", "1", "--format", "mp3"},
            ErrorCode::InvalidArgs,
            "--input and --output must differ"},
        FailureCase{"wav_bitrate_before_depth", base({"--format", "wav", "--bitrate", "128"}),
                    ErrorCode::UnsupportedCombination, "--bitrate is not valid for wav"},
        FailureCase{"wav_without_depth", base({"--format", "wav"}), ErrorCode::InvalidArgs, "--bit-depth is required"},
        FailureCase{"flac_bitrate", base({"--format", "flac", "--bitrate", "320", "--bit-depth", "16"}),
                    ErrorCode::UnsupportedCombination, "--bitrate is not valid for flac"},
        FailureCase{"flac_without_depth", base({"--format", "flac"}), ErrorCode::InvalidArgs,
                    "--bit-depth is required"},
        FailureCase{"flac_float", base({"--format", "flac", "--bit-depth", "32f"}), ErrorCode::UnsupportedCombination,
                    "FLAC supports 16-bit and 24-bit output only"},
        FailureCase{"mp3_depth_before_rate",
                    {"--input", "a", "--output", "b", "--sample-rate", "96000", "--channels", "2", "--format", "mp3",
                     "--bit-depth", "16"},
                    ErrorCode::UnsupportedCombination,
                    "--bit-depth is not valid for mp3"},
        FailureCase{"mp3_rate",
                    {"--input", "a", "--output", "b", "--sample-rate", "88200", "--channels", "2", "--format", "mp3",
                     "--bitrate", "128"},
                    ErrorCode::UnsupportedCombination,
                    "MP3 supports 44100 and 48000 Hz only, not 88200"},
        FailureCase{"mp3_rate_with_plus",
                    {"--input", "a", "--output", "b", "--sample-rate", "+096000", "--channels", "2", "--format", "mp3"},
                    ErrorCode::UnsupportedCombination,
                    "MP3 supports 44100 and 48000 Hz only, not 96000"},
        FailureCase{"mp3_without_bitrate", base({"--format", "mp3"}), ErrorCode::InvalidArgs, "--bitrate is required"},
        FailureCase{"mp3_64_stereo",
                    {"--input", "a", "--output", "b", "--sample-rate", "44100", "--channels", "2", "--format", "mp3",
                     "--bitrate", "64"},
                    ErrorCode::InvalidArgs,
                    "--bitrate 64 requires --channels 1"}),
    [](const testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

// A repeated option is not an error. Here --sample-rate comes twice and --format goes from wav to
// flac, and the later value counts.
TEST(RequestReading, AcceptsPlusAndLeadingZerosAndLastOccurrenceWins) {
    // Sample rates are read as numbers, so a plus sign and leading zeros do not matter. Channels
    // are stricter: the table above refuses "01".
    for (const char* rate : {"+48000", "048000", "48000"}) {
        auto r = request::read_request(
            base({"--sample-rate", rate, "--format", "wav", "--format", "flac", "--bit-depth", "24"}));
        ASSERT_TRUE(r.has_value()) << rate << ": " << r.error().message;
        EXPECT_EQ(r->sample_rate, 48000u);
        // Stops with a clear failure if wav had won; std::get on the wrong alternative would throw
        // instead.
        ASSERT_TRUE(std::holds_alternative<request::Flac>(r->format));
        EXPECT_EQ(std::get<request::Flac>(r->format).bit_depth, request::BitDepth::Int24);
    }
}

// The byte 0xFF never occurs in UTF-8. Option names and values such as the format must be text,
// but paths are kept byte for byte, since a POSIX file name may hold such bytes. The options also
// come in a different order than elsewhere, which makes no difference.
TEST(RequestReading, KeepsPathBytesThatAreNotUtf8) {
    auto r = request::read_request(Args{"--input", "in\xff.raw", "--output", "./in\xff.raw", "--format", "mp3",
                                        "--bitrate", "64", "--channels", "1", "--sample-rate", "44100"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // native() gives the stored bytes, so a replacement character put in for 0xFF would show up
    // here.
    EXPECT_EQ(r->input.native(), "in\xff.raw");
    EXPECT_EQ(r->output.native(), "./in\xff.raw");  // a leading "." component makes the paths differ
    EXPECT_EQ(r->channels, 1u);
    // 64 kbit/s is accepted because the request is mono; the table above refuses it for stereo.
    EXPECT_EQ(std::get<request::Mp3>(r->format).bitrate, request::Bitrate::K64);
}

// The depth is matched as text, and "32f" stands for float samples. Plain "32" is refused, and
// flac refuses "32f" as a combination.
TEST(RequestReading, WavTakesEveryDepth) {
    for (auto [text, depth] : {std::pair{"16", request::BitDepth::Int16}, std::pair{"24", request::BitDepth::Int24},
                               std::pair{"32f", request::BitDepth::Float32}}) {
        auto r = request::read_request(base({"--format", "wav", "--bit-depth", text}));
        ASSERT_TRUE(r.has_value());
        // std::get throws if the format is not Wav, so this line checks the chosen format too.
        EXPECT_EQ(std::get<request::Wav>(r->format).bit_depth, depth);
    }
}

// An invalid part is the longest start of a possible sequence, or a single byte where none can
// start. Each part becomes one U+FFFD, so the number of replacements depends on where a sequence
// breaks and not on the number of bytes.
TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
    EXPECT_EQ(request::utf8_lossy("ok"), "ok");
    EXPECT_EQ(request::utf8_lossy("a\xe2\x82(b"), "a\xEF\xBF\xBD(b");  // truncated 3-byte sequence: one U+FFFD
    EXPECT_EQ(request::utf8_lossy("\xc0\xaf"),
              "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong lead bytes never start a sequence
    // After 0xED only 0x80 to 0x9F may follow, so 0xA0 already breaks the sequence. The three
    // bytes are then three separate parts, unlike the truncated sequence above, whose two bytes
    // fit together.
    EXPECT_EQ(request::utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(request::utf8_lossy("\xf0\x9f\x8e\xb5"), "\xf0\x9f\x8e\xb5");                  // a valid 4-byte character
    // Two-byte characters around a plain ASCII letter, so the check has to find its way back to
    // single bytes.
    EXPECT_TRUE(request::is_valid_utf8("\xc3\xa9t\xc3\xa9"));
    // These bytes would encode U+110000, the first value past the range. The lead byte 0xF4 is
    // allowed, but only with a second byte up to 0x8F, so testing the lead byte alone would not be
    // enough.
    EXPECT_FALSE(request::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace

}  // namespace request_test
