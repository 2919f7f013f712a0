#pragma once
// A configured engine for the render benchmarks: the render thread's slots
// are held here and played by the benchmark's own thread; commands go
// through command units as a request's would.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_runtime/command_unit.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/workspace_commands.h"
#include "engine_runtime/engine_state.h"
#include "voice_engines.h"

namespace bench_engine {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
namespace wc = engine_runtime::workspace_commands;

inline engine_config::EngineConfig config(double rate, std::uint32_t block, std::uint32_t tracks,
                                          std::uint32_t effects_per_track) {
    engine_config::EngineConfig c;
    c.sample_rate = rate;
    c.block_size = block;
    c.max_tracks = tracks;
    c.max_effects_per_track = effects_per_track;
    c.max_voices = 768;
    c.max_synth_voices = 128;
    return c;
}

struct Engine {
    std::shared_ptr<hub::EngineRuntime> runtime = hub::EngineRuntime::create();
    wc::WorkspaceSlot live;
    wc::VoiceSlot parked = rc::Owned<voice_engines::VoiceEngines>::adopt(voice_engines::VoiceEngines::boxed());
    float rate;
    std::vector<float> out;

    explicit Engine(const engine_config::EngineConfig& config)
        : rate(static_cast<float>(config.sample_rate)), out(config.block_size * 2) {
        engine_state::install_configuration(*runtime, config);
        while (auto item = runtime->command_queue.try_pop()) {
            runtime->commands_consumed.fetch_add(1);
            if (auto* install = std::get_if<rc::RuntimeCommand::InstallWorkspace>(&item->value))
                wc::install_workspace(*runtime, live, parked, *install);
            else wc::retire_unapplied(*runtime, std::move(*item));
        }
    }
    // Engine commands of one request, through one command unit.
    void send(const std::vector<std::string>& commands) {
        auto unit = runtime->begin_unit();
        for (const auto& c : commands) (void)unit.collect(nlohmann::json::parse(c));
        (void)std::move(unit).submit();
    }
    // The render thread's part of a block.
    void render() { live->render_into_with_command_applier(out, 2, *runtime, false, rate, 440.0f, 0.15f); }
    // The control side's part: retired objects freed, the backlog moved on.
    void housekeeping() {
        runtime->drain_retired();
        runtime->pump_command_backlog();
    }
};

}  // namespace bench_engine
