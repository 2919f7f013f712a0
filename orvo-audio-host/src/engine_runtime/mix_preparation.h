#pragma once
// The mixer's inputs for one chunk, built from the workspace's tracks before
// any segment of the chunk is mixed: the order and number of mixed tracks,
// the encoded effect cells, the tails of effects that left a chain, the
// return-bus tails, the per-cell arena locations, the lending of the spare
// spectrum analysers to the focus track, the resets of taps whose track or
// chain changed, and the sizes of the per-track arrays. Render thread only;
// no allocation.
#include <cstdint>

namespace engine_runtime::runtime_hub {
class EngineRuntime;
}
namespace engine_runtime::render_workspace {
struct RenderWorkspace;
}

namespace engine_runtime::mix_preparation {

// Prepares the chunk and returns n, the number of mixed tracks.
std::uint64_t prepare_chunk(render_workspace::RenderWorkspace& ws, const runtime_hub::EngineRuntime& runtime,
                            std::uint64_t chunk_frames, float sample_rate) noexcept;

// The 64-bit signature of a mixed row's chain: its track id, active flag,
// slot count and, per chain cell, the kind and the raw bits of the route.
std::uint64_t chain_signature(const render_workspace::RenderWorkspace& ws, std::uint64_t row, std::uint32_t track_id,
                              bool active) noexcept;

}  // namespace engine_runtime::mix_preparation
