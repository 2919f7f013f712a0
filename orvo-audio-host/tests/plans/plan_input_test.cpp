// Where a plan comes from: inline or a file, the file's path against the
// allowed roots (links, "..", a folder swapped before the open) and its size.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "plan_fixtures.h"
#include "plans/playback_plan_input.h"
#include "process_harness.h"

// A hook on this program's open(): armed with a path, its action runs once
// right before that path is opened, the moment between a check made on the
// path and the open. Unarmed, open() is the C library's.
namespace plan_input_test {

namespace open_hook {
// Only the flag is atomic. The path and the action must therefore be in place before it is set to
// true.
std::atomic<bool> armed{false};
std::string path;
std::function<void()> action;
}  // namespace open_hook

// C linkage makes this the symbol "open" despite the enclosing namespace, so calls from code
// linked into the program land here ahead of the C library's function.
extern "C" int open(const char* file, int flags, ...) {
    // RTLD_NEXT looks up the definition that comes after this one; an ordinary lookup could find
    // this function again and recurse without end. The static keeps the result for later calls.
    static const auto real = reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    // Callers pass a mode only with these flags, and reading an argument that wasn't passed is
    // undefined. O_TMPFILE consists of several bits, one of which it shares with O_DIRECTORY, so
    // the whole mask has to match.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    if (open_hook::armed.load() && open_hook::path == file) {
        // Disarming comes before the action, so an open of the same path from within the action
        // would go straight through and not start it again.
        open_hook::armed.store(false);
        open_hook::action();
    }
    // The mode can be passed in all cases, as the C library ignores it unless the flags ask for
    // it.
    return real(file, flags, mode);
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using playback_plan::PlaybackPlanValidationError;
using Kind = PlaybackPlanValidationError::Kind;

// Sets (or unsets) the plan roots variable for one scope.
class ScopedRoots {
public:
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv may not outlive setenv. A variable that was not set leaves old_ empty, and the
    // destructor then unsets it again instead of leaving an empty value behind.
    explicit ScopedRoots(const std::optional<std::string>& value) {
        if (const char* old = std::getenv(playback_plan_input::ROOTS_VARIABLE)) old_ = old;
        set(value);
    }
    ~ScopedRoots() { set(old_); }
    // A copy would restore the variable a second time, at the end of its own scope.
    ScopedRoots(const ScopedRoots&) = delete;
    ScopedRoots& operator=(const ScopedRoots&) = delete;

private:
    static void set(const std::optional<std::string>& value) {
        if (value) ::setenv(playback_plan_input::ROOTS_VARIABLE, value->c_str(), 1);
        else ::unsetenv(playback_plan_input::ROOTS_VARIABLE);
    }
    std::optional<std::string> old_;
};

// The stream is flushed and closed on return, so the whole content is there for the next reader.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A temporary tree:
//   roots/plans/p.json, roots/plans/link.json -> p.json, roots/plans2/p.json,
//   outside/p.json, a/p.json, b/p.json, linkdir -> roots/plans,
//   fifo, dir/, bad.json (invalid UTF-8), empty.json
class PlanInputTree : public ::testing::Test {
protected:
    // Directories come first, as the writes and links below need them. GoogleTest builds a new
    // fixture for each test, so changes made to the tree by one test don't reach the next.
    void SetUp() override {
        for (const char* d : {"roots/plans", "roots/plans2", "outside", "a", "b", "dir"}) fs::create_directories(at(d));
        for (const char* f : {"roots/plans/p.json", "roots/plans2/p.json", "outside/p.json", "a/p.json", "b/p.json"})
            write_file(at(f), plan_fixtures::FULL_PLAN);
        fs::create_symlink(at("roots/plans/p.json"), at("roots/plans/link.json"));
        fs::create_directory_symlink(at("roots/plans"), at("linkdir"));
        ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
        // The hex escape ends at the backslash that follows, which leaves the single byte 0xFF
        // inside the string. That byte can't occur in UTF-8, while the text around it is
        // well-formed JSON.
        write_file(at("bad.json"), std::string("{\"schemaVersion\":3,\"revisionId\":\"\xff\"}"));
        write_file(at("empty.json"), "");
    }

    std::string at(const std::string& relative) const { return tmp.path() + "/" + relative; }

    // The path is the only parameter, so the file branch is taken. The allowed roots come from the
    // environment, which is why a ScopedRoots must be alive before this is called.
    static playback_plan_input::PlanResult from_file(const std::string& path) {
        return playback_plan_input::resolve_playback_plan_from_request(json{{"planFilePath", path}});
    }

