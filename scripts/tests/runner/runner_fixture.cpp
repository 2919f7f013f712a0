// A small GoogleTest program for the guards of scripts/program-tests: five
// cases, of which part 1 of 2 runs the first, the third and the fifth. The
// third does what RUNNER_FIXTURE says (unset: it passes), so that each guard
// sees the runner judge a part with one faulty case between two sound ones;
// or the program ends on its own once the cases have run, before or after
// GoogleTest's summary.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

namespace runner_fixture {

namespace {

// Stored through a volatile pointer so that the allocation is made and its
// only reference dropped.
void* volatile g_block = nullptr;

std::string mode() {
    const char* value = std::getenv("RUNNER_FIXTURE");
    return value ? value : "";
}

// Ends the program after the last case, before GoogleTest's summary.
class EndsBeforeTheSummary : public ::testing::Environment {
public:
    void TearDown() override {
        if (mode() == "exit-before-summary") std::exit(0);
    }
};
::testing::Environment* const g_ends_before = ::testing::AddGlobalTestEnvironment(new EndsBeforeTheSummary);

// Ends the program with a status of its own after GoogleTest's summary.
struct EndsAfterTheSummary {
    ~EndsAfterTheSummary() {
        if (mode() == "exit-after-summary") std::_Exit(3);
    }
} g_ends_after;

TEST(Runner, RunsBefore) { SUCCEED(); }

TEST(Runner, InTheOtherPart) { SUCCEED(); }

TEST(Runner, Acts) {
    const std::string what = mode();
    if (what == "fail") {
        ADD_FAILURE() << "the case fails as asked";
    } else if (what == "abort") {
        std::abort();
    } else if (what == "leak") {
        g_block = ::operator new(64);
        g_block = nullptr;
    } else if (what == "hang") {
        // Bounded, so that a runner that never stops it leaves no process behind for long.
        std::this_thread::sleep_for(std::chrono::seconds(120));
    } else if (what == "exit") {
        std::exit(0);
    } else if (what == "skip") {
        GTEST_SKIP() << "skipped as asked";
    } else if (what != "exit-before-summary" && what != "exit-after-summary") {
        EXPECT_EQ(what, "") << "unknown RUNNER_FIXTURE";
    }
}

TEST(Runner, AlsoInTheOtherPart) { SUCCEED(); }

TEST(Runner, RunsAfter) { SUCCEED(); }

}  // namespace

}  // namespace runner_fixture
