#include "engine_runtime/workspace_commands.h"

#include <cstdlib>
#include <utility>

namespace engine_runtime::workspace_commands {

namespace rc = runtime_commands;
using RC = RuntimeCommand;

bool install_workspace(EngineRuntime& runtime, WorkspaceSlot& live, VoiceSlot& parked,
                       RC::InstallWorkspace& command) noexcept {
    VoiceSlot& voices = live && live->voices ? live->voices : parked;
    if (!command.workspace || !voices || runtime.retired_queue.free_space() == 0) {
        runtime.retire_deferrals.fetch_add(1);
        return false;
    }
    WorkspaceSlot incoming = command.workspace.take();
    // The incoming workspace never holds voices, so nothing comes back here.
    (void)incoming->install_voices(std::move(voices));
    if (live && live->pending_command) runtime.commands_consumed.fetch_add(1);
    WorkspaceSlot previous = std::exchange(live, std::move(incoming));
    if (previous) runtime.retire(rc::Retired{rc::Retired::Workspace{rc::Owned<render_workspace::RenderWorkspace>::adopt(std::move(previous))}});
    runtime.reconfiguring.store(false);
    runtime.workspace_live.store(true);
    runtime.playing.store(false);
    return true;
}

bool park_workspace(EngineRuntime& runtime, WorkspaceSlot& live, VoiceSlot& parked) noexcept {
    if (!live) return true;
    if (runtime.retired_queue.free_space() == 0) {
        runtime.retire_deferrals.fetch_add(1);
        return false;
    }
    // A live workspace always holds its voice engines.
    if (!live->voices) std::abort();
    parked = std::move(live->voices);
    if (live->pending_command) runtime.commands_consumed.fetch_add(1);
    runtime.retire(rc::Retired{rc::Retired::Workspace{rc::Owned<render_workspace::RenderWorkspace>::adopt(std::move(live))}});
    return true;
}

void retire_unapplied(EngineRuntime& runtime, RC&& command) noexcept {
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, RC::Reset>) {
                if (c.payload) runtime.retire(rc::Retired{rc::Retired::ResetPayload{std::move(c.payload)}});
            } else if constexpr (std::is_same_v<T, RC::RegisterSampleBuffer>) {
                runtime.retire(rc::Retired{rc::Retired::SampleBuffer{std::move(c.left), std::move(c.right), std::move(c.levels)}});
            } else if constexpr (std::is_same_v<T, RC::InstallWorkspace>) {
                if (c.workspace) runtime.retire(rc::Retired{rc::Retired::Workspace{std::move(c.workspace)}});
            } else if constexpr (std::is_same_v<T, RC::SpareArenaSegment>) {
                if (c.segment) runtime.retire(rc::Retired{rc::Retired::ArenaSegment{std::move(c.segment)}});
            } else if constexpr (std::is_same_v<T, RC::Scheduled>) {
                runtime.release_scheduled_command();
                if (c.group_handle) runtime.release_schedule_handle(*c.group_handle);
                if (c.id_handle) runtime.release_schedule_handle(*c.id_handle);
            } else if constexpr (std::is_same_v<T, RC::Batch>) {
                for (RC& inner : c.commands) retire_unapplied(runtime, std::move(inner));
                runtime.retire(rc::Retired{rc::Retired::Commands{std::move(c.commands)}});
            }
        },
        command.value);
}

}  // namespace engine_runtime::workspace_commands
