#pragma once
// Rendering every active synth voice into the per-track input planes of one
// mix segment, sample by sample and voice by voice (every voice is modulated
// per sample). Around the voice loop: deferred live patch changes, the
// controller smoothers, modulation telemetry of one focus voice, and the
// end-of-call compaction that frees finished voices.
#include <cstdint>

#include "synth/engine.h"
#include "synth/voice_build.h"
#include "track_lookup.h"

namespace synth {

// Track records are track_lookup rows (TRACK_RECORD_STRIDE floats, id first).
// Adds into left/right planes: a voice of the track at record index i writes
// plane offset i * stride + frame. The caller has cleared the planes.
void render_into_inputs(engine::SynthEngine& engine, voice_build::BufferTable buffers, float* left, float* right,
                        std::uint64_t stride, std::uint64_t frames, float sample_rate, const float* track_records,
                        std::uint64_t track_count) noexcept;

}  // namespace synth
