#include "engine_runtime/runtime_hub.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "dsp/wavetable_osc.h"
#include "engine_runtime/render_workspace.h"
#include "support/logging.h"

namespace engine_runtime::runtime_hub {

using RC = RuntimeCommand;

void saturating_decrement(std::atomic<std::uint32_t>& counter, std::uint32_t n, std::memory_order order) noexcept {
    std::uint32_t current = counter.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t next = current > n ? current - n : 0;
        if (current == next) return;
        if (counter.compare_exchange_weak(current, next, order, std::memory_order_relaxed)) return;
    }
}

EngineRuntime::EngineRuntime() : schedule_slot_words(new std::atomic<std::uint64_t>[SCHEDULE_SLOT_COUNT]) {
    for (std::size_t i = 0; i < SCHEDULE_SLOT_COUNT; ++i) schedule_slot_words[i].store(0, std::memory_order_relaxed);
    // The synth's shared wavetable is built on first use: here, before any
    // workspace of this runtime renders, never on a render thread.
    (void)dsp::wavetable_osc::classic_table();
}

std::shared_ptr<EngineRuntime> EngineRuntime::create() { return std::make_shared<EngineRuntime>(); }

void EngineRuntime::retire(Retired&& value) noexcept {
    if (retired_queue.try_push(std::move(value))) return;
    // Abandon: moved into storage that is overwritten later and never
    // destroyed, so nothing is freed on this thread.
    ::new (static_cast<void*>(abandoned_)) Retired(std::move(value));
    abandoned_present_.store(true, std::memory_order_release);
}

EngineRuntime::~EngineRuntime() {
    if (abandoned_present_.load(std::memory_order_acquire))
        std::launder(reinterpret_cast<Retired*>(abandoned_))->~Retired();
}

std::uint64_t ControlState::segments_needed() const noexcept {
    const std::uint64_t tracks = config ? std::max<std::uint64_t>(config->max_tracks, 1) : 1;
    const std::uint64_t known = std::max<std::uint64_t>(std::min<std::uint64_t>(laid_out.size(), tracks), 1);
    return (known + render_workspace::TRACKS_PER_SEGMENT - 1) / render_workspace::TRACKS_PER_SEGMENT;
}

bool ControlState::has_room_for(std::uint32_t track_id) const noexcept {
    const std::uint64_t tracks = config ? std::max<std::uint64_t>(config->max_tracks, 1) : 1;
    return room_unknown || track_ids.contains(track_id) || track_ids.size() < tracks;
}

void ControlState::lay_out(std::uint32_t track_id) {
    const std::uint64_t tracks = config ? std::max<std::uint64_t>(config->max_tracks, 1) : 1;
    if (laid_out.size() < tracks) laid_out.insert(track_id);
}

void EngineRuntime::drain_retired() {
    // GCC 12 at -O3 loses track of which member of the popped variant was
    // moved in and warns that destroying it may read an uninitialised
    // pointer; a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    std::lock_guard drain(retired_drain_lock);
    while (auto entry = retired_queue.try_pop()) {
        // The entry's owners free it as it goes out of scope, but for the
        // largest batch storage yet, which is kept.
        if (auto* batch = std::get_if<Retired::Commands>(&entry->value))
            keep_spare_commands(std::move(batch->commands));
        const auto* relayout = std::get_if<Retired::ArenaRelayout>(&entry->value);
        if (relayout != nullptr && relayout->arena && relayout->arena.get()->refused)
            note_refused_relayout(*relayout->arena.get());
    }
#pragma GCC diagnostic pop
    reset_payloads.refill();
}

std::string refused_relayout_message(float rate) {
    return fmt::format("the render thread refused an effect arena laid out for {} Hz; effects keep the memory they had",
                       rate);
}

void EngineRuntime::note_refused_relayout(const render_workspace::ArenaRelayout& arena) {
    {
        // Spare segments sent from now fit the arena the workspace kept, and
        // the next open at any rate other than that one lays out again. A
        // later relayout or configure already sent keeps the rate it recorded.
        std::lock_guard guard(control_lock);
        if (control.relayout_sent == arena.serial) control.arena_rate = arena.kept_rate;
    }
    refused_relayout_rate.store(arena.sample_rate);
    refused_relayout_serial.store(arena.serial);
    refused_relayouts.fetch_add(1);
    // Counted first: the diagnostics report the refusal even when there is
    // no memory left to log it, and the drain goes on.
    try {
        host::log_error(refused_relayout_message(arena.sample_rate));
    } catch (const std::bad_alloc&) {}
}

