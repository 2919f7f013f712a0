#pragma once
// One block of the engine: the command drain, the plan steps, the chunk loop
// with scheduled commands applied at their frames, and the publication of
// counters, timings and per-track diagnostics on the hub. The device callback
// and the offline loops reach it through
// RenderWorkspace::render_into_with_command_applier. Real-time code: no
// allocation, no free, try-locks only, no waiting.
//
// Threads: the render thread (the one that owns the workspace).
#include <cstddef>
#include <span>

namespace engine_runtime::runtime_hub {
class EngineRuntime;
}
namespace engine_runtime::render_workspace {
struct RenderWorkspace;
}

namespace engine_runtime::render_loop {

// Most items one block takes off the command stream (a batch counts its commands).
inline constexpr std::size_t DRAIN_ITEM_LIMIT = 64;

void render_block(render_workspace::RenderWorkspace& ws, std::span<float> output, std::size_t channels,
                  runtime_hub::EngineRuntime& runtime, bool tone_on, float sample_rate, float tone_hz,
                  float tone_level) noexcept;

}  // namespace engine_runtime::render_loop
