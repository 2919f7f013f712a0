#pragma once
// Test-only count of the calling thread's minor page faults: memory touched
// for the first time (or again after it was given back to the system). A
// render path that meets one waits on the kernel; render tests count them
// around their render calls and expect none once warmed up.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace test_support {

// Minor page faults of the calling thread since it started.
std::uint64_t thread_minor_faults();
// Minor page faults of a thread of this process (its kernel id) since it
// started, from /proc; none when the thread is gone.
std::optional<std::uint64_t> thread_minor_faults(int thread_id);

// Writes `bytes` of the calling thread's stack below the caller's frame, so
// that calls that go that deep later meet no new stack page.
void touch_stack(std::size_t bytes = 256 * 1024);

// Maps every page of the process's code and read-only data (the program's and
// its libraries') into its page tables. The kernel maps a code page at its
// first run, and the pages near code that ran by chance: with those of the
// page cache around the fault (where the load address puts that window
// changes from run to run). Code a path runs for the first time would fault
// then or not, by chance.
void map_code();

// The minor faults the calling thread takes while the count is alive.
class FaultCount {
public:
    FaultCount() : start_(thread_minor_faults()) {}
    std::uint64_t faults() const { return thread_minor_faults() - start_; }

private:
    std::uint64_t start_;
};

}  // namespace test_support