std::vector<RuntimeCommand> EngineRuntime::take_spare_commands() {
    std::lock_guard guard(spare_commands_lock);
    return std::exchange(spare_commands, {});
}

void EngineRuntime::keep_spare_commands(std::vector<RuntimeCommand> storage) {
    storage.clear();
    if (storage.capacity() > MAX_SPARE_COMMANDS) return;
    std::lock_guard guard(spare_commands_lock);
    if (storage.capacity() > spare_commands.capacity()) std::swap(spare_commands, storage);
}

void EngineRuntime::pump_command_backlog() {
    std::unique_lock guard(backlog_lock, std::try_to_lock);
    if (guard.owns_lock()) move_backlog_forward();
}

void EngineRuntime::move_backlog_forward() {
    while (!backlog.empty()) {
        if (!command_queue.try_push(std::move(backlog.front()))) break;
        backlog.pop_front();
    }
}

std::unique_ptr<plan_mailbox::MailboxPlan> EngineRuntime::begin_configure(std::deque<RuntimeCommand>& held_backlog) {
    workspace_live.store(false);
    reconfiguring.store(true);

    std::uint64_t dropped = 0;
    while (auto command = command_queue.try_pop()) {
        queue_ledger::drop_unapplied(*command);
        ++dropped;
    }
    for (RuntimeCommand& command : held_backlog) queue_ledger::drop_unapplied(command);
    dropped += held_backlog.size();
    held_backlog.clear();
    commands_consumed.fetch_add(dropped);
    // A registration the render thread already holds gives its audio up too:
    // it is applied to the workspace the configure replaces.
    (void)queue_ledger.withdraw(std::nullopt);
    queue_ledger.prune(commands_consumed.load());

    pending_scheduled_commands.store(0);
    queued_scheduled_commands.store(0);
    reserved_scheduled_commands.store(0);

    {
        std::lock_guard keys(schedule_keys_lock);
        schedule_keys.reset(schedule_slot_words.get());
    }

    schedule_epoch.fetch_add(1);
    const std::uint64_t generation = configure_generation.fetch_add(1) + 1;
    committed_generation.store(generation);
    install_generation.store(generation);
    playing.store(false);

    auto untaken = plan_mailbox.take();

    {
        std::lock_guard fence(plan_fence_lock);
        const AppliedPlanRecord applied = applied_plan.load();
        plan_fence.settle_at(PlanPair{applied.audio_generation, applied.epoch_serial});
    }
    return untaken;
}

std::optional<std::uint64_t> EngineRuntime::owned_buffer_install(std::uint32_t buffer_id) {
    std::lock_guard guard(control_lock);
    const auto it = control.buffers.find(buffer_id);
    if (it == control.buffers.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint64_t> EngineRuntime::asset_buffer_install(std::uint32_t buffer_id) {
    std::lock_guard guard(control_lock);
    const auto it = control.asset_buffers.find(buffer_id);
    if (it == control.asset_buffers.end()) return std::nullopt;
    return it->second;
}

AppliedPlan EngineRuntime::plan_applied() const noexcept {
    const auto snapshot = applied_plan.read();
    return AppliedPlan{snapshot.sequence / 2, snapshot.value};
}

void EngineRuntime::release_schedule_handle(std::uint64_t handle) noexcept {
    schedule_keys::release_handle(schedule_slot_words.get(), SCHEDULE_SLOT_COUNT, handle);
}

void EngineRuntime::release_scheduled_command() noexcept {
    saturating_decrement(reserved_scheduled_commands);
    saturating_decrement(queued_scheduled_commands);
}

void EngineRuntime::release_unit_command(RuntimeCommand command) {
    if (auto* scheduled = std::get_if<RC::Scheduled>(&command.value)) {
        release_scheduled_command();
        if (scheduled->group_handle) release_schedule_handle(*scheduled->group_handle);
        if (scheduled->id_handle) release_schedule_handle(*scheduled->id_handle);
        return;
    }
    if (auto* batch = std::get_if<RC::Batch>(&command.value)) {
        for (RuntimeCommand& inner : batch->commands) release_unit_command(std::move(inner));
    }
}

}  // namespace engine_runtime::runtime_hub
