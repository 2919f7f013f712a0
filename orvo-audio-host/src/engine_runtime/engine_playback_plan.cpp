#include "engine_runtime/engine_playback_plan.h"

#include <algorithm>

#include "numeric.h"

namespace engine_runtime::engine_playback_plan {

PreparedPlaybackPlan PreparedPlaybackPlan::prepare(const playback_plan::PlaybackPlan& plan,
                                                   const std::array<std::uint64_t, 3>&) {
    PreparedPlaybackPlan prepared;
    prepared.tracks.reserve(plan.tracks.size());
    for (const auto& track : plan.tracks) {
        prepared.tracks.push_back(PreparedPlanTrack{track.engine_track_id,
                                                    std::clamp(numeric::to_f32(track.gain), 0.0f, 4.0f),
                                                    std::clamp(numeric::to_f32(track.pan), -1.0f, 1.0f), track.mute,
                                                    track.solo});
    }
    return prepared;
}

}  // namespace engine_runtime::engine_playback_plan
