// The schedule key table: shared handles and their counts, a full table, the
// sweep that frees idle slots, and releases through stale handles.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "plans/schedule_keys.h"

namespace schedule_keys_test {

namespace {

using schedule_keys::handle_generation;
using schedule_keys::handle_slot;
using schedule_keys::ScheduleKeyTable;
using schedule_keys::SLOT_CAPACITY;

struct Keys {
    ScheduleKeyTable table;
    std::unique_ptr<std::atomic<std::uint64_t>[]> words { new std::atomic<std::uint64_t>[ SLOT_CAPACITY ] };

    Keys() {
        for (std::uint32_t i = 0; i < SLOT_CAPACITY; ++i) words[i].store(0);
    }
    std::optional<std::uint64_t> acquire(const std::string& key) { return table.acquire(key, words.get()); }
    std::uint32_t count(std::uint64_t handle) const {
        return static_cast<std::uint32_t>(words[handle_slot(handle)].load());
    }
    void release(std::uint64_t handle) { schedule_keys::release_handle(words.get(), SLOT_CAPACITY, handle); }
    // Every slot bound to a key of its own with one reference held.
    void fill() {
        for (std::uint32_t i = 0; i < SLOT_CAPACITY; ++i)
            ASSERT_TRUE(acquire("k" + std::to_string(i)).has_value()) << i;
    }
};

TEST(ScheduleKeys, SameKeyTwiceSharesTheHandleAndCountsTwice) {
    Keys keys;
    const auto first = keys.acquire("phrase-1");
    const auto second = keys.acquire("phrase-1");
    const auto other = keys.acquire("phrase-2");
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(keys.count(*first), 2u);
    EXPECT_NE(handle_slot(*other), handle_slot(*first));
    // A key whose count fell to zero stays bound until a sweep: it finds its old handle.
    keys.release(*first);
    keys.release(*first);
    EXPECT_EQ(keys.count(*first), 0u);
    EXPECT_EQ(keys.acquire("phrase-1"), first);
    EXPECT_EQ(keys.count(*first), 1u);
}

TEST(ScheduleKeys, FullTableWithEveryCountHeldRefusesANewKey) {
    Keys keys;
    keys.fill();
    EXPECT_FALSE(keys.acquire("one-too-many").has_value());
    EXPECT_TRUE(keys.acquire("k7").has_value()) << "a bound key is still found";
}

TEST(ScheduleKeys, SweepFreesEveryIdleSlotAndTakesTheHighest) {
    Keys keys;
    keys.fill();
    const std::uint32_t idle[] = {5, 100, 65000};
    std::uint64_t before[3];
    for (int i = 0; i < 3; ++i) {
        before[i] = *keys.table.lookup("k" + std::to_string(idle[i]));
        keys.release(before[i]);
    }
    const auto a = keys.acquire("new-a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(handle_slot(*a), 65000u);
    EXPECT_EQ(handle_generation(*a), handle_generation(before[2]) + 1);
    EXPECT_EQ(keys.count(*a), 1u);
    // The sweep forgot every idle key at once; busy keys stay bound.
    EXPECT_FALSE(keys.table.lookup("k5").has_value());
    EXPECT_FALSE(keys.table.lookup("k100").has_value());
    EXPECT_FALSE(keys.table.lookup("k65000").has_value());
    EXPECT_TRUE(keys.table.lookup("k6").has_value());
    // The next keys take the freed slots, highest first, without sweeping again.
    EXPECT_EQ(handle_slot(*keys.acquire("new-b")), 100u);
    EXPECT_EQ(handle_slot(*keys.acquire("new-c")), 5u);
    EXPECT_FALSE(keys.acquire("new-d").has_value());
}

TEST(ScheduleKeys, DecrementThroughAStaleHandleLeavesTheWord) {
    Keys keys;
    keys.fill();
    const std::uint64_t old = *keys.table.lookup("k9");
    keys.release(old);
    const auto rebound = keys.acquire("other");  // sweeps and rebinds slot 9
    ASSERT_TRUE(rebound.has_value());
    ASSERT_EQ(handle_slot(*rebound), 9u);
    const std::uint64_t word = keys.words[9].load();
    keys.release(old);
    EXPECT_EQ(keys.words[9].load(), word);
    keys.release(*rebound);
    EXPECT_EQ(keys.count(*rebound), 0u);
}

}  // namespace

}  // namespace schedule_keys_test
