// The runtime hub across threads: units, the backlog pump, a render thread and
// configures sharing one queue, and the saturating decrement against zeroing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "engine_runtime/arena_mailbox.h"
#include "engine_runtime/engine_config.h"
#include "engine_runtime/command_unit.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/workspace_commands.h"
#include "engine_runtime/engine_state.h"
#include "voice_engines.h"

namespace hub_concurrency_test {

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
namespace wc = engine_runtime::workspace_commands;
using RC = rc::RuntimeCommand;

// Units from several control threads, the backlog pumped by another, a
// render thread taking items, and configures draining the same queue: every
// command arrives at most once, in each producer's order, and the enqueued
// and consumed counts meet. Each configure waits until the render side has
// taken a command since the last one, and the producers send in rounds, one
// per configure, so the interleaving does not depend on how busy the machine
// is; the last round, sent after the last configure, must arrive whole.
TEST(EngineRuntimeConcurrency, UnitsPumpRenderAndConfigureAgree) {
    auto runtime = hub::EngineRuntime::create();
    engine_config::EngineConfig config;
    config.sample_rate = 8000.0;  // small arena segments
    config.max_tracks = 1;
    config.max_voices = 8;
    engine_state::install_configuration(*runtime, config);

    constexpr std::uint32_t PRODUCERS = 3;
    constexpr std::uint32_t CONFIGURES = 4;
    constexpr std::uint32_t PER_ROUND = 750;  // per producer; one round more than configures
    constexpr std::uint32_t PER_PRODUCER = PER_ROUND * (CONFIGURES + 1);
    // Turns a hang into a failure; progress normally comes within milliseconds.
    constexpr auto PROGRESS_BOUND = std::chrono::seconds(60);
    std::atomic<bool> producers_done{false};
    std::atomic<bool> stop_render{false};
    std::atomic<std::uint32_t> configures_done{0};
    std::atomic<bool> stalled{false};
    std::vector<std::uint32_t> last_seen(PRODUCERS, 0);
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> out_of_order{false};

    std::thread render([&] {
        wc::WorkspaceSlot live;
        wc::VoiceSlot parked = rc::Owned<voice_engines::VoiceEngines>::adopt(voice_engines::VoiceEngines::boxed());
        while (!stop_render.load()) {
            auto item = runtime->command_queue.try_pop();
            if (!item) {
                std::this_thread::yield();
                continue;
            }
            if (auto* install = std::get_if<RC::InstallWorkspace>(&item->value)) {
                while (!wc::install_workspace(*runtime, live, parked, *install)) std::this_thread::yield();
            } else if (const auto* off = item->get_if<RC::NoteOff>()) {
                if (off->voice_id <= last_seen[off->track_id]) out_of_order.store(true);
                last_seen[off->track_id] = off->voice_id;
                received.fetch_add(1);
            }
            wc::retire_unapplied(*runtime, std::move(*item));
            runtime->commands_consumed.fetch_add(1);
        }
        if (live)
            runtime->retire(hub::Retired{hub::Retired::Workspace{
                rc::Owned<engine_runtime::render_workspace::RenderWorkspace>::adopt(std::move(live))}});
    });

    std::thread pump([&] {
        while (!producers_done.load()) {
            runtime->pump_command_backlog();
            runtime->drain_retired();
            std::this_thread::yield();
        }
    });

    // Waits until `done` holds; false when the bound passed first.
    const auto wait_for = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + PROGRESS_BOUND;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    };

    std::uint64_t received_at_last_configure = 0;
    std::thread configurer([&] {
        std::uint64_t mark = 0;
        for (std::uint32_t i = 0; i < CONFIGURES; ++i) {
            if (!wait_for([&] { return received.load() > mark; })) {
                stalled.store(true);
                break;
            }
            engine_state::install_configuration(*runtime, config);
            mark = received.load();
            received_at_last_configure = mark;
            configures_done.store(i + 1);
        }
        configures_done.store(CONFIGURES);  // lets the producers finish after a stall too
    });

