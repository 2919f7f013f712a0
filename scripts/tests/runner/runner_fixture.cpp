// A small GoogleTest program for the guards of scripts/program-tests: five
// cases, of which part 1 of 2 runs the first, the third and the fifth. The
// third does what RUNNER_FIXTURE says (unset: it passes), so that each guard
// sees the runner judge a part with one faulty case between two sound ones;
// or the program ends on its own once the cases have run, before or after
// GoogleTest's summary; or its global set-up skips, so that GoogleTest
// announces the cases and starts none. Where RUNNER_FIXTURE_NO_NEWLINE is not
// empty, output without a newline comes before each case's start, at each
// case's end and before the summary: GoogleTest's next line follows it on the
// same line. RUNNER_FIXTURE=fail-once fails the case only where the file
// RUNNER_FIXTURE_MARKER names is missing, and makes it: a flaky case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// Output without a newline: GoogleTest's next line then starts after it.
void write_unended(const char* what) {
    const char* unended = std::getenv("RUNNER_FIXTURE_NO_NEWLINE");
    if (!unended || !*unended) return;
    std::fputs(what, stdout);
    std::fflush(stdout);
}

// Skips every case at the start, or ends the program after the last case,
// before GoogleTest's summary.
class Global : public ::testing::Environment {
public:
    void SetUp() override {
        if (mode() == "skip-all") GTEST_SKIP() << "every case skipped as asked";
    }
    void TearDown() override {
        if (mode() == "exit-before-summary") std::exit(0);
        write_unended("global tear-down");
    }
};
::testing::Environment* const g_global = ::testing::AddGlobalTestEnvironment(new Global);

// Placed before GoogleTest's printer, so that it is told of a case's start
// before the printer writes the line.
class BeforeEachStart : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { write_unended("before the start"); }
};
const bool g_before_each_start = [] {
    ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
    ::testing::TestEventListener* const printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new BeforeEachStart);
    listeners.Append(printer);
    return true;
}();

// Ends the program with a status of its own after GoogleTest's summary.
struct EndsAfterTheSummary {
    ~EndsAfterTheSummary() {
        if (mode() == "exit-after-summary") std::_Exit(3);
    }
} g_ends_after;

class Runner : public ::testing::Test {
protected:
    void TearDown() override { write_unended("the case"); }
};

TEST_F(Runner, RunsBefore) { SUCCEED(); }

TEST_F(Runner, InTheOtherPart) { SUCCEED(); }

TEST_F(Runner, Acts) {
    const std::string what = mode();
    if (what == "fail") {
        ADD_FAILURE() << "the case fails as asked";
    } else if (what == "fail-once") {
        const char* marker = std::getenv("RUNNER_FIXTURE_MARKER");
        ASSERT_NE(marker, nullptr) << "fail-once needs RUNNER_FIXTURE_MARKER";
        if (!std::ifstream(marker)) {
            std::ofstream{marker} << "failed once\n";
            ADD_FAILURE() << "the case fails once as asked";
        }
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
    } else if (what != "exit-before-summary" && what != "exit-after-summary" && what != "skip-all") {
        EXPECT_EQ(what, "") << "unknown RUNNER_FIXTURE";
    }
}

TEST_F(Runner, AlsoInTheOtherPart) { SUCCEED(); }

TEST_F(Runner, RunsAfter) { SUCCEED(); }

}  // namespace

}  // namespace runner_fixture
