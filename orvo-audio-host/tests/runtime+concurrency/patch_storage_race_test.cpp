// Pages of the patch storage go back to the system with its lock released:
// cells handed out meanwhile keep their bytes, none comes from a page on its
// way back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include "engine_runtime/patch_storage.h"

namespace patch_storage_race_test {

namespace {

namespace ps = patch_storage;

bool holds(const void* cell, unsigned char value) {
    const auto* bytes = static_cast<const unsigned char*>(cell);
    for (std::size_t b = 0; b < ps::CELL_BYTES; ++b)
        if (bytes[b] != value) return false;
    return true;
}

TEST(PatchStorageRace, CellsTakenWhilePagesGoBackKeepTheirBytes) {
    std::atomic<bool> done{false};
    std::atomic<std::size_t> pages_back{0};
    std::thread returner([&] {
        while (!done.load(std::memory_order_relaxed))
            pages_back.fetch_add(ps::return_free_pages(512).pages, std::memory_order_relaxed);
    });

    // Two threads take cells, write them, give most back and look at what
    // they kept: a cell handed out from a page being given back would read
    // zeros once the system dropped the page.
    std::atomic<std::size_t> damaged{0};
    const auto taker = [&](unsigned char seed) {
        std::vector<void*> kept;
        for (int round = 0; round < 60; ++round) {
            std::vector<void*> cells;
            for (std::size_t i = 0; i < 1024; ++i) {
                cells.push_back(ps::take());
                std::memset(cells.back(), seed, ps::CELL_BYTES);
            }
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i % 7 == 0) kept.push_back(cells[i]);
                else ps::give_back(cells[i]);
            }
            for (void* cell : kept)
                if (!holds(cell, seed)) damaged.fetch_add(1, std::memory_order_relaxed);
            if (kept.size() > 2048) {
                for (void* cell : kept) ps::give_back(cell);
                kept.clear();
            }
        }
        for (void* cell : kept) ps::give_back(cell);
    };
    std::thread a(taker, static_cast<unsigned char>(0x5a));
    std::thread b(taker, static_cast<unsigned char>(0xa5));
    a.join();
    b.join();
    done = true;
    returner.join();

    EXPECT_EQ(damaged.load(), 0u);
    EXPECT_GT(pages_back.load(), 0u) << "no page went back while cells were taken";
}

}  // namespace

}  // namespace patch_storage_race_test
