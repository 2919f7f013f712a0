// The bounded queue (capacity, refused pushes, no allocation, order per
// producer across threads) and the sequence lock's untorn reads.
#include "engine_runtime/bounded_queue.h"
#include "engine_runtime/seqlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "alloc_guard.h"

namespace lockfree_test {

namespace {

using bounded_queue::BoundedQueue;

// Each capacity, all powers of two, is filled, overfilled by one and emptied. Cell i holds the
// value i, so the pops show first-in, first-out order as well as the count.
TEST(BoundedQueue, ExactCapacityAndFailedPushLeavesValue) {
    for (std::size_t cap : {2u, 16u, 64u, 4096u, 8192u}) {
        BoundedQueue<std::unique_ptr<int>> q(cap);
        for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(q.try_push(std::make_unique<int>(static_cast<int>(i))));
        EXPECT_EQ(q.size(), cap);
        auto extra = std::make_unique<int>(-1);
        // std::move is only a cast: the pointer is emptied only if the queue really moves from it,
        // so extra still shows whether a refused push touched its argument.
        EXPECT_FALSE(q.try_push(std::move(extra)));
        ASSERT_NE(extra, nullptr) << "a refused push must not take the value";
        EXPECT_EQ(*extra, -1);
        EXPECT_EQ(q.size(), cap);
        for (std::size_t i = 0; i < cap; ++i) {
            auto v = q.try_pop();
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(**v, static_cast<int>(i));
        }
        EXPECT_FALSE(q.try_pop().has_value());
        EXPECT_EQ(q.size(), 0u);
    }
}

// Zero is tried apart from 3 because the usual bit test, n & (n - 1), gives 0 for it just as for a
// real power of two.
TEST(BoundedQueue, RejectsCapacityThatIsNotAPowerOfTwo) {
    EXPECT_THROW(BoundedQueue<int>(3), std::invalid_argument);
    EXPECT_THROW(BoundedQueue<int>(0), std::invalid_argument);
}

TEST(BoundedQueue, PushAndPopDoNotAllocate) {
    BoundedQueue<std::array<float, 64>> q(16);
    // Made after the queue, so the storage the constructor takes is not counted. The 1600 pushes
    // that follow reuse the 16 cells again and again.
    test_support::AllocGuard guard;
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 16; ++i) ASSERT_TRUE(q.try_push(std::array<float, 64>{}));
        while (q.try_pop()) {}
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
}

TEST(BoundedQueue, DestructorReleasesRemainingValues) {
    auto counter = std::make_shared<int>(0);
    {
        BoundedQueue<std::shared_ptr<int>> q(8);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.try_push(std::shared_ptr<int>(counter)));
        // Five copies in the queue and counter itself make six; the queue's destructor must bring
        // that back to one.
        EXPECT_EQ(counter.use_count(), 6);
    }
    EXPECT_EQ(counter.use_count(), 1);
}

// A value whose move out of the queue (the middle of a pop) waits at a gate
// while the gate holds.
struct Gate {
    std::atomic<bool> hold{false};
    std::atomic<bool> moving{false};
    // Stays true once set, so later moves of the same value, as into the returned optional, do not
    // wait.
    std::atomic<bool> open{false};
};
struct Gated {
    Gate* gate = nullptr;
    int value = 0;
    Gated(Gate* g, int v) : gate(g), value(v) {}
    // Reports that it has started, then spins until the gate opens. A null gate or one not yet
    // holding lets the move through at once.
    Gated(Gated&& other) noexcept : gate(other.gate), value(other.value) {
        if (gate == nullptr || !gate->hold.load()) return;
        gate->moving.store(true);
        while (!gate->open.load()) std::this_thread::yield();
    }
};

// The render thread checks the room, then retires that many values, which
// must not fail: a cell a pop has claimed but not yet let go is not room.
TEST(BoundedQueue, ACellAPopIsStillMovingOutIsNotCountedAsRoom) {
    for (std::size_t cap : {2u, 8u}) {
        SCOPED_TRACE(cap);
        Gate gate;
        BoundedQueue<Gated> q(cap);
        for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(q.try_push(Gated{&gate, static_cast<int>(i)}));
        EXPECT_EQ(q.free_space(), 0u);
        // Set only after the fill: those pushes move values on this thread, which is also the one
        // that opens the gate, and would wait forever.
        gate.hold.store(true);
        std::optional<int> popped;
        std::thread consumer([&] {
            if (auto v = q.try_pop()) popped = v->value;
        });
        while (!gate.moving.load()) std::this_thread::yield();
        EXPECT_EQ(q.free_space(), 0u) << "the pop has not let its cell go";
        // The null gate matters if the queue wrongly accepts the value: the move then finishes and
        // the check fails, where a holding gate would hang this thread.
        EXPECT_FALSE(q.try_push(Gated{nullptr, -1}));
        gate.open.store(true);
        consumer.join();
        // popped is written by the consumer without a lock and may be read here only because the
        // join came first.
        ASSERT_TRUE(popped.has_value());
        EXPECT_EQ(*popped, 0);
        EXPECT_EQ(q.free_space(), 1u);
        EXPECT_TRUE(q.try_push(Gated{nullptr, -1}));
        EXPECT_EQ(q.free_space(), 0u);
    }
}

