// The shared patch table under concurrent interning, sweeping and render-thread drops.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "alloc_guard.h"
#include "engine_runtime/bounded_queue.h"
#include "engine_runtime/synth_patch_table.h"

namespace patch_sharing_test {

namespace {

namespace spt = synth_patch_table;

struct Note {
    spt::SharedPatch patch;
    float gain = 0.0f;  // the gain the patch was made with
};

}  // namespace

// Two control threads intern patches (a few values over and over, so the
// table shares them, and many of their own, so it grows and rehashes) and
// hand references to a render thread, which reads each patch and drops it or
// hands it back; a third control thread sweeps in small steps and tends the
// table as the diagnostics emitter does (collecting what was handed back),
// so passes run while entries come and go. Every patch read holds the value
// it was made with, the render thread's drops free nothing, and once all is
// dropped the passes free what was made.
TEST(PatchSharing, RenderThreadReadsAndDropsWhileControlThreadsInternAndSweep) {
    constexpr int PER_PRODUCER = 20000;
    bounded_queue::BoundedQueue<Note> queue(256);
    std::atomic<int> producers_done{0};
    std::vector<std::weak_ptr<const synth::patch::SynthPatchSnapshot>> watched[2];
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < PER_PRODUCER; ++i) {
                synth::patch::SynthPatchSnapshot patch;
                // A value shared by both threads now and then, one of its own otherwise.
                patch.gain =
                    i % 4 == 0 ? 1000.0f + static_cast<float>(i % 64) : static_cast<float>(p * PER_PRODUCER + i);
                Note note{spt::intern(patch), patch.gain};
                if (i % 16 == 1) watched[p].push_back(note.patch);
                while (!queue.try_push(std::move(note))) std::this_thread::yield();
            }
            producers_done.fetch_add(1);
        });
    }
    std::size_t steps = 0;
    std::thread sweeper([&] {
        while (producers_done.load() < 2) {
            spt::sweep_step(64);
            spt::tend();
            ++steps;
            std::this_thread::yield();
        }
    });
    std::size_t read = 0, wrong = 0, frees = 0, allocations = 0;
    std::thread render([&] {
        test_support::AllocGuard guard;
        for (;;) {
            if (auto note = queue.try_pop()) {
                if (!note->patch || note->patch->gain != note->gain) ++wrong;
                if (read % 2 == 0) spt::hand_back(std::move(note->patch));
                ++read;
                note.reset();
            } else if (producers_done.load() == 2 && queue.empty()) {
                break;
            } else {
                std::this_thread::yield();
            }
        }
        frees = guard.frees();
        allocations = guard.allocations();
    });
    for (auto& t : producers) t.join();
    sweeper.join();
    render.join();
    EXPECT_EQ(read, 2u * PER_PRODUCER);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(frees, 0u);
    EXPECT_EQ(allocations, 0u);
    EXPECT_GT(steps, 0u);

    // The pass under way may have seen them held; the next one frees them.
    while (spt::collect_handed_back() > 0) {}
    while (!spt::sweep_step().pass_done) {}
    while (!spt::sweep_step().pass_done) {}
    for (const auto& w : watched)
        for (const auto& patch : w) EXPECT_TRUE(patch.expired());
}

}  // namespace patch_sharing_test
