#pragma once
// The sampler stage and the sample reader as they computed before their
// rework, kept beside the tests so that the reworked code can be checked
// against them within the equivalence tolerance.
#include <array>
#include <cstddef>
#include <cstdint>

#include "sampler/sample_interpolation.h"
#include "sampler/sampler_render.h"
#include "voice_engines.h"

namespace reference {
namespace sample_interpolation {
::sample_interpolation::Frame read(const ::sample_interpolation::SampleReader& reader, double position,
                                   double step) noexcept;
}
namespace sampler_render {
float map_instrument_time_ref(float own_ms, float param, float longest_ms) noexcept;
void render_sampler_voices(voice_engines::VoiceEngines& engine, const ::sampler_render::SamplerRenderContext& ctx,
                           std::uint64_t frames, float sample_rate) noexcept;
}  // namespace sampler_render
}  // namespace reference
