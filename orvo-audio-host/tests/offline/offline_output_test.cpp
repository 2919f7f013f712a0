// Where an offline render is written: the output path's checks and texts, the
// allowed roots, temporary files, and the synced move that stays in the roots.
#include "offline/offline_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../samples/durability_trace.h"
#include "../samples/fixtures.h"
#include "support/file_io.h"
#include "process_harness.h"

namespace offline_output_test {

namespace {

namespace fs = std::filesystem;
using offline_output::OfflineRenderError;

// The roots variable for one test.
struct ScopedRoots : fixtures::ScopedEnv {
    // The tests create this before they parse or prepare a path, and pass std::nullopt for a run
    // without allowed roots. In the loops it is built inside the body, so each case runs under its
    // own value.
    explicit ScopedRoots(const std::optional<std::string>& value) : ScopedEnv(offline_output::ROOTS_VARIABLE, value) {}
};

// Throws when the path does not exist, so it suits folders already created, such as the fixture's
// temporary one.
std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

// Opening truncates, so a second call on a path replaces its text. The stream is a temporary: the
// text is flushed and the file closed when the statement ends, before the next step looks at it.
void touch(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

// A file that cannot be opened reads as an empty string. The callers compare with non-empty text,
// so a vanished file fails their check as a changed one does.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A link whose resolved target is longer than PATH_MAX: the kernel follows it,
// canonicalisation fails with "File name too long".
std::string link_past_path_max(const std::string& base) {
    // 200 bytes keep each name below the 255-byte limit. Twelve levels with their slashes add 12 *
    // 201 = 2412 bytes, which fits in PATH_MAX (4096), while all 24 levels add 4824, which does
    // not. That is why the chain is built in two halves.
    const std::string level(200, 'd');
    // Makes nested folders below from, one level per step, and returns the path of the deepest one
    // spelled through from.
    const auto deep = [&](const std::string& from, int levels) {
        std::string path = from;
        for (int i = 0; i < levels; ++i) {
            path += "/" + level;
            ::mkdir(path.c_str(), 0777);
        }
        return path;
    };
    ::mkdir((base + "/chain").c_str(), 0777);
    const std::string first = deep(base + "/chain", 12);
    // A short name for the end of the first half. Starting from it, the second half can be made
    // with paths that stay under the limit, though the folders really lie 13 to 24 levels down the
    // chain.
    fs::create_symlink(first, base + "/hop");
    std::string rest;
    // The second half again as text alone, without base, because the last link needs a relative
    // target.
    for (int i = 0; i < 12; ++i) rest += "/" + level;
    deep(base + "/hop", 12);
    // The target is relative to the folder holding the link and is 3 + 2412 = 2415 bytes long, so
    // it can be stored. Following it passes through hop, and the fully resolved path is then the
    // one that grows past 4096.
    fs::create_symlink("hop" + rest, base + "/far");
    return base + "/far";
}

struct ParseCase {
    std::string name;
    nlohmann::json value;
    std::string message;  // empty: accepted
};

// The order shows in the inputs that break two rules: the relative path with a NUL is answered as
// not absolute, so that check comes before the one for invalid characters. A path with ".." is
// accepted here as no roots are set; prepare_output_target refuses it later.
TEST(OutputFilePath, RequestChecksInOrder) {
    ScopedRoots roots(std::nullopt);
    // Joined from parts because a string literal passed to the constructor would end at the NUL,
    // leaving a plain path with nothing to refuse.
    const std::string nul_path = std::string("/tmp/a") + '\0' + "b.wav";
    const std::vector<ParseCase> cases = {
        {"empty", "", "outputFilePath must be a non-empty absolute path"},
        {"relative", "out/a.wav", "outputFilePath must be absolute"},
        {"relative_with_nul", std::string("a") + '\0', "outputFilePath must be absolute"},
        {"nul", nul_path, "outputFilePath contains invalid characters"},
        {"traversal_passes_without_roots", "/tmp/x/../y.wav", ""},
        {"plain", "/tmp/y.wav", ""},
    };
    for (const auto& c : cases) {
        auto parsed = offline_output::parse_output_file_path(nlohmann::json{{"outputFilePath", c.value}});
        if (c.message.empty()) {
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
            // The result is an expected holding an optional, hence the second value(). The text is
            // compared with the request's own, so "/tmp/x/../y.wav" must come back with its ".."
            // and not tidied to "/tmp/y.wav".
            EXPECT_EQ(parsed->value(), c.value.get<std::string>()) << c.name << ": returned as given";
        } else {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error().kind(), OfflineRenderError::Kind::Output) << c.name;
            EXPECT_EQ(parsed.error().message(), c.message) << c.name;
        }
    }
}

// Leaving the key out is a valid request for no file: parsing succeeds and the optional inside is
// empty. A null value is not the same as leaving it out and is refused like a number or an array,
// with kind Malformed instead of the Output kind that bad path strings get.
TEST(OutputFilePath, AbsentIsNoPathAndOtherTypesAreMalformed) {
    ScopedRoots roots(std::nullopt);
    auto absent = offline_output::parse_output_file_path(nlohmann::json{{"other", 1}});
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
    for (const nlohmann::json& value : {nlohmann::json(5), nlohmann::json(nullptr), nlohmann::json::array()}) {
        auto parsed = offline_output::parse_output_file_path(nlohmann::json{{"outputFilePath", value}});
        ASSERT_FALSE(parsed) << value.dump();
        EXPECT_EQ(parsed.error().kind(), OfflineRenderError::Kind::Malformed);
        EXPECT_EQ(parsed.error().message(), "render_offline request is malformed");
    }
}

// Each test works in a fresh folder, with out as the usual allowed root and its siblings under dir
// serving as places outside it.
class OutputTargetTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directory(out); }

