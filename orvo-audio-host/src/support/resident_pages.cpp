#include "support/resident_pages.h"

#include <unistd.h>

#include <cstdint>

namespace resident_pages {

void touch_unwritten(void* data, std::size_t bytes) noexcept {
    if (data == nullptr || bytes == 0) return;
    static const std::size_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }();
    // Volatile, so that stores to room the program never reads are kept.
    auto* const begin = static_cast<volatile unsigned char*>(data);
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    begin[0] = 0;
    // The first byte of every later page.
    for (std::size_t offset = page - at % page; offset < bytes; offset += page) begin[offset] = 0;
}

}  // namespace resident_pages
