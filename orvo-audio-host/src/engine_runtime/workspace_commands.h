#pragma once
// Render-thread steps on the workspace slot: installing a new workspace and
// handing back what a command carries when it is not applied. Nothing here
// allocates, frees, locks or waits.
//
// The full command application (tracks, effects, notes, scheduled store,
// buffers, park) builds on these with the render loop.
#include <memory>

#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_commands.h"
#include "voice_engines.h"

namespace engine_runtime::workspace_commands {

using runtime_commands::EngineRuntime;
using runtime_commands::RuntimeCommand;
using WorkspaceSlot = std::unique_ptr<render_workspace::RenderWorkspace>;
using VoiceSlot = runtime_commands::Owned<voice_engines::VoiceEngines>;

// Exchanges the live workspace for the command's: the voice engines move over
// from the previous workspace (or the parked slot on the first install) and
// are set up for the new configuration, the previous workspace is retired,
// and the runtime becomes live (not reconfiguring, not playing). Returns
// false, changing nothing and counting a retire deferral, when the retired
// queue has no room or there are no voice engines to give it.
bool install_workspace(EngineRuntime& runtime, WorkspaceSlot& live, VoiceSlot& parked,
                       RuntimeCommand::InstallWorkspace& command) noexcept;

// Moves the live workspace's voice engines into the parked slot (freeing a
// block parked there before: the one free the render thread makes) and
// retires the workspace. True when the slot is empty afterwards; false,
// changing nothing and counting a retire deferral, when the retired queue
// is full. Does not reset the engines.
bool park_workspace(EngineRuntime& runtime, WorkspaceSlot& live, VoiceSlot& parked) noexcept;

// Hands back everything a command carries without applying it: payloads go to
// the retired queue (a batch's inner commands first, then its array) and a
// scheduled command's reservation and key references are released.
void retire_unapplied(EngineRuntime& runtime, RuntimeCommand&& command) noexcept;

}  // namespace engine_runtime::workspace_commands