    test_support::TempDir tmp;
    // Member order matters: tmp must exist before dir resolves it, and out is built from dir.
    // Resolving up front lets the tests compare with the resolved paths that targets and messages
    // carry, even if the temporary folder is itself reached through a link.
    std::string dir = canonical(tmp.path());
    std::string out = dir + "/out";
};

TEST_F(OutputTargetTest, EveryRefusalText) {
    touch(dir + "/plain.txt");
    fs::create_symlink(dir + "/plain.txt", dir + "/link.wav");
    const std::string far = link_past_path_max(dir);
    struct Case {
        std::string name;
        std::optional<std::string> roots;
        std::string path;
        std::string message;
    };
    // Each input gets past the checks before the one it is meant for. plain.txt is a regular file,
    // so creating "sub" below it fails with ENOTDIR. The folder behind far exists and can be
    // entered, so creating folders succeeds there and resolving the parent is what fails, with
    // ENAMETOOLONG.
    const std::vector<Case> cases = {
        {"traversal", std::nullopt, dir + "/x/../y.wav", "outputFilePath contains parent directory traversal"},
        {"symlink_without_roots", std::nullopt, dir + "/link.wav", "outputFilePath must not be a symlink"},
        {"outside", out, dir + "/outer/a.wav",
         "outputFilePath is outside allowed offline output roots: " + dir + "/outer/a.wav"},
        {"root_alone", std::nullopt, "/", "outputFilePath must include a parent directory"},
        {"folder_creation", std::nullopt, dir + "/plain.txt/sub/a.wav",
         "failed to create offline output directory: " + file_io::io_error_text(ENOTDIR)},
        {"parent_unresolvable", std::nullopt, far + "/a.wav",
         "failed to canonicalize output parent " + far + ": " + file_io::io_error_text(ENAMETOOLONG)},
    };
    for (const auto& c : cases) {
        ScopedRoots roots(c.roots);
        auto target = offline_output::prepare_output_target(c.path);
        ASSERT_FALSE(target) << c.name << " prepared " << target->final_path;
        EXPECT_EQ(target.error().kind(), OfflineRenderError::Kind::Output) << c.name;
        EXPECT_EQ(target.error().message(), c.message) << c.name;
    }
    // The "outside" case names a folder that does not exist. If folders were created before the
    // roots were compared, the refusal text would still match and this line alone would notice.
    EXPECT_FALSE(fs::exists(dir + "/outer")) << "nothing is created outside the roots";
    // A path that resolves to nothing.
    EXPECT_EQ(offline_output::resolve_path_for_containment_check("").error().message(),
              "outputFilePath must be non-empty");
}

