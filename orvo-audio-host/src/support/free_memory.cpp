#include "support/free_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace free_memory {

void trim_heap() noexcept {
#if defined(__GLIBC__)
    // Besides the heap's top, this gives back every whole free page inside
    // each arena.
    (void)malloc_trim(0);
#endif
}

void PageReturn::note_freed(std::size_t bytes) noexcept {
    if (bytes > 0) freed_.fetch_add(bytes, std::memory_order_relaxed);
}

std::size_t PageReturn::freed() const noexcept { return freed_.load(std::memory_order_relaxed); }

bool PageReturn::give_back_if_due(std::chrono::steady_clock::time_point now) noexcept {
    if (freed_.load(std::memory_order_relaxed) < GIVE_BACK_FROM_BYTES) return false;
    std::lock_guard guard(lock_);
    if (given_back_ && now - last_ < GIVE_BACK_INTERVAL) return false;
    // What is freed from here on counts towards the next one.
    freed_.store(0, std::memory_order_relaxed);
    last_ = now;
    given_back_ = true;
    trim_();
    give_backs_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

std::uint64_t PageReturn::give_backs() const noexcept { return give_backs_.load(std::memory_order_relaxed); }

PageReturn& process_pages() noexcept {
    static PageReturn pages;
    return pages;
}

}  // namespace free_memory
