#pragma once
// The synth voice render as it computed before its rework, kept beside the
// tests so that the reworked render can be checked against it within the
// equivalence tolerance. Same arguments and state as synth::render_into_inputs.
#include <cstdint>

#include "synth/engine.h"
#include "synth/voice_build.h"

namespace reference::synth_render {

void render_into_inputs(synth::engine::SynthEngine& engine, synth::voice_build::BufferTable buffers, float* left,
                        float* right, std::uint64_t stride, std::uint64_t frames, float sample_rate,
                        const float* track_records, std::uint64_t track_count) noexcept;

}  // namespace reference::synth_render