// With roots set, parsing already refuses the traversal and the symlink that it lets through, or
// leaves to preparation, when there are none. An empty message marks an accepted path, and the
// root folder itself is accepted at this stage.
TEST_F(OutputTargetTest, RootsApplyAtParseTimeToo) {
    fs::create_directory(dir + "/elsewhere");
    // Gives two different refusals: out/link as the last part is refused for being a link, while
    // out/link/a.wav passes through it and is judged by where it ends up.
    fs::create_symlink(dir + "/elsewhere", out + "/link");
    ScopedRoots roots(out);
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {out + "/a.wav", ""},
        {out, ""},
        {out + "/x/../a.wav", "outputFilePath contains parent directory traversal"},
        {out + "/link", "outputFilePath must not be a symlink"},
        {dir + "/outer/a.wav", "outputFilePath is outside allowed offline output roots: " + dir + "/outer/a.wav"},
        // The link inside the root leads outside: refused in its resolved form.
        {out + "/link/a.wav", "outputFilePath is outside allowed offline output roots: " + dir + "/elsewhere/a.wav"},
    };
    for (const auto& c : cases) {
        auto parsed = offline_output::parse_output_file_path(nlohmann::json{{"outputFilePath", c.path}});
        if (c.message.empty()) {
            EXPECT_TRUE(parsed) << c.path << ": " << parsed.error().message();
        } else {
            ASSERT_FALSE(parsed) << c.path;
            EXPECT_EQ(parsed.error().message(), c.message);
        }
    }
}

// The variable is a list split at colons. Empty entries are skipped, and a list of nothing else,
// such as ":" or "::", sets no limit. Comparison goes by whole path parts: /missingx begins with
// the same letters as the root /missing but is not inside it.
TEST_F(OutputTargetTest, RootListsAreSplitAndCompared) {
    fs::create_directory(dir + "/b");
    struct Case {
        std::string roots;
        std::string path;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {out + "::" + dir + "/b", out + "/a.wav", true},
        {out + "::" + dir + "/b", dir + "/b/a.wav", true},
        {out + "::" + dir + "/b", dir + "/c/a.wav", false},
        {":", dir + "/c/a.wav", true},
        {"::", dir + "/c/a.wav", true},
        // A root that does not exist is compared as written.
        {dir + "/missing", dir + "/missing/a.wav", true},
        {dir + "/missing", dir + "/missingx/a.wav", false},
    };
    for (const auto& c : cases) {
        ScopedRoots roots(c.roots);
        auto parsed = offline_output::parse_output_file_path(nlohmann::json{{"outputFilePath", c.path}});
        EXPECT_EQ(parsed.has_value(), c.allowed) << c.roots << " / " << c.path;
    }
}

TEST_F(OutputTargetTest, PreparingCreatesTheFoldersAndResolvesThem) {
    // The request goes through dir/via, which as text lies outside the root out but resolves into
    // it. It must be accepted, and the target must then hold the resolved spelling, so later steps
    // do not depend on this link.
    fs::create_symlink(out, dir + "/via");
    ScopedRoots roots(out);
    auto target = offline_output::prepare_output_target(dir + "/via/new/deeper/a.wav");
    ASSERT_TRUE(target) << target.error().message();
    EXPECT_TRUE(fs::is_directory(out + "/new/deeper"));
    EXPECT_EQ(target->parent_directory, out + "/new/deeper");
    EXPECT_EQ(target->final_path, out + "/new/deeper/a.wav");
    // The target carries the list of roots it was checked against, so a caller can see which limit
    // applied to it.
    ASSERT_TRUE(target->allowed_roots.has_value());
    EXPECT_EQ(*target->allowed_roots, std::vector<std::string>{out});
    EXPECT_FALSE(fs::exists(target->final_path)) << "no file is created";
}

