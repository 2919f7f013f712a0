// Zero-filled memory that costs nothing until used: an offline job's effect
// lines read as zero, and their pages are made only where touched, while the
// live engine's lines are made as they are built.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine_runtime/render_workspace.h"
#include "support/zero_pages.h"

namespace zero_pages_test {

namespace {

namespace rw = engine_runtime::render_workspace;

// Resident pages among those wholly inside [data, data + bytes).
std::size_t resident_pages(const void* data, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (at + page - 1) & ~(page - 1);
    const std::uintptr_t last = (at + bytes) & ~(page - 1);
    if (last <= first) return 0;
    std::vector<unsigned char> in((last - first) / page);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(first), last - first, in.data()), 0);
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1u;
    return n;
}

bool all_zero(const std::byte* data, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i)
        if (data[i] != std::byte{0}) return false;
    return true;
}

// Whatever the memory held, and wherever the range starts and ends within
// its pages, every byte reads zero and only the end pages are kept.
TEST(ZeroPages, EveryByteReadsZeroAndOnlyTheEndPagesAreKept) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    constexpr std::size_t BYTES = std::size_t{8} << 20;
    auto buffer = std::make_unique<std::byte[]>(BYTES);
    struct Case {
        std::size_t offset;
        std::size_t bytes;
    };
    const Case cases[] = {{0, BYTES}, {3, BYTES - 5}, {page - 1, 3 * page}, {17, page / 2}, {page, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.bytes));
        std::memset(buffer.get(), 0xA5, BYTES);
        zero_pages::zero_on_first_touch(buffer.get() + c.offset, c.bytes);
        EXPECT_EQ(resident_pages(buffer.get() + c.offset, c.bytes), 0u) << "the whole pages went back";
        EXPECT_TRUE(all_zero(buffer.get() + c.offset, c.bytes));
        if (c.offset > 0) {
            EXPECT_EQ(buffer[c.offset - 1], std::byte{0xA5}) << "nothing before it";
        }
        if (c.offset + c.bytes < BYTES) {
            EXPECT_EQ(buffer[c.offset + c.bytes], std::byte{0xA5}) << "nothing after it";
        }
    }
}

TEST(ZeroPages, OfflineArenaLinesAreMadeAtFirstTouchAndLiveOnesAtOnce) {
    const rw::ArenaGeometry geometry(192000.0f);
    for (const auto pages : {rw::ArenaPages::Resident, rw::ArenaPages::OnFirstTouch}) {
        const bool live = pages == rw::ArenaPages::Resident;
        SCOPED_TRACE(live ? "live" : "offline");
        auto segment = rw::ArenaSegment::for_tracks(geometry, pages);
        ASSERT_TRUE(segment->fits_tracks(geometry));
        const std::size_t bytes = segment->left.size() * sizeof(float);
        const std::size_t kept = resident_pages(segment->left.data(), bytes);
        const std::size_t all = bytes / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) - 1;
        if (live) {
            EXPECT_GE(kept, all);
        } else {
            EXPECT_EQ(kept, 0u);
        }
        for (const auto* line : {&segment->left, &segment->right})
            EXPECT_TRUE(all_zero(reinterpret_cast<const std::byte*>(line->data()), line->size() * sizeof(float)));
    }
}

}  // namespace

}  // namespace zero_pages_test
