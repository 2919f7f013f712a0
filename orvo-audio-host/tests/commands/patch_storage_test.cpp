// The patch storage's cells: pages of freed cells go back to the system in bounded steps, live cells keep their bytes.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine_runtime/patch_storage.h"

namespace patch_storage_test {

namespace {

namespace ps = patch_storage;

std::uintptr_t page_of(const void* p) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
}

// Whether the kernel holds memory for the page of `p`.
bool resident(const void* p) {
    unsigned char in = 0;
    EXPECT_EQ(mincore(reinterpret_cast<void*>(page_of(p)), 1, &in), 0);
    return (in & 1u) != 0;
}

void fill(void* cell, std::size_t i) { std::memset(cell, static_cast<int>(1 + i % 251), ps::CELL_BYTES); }

bool holds(const void* cell, std::size_t i) {
    const auto* bytes = static_cast<const unsigned char*>(cell);
    for (std::size_t b = 0; b < ps::CELL_BYTES; ++b)
        if (bytes[b] != static_cast<unsigned char>(1 + i % 251)) return false;
    return true;
}

void return_every_free_page() {
    while (ps::return_free_pages(SIZE_MAX).calls > 0) {}
}

// The storage is the process's own, and earlier tests leave slabs with free
// cells behind. Holding every free cell there is, and no free page resident,
// makes the next cell the first of a fresh slab, and the cells after it
// follow in address order.
class FreshSlabs {
public:
    FreshSlabs() {
        return_every_free_page();
        const std::size_t slabs = ps::figures().slabs;
        while (ps::figures().slabs == slabs) held_.push_back(ps::take());
        ps::give_back(held_.back());  // the fresh slab's first cell
        held_.pop_back();
        return_every_free_page();
    }
    ~FreshSlabs() {
        for (void* cell : held_) ps::give_back(cell);
        return_every_free_page();
    }
    FreshSlabs(const FreshSlabs&) = delete;
    FreshSlabs& operator=(const FreshSlabs&) = delete;

private:
    std::vector<void*> held_;
};

// Cells freed between live ones (the pattern a long session leaves): the
// pages with no live cell go back, a bounded number per step, and no page
// with a live cell does. Once the rest go, so do their pages, while the
// slabs stay mapped for later cells.
TEST(PatchStorage, PagesOfFreedCellsGoBackAndLiveCellsKeepTheirBytes) {
    if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the pattern assumes two cells a page";
    const FreshSlabs fresh;
    const ps::Figures start = ps::figures();
    ASSERT_EQ(start.resident_free_pages, 0u);
    constexpr std::size_t CELLS = 4096;  // 8 slabs
    std::vector<void*> cells;
    for (std::size_t i = 0; i < CELLS; ++i) {
        cells.push_back(ps::take());
        fill(cells.back(), i);
    }
    EXPECT_EQ(ps::figures().live_cells, start.live_cells + CELLS);
    EXPECT_EQ(ps::figures().slabs, start.slabs + CELLS / 512 - 1) << "the first of them was mapped already";

    // One kept after every five freed: of each five pages (ten cells), the
    // ones holding cells 0 and 5 stay and the three between hold none.
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < CELLS; ++i) {
        if (i % 5 == 0) kept.push_back(i);
        else ps::give_back(cells[i]);
    }
    const std::size_t freed_pages = ps::figures().resident_free_pages;
    EXPECT_NEAR(static_cast<double>(freed_pages), CELLS / 2 * 3.0 / 5.0, 4.0);

    std::size_t returned = 0;
    for (int steps = 0; ps::figures().resident_free_pages > 0 && steps < 1000; ++steps) {
        const ps::ReturnStep step = ps::return_free_pages(100);
        EXPECT_LE(step.pages, 100u);
        EXPECT_LE(step.calls, ps::RETURN_CALLS);
        EXPECT_GT(step.pages, 0u);
        returned += step.pages;
    }
    EXPECT_GE(returned, freed_pages);
    EXPECT_EQ(ps::figures().resident_free_pages, 0u);
    for (std::size_t i = 0; i < CELLS; ++i) {
        if (i % 5 == 0) {
            EXPECT_TRUE(holds(cells[i], i)) << i;
            EXPECT_TRUE(resident(cells[i])) << i;
        } else if (page_of(cells[i]) != page_of(cells[i - i % 5]) &&
                   page_of(cells[i]) != page_of(cells[i + 5 - i % 5])) {
            EXPECT_FALSE(resident(cells[i])) << i;
        }
    }

    // Cells taken again from given-back pages are usable, and the pages
    // count as held again.
    std::vector<void*> again;
    for (std::size_t i = 0; i < 64; ++i) {
        again.push_back(ps::take());
        fill(again.back(), i);
    }
    for (std::size_t i = 0; i < again.size(); ++i) EXPECT_TRUE(holds(again[i], i));
    for (void* cell : again) ps::give_back(cell);
    for (std::size_t i : kept) ps::give_back(cells[i]);
    EXPECT_EQ(ps::figures().live_cells, start.live_cells);
    return_every_free_page();
    EXPECT_EQ(ps::figures().resident_free_pages, 0u);
    for (std::size_t i = 0; i < CELLS; i += 2) EXPECT_FALSE(resident(cells[i])) << i;

    // The slabs stay mapped, holding nothing, and serve the next cells.
    const std::size_t slabs = ps::figures().slabs;
    for (std::size_t i = 0; i < CELLS; ++i) cells[i] = ps::take();
    EXPECT_EQ(ps::figures().slabs, slabs);
    for (void* cell : cells) ps::give_back(cell);
}

}  // namespace

}  // namespace patch_storage_test