TEST_F(OutputTargetTest, TemporaryNamesCarryThePidAndAreDistinct) {
    ScopedRoots roots(std::nullopt);
    auto target = offline_output::prepare_output_target(out + "/a.wav");
    ASSERT_TRUE(target);
    // The temporary file sits in the final file's own folder, which keeps the later move a rename
    // within one folder.
    const std::string prefix = out + "/.orvo-audio-host-" + std::to_string(::getpid()) + "-";
    const std::string first = target->temp_path();
    // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
    // test. It is an ASSERT because the substr below relies on the prefix being there.
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    ASSERT_EQ(first.substr(first.size() - 4), ".tmp");
    // Cuts off the prefix and the four bytes of ".tmp". For a name ending in "-17.tmp" the stamp
    // is "17".
    const std::string stamp = first.substr(prefix.size(), first.size() - prefix.size() - 4);
    EXPECT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    auto a = target->create_temp_file();
    auto b = target->create_temp_file();
    // Both files exist at the same time here, so the second call had to find another name and not
    // reuse the first.
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
}

TEST(TemporaryName, FitsTheLongestNameACharacterAtATime) {
    // 11 bytes, which leaves 255 - 11 = 244 for the name. The cases sit around that edge: 244
    // bytes fit whole, 245 lose one.
    const std::string tail = ".4242-7.tmp";
    // The two-byte characters start at offsets 239, 241 and 243. A cut at 244 would keep the first
    // byte of the third and leave invalid UTF-8, so the name is cut to 243 and the result has 254
    // bytes, one below the limit.
    const std::string accented = std::string(239, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 249 bytes
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"take.wav", "take.wav" + tail},
        {"", tail},
        {std::string(244, 'x'), std::string(244, 'x') + tail},  // exactly 255
        {std::string(245, 'x'), std::string(244, 'x') + tail},
        {std::string(255, 'x'), std::string(244, 'x') + tail},
        // 244 bytes would end inside the third é: the name stops before it.
        {accented, accented.substr(0, 243) + tail},
    };
    for (const auto& c : cases) {
        const std::string made = file_io::temporary_name(c.name, tail);
        EXPECT_LE(made.size(), file_io::NAME_MAX_BYTES) << c.name.size();
        EXPECT_EQ(made, c.expected) << c.name.size();
    }
}

TEST_F(OutputTargetTest, WholeFilesAreSyncedThenMovedOverAnOlderOne) {
    ScopedRoots roots(out);
    touch(out + "/a.wav", "old");
    auto target = offline_output::prepare_output_target(out + "/a.wav");
    ASSERT_TRUE(target);
    const std::string bytes = "new bytes";
    durability::Watch watch;
    ASSERT_TRUE(target->write_file(std::as_bytes(std::span(bytes.data(), bytes.size()))));
    // The order is what makes the replacement durable. The data is synced before the name points
    // at it, so a crash cannot leave a.wav naming a half-written file, and the folder is synced
    // last because the rename itself is a change to the folder.
    EXPECT_EQ(watch.calls(), (std::vector<std::string>{"sync file", "move", "sync folder"}));
    EXPECT_EQ(read_text(out + "/a.wav"), bytes);
    EXPECT_EQ(fixtures::names_in(out), std::vector<std::string>{"a.wav"}) << "no temporary file is left";
}

// The host's shutdown ends a write (a large file takes seconds): the older
// file stays and no temporary file is left; without it the file is written.
TEST_F(OutputTargetTest, AShutdownEndsTheWriteAndLeavesNoTemporaryFile) {
    ScopedRoots roots(out);
    touch(out + "/a.wav", "old");
    // 20 * 1048576 = 20971520 bytes.
    const std::vector<std::byte> bytes(std::size_t{20} << 20, std::byte{7});
    // The stopped write has to come first: its branch expects the text "old", which the second,
    // completed write replaces.
    for (const bool stopping : {true, false}) {
        auto target = offline_output::prepare_output_target(out + "/a.wav");
        ASSERT_TRUE(target);
        // Already set when the write begins, so the outcome does not depend on timing.
        const std::atomic<bool> stop{stopping};
        auto written = target->write_file(bytes, &stop);
        EXPECT_EQ(written.has_value(), !stopping);
        if (!written) {
            EXPECT_EQ(written.error().code(), "shutdown_in_progress");
            EXPECT_EQ(read_text(out + "/a.wav"), "old");
        } else {
            EXPECT_EQ(fs::file_size(out + "/a.wav"), bytes.size());
        }
        EXPECT_EQ(fixtures::names_in(out), std::vector<std::string>{"a.wav"}) << "no temporary file is left";
    }
}

