#pragma once
// A private engine for offline render and offline analysis: its own hub and a
// fully built render workspace that never travels through a command queue.
// Commands are applied to it directly; the block loop is the live render
// entry, called by the offline job with its own hub. Everything here runs on
// the job's thread (the host loop for a render, the analysis thread for an
// analysis); no other thread touches the hub or the workspace.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_runtime/engine_config.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/runtime_hub.h"
#include "plans/playback_plan.h"

namespace engine_runtime::offline_runtime {

struct OfflineWorkspace {
    std::unique_ptr<render_workspace::RenderWorkspace> workspace;
    std::shared_ptr<runtime_hub::EngineRuntime> runtime;
};

// A decoded sample buffer at the offline rate, as the engine registers it.
using OfflineSampleBuffer = runtime_commands::RuntimeCommand::RegisterSampleBuffer;

// The configuration's maxTracks raised to the plan's track count (at least 1
// track in any case). The effect arena covers the plan's tracks (at least one
// segment of eight) from the start; tracks the setup commands add get theirs
// as they come, as in the live engine.
OfflineWorkspace install_offline_workspace(const engine_config::EngineConfig& config,
                                           const playback_plan::PlaybackPlan* plan);

// Registers each buffer with the sampler, the region player and the
// workspace's owned buffers, in order. A buffer without frames, or one the
// sampler refuses, stops here with its buffer id; earlier ones stay.
std::expected<void, std::uint32_t> install_offline_decoded_sample_buffers(render_workspace::RenderWorkspace& workspace,
                                                                          std::span<const OfflineSampleBuffer> buffers);

// Prepares the plan against the workspace's own capacities and installs it as
// a fresh install.
void install_offline_playback_plan(render_workspace::RenderWorkspace& workspace,
                                   const playback_plan::PlaybackPlan& plan, float sample_rate);

// Applies every automated value at the position at once, so that automated
// values hold from the first rendered frame rather than ramping in.
void apply_offline_automation(render_workspace::RenderWorkspace& workspace, runtime_hub::EngineRuntime& runtime,
                              double position_seconds, float sample_rate);

struct AppliedCounts {
    std::uint32_t applied = 0;
    std::uint32_t dropped = 0;
    friend bool operator==(const AppliedCounts&, const AppliedCounts&) = default;
};

// Applies engine command objects in order: host-level ones count without
// effect, scheduled ones go through a command unit of the private hub, the
// rest are parsed at the transport position and applied at once. What a live
// batch counts as dropped counts so here: a command beyond the configuration
// (command_unit::beyond_configuration) is not applied, and a track command
// for a track the workspace has no room for does nothing. A play's plan
// fence is not judged: the private engine admits no plan through a fence.
AppliedCounts apply_offline_commands(render_workspace::RenderWorkspace& workspace, runtime_hub::EngineRuntime& runtime,
                                     std::span<const nlohmann::json> commands, float sample_rate);

}  // namespace engine_runtime::offline_runtime
