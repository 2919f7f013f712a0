// The render workspace: sizes and arena segments from the configuration, the
// track pool, the scheduled store, and installs and retires without allocation.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "alloc_guard.h"
#include "engine_runtime/effect_slot_record.h"
#include "engine_runtime/fixed_map.h"
#include "runtime_fixture.h"

namespace workspace_test {

namespace {

using namespace runtime_test;
using engine_runtime::fixed_map::FixedMap;

// The same random inserts and erases go to FixedMap and to a std::map, and the two must agree on
// every outcome and on the size after each step. The 96 possible keys exceed the capacity of 64,
// so inserts into a full map can occur as well.
TEST(FixedMap, MatchesAReferenceMapUnderChurnWithoutAllocating) {
    FixedMap<std::uint64_t> map(64);
    std::map<std::uint32_t, std::uint64_t> reference;
    std::mt19937 rng(7);
    std::size_t map_allocations = 0;
    for (int step = 0; step < 20000; ++step) {
        // Few distinct keys so probe runs collide and erases shift entries back.
        const std::uint32_t key = rng() % 96;
        if (rng() % 2 == 0) {
            // A key already present can be stored even when the map is full, since overwriting
            // needs no new place. With 64 entries, a known key must succeed and an unknown one
            // must return null.
            const bool fits = reference.contains(key) || reference.size() < 64;
            bool stored = false;
            {
                // The guard lives just around the call on the map under test. The reference
                // std::map allocates its nodes, so its update has to stay outside this scope or
                // the total could not be zero.
                test_support::AllocGuard guard;
                // Adding the step makes a later write of the same key distinguishable from an
                // earlier one: key 10 gives 34 at step 4 and 39 at step 9. An insert that kept the
                // old value would show up on the next erase or in the final sweep.
                stored = map.insert(key, std::uint64_t{key} * 3 + step) != nullptr;
                map_allocations += guard.allocations() + guard.frees();
            }
            ASSERT_EQ(stored, fits);
            if (fits) reference[key] = std::uint64_t{key} * 3 + step;
        } else {
            std::optional<std::uint64_t> erased;
            {
                test_support::AllocGuard guard;
                erased = map.erase(key);
                map_allocations += guard.allocations() + guard.frees();
            }
            const auto it = reference.find(key);
            ASSERT_EQ(erased.has_value(), it != reference.end());
            if (erased) {
                EXPECT_EQ(*erased, it->second);
                reference.erase(it);
            }
        }
        ASSERT_EQ(map.size(), reference.size());
    }
    // The sweep also asks for absent keys, so it finds an entry that should be gone as well as one
    // that was lost.
    for (std::uint32_t key = 0; key < 96; ++key) {
        const auto* found = map.find(key);
        const auto it = reference.find(key);
        ASSERT_EQ(found != nullptr, it != reference.end()) << key;
        if (found) {
            EXPECT_EQ(*found, it->second);
        }
    }
    EXPECT_EQ(map_allocations, 0u);
}

TEST(RenderWorkspace, DerivedSizesFollowTheConfiguration) {
    auto config = small_config(0);  // 0 tracks behaves as 1
    config.max_effects_per_track = 3;
    config.block_size = 64;
    auto ws = rw::RenderWorkspace::prebuilt(config, 1);
    EXPECT_EQ(ws->track_count, 1u);
    EXPECT_EQ(ws->track_pool.size(), 1u);
    EXPECT_EQ(ws->arena_segments.size(), 1u);
    EXPECT_EQ(ws->arena_track_capacity, 1u);
    EXPECT_EQ(ws->cell_stride, 3u + 12u);
    // The second factor is the cell stride checked above, so these sizes move together: three
    // effects give 3 + 12 = 15, and 9 × 15 = 135 headers. A change to the stride has to be carried
    // into this line and the next.
    EXPECT_EQ(ws->bank_headers.size(), 9u * 15u);
    EXPECT_EQ(ws->cell_pointer_tables[0].size(), 15u + 3u);
    // One more than the block size of 64, so an index equal to the block size is still inside the
    // array.
    EXPECT_EQ(ws->due_groups.size(), 65u);
    EXPECT_EQ(ws->track_pool[0].effect_slots.size(), 3u);
    EXPECT_EQ(ws->admission_capacities, (std::array<std::uint64_t, 3>{32, 128, 256}));
    EXPECT_EQ(ws->config_max_synth_voices, 16u);

    config.max_tracks = 20;
    // With no synth limit configured, the workspace falls back to 128 voices, checked at the end
    // of this test.
    config.max_synth_voices.reset();
    auto wide = rw::RenderWorkspace::prebuilt(config, 8);
    EXPECT_EQ(wide->arena_segments.size(), 1u) << "further segments arrive as spares";
    // The expected numbers fit 20 tracks in groups of eight: 8 + 8 + 4 needs room for three
    // segments, while the one segment present covers eight tracks.
    EXPECT_EQ(wide->arena_segment_capacity(), 3u);
    EXPECT_EQ(wide->arena_track_capacity, 8u);
    EXPECT_EQ(wide->config_max_synth_voices, 128u);
}

TEST(RenderWorkspace, ArenaSegmentsUseTheGeometryAt48k) {
    auto ws = rw::RenderWorkspace::prebuilt(small_config(), 1);
    // 96000 delay + 2656 chorus + 48000 reverb + 248 look-ahead frames per track.
    const std::uint64_t line_frames = 96000 + 2656 + 48000 + 248;
    EXPECT_EQ(ws->geometry.line_frames, line_frames);
    EXPECT_EQ(ws->arena_segments[0]->state.size(), 3984u);
    EXPECT_EQ(ws->arena_segments[0]->left.size(), 8 * line_frames);
    EXPECT_EQ(ws->bus_segment->state.size(), 70u);
    // The bus has the same three lines as a track but without the 248 look-ahead frames, which
    // gives 146656 instead of 146904. The look-ahead of the output limiter has its own buffer,
    // checked below.
    EXPECT_EQ(ws->bus_segment->right.size(), 48000u + 2656u + 96000u);
    EXPECT_EQ(ws->output_limiter_state.size(), 276u);
    EXPECT_EQ(ws->output_limiter_left.size(), 248u);
}

TEST(RenderWorkspace, RemovedTrackReturnsToThePoolAsANewTrack) {
    auto ws = rw::RenderWorkspace::prebuilt(small_config(2), 1);
    test_support::AllocGuard guard;
    auto* a = ws->acquire_track(10);
    ASSERT_NE(a, nullptr);
    // The gain and the second slot are moved off their defaults on purpose, so that anything left
    // over after the release is visible in the next track.
    a->gain = rw::LinearRamp::at(0.25f);
    a->effect_slots[1].state = effect_slot::SlotState::Holds;
    ASSERT_NE(ws->acquire_track(11), nullptr);
    EXPECT_EQ(ws->acquire_track(12), nullptr) << "pool of two is empty";
    EXPECT_EQ(ws->acquire_track(10), a) << "a known id keeps its state";
    ASSERT_TRUE(ws->release_track(10));
    // Track 11 still holds the other place in the pool of two, so track 12 has to receive the
    // storage that track 10 changed. Its gain must read 1.0 rather than 0.25, and its two slots
    // must still exist but be empty.
    auto* c = ws->acquire_track(12);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->track_id, 12u);
    EXPECT_EQ(c->gain.current, 1.0f);
    EXPECT_EQ(c->effect_slots.size(), 2u);
    EXPECT_EQ(c->effect_slots[1].state, effect_slot::SlotState::Empty);
    EXPECT_EQ(c->kind_slots[0], effect_slot_record::EffectSlot::none());
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(guard.frees(), 0u);
}

TEST(RenderWorkspace, ScheduledStoreKeepsFilingOrderAndCapacity) {
    auto ws = rw::RenderWorkspace::prebuilt(small_config(), 1);
    auto runtime = hub::EngineRuntime::create();
    // Entries sort by due time, and equal times keep the order in which they were filed: 0.5 is
    // sequence 5, 1.0 is 2 then 4, and 2.0 is 1 then 3.
    const double dues[] = {2.0, 1.0, 2.0, 1.0, 0.5};
    {
        test_support::AllocGuard guard;
        for (std::uint64_t seq = 1; seq <= 5; ++seq) {
            const auto slot = ws->store_scheduled_action(RC::NoteOff{static_cast<std::uint32_t>(seq), 1, 0});
            ASSERT_TRUE(slot.has_value());
            ASSERT_TRUE(ws->insert_scheduled_command({0, 0, 0, 0, dues[seq - 1], seq, *slot}));
        }
        EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
    }
    std::vector<std::uint64_t> order;
    for (const auto& e : ws->scheduled_index) order.push_back(e.sequence);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{5, 2, 4, 1, 3}));
    std::uint32_t none_removed = 0, all_removed = 0;
    std::optional<std::uint32_t> reused;
    {
        test_support::AllocGuard guard;
        // With both filters switched off the call matches nothing, rather than everything, so the
        // five entries are still there for the next call.
        none_removed = ws->clear_scheduled_commands_matching(false, 0, false, 0, *runtime);
        all_removed = ws->clear_all_scheduled_commands(*runtime);
        // Clearing runs in index order, so sequence 3 is released last. With slots handed out from
        // 0 upward it held slot 2, which is therefore the first to be reused.
        reused = ws->store_scheduled_action(RC::NoteOff{});
        EXPECT_EQ(guard.allocations() + guard.frees(), 0u);
    }
    EXPECT_EQ(none_removed, 0u);
    EXPECT_EQ(all_removed, 5u);
    EXPECT_EQ(reused, std::optional<std::uint32_t>(2)) << "freed slots are reused last in, first out";

    ws->scheduled_index.clear();
    // The index is filled directly, without storing actions, to reach the limit cheaply. The
    // refused entry is due earlier than the rest, so being first in order does not get it in.
    for (std::uint64_t i = 0; i < rc::SCHEDULED_COMMAND_LIMIT; ++i)
        ws->scheduled_index.push_back({0, 0, 0, 0, 1.0, i, 0});
    EXPECT_FALSE(ws->insert_scheduled_command({0, 0, 0, 0, 0.0, 99999, 0})) << "16385th entry";
}

