/*
 * Keeps the control side's copy of the engine configuration and batch totals behind one mutex, and
 * installs a new configuration into the runtime. The getters return copies, so callers never hold
 * the lock while they use a value. install_configuration empties what was pending, resets the
 * control state and queues a prebuilt workspace as one step under the backlog lock; it does not
 * call store_config, which the caller does itself.
 */
#include "engine_state.h"

#include <algorithm>

#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_commands.h"
#include "numeric.h"

namespace engine_state {

bool EngineControlState::configured() const {
    std::lock_guard guard(lock_);
    return configured_;
}

std::optional<engine_config::EngineConfig> EngineControlState::config_snapshot() const {
    std::lock_guard guard(lock_);
    return config_;
}

void EngineControlState::store_config(const engine_config::EngineConfig& config) {
    std::lock_guard guard(lock_);
    config_ = config;
    configured_ = true;
}

std::uint64_t EngineControlState::last_accepted_sequence() const {
    std::lock_guard guard(lock_);
    return totals_.last_sequence;
}

BatchTotals EngineControlState::batch_totals() const {
    std::lock_guard guard(lock_);
    return totals_;
}

void EngineControlState::record_batch(std::uint64_t sequence, std::uint64_t accepted, std::uint64_t dropped) {
    std::lock_guard guard(lock_);
    totals_.last_sequence = sequence;
    totals_.accepted_total = numeric::saturating_add(totals_.accepted_total, accepted);
    totals_.dropped_total = numeric::saturating_add(totals_.dropped_total, dropped);
}

std::uint64_t install_configuration(engine_runtime::runtime_commands::EngineRuntime& runtime,
                                    const engine_config::EngineConfig& config) {
    namespace rc = engine_runtime::runtime_commands;
    namespace rw = engine_runtime::render_workspace;
    // Declared outside the locked block so that the plan begin_configure hands back outlives the
    // backlog lock and is freed after it.
    std::unique_ptr<engine_runtime::plan_mailbox::MailboxPlan> untaken;
    std::uint64_t generation = 0;
    {
        std::lock_guard backlog(runtime.backlog_lock);
        untaken = runtime.begin_configure(runtime.backlog);
        {
            std::lock_guard counts(runtime.scheduled_group_counts_lock);
            // The counts only grow, so a later configure finds the slots in place and does not
            // allocate here.
            if (runtime.scheduled_group_counts.size() < rc::SCHEDULED_GROUP_SLOTS)
                runtime.scheduled_group_counts.resize(rc::SCHEDULED_GROUP_SLOTS);
        }
        {
            rc::ControlState fresh;
            fresh.config = config;
            fresh.arena_segments_provisioned = 1;  // the segment the prebuilt workspace brings
            std::lock_guard control(runtime.control_lock);
            runtime.control = std::move(fresh);
        }
        // Clamped to 1 through 8: max_tracks 0 gives 1, 4 gives 4, 64 gives 8.
        const std::uint64_t initial_tracks = std::min<std::uint64_t>(std::max<std::uint32_t>(config.max_tracks, 1), 8);
        auto workspace = rw::RenderWorkspace::prebuilt(config, initial_tracks);
        // Read under the backlog lock, so the number stamped on the workspace is the one the
        // caller gets back.
        generation = runtime.configure_generation.load();
        workspace->generation = generation;
        rc::RuntimeCommand install = rc::RuntimeCommand::InstallWorkspace{
            rc::Owned<rw::RenderWorkspace>::adopt(std::move(workspace))};
        // Cannot be full: begin_configure has just emptied the queue and the
        // held backlog lock keeps every other producer out.
        if (runtime.command_queue.try_push(std::move(install))) runtime.commands_enqueued.fetch_add(1);
    }
    untaken.reset();
    return generation;
}

}  // namespace engine_state