TEST_F(OutputTargetTest, AFailedMoveRemovesTheTemporaryFile) {
    ScopedRoots roots(std::nullopt);
    // A folder at the final name does not stop the preparation, but a file cannot be renamed over
    // a folder, so the move fails with EISDIR.
    fs::create_directory(out + "/a.wav");
    auto target = offline_output::prepare_output_target(out + "/a.wav");
    ASSERT_TRUE(target);
    auto file = target->create_temp_file();
    ASSERT_TRUE(file);
    // Copied before the release, as the bare path is what finalize takes.
    const std::string temporary = file->path();
    file->release();
    auto finalized = target->finalize(temporary);
    ASSERT_FALSE(finalized);
    EXPECT_EQ(finalized.error().message(), "failed to finalize offline output file: " + file_io::io_error_text(EISDIR));
    // The file object is still alive at this point, so its destructor cannot be what removed the
    // temporary file; finalize did.
    EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(OutputTargetTest, AFileMovedOutsideTheRootsIsTakenBackOut) {
    ScopedRoots roots(out);
    fs::create_directory(out + "/take");
    auto target = offline_output::prepare_output_target(out + "/take/a.wav");
    ASSERT_TRUE(target);
    // The checked folder itself is moved out of the roots before the move,
    // and a link to it put in its place.
    fs::rename(out + "/take", dir + "/elsewhere");
    // The requested name still leads to the very folder that was checked, now by way of the link.
    // The answer is therefore about the roots and names the folder's new place, not the text for a
    // folder that was moved or replaced.
    fs::create_symlink(dir + "/elsewhere", out + "/take");
    const std::string bytes = "data";
    auto written = target->write_file(std::as_bytes(std::span(bytes.data(), bytes.size())));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(),
              "outputFilePath is outside allowed offline output roots: " + dir + "/elsewhere/a.wav");
    EXPECT_TRUE(fixtures::names_in(dir + "/elsewhere").empty()) << "neither the file nor its temporary stays";
}

// The answer when the requested folder name no longer leads to the folder that was checked. The
// parent is inserted as given, so callers pass the requested folder without a trailing slash.
std::string moved_text(const std::string& parent) {
    return "failed to finalize offline output file: the output folder " + parent +
           " was moved or replaced while the file was written";
}

TEST_F(OutputTargetTest, AFolderSwappedForALinkOutsideLeadsNowhere) {
    ScopedRoots roots(out);
    fs::create_directory(out + "/take");
    fs::create_directory(dir + "/elsewhere");
    touch(dir + "/elsewhere/a.wav", "keep");
    auto target = offline_output::prepare_output_target(out + "/take/a.wav");
    ASSERT_TRUE(target);
    // After the check the folder is swapped for a link to a folder outside
    // the roots holding a file of the same name.
    fs::rename(out + "/take", out + "/checked");
    // Unlike the test before, the name now leads to a different folder while the checked one stays
    // inside the roots, renamed. Following the name again at the move would replace the file in
    // elsewhere.
    fs::create_symlink(dir + "/elsewhere", out + "/take");
    const std::string bytes = "data";
    auto written = target->write_file(std::as_bytes(std::span(bytes.data(), bytes.size())));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), moved_text(out + "/take"));
    EXPECT_EQ(read_text(dir + "/elsewhere/a.wav"), "keep") << "the file outside the roots is not replaced";
    EXPECT_EQ(fixtures::names_in(dir + "/elsewhere"), std::vector<std::string>{"a.wav"});
    EXPECT_TRUE(fixtures::names_in(out + "/checked").empty()) << "nor is a file left in the folder that was checked";
}

