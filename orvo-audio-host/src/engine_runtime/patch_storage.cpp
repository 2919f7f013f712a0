#include "engine_runtime/patch_storage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace patch_storage {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t NOT_RESIDENT = 0;
constexpr std::uint8_t RESIDENT = 1;
constexpr std::uint8_t GOING_BACK = 2;

// 512 cells: a slab is mapped now and then, and kept.
constexpr std::size_t SLAB_BYTES = std::size_t{1} << 20;
constexpr std::size_t SLAB_CELLS = SLAB_BYTES / CELL_BYTES;
constexpr std::size_t SLAB_WORDS = SLAB_CELLS / 64;

std::size_t page_bytes() {
    static const std::size_t bytes = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
    }();
    return bytes;
}

struct Slab {
    std::byte* base = nullptr;
    std::array<std::uint64_t, SLAB_WORDS> free_bits{};  // a set bit is a free cell
    std::size_t free_cells = SLAB_CELLS;
    std::size_t cells_per_page = 1;
    // Per page: live cells, and whether the page may hold memory (touched
    // since it was mapped or last given back): NOT_RESIDENT, RESIDENT, or
    // GOING_BACK while the system takes it back with no lock held.
    std::vector<std::uint16_t> live;
    std::vector<std::uint8_t> resident;
    std::size_t resident_free_pages = 0;

    std::size_t page_of(std::size_t cell) const { return cell / cells_per_page; }
};

struct Storage {
    std::mutex lock;
    std::vector<std::unique_ptr<Slab>> slabs;  // by address
    std::size_t hint = 0;                      // no slab before it has a free cell
    std::size_t live_cells = 0;
    std::size_t resident_free_pages = 0;
    // With a page smaller than a cell, or one that does not divide a slab,
    // no memory is given back: a page would hold parts of live cells, and
    // slabs stay mapped.
    std::size_t page = page_bytes();
    bool pages_return = page >= CELL_BYTES && page % CELL_BYTES == 0 && SLAB_BYTES % page == 0;
};

// Never destroyed: patches may outlive static destruction.
Storage& storage() {
    static Storage* s = new Storage;
    return *s;
}

std::unique_ptr<Slab> map_slab(const Storage& s) {
    void* at = mmap(nullptr, SLAB_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    auto slab = std::make_unique<Slab>();
    slab->base = static_cast<std::byte*>(at);
    slab->free_bits.fill(~std::uint64_t{0});
    const std::size_t pages = s.pages_return ? SLAB_BYTES / s.page : 1;
    slab->cells_per_page = SLAB_CELLS / pages;
    slab->live.assign(pages, 0);
    // Untouched pages of a fresh mapping hold no memory.
    slab->resident.assign(pages, 0);
    return slab;
}

// The slab holding `cell`: the last one whose base is not above it.
std::size_t slab_index(const Storage& s, const std::byte* cell) {
    const auto after = std::upper_bound(s.slabs.begin(), s.slabs.end(), cell,
                                        [](const std::byte* p, const std::unique_ptr<Slab>& slab) {
                                            return std::less<const std::byte*>{}(p, slab->base);
                                        });
    return static_cast<std::size_t>(after - s.slabs.begin()) - 1;
}

// Pages [first, last) of a slab, free and resident, on their way back.
struct Run {
    Slab* slab = nullptr;
    std::size_t first = 0;
    std::size_t last = 0;
};

// Cells of a run's pages: taken out of the free set while the system takes
// the pages back, so that no cell of them is handed out meanwhile.
void hold_cells(Slab& slab, const Run& run, bool held) {
    const std::size_t first = run.first * slab.cells_per_page;
    const std::size_t last = run.last * slab.cells_per_page;
    for (std::size_t c = first; c < last; ++c) {
        const std::uint64_t bit = std::uint64_t{1} << (c % 64);
        if (held) {
            slab.free_bits[c / 64] &= ~bit;
        } else {
            slab.free_bits[c / 64] |= bit;
        }
    }
    if (held) {
        slab.free_cells -= last - first;
    } else {
        slab.free_cells += last - first;
    }
}

}  // namespace

