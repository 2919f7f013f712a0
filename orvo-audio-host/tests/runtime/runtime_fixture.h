/*
 * Lets one thread act as both sides of the runtime. Configured creates the runtime, installs a
 * configuration and stores it in the control state, then RenderRole::drain empties the command
 * queue. A test can then send further commands and call drain again to apply or inspect them. The
 * queue helpers work on the runtime directly, without going through RenderRole.
 */
#pragma once
// A configured engine runtime with the render thread's part played by the
// test: installs the workspace from the queue and takes the other items.
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_runtime/engine_config.h"
#include "engine_runtime/command_unit.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/workspace_commands.h"
#include "engine_runtime/engine_state.h"
#include "voice_engines.h"

namespace runtime_test {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
namespace rcp = engine_runtime::runtime_command_parse;
namespace rw = engine_runtime::render_workspace;
namespace wc = engine_runtime::workspace_commands;
using RC = rc::RuntimeCommand;
using Json = nlohmann::json;

// Malformed text throws a parse error, so a typo in a test's literal fails at once.
inline Json js(const char* text) { return Json::parse(text); }

// Only the track limit varies: small_config(8) still has 2 buses and 32 voices. A block of 128
// frames at 48000 Hz lasts about 2.67 ms.
inline engine_config::EngineConfig small_config(std::uint32_t max_tracks = 4) {
    engine_config::EngineConfig c;
    c.sample_rate = 48000.0;
    c.block_size = 128;
    c.max_tracks = max_tracks;
    c.max_buses = 2;
    c.max_effects_per_track = 2;
    c.max_voices = 32;
    c.max_synth_voices = 16;
    return c;
}

// The render thread's slots.
struct RenderRole {
    wc::WorkspaceSlot live;
    wc::VoiceSlot parked = rc::Owned<voice_engines::VoiceEngines>::adopt(voice_engines::VoiceEngines::boxed());

    // Pops every item: installs workspaces, hands the rest to `taken`.
    std::size_t drain(hub::EngineRuntime& runtime, std::vector<RC>* taken = nullptr) {
        std::size_t n = 0;
        while (auto item = runtime.command_queue.try_pop()) {
            ++n;
            runtime.commands_consumed.fetch_add(1);
            // The pointer refers into the popped item, so it is valid only within this iteration.
            if (auto* install = std::get_if<RC::InstallWorkspace>(&item->value)) {
                wc::install_workspace(runtime, live, parked, *install);
            } else if (taken != nullptr) {
                // Appended without clearing the vector first. The returned count includes
                // installs: one install and two other commands return 3 but add 2 here.
                taken->push_back(std::move(*item));
            } else {
                wc::retire_unapplied(runtime, std::move(*item));
            }
        }
        return n;
    }
};

struct Configured {
    std::shared_ptr<hub::EngineRuntime> runtime = hub::EngineRuntime::create();
    engine_state::EngineControlState state;
    RenderRole render;

    // The members are already built here; draining last leaves the command queue empty for the
    // test.
    explicit Configured(engine_config::EngineConfig config = small_config()) {
        engine_state::install_configuration(*runtime, config);
        state.store_config(config);
        render.drain(*runtime);
    }
};

// Fills the command queue and the backlog so that the next unit is refused.
inline void fill_queue_and_backlog(hub::EngineRuntime& runtime) {
    while (runtime.command_queue.try_push(RC(RC::AllNotesOff{}))) {}
    std::lock_guard lock(runtime.backlog_lock);
    while (runtime.backlog.size() < hub::BACKLOG_CAPACITY) runtime.backlog.push_back(RC(RC::AllNotesOff{}));
}

// Drops the items without raising commands_consumed or calling retire_unapplied, unlike drain.
inline void empty_queue_and_backlog(hub::EngineRuntime& runtime) {
    {
        std::lock_guard lock(runtime.backlog_lock);
        runtime.backlog.clear();
    }
    while (runtime.command_queue.try_pop()) {}
}

}  // namespace runtime_test