// The file goes where the request named it or nowhere: a folder on the path
// moved, renamed or replaced after the target was prepared fails the move,
// and nothing stays under the requested name or in the folder that moved.
TEST_F(OutputTargetTest, AFolderMovedWhileTheFileIsWrittenFailsTheMove) {
    ScopedRoots roots(std::nullopt);
    struct Case {
        std::string name;
        std::string path;  // under out
        // Runs between preparing and writing, which is the gap these cases are about.
        std::function<void()> meanwhile;
        std::string moved_to;  // where the opened folder is afterwards ("" when it stays)
    };
    // Each case has a folder name of its own, so what one leaves behind cannot disturb the next.
    // The folders need no setup because preparing the target creates them.
    const std::vector<Case> cases = {
        {"nothing_moves", "/still/a.raw", [] {}, ""},
        {"folder_renamed", "/take/a.raw", [&] { fs::rename(out + "/take", out + "/renamed"); }, "/renamed"},
        {"folder_replaced", "/again/a.raw",
         [&] {
             fs::rename(out + "/again", out + "/old");
             fs::create_directory(out + "/again");
         },
         "/old"},
        {"ancestor_renamed", "/up/down/a.raw", [&] { fs::rename(out + "/up", out + "/up2"); }, "/up2/down"},
        // A file of the same name put in the moved folder is not replaced.
        {"renamed_and_filled", "/filled/a.raw",
         [&] {
             fs::rename(out + "/filled", out + "/moved");
             touch(out + "/moved/a.raw", "keep");
         },
         "/moved"},
        {"swapped_for_a_link_to_another_folder", "/linked/a.raw",
         [&] {
             fs::rename(out + "/linked", out + "/first");
             fs::create_directory(out + "/second");
             fs::create_symlink(out + "/second", out + "/linked");
         },
         "/first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = out + c.path;
        auto target = offline_output::prepare_output_target(path);
        ASSERT_TRUE(target) << target.error().message();
        c.meanwhile();
        const std::string bytes = "data";
        auto written = target->write_file(std::as_bytes(std::span(bytes.data(), bytes.size())));
        if (c.moved_to.empty()) {
            ASSERT_TRUE(written) << written.error().message();
            EXPECT_EQ(read_text(path), bytes);
            continue;
        }
        ASSERT_FALSE(written);
        // The text names the requested parent even if a folder higher up moved: for /up/down/a.raw
        // it is out/up/down, though it was up that was renamed.
        EXPECT_EQ(written.error().message(), moved_text(*file_io::parent(path)));
        // exists follows links, so in the case with the link this also shows that the folder it
        // now leads to received no file.
        EXPECT_FALSE(fs::exists(path)) << "nothing under the requested name";
        const auto left = fixtures::names_in(out + c.moved_to);
        if (c.name == "renamed_and_filled") {
            EXPECT_EQ(left, std::vector<std::string>{"a.raw"});
            EXPECT_EQ(read_text(out + "/moved/a.raw"), "keep");
        } else {
            EXPECT_TRUE(left.empty()) << "neither the file nor its temporary stays";
        }
    }
}

// A folder moved during the move itself: the file lands in the folder it was
// written in, replacing only the file the request named, and nothing is
// removed afterwards; the reply says the folder moved.
TEST_F(OutputTargetTest, AFolderMovedDuringTheMoveKeepsEveryFile) {
    struct Case {
        std::string name;
        bool roots;
        std::function<void()> during;  // the folder is out/take
        std::string moved_to;          // where the written folder is afterwards
        std::string error;
    };
    // The first two cases run without roots and get the moved-folder text. In the third the link
    // makes the requested name lead to the same folder again, so the roots decide the answer.
    const std::vector<Case> cases = {
        {"renamed", false, [&] { fs::rename(out + "/take", out + "/renamed"); }, out + "/renamed",
         moved_text(out + "/take")},
        {"replaced", false,
         [&] {
             fs::rename(out + "/take", out + "/old");
             fs::create_directory(out + "/take");
         },
         out + "/old", moved_text(out + "/take")},
        {"moved_out_of_the_roots", true,
         [&] {
             fs::rename(out + "/take", dir + "/outside");
             fs::create_symlink(dir + "/outside", out + "/take");
         },
         dir + "/outside", "outputFilePath is outside allowed offline output roots: " + dir + "/outside/a.raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same names, so each starts from empty folders. remove_all deletes
        // the link left by the last case without following it, which is why outside has to be
        // cleared separately.
        fs::remove_all(out);
        fs::remove_all(dir + "/outside");
        fs::create_directories(out + "/take");
        touch(out + "/take/a.raw", "the file to replace");
        touch(out + "/take/b.raw", "another file");
        ScopedRoots roots(c.roots ? std::optional<std::string>(out) : std::nullopt);
        auto target = offline_output::prepare_output_target(out + "/take/a.raw");
        ASSERT_TRUE(target) << target.error().message();
        // Set up after the target is prepared, so the folder passes the check at its first place
        // and moves just ahead of the rename.
        durability::BeforeMove move_folder(c.during);
        const std::string bytes = "data";
        auto written = target->write_file(std::as_bytes(std::span(bytes.data(), bytes.size())));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), c.error);
        // When the folder moves before the write, as in the tests above, nothing is left in it.
        // Here the rename has already replaced the older a.raw, so taking the new file away would
        // leave neither; it stays although the reply is an error.
        EXPECT_EQ(fixtures::names_in(c.moved_to), (std::vector<std::string>{"a.raw", "b.raw"}))
            << "no file removed, no temporary file left";
        EXPECT_EQ(read_text(c.moved_to + "/a.raw"), bytes) << "the file asked for replaced the one it named";
        EXPECT_EQ(read_text(c.moved_to + "/b.raw"), "another file");
    }
}

