#pragma once
// A playback plan made ready for the render thread off the render thread.
//
// Stand-in: plan preparation proper (encoded effect slots, synth patches,
// the scheduler and the automation lanes) arrives with the plan scheduler
// work; until then a prepared plan keeps the per-track mix values and the
// identity that publication stamps on it, under the same names.
#include <array>
#include <cstdint>
#include <vector>

#include "playback/playback_plan.h"

namespace engine_runtime::engine_playback_plan {

struct PreparedPlanTrack {
    std::uint32_t engine_track_id = 0;
    float gain = 1.0f;  // clamped to [0, 4]
    float pan = 0.0f;   // clamped to [-1, 1]
    bool mute = false;
    bool solo = false;
};

struct PreparedPlaybackPlan {
    std::vector<PreparedPlanTrack> tracks;
    // Zero after preparation; publication stores the fence admission here.
    std::uint64_t audio_generation = 0;
    std::uint32_t epoch_serial = 0;

    // Control threads only (allocates). The sampler, synth and region voice
    // capacities size the scheduler, which the stand-in does not build.
    static PreparedPlaybackPlan prepare(const playback_plan::PlaybackPlan& plan,
                                        const std::array<std::uint64_t, 3>& voice_capacities);
};

}  // namespace engine_runtime::engine_playback_plan
