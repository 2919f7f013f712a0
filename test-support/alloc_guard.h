#pragma once
// Test-only allocation guard. While a guard is alive on a thread, every global
// operator new / delete made by that thread is counted. Render-path tests wrap
// their render calls in a guard and expect zero allocations and frees.
#include <cstddef>
#include <optional>

namespace test_support {

class AllocGuard {
public:
    AllocGuard();
    ~AllocGuard();
    AllocGuard(const AllocGuard&) = delete;
    AllocGuard& operator=(const AllocGuard&) = delete;

    // Allocations and frees seen on this thread since the guard was made.
    std::size_t allocations() const;
    std::size_t frees() const;

private:
    std::size_t start_allocations_;
    std::size_t start_frees_;
    bool was_active_;
};

// While alive, every allocation of at least `from_bytes` bytes fails, on every
// thread: operator new throws std::bad_alloc and the nothrow forms return
// null. Tests of the out-of-memory paths set the bound above what the code
// under test needs for its bookkeeping and below its large buffers.
class FailAllocations {
public:
    explicit FailAllocations(std::size_t from_bytes);
    ~FailAllocations();
    FailAllocations(const FailAllocations&) = delete;
    FailAllocations& operator=(const FailAllocations&) = delete;

    // Allocations refused since the object was made.
    std::size_t refused() const;

private:
    std::size_t previous_bound_;
    std::size_t start_refused_;
};

// Counters for the calling thread (monotonic, counted only while a guard is active).
std::size_t thread_allocation_count();
std::size_t thread_free_count();

// Bytes the allocator has handed out and not had back, by glibc's count;
// none under a sanitizer, whose allocator keeps no such count.
std::optional<std::size_t> live_heap_bytes();

}  // namespace test_support