TEST(RenderWorkspace, ClearingMatchingEntriesReleasesTheirKeyReferences) {
    auto runtime = hub::EngineRuntime::create();
    std::uint64_t group = 0;
    {
        std::lock_guard keys(runtime->schedule_keys_lock);
        group = *runtime->schedule_keys.acquire("g", runtime->schedule_slot_words.get());
        // A second acquire of the same name adds a reference to the same slot. The two references
        // stand for the two entries filed below with this group.
        runtime->schedule_keys.acquire("g", runtime->schedule_slot_words.get());
    }
    const auto slot = schedule_keys::handle_slot(group);
    // The cast keeps the low 32 bits of the word, where the reference count is. The final
    // comparison in this test uses the whole word instead.
    EXPECT_EQ(static_cast<std::uint32_t>(runtime->schedule_slot_words[slot].load()), 2u);
    auto ws = rw::RenderWorkspace::prebuilt(small_config(), 1);
    ws->insert_scheduled_command({1, group, 0, 0, 1.0, 1, *ws->store_scheduled_action(RC::NoteOff{})});
    ws->insert_scheduled_command({0, 0, 0, 0, 1.5, 2, *ws->store_scheduled_action(RC::NoteOff{})});
    ws->insert_scheduled_command({1, group, 0, 0, 2.0, 3, *ws->store_scheduled_action(RC::NoteOff{})});
    EXPECT_EQ(ws->clear_scheduled_commands_matching(true, group, false, 0, *runtime), 2u);
    ASSERT_EQ(ws->scheduled_index.size(), 1u);
    EXPECT_EQ(ws->scheduled_index[0].sequence, 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(runtime->schedule_slot_words[slot].load()), 0u);
    // A stale handle (table reset by a configure) leaves the word alone.
    {
        std::lock_guard keys(runtime->schedule_keys_lock);
        runtime->schedule_keys.reset(runtime->schedule_slot_words.get());
        runtime->schedule_keys.acquire("h", runtime->schedule_slot_words.get());
    }
    const auto word = runtime->schedule_slot_words[slot].load();
    runtime->release_schedule_handle(group);
    EXPECT_EQ(runtime->schedule_slot_words[slot].load(), word);
}

