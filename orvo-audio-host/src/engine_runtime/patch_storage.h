#pragma once
// Fixed-size cells for the synth patch table's patches, in slabs mapped from
// the system apart from the process heap. Once every cell of a page is free
// the page can go back to the system, a bounded number of pages per step: the
// memory of patches freed between live ones comes back without trimming the
// whole heap, whose cost grows with the heap's fragmentation and which holds
// every thread that allocates meanwhile.
// Threads: every function on control threads, any number (locked inside);
// never on a render thread.
#include <chrono>
#include <cstddef>

namespace patch_storage {

// A patch and its reference counts (1,776 bytes) fit one cell; two cells
// share a 4 KiB page.
inline constexpr std::size_t CELL_BYTES = 2048;

// A free cell, its page made resident again if it had gone back. Throws
// std::bad_alloc when no new slab can be mapped.
void* take();

// Frees a cell `take` handed out. Its page may go back to the system by a
// later `return_free_pages`, and the cell's contents with it.
void give_back(void* cell) noexcept;

struct ReturnStep {
    std::size_t pages = 0;               // pages given back to the system
    std::size_t calls = 0;               // system calls made for them
    std::chrono::nanoseconds locked{0};  // how long `take` and `give_back` were held off
};

// Gives back up to `most_pages` resident pages with no live cell (about
// 2 µs a call, contiguous pages in one call, at most RETURN_CALLS calls).
// The calls are made with the lock released; the pages' cells are not handed
// out meanwhile. Slabs are never unmapped: their address space stays for
// later cells.
inline constexpr std::size_t RETURN_CALLS = 64;
ReturnStep return_free_pages(std::size_t most_pages);

struct Figures {
    std::size_t slabs = 0;                // slabs mapped
    std::size_t live_cells = 0;           // cells handed out and not given back
    std::size_t resident_free_pages = 0;  // pages with no live cell still held
};
Figures figures();

}  // namespace patch_storage
