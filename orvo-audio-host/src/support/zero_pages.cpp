/*
 * Zeroes a buffer on Linux by handing its whole pages back to the kernel, with a plain memset
 * where that is impossible or refused.
 */
#include "support/zero_pages.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zero_pages {

void zero_on_first_touch(void* data, std::size_t bytes) noexcept {
    if (data == nullptr || bytes == 0) return;
    auto* begin = static_cast<std::byte*>(data);
#if defined(__linux__)
    static const std::uintptr_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::uintptr_t>(size) : std::uintptr_t{4096};
    }();
    const auto at = reinterpret_cast<std::uintptr_t>(begin);
    // Rounds the start up and the end down to page borders; the masks need a power-of-two page
    // size. With 4096-byte pages, address 5000 and 10000 bytes give 8192 and 12288.
    const std::uintptr_t first = (at + page - 1) & ~(page - 1);
    const std::uintptr_t last = (at + bytes) & ~(page - 1);
    // Private anonymous memory (the heap's) reads as zero once given back.
    if (last > first && ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) {
        std::memset(begin, 0, first - at);
        std::memset(reinterpret_cast<std::byte*>(last), 0, at + bytes - last);
        return;
    }
#endif
    std::memset(begin, 0, bytes);
}

}  // namespace zero_pages
