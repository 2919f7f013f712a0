#pragma once
// The sampler stage of a mix segment: renders every active sampler voice below
// the voice limit into its track's input planes (envelope, interpolated read,
// loop crossfade, low-pass filter, end declick, gain and pan) and retires the
// voices that finish. Runs on the thread that owns the block; no allocation.
#include <cstdint>

#include "track_lookup.h"

namespace voice_engines {
struct VoiceEngines;
}

namespace sampler_render {

// Planes point at the segment's first frame of track plane 0; track t's plane
// starts t * plane_stride floats further. Frames at or beyond plane_stride are
// never written, whatever the segment length.
struct SamplerRenderContext {
    float* planes_left = nullptr;
    float* planes_right = nullptr;
    std::uint64_t plane_stride = 0;
    const float* track_records = nullptr;
    std::uint64_t track_count = 0;
    std::uint64_t record_stride = track_lookup::TRACK_RECORD_STRIDE;
};

// Live instrument envelope time: own time (ms, at least 1) moved by a 0..1
// parameter: 0 gives 1 ms, 0.5 the own time, 1 the longest value.
float map_instrument_time(float own_ms, float param, float longest_ms) noexcept;

// The run loops exist twice: for any x86-64 and for processors with AVX2 and
// FMA (the same reads up to rounding: the kernel sums are ordered
// differently). The AVX2 build is used where the processor has it; this keeps
// every render on the baseline build instead, so tests can show that both
// agree with the reference.
void use_baseline_kernels_only(bool only) noexcept;

// Whether pos + k * step equals the step added to pos k times, for every k up
// to `frames`: the position lies on the binary grid of the step's lowest bit
// and every sum stays below 2^52 grid units, so no addition rounds. The run
// loops then work a run's positions out side by side.
bool exact_steps(double pos, double step, std::uint64_t frames) noexcept;

// Adds every active voice into the planes for `frames` frames at the engine rate.
void render_sampler_voices(voice_engines::VoiceEngines& engine, const SamplerRenderContext& ctx, std::uint64_t frames,
                           float sample_rate) noexcept;

}  // namespace sampler_render
