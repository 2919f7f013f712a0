// Output path texts: lexical equality by components, and the temporary path
// the export writes first.
#include <gtest/gtest.h>

#include "encode.h"
#include "path_text.h"

namespace paths_test {

namespace {

using encode::temporary_path;

// Two tables fix how path texts are treated without touching the file system: which spellings
// count as the same path, and where the temporary name is put.
TEST(PathEquality, IsLexicalOnComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"x", "x", true},       {"dir/x", "dir//x/", true}, {"/a/./b", "/a/b", true},
        {"./x", "././x", true}, {"x", "./x", false},  // a leading "." counts
        {"a/../x", "x", false},                       // ".." is not resolved
        {"/x", "x", false},     {"//x", "/x", true},        {"x/", "x/.", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_text::equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        // Swapped operands must give the same answer.
        EXPECT_EQ(path_text::equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

// Trailing slashes and a final "." are dropped before the suffix is added. Where no plain name is
// last, as in "/", "a/.." or an empty path, ".partial" becomes a component of its own.
TEST(TemporaryPath, AppendsPartialToTheLastPlainName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/music/song.flac", "/music/song.flac.partial"},
        {"song.flac", "song.flac.partial"},
        {"./song.flac", "./song.flac.partial"},
        {"/music/song.flac/", "/music/song.flac.partial"},
        {"/music/song.flac/.", "/music/song.flac.partial"},
        {"/", "/.partial"},
        {"a/..", "a/../.partial"},
        {"", ".partial"},
    };
    for (const auto& [output, expected] : cases) {
        // Compares the text itself, since path equality would overlook a doubled slash.
        EXPECT_EQ(temporary_path(output).native(), expected) << output;
    }
}

}  // namespace

}  // namespace paths_test