    test_support::TempDir tmp;
};

struct FileCase {
    const char* name;
    std::string path;                  // relative to the tree unless it starts with '/' or is relative on purpose
    std::optional<std::string> roots;  // relative pieces are made absolute inside the tree
    bool accepted;
};

TEST_F(PlanInputTree, PathsAndAllowedRoots) {
    const std::string plans = at("roots/plans");
    // A link as the last component is refused even if its target is allowed, while a link further
    // up is followed and judged by where it leads. "roots/plans2" begins with the text
    // "roots/plans" yet lies outside it. Empty pieces between colons are skipped, so ":" leaves no
    // root at all and restricts nothing, just like an unset or empty variable.
    const std::vector<FileCase> cases = {
        {"InsideRoot", at("roots/plans/p.json"), plans, true},
        {"Relative", "roots/plans/p.json", std::nullopt, false},
        {"DotDotEvenIfInside", at("roots/plans/../plans/p.json"), plans, false},
        {"DotDotWithoutRoots", at("roots/plans2/../plans/p.json"), std::nullopt, false},
        {"SymlinkedFinalComponent", at("roots/plans/link.json"), plans, false},
        {"SymlinkedFinalComponentWithoutRoots", at("roots/plans/link.json"), std::nullopt, false},
        {"RealFileThroughSymlinkedDirectory", at("linkdir/p.json"), plans, true},
        {"DotComponentsDropped", at("roots/./plans/p.json"), plans, true},
        {"OutsideTheRoots", at("outside/p.json"), plans, false},
        {"SiblingWithTheRootAsPrefix", at("roots/plans2/p.json"), plans, false},
        {"RootGivenThroughALink", at("roots/plans/p.json"), at("linkdir"), true},
        {"TwoRootsWithAnEmptyPiece", at("b/p.json"), at("a") + "::" + at("b"), true},
        {"TwoRootsFirst", at("a/p.json"), at("a") + "::" + at("b"), true},
        {"TwoRootsNeither", at("outside/p.json"), at("a") + "::" + at("b"), false},
        {"OnlySeparators", at("outside/p.json"), ":", true},
        {"Unset", at("outside/p.json"), std::nullopt, true},
        {"Empty", at("outside/p.json"), "", true},
        {"Missing", at("roots/plans/none.json"), plans, false},
        {"EmptyPath", "", std::nullopt, false},
        {"Fifo", at("fifo"), std::nullopt, false},
        {"Directory", at("dir"), std::nullopt, false},
        {"CharacterDevice", "/dev/zero", std::nullopt, false},
        {"InvalidUtf8", at("bad.json"), std::nullopt, false},
        {"EmptyFile", at("empty.json"), std::nullopt, false},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Scoped to one pass of the loop, so each case starts from the variable's original value.
        ScopedRoots roots(c.roots);
        const auto plan = from_file(c.path);
        if (c.accepted) {
            ASSERT_TRUE(plan) << plan.error().message();
            EXPECT_EQ(plan->revision_id, "rev-1");
        } else {
            ASSERT_FALSE(plan);
            // Every refusal in the table has the same kind and message, whether the path, the file
            // type or the content is at fault.
            EXPECT_EQ(plan.error().kind, Kind::Malformed);
            EXPECT_EQ(plan.error().message(), "playback plan object is malformed");
        }
    }
}

// The roots are checked on the path, then the file is opened: a folder
// swapped for a link in between is judged by where the opened file lies.
TEST_F(PlanInputTree, AFolderSwappedForALinkBeforeTheOpenIsJudgedWhereItLeads) {
    // The root is the parent of both plan folders, so a link to roots/plans2 stays within it and a
    // link to outside does not.
    ScopedRoots roots(at("roots"));
    struct Case {
        const char* name;
        const char* link_to;
        bool accepted;
    };
    const Case cases[] = {{"out of the roots", "outside", false}, {"within the roots", "roots/plans2", true}};
    for (const auto& c : cases) {
        // The hook compares path text exactly. The canonical form is needed because the temporary
        // folder may itself lie behind a link, in which case the plain path would not match what
        // is opened.
        open_hook::path = fs::canonical(at("roots/plans/p.json")).string();
        open_hook::action = [&] {
            // The checked folder has to move away first to free its name for the link. The file
            // opened afterwards has the same path but lies in another folder.
            fs::rename(at("roots/plans"), at("roots/checked"));
            fs::create_directory_symlink(at(c.link_to), at("roots/plans"));
        };
        open_hook::armed.store(true);
        const auto result = from_file(at("roots/plans/p.json"));
        // The hook clears the flag when it fires. If it were still set, the path was never opened
        // and the verdict below would say nothing about the swap.
        EXPECT_FALSE(open_hook::armed.load()) << c.name << ": the swap happened";
        open_hook::armed.store(false);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        if (!c.accepted && !result) {
            EXPECT_EQ(result.error().kind, Kind::Malformed) << c.name;
        }
        // Removing the path deletes the link and not the folder it points to. Only then can the
        // real folder take its name back, ready for the next case.
        fs::remove(at("roots/plans"));
        fs::rename(at("roots/checked"), at("roots/plans"));
    }
}

TEST_F(PlanInputTree, SizeBoundary) {
    ScopedRoots roots(std::nullopt);
    const std::size_t limit = playback_plan::MAX_PAYLOAD_BYTES;
    // Exactly at the bound: a valid plan padded with white space is read whole.
    std::string at_limit = plan_fixtures::FULL_PLAN;
    // White space after the document is valid JSON, so the file grows to exactly 67108864 bytes
    // and still holds the same plan.
    at_limit.resize(limit, ' ');
    write_file(at("limit.json"), at_limit);
    const auto accepted = from_file(at("limit.json"));
    ASSERT_TRUE(accepted) << accepted.error().message();
    EXPECT_EQ(accepted->revision_id, "rev-1");

    // One byte over (sparse: refused from its length, before any read).
    const std::string over = at("over.json");
    const int fd = ::open(over.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Extending the file by ftruncate sets its length without writing data, so being one byte over
    // costs almost no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(limit + 1)), 0);
    ::close(fd);
    const auto refused = from_file(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::PayloadTooLarge);
    // The message gives the limit first and then the actual size in brackets, here the limit plus
    // one.
    EXPECT_EQ(refused.error().message(), "PlaybackPlan payload exceeds 67108864 bytes (67108865)");
}

TEST(PlanInputRoots, ComparedComponentByComponentAndMissingRootsAsWritten) {
    using playback_plan_input::validate_canonical_path_within_roots;
    struct Case {
        const char* path;
        std::vector<std::string> roots;
        bool within;
    };
    // These roots don't exist, so they can't be resolved and are compared as written. A trailing
    // slash makes no difference, "/no-such-root-here/plan" is not inside
    // "/no-such-root-here/plans", and one matching root out of several is enough. An empty list
    // allows any path, whereas the relative root "x" matches nothing here.
    const std::vector<Case> cases = {
        {"/anything/at/all.json", {}, true},
        {"/no-such-root-here/plans/a.json", {"/no-such-root-here/plans"}, true},
        {"/no-such-root-here/plans/a.json", {"/no-such-root-here/plans/"}, true},
        {"/no-such-root-here/plans2/a.json", {"/no-such-root-here/plans"}, false},
        {"/no-such-root-here/plan", {"/no-such-root-here/plans"}, false},
        {"/no-such-root-here/plans/a.json", {"/elsewhere", "/no-such-root-here"}, true},
        {"/x/a.json", {"/"}, true},
        {"/x/a.json", {"x"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(validate_canonical_path_within_roots(c.path, c.roots), c.within);
    }
}

TEST(PlanInputSource, InlineOrFile) {
    ScopedRoots roots(std::nullopt);
    const json plan = plan_fixtures::full_plan();
    struct Case {
        const char* name;
        json params;
        std::optional<Kind> error;
    };
    // A planFilePath counts as given when it is a string, even an empty one, and then conflicts
    // with an inline plan. A number or null is treated as absent, so the inline plan is used. An
    // unsupported schemaVersion keeps its own error kind instead of being folded into Malformed.
    const std::vector<Case> cases = {
        {"Inline", {{"plan", plan}}, std::nullopt},
        {"PathIsANumber", {{"plan", plan}, {"planFilePath", 5}}, std::nullopt},
        {"PathIsNull", {{"plan", plan}, {"planFilePath", nullptr}}, std::nullopt},
        {"BothGiven", {{"plan", plan}, {"planFilePath", "/tmp/p.json"}}, Kind::Malformed},
        {"EmptyPathWins", {{"plan", plan}, {"planFilePath", ""}}, Kind::Malformed},
        {"Neither", json::object(), Kind::Malformed},
        {"PlanNotAnObject", {{"plan", 3}}, Kind::Malformed},
        {"DocumentErrorsPassThrough",
         {{"plan", plan_fixtures::with("/schemaVersion", "2")}},
         Kind::SchemaVersionMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = playback_plan_input::resolve_playback_plan_from_request(c.params);
        if (!c.error) {
            // The error text is evaluated only when the assertion fails, so it is not read from a
            // result that holds a plan.
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->revision_id, "rev-1");
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, *c.error);
        }
    }
}

}  // namespace

}  // namespace plan_input_test
