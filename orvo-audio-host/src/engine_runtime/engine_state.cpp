#include "engine_runtime/engine_state.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "engine_runtime/command_unit.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_hub.h"
#include "numeric.h"
#include "support/logging.h"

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

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
namespace rw = engine_runtime::render_workspace;

// The engine side of a configure or a shutdown, under the runtime's backlog
// lock: drops every queued command and takes the untaken mailbox plan and the
// waiting arena back (freed here, after the lock), gives the runtime a fresh
// control record (which buffer ids the sample registry holds carries over), and
// pushes the command `next` builds straight onto the command queue (dropped
// silently should the queue be full). Returns the new configure generation.
template <class Next>
std::uint64_t restart_engine(hub::EngineRuntime& runtime, hub::ControlState control, Next&& next) {
    std::unique_ptr<engine_runtime::plan_mailbox::MailboxPlan> untaken;
    std::unique_ptr<rw::ArenaRelayout> waiting_arena;
    std::uint64_t generation = 0;
    {
        std::lock_guard backlog(runtime.backlog_lock);
        untaken = runtime.begin_configure(runtime.backlog);
        waiting_arena = runtime.arena_mailbox.take_any();
        {
            std::lock_guard guard(runtime.control_lock);
            control.asset_buffers = std::move(runtime.control.asset_buffers);
            runtime.control = std::move(control);
        }
        generation = runtime.configure_generation.load();
        rc::RuntimeCommand command = next(generation);
        if (runtime.command_queue.try_push(std::move(command))) runtime.commands_enqueued.fetch_add(1);
    }
    untaken.reset();
    waiting_arena.reset();
    return generation;
}

}  // namespace

std::uint64_t install_configuration(hub::EngineRuntime& runtime, const engine_config::EngineConfig& config) {
    hub::ControlState fresh;
    fresh.config = config;
    fresh.arena_segments_provisioned = 1;  // the segment the prebuilt workspace brings
    fresh.arena_rate = numeric::to_f32(config.sample_rate);
    {
        std::lock_guard guard(runtime.control_lock);
        if (runtime.render_rate > 0.0f) fresh.arena_rate = runtime.render_rate;
    }
    // Everything is allocated before the running engine is touched, so a
    // failed allocation leaves the previous configuration in place.
    const std::size_t tracks = std::max<std::uint32_t>(config.max_tracks, 1);
    {
        std::lock_guard counts(runtime.scheduled_group_counts_lock);
        if (runtime.scheduled_group_counts.size() < hub::SCHEDULED_GROUP_SLOTS)
            runtime.scheduled_group_counts.resize(hub::SCHEDULED_GROUP_SLOTS);
    }
    {
        std::lock_guard diagnostics(runtime.track_diagnostics_lock);
        if (runtime.track_diagnostics.size() < tracks)
            runtime.track_diagnostics.resize(tracks,
                                             engine_runtime::diagnostics_snapshot::TrackDiagnosticsSnapshot::silent());
    }
    auto workspace = rw::RenderWorkspace::prebuilt(config, std::min<std::uint64_t>(tracks, 8), fresh.arena_rate);
    return restart_engine(runtime, std::move(fresh), [&](std::uint64_t generation) {
        workspace->generation = generation;
        return rc::RuntimeCommand(
            rc::RuntimeCommand::InstallWorkspace{rc::Owned<rw::RenderWorkspace>::adopt(std::move(workspace))});
    });
}

std::string RelayoutError::message() const {
    return "effect memory could not be laid out for " + std::to_string(rate) +
           " Hz: " + std::string(host::OUT_OF_MEMORY);
}

std::expected<void, RelayoutError> follow_render_rate(hub::EngineRuntime& runtime, std::uint32_t rate) {
    const auto layout = static_cast<float>(rate);
    // What the arena must cover, read under the lock; the arena is built
    // outside every lock and sent once nothing changed meanwhile.
    const auto wanted = [&]() -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
        const hub::ControlState& control = runtime.control;
        if (!control.config || control.arena_rate == layout) return std::nullopt;
        return std::pair{std::max<std::uint64_t>(control.config->max_tracks, 1), control.arena_segments_provisioned};
    };
    float previous = 0.0f;
    {
        std::lock_guard guard(runtime.control_lock);
        previous = runtime.render_rate;
    }
    // No stream runs at a rate its effect memory was not laid out for: the
    // engine keeps the rate it rendered at, and the caller does not open.
    const auto refuse = [&](RelayoutError error) -> std::expected<void, RelayoutError> {
        std::lock_guard guard(runtime.control_lock);
        runtime.render_rate = previous;
        return std::unexpected(std::move(error));
    };
    for (;;) {
        std::optional<std::pair<std::uint64_t, std::uint64_t>> sizes;
        {
            std::lock_guard guard(runtime.control_lock);
            runtime.render_rate = layout;
            sizes = wanted();
        }
        if (!sizes) return {};
        std::unique_ptr<rw::ArenaRelayout> arena;
        try {
            arena = rw::ArenaRelayout::for_rate(layout, sizes->first, sizes->second);
        } catch (const std::bad_alloc&) {
            return refuse({rate});
        }
        // Held until the command is placed, so no spare segment for the old
        // rate can be sent after it.
        auto unit = runtime.begin_unit();
        {
            std::lock_guard guard(runtime.control_lock);
            const auto now = wanted();
            if (!now) return {};
            if (now != sizes) continue;  // segments were provisioned meanwhile: build again
        }
        std::move(unit).send_relayout(std::move(arena));
        return {};
    }
}

std::optional<std::uint32_t> buffer_rate(const EngineControlState& control, hub::EngineRuntime& runtime) {
    if (!control.configured()) return std::nullopt;
    const auto config = control.config_snapshot();
    if (!config) return std::nullopt;
    float rendering = 0.0f;
    {
        std::lock_guard guard(runtime.control_lock);
        rendering = runtime.render_rate;
    }
    // Voices that read stored frames one per output frame play a buffer made
    // for another rate off pitch.
    if (rendering > 0.0f) return engine_config::engine_rate(rendering);
    return engine_config::engine_rate(config->sample_rate);
}

void park_engine(hub::EngineRuntime& runtime) {
    restart_engine(runtime, hub::ControlState{},
                   [](std::uint64_t) { return rc::RuntimeCommand(rc::RuntimeCommand::ParkWorkspace{}); });
}

}  // namespace engine_state
