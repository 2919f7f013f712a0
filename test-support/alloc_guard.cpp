/*
 * Replaces the global operator new and delete so that a test can count heap traffic on its own
 * thread and make large requests fail. The operators go through counted_alloc and counted_free,
 * which count while the thread's active flag is set. AllocGuard sets that flag and reports the
 * difference from the totals at its construction, while FailAllocations sets a process-wide size
 * from which requests are refused. Both put back the earlier setting when destroyed, so nested
 * ones must end in reverse order.
 */
#include "alloc_guard.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {
thread_local bool g_active = false;
thread_local std::size_t g_allocations = 0;
thread_local std::size_t g_frees = 0;
// At the maximum value, the default, ordinary requests pass. Unlike the counters above, this bound
// holds for every thread.
std::atomic<std::size_t> g_fail_from{std::numeric_limits<std::size_t>::max()};
std::atomic<std::size_t> g_refused{0};

// Counts a request before the refusal check, so a refused one still adds to the allocations.
void* counted_alloc(std::size_t size, std::size_t align) {
    if (g_active) ++g_allocations;
    if (size >= g_fail_from.load(std::memory_order_relaxed)) {
        g_refused.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    // malloc(0) may return null, which the throwing operators would take for a failure.
    if (size == 0) size = 1;
    void* p = nullptr;
    if (align > alignof(std::max_align_t)) {
        // aligned_alloc needs the size to be a multiple of the alignment.
        std::size_t rounded = (size + align - 1) / align * align;
        // For 100 bytes aligned to 64, the rounded size is 163 / 64 * 64 = 128.
        p = std::aligned_alloc(align, rounded);
    } else {
        p = std::malloc(size);
    }
    return p;
}

void counted_free(void* p) {
    if (p == nullptr) return;
    if (g_active) ++g_frees;
    // free takes blocks from both malloc and aligned_alloc, so one path serves both.
    std::free(p);
}
}  // namespace

namespace test_support {

// The totals are not reset, so what an inner guard counts also shows in an outer one.
AllocGuard::AllocGuard() : start_allocations_(g_allocations), start_frees_(g_frees), was_active_(g_active) {
    g_active = true;
}

AllocGuard::~AllocGuard() { g_active = was_active_; }

std::size_t AllocGuard::allocations() const { return g_allocations - start_allocations_; }
std::size_t AllocGuard::frees() const { return g_frees - start_frees_; }

// The new bound replaces the old one even when it is higher.
FailAllocations::FailAllocations(std::size_t from_bytes)
    : previous_bound_(g_fail_from.exchange(from_bytes)), start_refused_(g_refused.load()) {}

FailAllocations::~FailAllocations() { g_fail_from.store(previous_bound_); }

std::size_t FailAllocations::refused() const { return g_refused.load() - start_refused_; }

std::size_t thread_allocation_count() { return g_allocations; }
std::size_t thread_free_count() { return g_frees; }

std::optional<std::size_t> live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return std::nullopt;
#else
    const struct mallinfo2 info = ::mallinfo2();
    // Adds the bytes in mapped blocks, which uordblks leaves out.
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace test_support

void* operator new(std::size_t size) {
    if (void* p = counted_alloc(size, alignof(std::max_align_t))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The nothrow forms hand a refusal back as null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_alloc(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_alloc(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = counted_alloc(size, static_cast<std::size_t>(align))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_alloc(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_alloc(size, static_cast<std::size_t>(align));
}
// The delete forms ignore size and alignment, since free needs neither.
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
