// An export into a folder that does not exist fails in every format with the
// writer's own text and leaves nothing behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "../fixtures.h"
#include "encode.h"
#include "process_harness.h"

namespace failed_export_test {

namespace {

using request::BitDepth;
namespace fs = std::filesystem;
using encode::encode;
using encode_failure::ErrorCode;

// Folders are listed as well as files, by paths relative to the root. The set makes the result
// independent of the order in which the file system returns entries.
std::set<std::string> entries_below(const std::string& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.insert(fs::relative(entry.path(), root).string());
    return names;
}

TEST(FailedExport, MissingOutputFolderLeavesNothingInEveryFormat) {
    struct Case {
        const char* name;
        request::OutputFormat format;
        const char* failure;  // the writer's text before the system's reason
    };
    const Case cases[] = {
        {"out.wav", request::Wav{BitDepth::Int16}, "cannot write WAV: "},
        {"out.wav", request::Wav{BitDepth::Int24}, "cannot write WAV: "},
        {"out.wav", request::Wav{BitDepth::Float32}, "cannot write WAV: "},
        {"out.flac", request::Flac{BitDepth::Int16}, "cannot create FLAC: "},
        {"out.flac", request::Flac{BitDepth::Int24}, "cannot create FLAC: "},
        {"out.mp3", request::Mp3{request::Bitrate::K128}, "cannot create MP3: "},
    };
    test_support::TempDir dir;
    // One input serves all the cases, since a failed export must leave it in place.
    fixtures::write_raw(dir.file("in.raw"), fixtures::signal(2000, 1));  // enough for an MP3
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.failure) + c.name);
        // The folder "no" is never created, so the writer cannot open its output there.
        const request::EncodeRequest req{dir.file("in.raw"), dir.file(std::string("no/") + c.name), 48000, 1, c.format};
        const auto summary = encode(req);
        ASSERT_FALSE(summary);
        EXPECT_EQ(summary.error().code, ErrorCode::OutputFailed);
        // The reason comes from strerror and not from a fixed string, so the test follows the
        // system's own wording for ENOENT.
        EXPECT_EQ(summary.error().message, c.failure + std::string(std::strerror(ENOENT)));
        // All the cases share the temporary folder, so this runs after each one: the case that
        // leaves something behind is the one that fails.
        EXPECT_EQ(entries_below(dir.path()), std::set<std::string>{"in.raw"}) << "no folder, output or partial file";
    }
}

}  // namespace

}  // namespace failed_export_test