    std::vector<std::thread> producers;
    for (std::uint32_t p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            std::uint32_t v = 0;
            for (std::uint32_t round = 0; round <= CONFIGURES; ++round) {
                // Round r goes out once r configures are done.
                while (configures_done.load() < round) std::this_thread::yield();
                for (std::uint32_t k = 0; k < PER_ROUND; ++k)
                    ASSERT_TRUE(runtime->push_runtime_command(RC::NoteOff{p, ++v, 0}));
            }
        });
    }
    for (auto& t : producers) t.join();
    configurer.join();
    producers_done.store(true);
    pump.join();
    // Let the render thread take what is left.
    for (;;) {
        runtime->pump_command_backlog();
        std::lock_guard lock(runtime->backlog_lock);
        if (runtime->backlog.empty() && runtime->command_queue.empty()) break;
    }
    const bool drained =
        wait_for([&] { return runtime->commands_consumed.load() >= runtime->commands_enqueued.load(); });
    stop_render.store(true);
    render.join();
    runtime->drain_retired();

    EXPECT_FALSE(stalled.load()) << "no command reached the render side after a configure";
    EXPECT_TRUE(drained);
    EXPECT_FALSE(out_of_order.load());
    EXPECT_LE(received.load(), std::uint64_t{PRODUCERS} * PER_PRODUCER);
    // Nothing drops the round sent after the last configure.
    EXPECT_GE(received.load(), received_at_last_configure + std::uint64_t{PRODUCERS} * PER_ROUND);
    EXPECT_EQ(runtime->commands_consumed.load(), runtime->commands_enqueued.load());
    EXPECT_TRUE(runtime->workspace_live.load());
}

