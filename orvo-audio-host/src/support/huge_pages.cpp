#include "support/huge_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace huge_pages {

void advise(void* data, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (data == nullptr || bytes < MIN_ADVISED_BYTES) return;
    constexpr std::uintptr_t HUGE = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + HUGE - 1) & ~(HUGE - 1);
    const std::uintptr_t last = (begin + bytes) & ~(HUGE - 1);
    if (last <= first) return;
    // Advice only: a kernel without transparent huge pages refuses it, and
    // the buffer is then touched page by page as before.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace huge_pages