TEST(RenderWorkspace, InstallResetsVoicesThenAppliesTheConfiguredLimits) {
    Configured engine;  // maxVoices 32, maxSynthVoices 16
    ASSERT_TRUE(engine.render.live);
    const auto* voices = engine.render.live->voices.get();
    ASSERT_NE(voices, nullptr);
    EXPECT_EQ(voices->synth.voice_limit, 16u) << "the reset must not replace the configured synth limit";
    EXPECT_EQ(voices->sampler_voice_limit, 32u);
    EXPECT_FALSE(engine.render.parked) << "the parked block moved into the workspace";
    EXPECT_TRUE(engine.runtime->workspace_live.load());
    EXPECT_FALSE(engine.runtime->reconfiguring.load());
}

TEST(RenderWorkspace, RenderSideInstallAndRetireNeitherAllocateNorFree) {
    auto runtime = hub::EngineRuntime::create();
    RenderRole render;
    auto config = small_config();
    engine_state::install_configuration(*runtime, config);
    auto first = runtime->command_queue.try_pop();
    // The second installation gives the render side a live workspace to replace, which is the case
    // where an old one must be retired.
    engine_state::install_configuration(*runtime, config);
    auto second = runtime->command_queue.try_pop();
    ASSERT_TRUE(first && second);
    std::vector<RC> parts;
    parts.push_back(RC::SpareArenaSegment{rc::Owned<rw::ArenaSegment>::adopt(rw::ArenaSegment::zeroed(4, 4))});
    runtime->reset_payloads.ensure();
    parts.push_back(RC::Reset{true});
    parts.push_back(RC::NoteOff{});
    RC batch = RC::Batch{std::move(parts), 3};
    {
        test_support::AllocGuard guard;
        ASSERT_TRUE(
            wc::install_workspace(*runtime, render.live, render.parked, std::get<RC::InstallWorkspace>(first->value)));
        ASSERT_TRUE(
            wc::install_workspace(*runtime, render.live, render.parked, std::get<RC::InstallWorkspace>(second->value)));
        wc::retire_unapplied(*runtime, std::move(batch));
        auto* track = render.live->acquire_track(5);
        ASSERT_NE(track, nullptr);
        render.live->release_track(5);
        render.live->reset_tails();
        render.live->settle_tail_reset(false);
        EXPECT_EQ(guard.allocations(), 0u);
        EXPECT_EQ(guard.frees(), 0u);
    }
    // The replaced workspace, the segment and the batch array; the reset's
    // payload stays in its slot for the next reset.
    EXPECT_EQ(runtime->retired_queue.size(), 3u);
    EXPECT_TRUE(runtime->reset_payloads.occupied());
    // Draining waits until the guard has ended, because this is where the retired objects may be
    // freed.
    runtime->drain_retired();
    EXPECT_EQ(runtime->retired_queue.size(), 0u);
}

}  // namespace

}  // namespace workspace_test