// The saturating decrement never passes zero while a configure zeroes the
// counter concurrently.
TEST(EngineRuntimeConcurrency, SaturatingDecrementAgainstZeroing) {
    std::atomic<std::uint32_t> counter{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> wrapped{false};
    std::thread decrements([&] {
        while (!stop.load()) {
            hub::saturating_decrement(counter, 2);
            if (counter.load() > 1000000u) wrapped.store(true);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        counter.fetch_add(3);
        if (i % 7 == 0) counter.store(0);
    }
    stop.store(true);
    decrements.join();
    EXPECT_FALSE(wrapped.load());
}

// The arena mailbox between a control thread that sends relayouts (an arena
// put in under a new serial, then its token, freeing the arena it displaced)
// and a render thread that takes each token's arena in queue order: every
// arena ends once, freed by the control thread that displaced it or handed
// back by the render thread; the render thread applies only a token's own
// arena, in rising serials, and the last one always.
TEST(EngineRuntimeConcurrency, ArenaMailboxAgainstTheRenderThread) {
    namespace am = engine_runtime::arena_mailbox;
    namespace rw = engine_runtime::render_workspace;
    constexpr std::uint64_t SENT = 20000;
    am::ArenaMailbox mailbox;
    bounded_queue::BoundedQueue<std::uint64_t> tokens{1024};
    bounded_queue::BoundedQueue<rw::ArenaRelayout*> handed_back{1024};
    std::atomic<bool> sent_all{false};
    std::uint64_t applied = 0;
    std::uint64_t last_applied = 0;
    bool in_order = true;
    bool own_serial = true;
    std::thread render([&] {
        for (;;) {
            const bool done = sent_all.load();
            auto token = tokens.try_pop();
            if (!token) {
                if (done) break;
                std::this_thread::yield();
                continue;
            }
            const auto taken = mailbox.take_for(*token);
            if (taken.arena != nullptr) {
                own_serial = own_serial && taken.arena->serial == *token;
                in_order = in_order && taken.arena->serial > last_applied;
                last_applied = taken.arena->serial;
                ++applied;
            }
            for (rw::ArenaRelayout* back : {taken.arena, taken.stale})
                if (back != nullptr)
                    while (!handed_back.try_push(static_cast<rw::ArenaRelayout*>(back))) std::this_thread::yield();
        }
    });
    std::uint64_t freed = 0;
    const auto drain = [&] {
        while (auto back = handed_back.try_pop()) {
            delete *back;
            ++freed;
        }
    };
    for (std::uint64_t serial = 1; serial <= SENT; ++serial) {
        auto arena = std::make_unique<rw::ArenaRelayout>();
        arena->serial = serial;
        if (mailbox.put(std::move(arena)) != nullptr) ++freed;
        while (!tokens.try_push(std::uint64_t{serial})) {
            drain();
            std::this_thread::yield();
        }
        drain();
    }
    sent_all.store(true);
    render.join();
    drain();
    EXPECT_TRUE(own_serial);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(last_applied, SENT) << "the newest arena is applied at its own token";
    EXPECT_FALSE(mailbox.occupied());
    EXPECT_EQ(freed, SENT) << "every arena ends once";
    EXPECT_GT(applied, 0u);
}

// Registrations from two control threads while a render thread takes what
// arrives: their audio shared with an owner (as the sample registry keeps an
// asset's) that lets go of it a few rounds later, newer registrations of a
// buffer replacing older ones, releases, and notes that keep the earlier
// registration. The ledger counts what only the queue holds as the owner
// lets go, every box settles once, the count comes back to nothing once the
// render thread has taken everything, and no audio outlives the queue.
TEST(EngineRuntimeConcurrency, WaitingAudioAgainstTheRenderThread) {
    auto runtime = hub::EngineRuntime::create();
    engine_config::EngineConfig config;
    config.sample_rate = 8000.0;  // small arena segments
    config.max_tracks = 1;
    engine_state::install_configuration(*runtime, config);

    constexpr int PRODUCERS = 2;
    constexpr int ROUNDS = 3000;
    std::atomic<int> producing{PRODUCERS};
    std::thread render([&] {
        for (;;) {
            const bool done = producing.load() == 0;
            auto item = runtime->command_queue.try_pop();
            if (!item) {
                if (done && runtime->commands_consumed.load() == runtime->commands_enqueued.load()) break;
                runtime->pump_command_backlog();
                std::this_thread::yield();
                continue;
            }
            // Room for what it hands back, so nothing is abandoned.
            while (runtime->retired_queue.free_space() < item->retire_payload_count()) std::this_thread::yield();
            wc::retire_unapplied(*runtime, std::move(*item));
            runtime->commands_consumed.fetch_add(1);
        }
    });
    std::vector<std::vector<std::weak_ptr<const std::vector<float>>>> sent(PRODUCERS);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            std::deque<rc::SharedSamples> owner;  // lets go of each after four rounds
            for (int round = 0; round < ROUNDS; ++round) {
                const auto buffer = static_cast<std::uint32_t>(1 + p * 4 + round % 4);
                const auto left = std::make_shared<const std::vector<float>>(256, 0.5f);
                const auto right = round % 3 == 0 ? left : std::make_shared<const std::vector<float>>(256, 0.25f);
                sent[static_cast<std::size_t>(p)].push_back(left);
                sent[static_cast<std::size_t>(p)].push_back(right);
                owner.push_back(left);
                owner.push_back(right);
                while (owner.size() > 8) owner.pop_front();
                auto unit = runtime->begin_unit();
                if (round % 5 == 0) {
                    RC::NoteOn note;
                    note.note.track_id = 1;
                    note.note.voice_id = 1;
                    note.note.buffer_id = buffer;
                    EXPECT_TRUE(unit.push(note));
                }
                EXPECT_TRUE(unit.push(RC::RegisterSampleBuffer{left, right, {}, buffer}));
                if (round % 7 == 0) {
                    EXPECT_TRUE(unit.push(RC::ReleaseSampleBuffer{buffer}));
                }
                EXPECT_TRUE(std::move(unit).submit()) << "round " << round;
            }
            producing.fetch_sub(1);
        });
    }
    while (producing.load() > 0) {
        runtime->drain_retired();
        std::this_thread::yield();
    }
    for (auto& producer : producers) producer.join();
    render.join();
    runtime->drain_retired();
    {
        std::lock_guard backlog(runtime->backlog_lock);
        runtime->queue_ledger.prune(runtime->commands_consumed.load());
        EXPECT_EQ(runtime->queue_ledger.boxes(), 0u);
        EXPECT_EQ(runtime->queue_ledger.bytes(), 0u);
    }
    for (const auto& weak : sent)
        EXPECT_EQ(std::count_if(weak.begin(), weak.end(), [](const auto& w) { return !w.expired(); }), 0);
}

}  // namespace

}  // namespace hub_concurrency_test