void* take() {
    Storage& s = storage();
    const std::lock_guard hold(s.lock);
    while (s.hint < s.slabs.size() && s.slabs[s.hint]->free_cells == 0) ++s.hint;
    if (s.hint == s.slabs.size()) {
        auto slab = map_slab(s);
        const std::byte* base = slab->base;
        const auto at = std::upper_bound(s.slabs.begin(), s.slabs.end(), base,
                                         [](const std::byte* p, const std::unique_ptr<Slab>& other) {
                                             return std::less<const std::byte*>{}(p, other->base);
                                         });
        s.hint = static_cast<std::size_t>(at - s.slabs.begin());
        s.slabs.insert(at, std::move(slab));
    }
    Slab& slab = *s.slabs[s.hint];
    std::size_t word = 0;
    while (slab.free_bits[word] == 0) ++word;
    const std::size_t cell = word * 64 + static_cast<std::size_t>(std::countr_zero(slab.free_bits[word]));
    slab.free_bits[word] &= slab.free_bits[word] - 1;
    slab.free_cells -= 1;
    s.live_cells += 1;
    const std::size_t page = slab.page_of(cell);
    if (slab.live[page]++ == 0 && slab.resident[page] == RESIDENT) {
        slab.resident_free_pages -= 1;
        s.resident_free_pages -= 1;
    }
    slab.resident[page] = RESIDENT;
    return slab.base + cell * CELL_BYTES;
}

void give_back(void* cell) noexcept {
    if (cell == nullptr) return;
    Storage& s = storage();
    const std::lock_guard hold(s.lock);
    const auto* at = static_cast<const std::byte*>(cell);
    const std::size_t index = slab_index(s, at);
    Slab& slab = *s.slabs[index];
    const auto offset = static_cast<std::size_t>(at - slab.base) / CELL_BYTES;
    slab.free_bits[offset / 64] |= std::uint64_t{1} << (offset % 64);
    slab.free_cells += 1;
    s.live_cells -= 1;
    if (--slab.live[slab.page_of(offset)] == 0) {
        slab.resident_free_pages += 1;
        s.resident_free_pages += 1;
    }
    s.hint = std::min(s.hint, index);
}

ReturnStep return_free_pages(std::size_t most_pages) {
    Storage& s = storage();
    ReturnStep out;
    std::array<Run, RETURN_CALLS> runs;
    std::size_t count = 0;
    // The runs are chosen and their cells held under the lock; the system
    // calls are made without it, since one can wait on the process's memory
    // map for milliseconds, and a patch made meanwhile would wait with it.
    {
        const std::lock_guard hold(s.lock);
        const auto locked_at = Clock::now();
        for (std::size_t i = 0; i < s.slabs.size() && out.pages < most_pages && count < RETURN_CALLS; ++i) {
            Slab& slab = *s.slabs[i];
            // A slab stays mapped even with no live cell: an unmap holds every
            // thread's page faults (the render thread's among them) while it
            // runs, where giving pages back holds none. Its pages go back like
            // any others.
            if (!s.pages_return || slab.resident_free_pages == 0) continue;
            const std::size_t pages = slab.live.size();
            for (std::size_t p = 0; p < pages && out.pages < most_pages && count < RETURN_CALLS;) {
                if (slab.live[p] != 0 || slab.resident[p] != RESIDENT) {
                    ++p;
                    continue;
                }
                std::size_t end = p + 1;
                while (end < pages && end - p < most_pages - out.pages && slab.live[end] == 0 &&
                       slab.resident[end] == RESIDENT)
                    ++end;
                const Run run{&slab, p, end};
                hold_cells(slab, run, true);
                std::fill(slab.resident.begin() + static_cast<std::ptrdiff_t>(p),
                          slab.resident.begin() + static_cast<std::ptrdiff_t>(end), GOING_BACK);
                runs[count++] = run;
                out.pages += end - p;
                p = end;
            }
        }
        out.locked = Clock::now() - locked_at;
    }
    std::array<bool, RETURN_CALLS> returned{};
    for (std::size_t r = 0; r < count; ++r) {
        const Run& run = runs[r];
        returned[r] = madvise(run.slab->base + run.first * s.page, (run.last - run.first) * s.page, MADV_DONTNEED) == 0;
    }
    out.calls = count;
    const std::lock_guard hold(s.lock);
    const auto locked_at = Clock::now();
    for (std::size_t r = 0; r < count; ++r) {
        const Run& run = runs[r];
        Slab& slab = *run.slab;
        const std::size_t pages = run.last - run.first;
        hold_cells(slab, run, false);
        std::fill(slab.resident.begin() + static_cast<std::ptrdiff_t>(run.first),
                  slab.resident.begin() + static_cast<std::ptrdiff_t>(run.last), returned[r] ? NOT_RESIDENT : RESIDENT);
        if (returned[r]) {
            slab.resident_free_pages -= pages;
            s.resident_free_pages -= pages;
        } else {
            out.pages -= pages;
        }
        s.hint = std::min(s.hint, slab_index(s, slab.base));
    }
    out.locked += Clock::now() - locked_at;
    return out;
}

Figures figures() {
    Storage& s = storage();
    const std::lock_guard hold(s.lock);
    return Figures{s.slabs.size(), s.live_cells, s.resident_free_pages};
}

}  // namespace patch_storage