// The folder swapped with a twin over and over while files are written into
// it: every job's move stays in a folder, and no file in either is ever lost.
TEST_F(OutputTargetTest, AFolderSwappedBackAndForthLosesNoFile) {
    ScopedRoots roots(std::nullopt);
    const std::string folder = out + "/take";
    const std::string twin = out + "/twin";
    fs::create_directory(folder);
    fs::create_directory(twin);
    touch(folder + "/a.raw", "first");
    touch(twin + "/a.raw", "second");
    // Both folders by what they are, wherever their names lead.
    const int first = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    const int second = ::open(twin.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!done.load()) {
            // Exchanging swaps the two names in one step, so both exist at every moment. Two plain
            // renames would leave a gap in which preparing a target could create a third folder.
            if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, twin.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    int ok = 0;
    int moved = 0;
    int lost = 0;
    const std::string bytes = "data";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Ends after 500 jobs or three seconds, whichever comes first, so a slow disk does not stretch
    // the test.
    for (int job = 0; job < 500 && std::chrono::steady_clock::now() < until; ++job) {
        auto target = offline_output::prepare_output_target(folder + "/a.raw");
        ASSERT_TRUE(target) << target.error().message();
        auto written = target->write_file(std::as_bytes(std::span(bytes.data(), bytes.size())));
        // Either answer is right, depending on where the swaps fall, so the two counts are printed
        // and not checked. Any other error fails the test.
        if (written) ++ok;
        else if (written.error().message() == moved_text(folder)) ++moved;
        else ADD_FAILURE() << written.error().message();
        // Looked at after every job, as a later job's file would hide the loss.
        for (const int fd : {first, second}) {
            struct stat st {};
            // The lookup goes through the open folder, not its name, so it finds each folder's own
            // a.raw whichever way round the names are.
            if (::fstatat(fd, "a.raw", &st, 0) != 0) ++lost;
        }
    }
    // Must come before the join, as the swapper loops until it sees it. After the join the names
    // stand still and the folders can be listed by path.
    done = true;
    swapper.join();
    EXPECT_EQ(lost, 0) << "a file the jobs did not create was lost";
    for (const int fd : {first, second}) {
        // Finds the folder's present path from its descriptor. If that fails, the listing of "/"
        // stands in and the comparison fails.
        EXPECT_EQ(fixtures::names_in(file_io::location_of(fd).value_or("/")), std::vector<std::string>{"a.raw"})
            << "no temporary file stays";
        ::close(fd);
    }
    // Without one successful swap the loop would pass having tested nothing.
    EXPECT_GT(swaps.load(), 0);
    std::cout << ok << " jobs answered ok, " << moved << " answered that the folder moved, " << swaps.load()
              << " swaps\n";
}

// A link put at the final name after the target was prepared is neither
// written through nor replaced.
TEST_F(OutputTargetTest, ALinkAtTheFinalNameIsRefusedAtTheMove) {
    ScopedRoots roots(std::nullopt);
    touch(dir + "/victim", "keep");
    // The second link leads to nothing. A check that followed it would take the name for free, so
    // the link itself has to be looked at.
    for (const std::string& to : {dir + "/victim", dir + "/nowhere"}) {
        SCOPED_TRACE(to);
        // Clears the link of the previous round, which preparing the target would already refuse.
        // In the first round there is nothing to remove, and that is no error.
        fs::remove(out + "/a.raw");
        auto target = offline_output::prepare_output_target(out + "/a.raw");
        ASSERT_TRUE(target);
        fs::create_symlink(to, out + "/a.raw");
        const std::string bytes = "data";
        auto written = target->write_file(std::as_bytes(std::span(bytes.data(), bytes.size())));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "outputFilePath must not be a symlink");
        EXPECT_TRUE(fs::is_symlink(out + "/a.raw"));
        EXPECT_EQ(fs::read_symlink(out + "/a.raw"), to);
        EXPECT_EQ(read_text(dir + "/victim"), "keep");
        EXPECT_EQ(fixtures::names_in(out), std::vector<std::string>{"a.raw"}) << "no temporary file stays";
    }
}

