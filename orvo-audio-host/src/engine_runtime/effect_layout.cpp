/*
 * Reports the arena's per-kind delay-line lengths and state sizes as one JSON object, computed for
 * a given sample rate.
 */
#include "engine_runtime/effect_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine_runtime/arena_layout.h"

namespace engine_runtime::effect_layout {

using nlohmann::json;
namespace layout = engine_runtime::arena_layout;

nlohmann::json effect_layout_payload(float sample_rate) {
    // The substituted rate is used for the lengths and also reported, so the reply always agrees
    // with itself.
    const float r = std::isfinite(sample_rate) && sample_rate > 0.0f ? sample_rate : 48000.0f;
    // Saturates at 4294967295 instead of dropping the high bits.
    const auto u32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
    // Kinds 1..8 in code order: filter, eq, compressor, limiter, delay,
    // chorus, reverb, distortion (spectrum keeps no line and is not listed).
    json delay_frames = json::array({0u, 0u, 0u, u32(layout::limiter_line_frames(r)), u32(layout::delay_line_frames(r)),
                                     u32(layout::chorus_line_frames(r)), u32(layout::reverb_line_frames(r)), 0u});
    json state_sizes = json::array();
    // Stops at eight so both arrays match: index 0 is kind 1 in each.
    for (std::size_t kind = 0; kind < 8; ++kind) state_sizes.push_back(layout::KIND_STATE_SIZES[kind]);
    json out = json::object();
    out["delayFrames"] = std::move(delay_frames);
    out["sampleRate"] = static_cast<double>(r);
    out["stateSizes"] = std::move(state_sizes);
    return out;
}

}  // namespace engine_runtime::effect_layout
