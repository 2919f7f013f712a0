#pragma once
// Advice for large buffers that are filled once right after they are
// allocated (a plan's timeline, a plan file's text). Touching fresh memory
// page by page costs a fault per 4 KiB page, and on some hosts (virtual
// machines above all) a fault costs tens of microseconds: tens of megabytes
// then take longer to touch than to fill. Huge pages cut the faults 512-fold.
//
// Threads: any thread that fills a large buffer; never the render thread.
#include <cstddef>

namespace huge_pages {

// Buffers below this size are left alone: the allocator reuses their memory.
inline constexpr std::size_t MIN_ADVISED_BYTES = std::size_t{8} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages when they are first touched. Only advice: it changes no
// contents, does nothing below MIN_ADVISED_BYTES or where the system offers no
// such advice, and never fails.
void advise(void* data, std::size_t bytes) noexcept;

}  // namespace huge_pages