TEST_F(OutputTargetTest, AFinalPathThatCannotBeResolvedIsRemoved) {
    const std::string far = link_past_path_max(dir);
    ScopedRoots roots(out);
    fs::create_directory(out + "/take");
    auto target = offline_output::prepare_output_target(out + "/take/a.wav");
    ASSERT_TRUE(target);
    // The checked folder moves to a place whose path is longer than PATH_MAX,
    // and the requested folder still leads to it through a link.
    fs::rename(out + "/take", far + "/take");
    fs::create_symlink(far + "/take", out + "/take");
    const std::string bytes = "data";
    auto written = target->write_file(std::as_bytes(std::span(bytes.data(), bytes.size())));
    ASSERT_FALSE(written);
    // The message names the requested path, as there is no resolved one to show. With the location
    // unknown it cannot be compared with the roots, so the write is refused.
    EXPECT_EQ(written.error().message(),
              "failed to canonicalize output path " + out + "/take/a.wav: " + file_io::io_error_text(ENAMETOOLONG));
    EXPECT_TRUE(fixtures::names_in(far + "/take").empty());
}

TEST_F(OutputTargetTest, TemporaryFilesAreCreatedExclusivelyWithoutFollowingLinks) {
    touch(dir + "/victim", "keep");
    fs::create_symlink(dir + "/victim", out + "/trap.tmp");
    auto through_link = offline_output::TemporaryFile::create_exclusive(out + "/trap.tmp");
    ASSERT_FALSE(through_link);
    // The error is a plain errno value here, not an OfflineRenderError. EEXIST shows that the link
    // itself counts as the existing file.
    EXPECT_EQ(through_link.error(), EEXIST);
    EXPECT_EQ(read_text(dir + "/victim"), "keep");
    {
        auto file = offline_output::TemporaryFile::create_exclusive(out + "/mine.tmp");
        ASSERT_TRUE(file);
        // The name is taken while the first file exists, so a second creation fails instead of
        // sharing or truncating it.
        EXPECT_FALSE(offline_output::TemporaryFile::create_exclusive(out + "/mine.tmp"));
    }
    // The block above ended the file's life without a release or a move, so its destructor had to
    // delete it.
    EXPECT_FALSE(fs::exists(out + "/mine.tmp")) << "a temporary file not moved away is removed";
}

}  // namespace

}  // namespace offline_output_test
