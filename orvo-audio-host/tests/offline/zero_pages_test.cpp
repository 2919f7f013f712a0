// Zero-filled memory that costs nothing until used: an offline job's effect
// lines read as zero, and their pages are made only where touched, while the
// live engine's lines are made as they are built.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_runtime/render_workspace.h"
#include "offline/offline_render.h"
#include "process_harness.h"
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

// The process's highest resident size (VmHWM), in bytes.
[[maybe_unused]] std::size_t highest_resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    ADD_FAILURE() << "no VmHWM in /proc/self/status";
    return 0;
}

// What a render makes resident at its peak: the process's highest resident
// size during it, above its resident size before it. Free memory goes back
// first, so that what the render writes is not hidden in pages an earlier
// test left resident.
template <class Render>
std::size_t peak_growth(Render render) {
    (void)malloc_trim(0);
    {
        // Sets the highest resident size back to the current one.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5" << std::flush;
        EXPECT_TRUE(reset.good()) << "the highest resident size was not reset";
    }
    const std::size_t before = highest_resident_bytes();
    render();
    return highest_resident_bytes() - before;
}

// The effect lines of an offline render with room for 64 tracks of 8 effects
// at 192 kHz, of one track without effects, are made resident only where its
// effects touch them: none here, while for eight tracks a channel of them is
// tens of megabytes. Lines built resident keep all of them; lines whose
// elements are written before their pages go back hold one whole at the
// peak. What else a render makes resident (workspace, voices, output) does
// not depend on the rate: the cost of the lines is what a 192 kHz render
// makes resident above the same render at 8 kHz (each the least of a few),
// which must stay well under a quarter of one channel.
TEST(ZeroPages, AnOfflineRenderWithRoomFor64TracksOf8EffectsAt192kHzMakesResidentNoneOfItsLines) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator and shadow memory make pages resident of their own";
#else
    using Json = nlohmann::json;
    constexpr float RATE = 192000.0f;
    test_support::TempDir tmp;
    const auto request_at = [&](float rate) {
        const Json config = {{"version", 4},  {"sampleRate", rate},      {"blockSize", 256}, {"maxTracks", 64},
                             {"maxBuses", 2}, {"maxEffectsPerTrack", 8}, {"maxVoices", 768}, {"maxSynthVoices", 128}};
        const Json commands =
            Json::array({Json{{"type", "upsert_track"}, {"track", {{"id", 1}}}},
                         Json{{"type", "set_synthetic_source"}, {"trackId", 1}, {"enabled", true}, {"gain", 0.5}}});
        auto request = offline_render::parse_offline_render_request(
            {{"config", config},
             {"durationSeconds", 0.1},
             {"tailPolicy", {{"mode", "hard_cut"}}},
             {"outputFilePath", tmp.file("short.wav")},
             {"setupBatch", {{"version", 4}, {"sequence", 1}, {"commands", commands}}}});
        EXPECT_TRUE(request);
        return request ? std::move(*request) : offline_render::OfflineRenderRequest{};
    };
    const offline_render::OfflineRenderRequest fast = request_at(RATE), slow = request_at(8000.0f);
    const offline_render::OfflineRenderContext context;  // standalone, no samples
    const auto render = [&](const offline_render::OfflineRenderRequest& request) {
        const auto payload = offline_render::execute_offline_render(request, context);
        ASSERT_TRUE(payload);
        EXPECT_GT((*payload)["peakOutput"].get<double>(), 0.1);
    };
    // The first renders also make what the process keeps (tables, the
    // allocator's own records).
    render(fast);
    render(slow);
    std::size_t fast_growth = SIZE_MAX, slow_growth = SIZE_MAX;
    for (int i = 0; i < 3; ++i) {
        fast_growth = std::min(fast_growth, peak_growth([&] { render(fast); }));
        slow_growth = std::min(slow_growth, peak_growth([&] { render(slow); }));
    }
    const std::size_t line_bytes =
        rw::ArenaSegment::for_tracks(rw::ArenaGeometry(RATE), rw::ArenaPages::OnFirstTouch)->left.size() *
        sizeof(float);
    EXPECT_LT(static_cast<double>(fast_growth) - static_cast<double>(slow_growth), static_cast<double>(line_bytes) / 4)
        << fast_growth << " bytes at 192 kHz, " << slow_growth << " at 8 kHz; a channel of a segment's lines is "
        << line_bytes;
#endif
}

}  // namespace

}  // namespace zero_pages_test
