#pragma once
// The one place a RuntimeCommand takes effect on a render workspace, with its
// two companions: the synth's command clock and parking the workspace at
// shutdown. Runs on the thread that owns the workspace (the audio callback or
// an offline job); nothing here allocates, locks or waits, and every heap
// object a command lets go of leaves through the runtime's retired queue.
#include <cstdint>
#include <memory>
#include <optional>

#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_hub.h"
#include "voice_engines.h"

namespace engine_runtime::workspace_commands {

using runtime_commands::RuntimeCommand;
using runtime_hub::EngineRuntime;
using WorkspaceSlot = std::unique_ptr<render_workspace::RenderWorkspace>;
using VoiceSlot = runtime_commands::Owned<voice_engines::VoiceEngines>;

// Applies one command (taken over: its payloads are retired or kept) to the
// workspace at the engine sample rate.
void apply_runtime_command(render_workspace::RenderWorkspace& ws, RuntimeCommand&& command, EngineRuntime& runtime,
                           float sample_rate) noexcept;

// The workspace's voice engines. A workspace always holds them while it is
// applied to or rendered; one without them stops the process.
voice_engines::VoiceEngines& workspace_engines(render_workspace::RenderWorkspace& ws) noexcept;

// The synth's command time and tempo from the workspace's transport, so the
// note-ons of the next command see the time of the block.
void sync_synth_command_clock(render_workspace::RenderWorkspace& ws) noexcept;

// The live-override bit a command sets on its track (1 mix values, 2
// effects, 4 instrument) and the track; none for commands that set no bit.
struct LiveMark {
    std::uint32_t track_id = 0;
    std::uint8_t bit = 0;
};
std::optional<LiveMark> live_mark_of(const RuntimeCommand& command) noexcept;
// Sets the bit on the track when it exists.
void apply_live_mark(render_workspace::RenderWorkspace& ws, const std::optional<LiveMark>& mark) noexcept;

// While no workspace is live (the callback's first install): the command's
// workspace becomes the live one with the voice engines of the parked slot,
// or of the workspace it replaces. Returns false, changing nothing and
// counting a retire deferral, when the retired queue has no room or there
// are no voice engines to give it.
bool install_workspace(EngineRuntime& runtime, WorkspaceSlot& live, VoiceSlot& parked,
                       RuntimeCommand::InstallWorkspace& command) noexcept;

// After a park command: moves the live workspace's voice engines into the
// parked slot (freeing the block parked there before, the one free the render
// thread makes) and retires the workspace. True when the slot is empty
// afterwards; false, leaving everything and counting a retire deferral, when
// the retired queue is full.
bool park_workspace(EngineRuntime& runtime, WorkspaceSlot& live, VoiceSlot& parked) noexcept;

// Whether a reset applied now hands something back (sample buffers, an
// installed plan) and so swaps in the fresh containers waiting in the reset
// payload slot; a reset of an empty workspace needs none.
bool reset_hands_back(const render_workspace::RenderWorkspace& ws) noexcept;

// Hands back everything a command carries without applying it: payloads go to
// the retired queue (a batch's inner commands first, then its array) and a
// scheduled command's reservation and key references are released.
void retire_unapplied(EngineRuntime& runtime, RuntimeCommand&& command) noexcept;
// As retire_unapplied, for a command sent before the newest configure: that
// configure already reset the reservations and keys, so none is released.
void retire_superseded(EngineRuntime& runtime, RuntimeCommand&& command) noexcept;

}  // namespace engine_runtime::workspace_commands
