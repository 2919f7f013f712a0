// The per-group counts of scheduled commands that a block publishes: kept as
// commands are filed, fall due and are cleared, they must always equal a
// count of the store, also when more groups are pending than the 256 pairs
// the hub holds.
#include <map>
#include <random>

#include "render_fixture.h"

namespace schedule_group_tally_test {

namespace {

using namespace render_test;

// The hub's published pairs with a count, as a map.
std::map<std::uint64_t, std::uint32_t> published(hub::EngineRuntime& runtime) {
    std::map<std::uint64_t, std::uint32_t> out;
    std::lock_guard lock(runtime.scheduled_group_counts_lock);
    for (const auto& pair : runtime.scheduled_group_counts) {
        if (pair.count == 0) continue;
        EXPECT_FALSE(out.contains(pair.group_handle)) << "handle published twice: " << pair.group_handle;
        out[pair.group_handle] = pair.count;
    }
    return out;
}

// Per group, the commands the store holds now.
std::map<std::uint64_t, std::uint32_t> counted(const rw::RenderWorkspace& ws) {
    std::map<std::uint64_t, std::uint32_t> out;
    for (const auto& entry : ws.scheduled_index)
        if (entry.group_present != 0) out[entry.group_handle] += 1;
    return out;
}

// Handles no key table knows, so releasing their references changes nothing.
std::uint64_t handle(std::uint32_t group) { return (std::uint64_t{0xABCD} << 32) | (group + 1u); }

struct Case {
    const char* name;
    std::uint32_t groups;  // distinct groups the commands draw from
};

TEST(ScheduleGroupTallies, FollowTheStoreThroughFilingDueCommandsAndClears) {
    for (const Case c : {Case{"few_groups", 5}, Case{"all_256_pairs", 256}, Case{"more_groups_than_pairs", 300}}) {
        Engine e;
        rw::RenderWorkspace& ws = e.ws();
        std::mt19937 rng(11);
        std::uint64_t sequence = 1;
        const double block_seconds = static_cast<double>(e.config.block_size) / e.rate();
        for (int round = 0; round < 60; ++round) {
            // File commands due over the next few blocks, most in a group.
            const double now = ws.engine_clock_seconds;
            for (int i = 0; i < 120; ++i) {
                const auto slot = ws.store_scheduled_action(RC::NoteOff{});
                ASSERT_TRUE(slot.has_value());
                const bool grouped = rng() % 8 != 0;
                const double due = now + block_seconds * static_cast<double>(rng() % 12);
                test_support::AllocGuard guard;
                ASSERT_TRUE(ws.insert_scheduled_command({static_cast<std::uint8_t>(grouped),
                                                         grouped ? handle(rng() % c.groups) : 0, 0, 0, due, sequence++,
                                                         *slot}));
                ASSERT_EQ(guard.allocations() + guard.frees(), 0u);
            }
            if (round % 7 == 3) {
                test_support::AllocGuard guard;
                ws.clear_scheduled_commands_matching(true, handle(rng() % c.groups), false, 0, *e.runtime);
                ASSERT_EQ(guard.allocations() + guard.frees(), 0u);
            }
            if (round % 19 == 18) ws.clear_all_scheduled_commands(*e.runtime);
            e.render_frames(e.config.block_size);
            const auto expected = counted(ws);
            const auto hub = published(*e.runtime);
            ASSERT_EQ(hub.size(), std::min<std::size_t>(expected.size(), 256)) << c.name << " round " << round;
            for (const auto& [group, count] : hub) {
                const auto it = expected.find(group);
                ASSERT_NE(it, expected.end())
                    << c.name << " round " << round << ": no pending command in group " << group;
                EXPECT_EQ(count, it->second) << c.name << " round " << round << " group " << group;
            }
            if (c.groups <= 256) {
                EXPECT_EQ(hub, expected) << c.name << " round " << round;
            }
        }
        EXPECT_EQ(e.render_allocations, 0u) << c.name;
    }
}

}  // namespace

}  // namespace schedule_group_tally_test
