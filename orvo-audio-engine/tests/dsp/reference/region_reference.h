#pragma once
// The region stage as it computed before its plain runs: every frame of every
// voice through the full per-frame step and one reader call, kept beside the
// tests so that the reworked stage can be checked against it within the
// equivalence tolerance.
#include <cstdint>

#include "sampler/region_player.h"
#include "voice_engines.h"

namespace reference::region_player {
void render_regions(voice_engines::VoiceEngines& engine, const ::region_player::RegionRenderContext& ctx,
                    std::uint64_t frames) noexcept;
}  // namespace reference::region_player