// Several producers, two consumers: every value arrives exactly once and each
// producer's values arrive in the order it pushed them.
TEST(BoundedQueue, FifoPerProducerAcrossThreads) {
    constexpr int PRODUCERS = 4;
    constexpr int PER_PRODUCER = 20000;
    // 64 cells against 80000 values, so full and empty queues both come up and the retry paths
    // run.
    BoundedQueue<std::uint64_t> q(64);
    std::atomic<int> producers_done{0};
    std::vector<std::vector<std::uint64_t>> seen(2);
    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; ++p) {
        threads.emplace_back([&, p] {
            for (std::uint64_t i = 0; i < PER_PRODUCER; ++i) {
                // Producer in the upper 32 bits, index in the lower: p = 2, i = 5 gives
                // 0x200000005, which the check below splits again.
                std::uint64_t v = (static_cast<std::uint64_t>(p) << 32) | i;
                while (!q.try_push(std::uint64_t{v})) std::this_thread::yield();
            }
            producers_done.fetch_add(1);
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&, c] {
            for (;;) {
                // On a failed pop, the finished count is read before empty(). With all four done
                // nothing more is pushed, so empty is final; in the other order, a last push
                // between the two reads could be left behind.
                if (auto v = q.try_pop()) {
                    seen[c].push_back(*v);
                } else if (producers_done.load() == PRODUCERS && q.empty()) {
                    break;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<int> count(PRODUCERS * PER_PRODUCER, 0);
    for (const auto& consumer : seen) {
        // Starts at -1 so that index 0 passes. Order is checked per consumer, since the two lists
        // do not show how their pops interleaved.
        std::vector<std::int64_t> last(PRODUCERS, -1);
        for (std::uint64_t v : consumer) {
            const int p = static_cast<int>(v >> 32);
            const auto i = static_cast<std::int64_t>(v & 0xffffffffu);
            EXPECT_GT(i, last[p]) << "producer order broken within one consumer";
            last[p] = i;
            // Each value has its own slot, so p = 2, i = 5 counts at 40005; a lost value leaves 0
            // there and a duplicate 2.
            ++count[p * PER_PRODUCER + i];
        }
    }
    for (int n : count) ASSERT_EQ(n, 1);
}

// Every field gets the same number in a write, so a read that mixes two writes shows fields that
// differ.
struct Record {
    std::uint64_t generation;
    std::uint32_t serial;
    std::uint32_t counts[4];
};

TEST(SeqLock, ReadersNeverSeeATornRecord) {
    seqlock::SeqLock<Record> lock;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> reads{0};
    // The writer waits for both readers, so its writes do not finish before any reading starts.
    std::atomic<int> readers_started{0};
    std::thread writer([&] {
        while (readers_started.load() < 2) std::this_thread::yield();
        for (std::uint32_t i = 1; i <= 200000; ++i) {
            Record r{i, i, {i, i, i, i}};
            lock.write(r);
        }
        stop.store(true);
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            std::uint64_t last = 0;
            readers_started.fetch_add(1);
            // The body runs before stop is looked at, so each reader reads at least once even if
            // the writer has already finished.
            do {
                auto snap = lock.read();
                const Record& r = snap.value;
                // A fatal assertion here only ends this reader's lambda; the writer needs nothing
                // more from it and still finishes.
                ASSERT_EQ(r.serial, r.generation);
                for (auto c : r.counts) ASSERT_EQ(c, r.serial);
                // Equal is allowed, as a reader may see the same record several times between
                // writes.
                ASSERT_GE(r.generation, last) << "a reader went back in time";
                ASSERT_EQ(snap.sequence % 2, 0u);
                // A write moves the sequence on by two, odd while under way: after write 7 it is
                // 14, and 14 / 2 matches generation 7. Before the first write both are 0.
                ASSERT_EQ(snap.sequence / 2, r.generation);
                last = r.generation;
                reads.fetch_add(1);
            } while (!stop.load());
        });
    }
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(lock.read().sequence / 2, 200000u);
}

}  // namespace

}  // namespace lockfree_test
