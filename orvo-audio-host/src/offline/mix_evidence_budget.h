#pragma once
// The per-track evidence of a mix analysis reply: which plan tracks should
// have sounded in the range but stayed silent, and the fitting of the track
// list into the reply's byte limit by dropping band arrays, quietest track
// first. Offline analysis thread only.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/tap_collector.h"
#include "plans/playback_plan.h"

namespace offline_analysis::mix_evidence_budget {

struct MixTrackPayload {
    std::string track_id;
    analysis::LevelSummary level;
    std::array<std::optional<float>, analysis::spectrum::BAND_COUNT> bands{};
    std::optional<float> balance;
    std::optional<float> correlation;
    std::optional<float> width;
    bool bands_included = true;
};

// Activity ratios at or above this (compared in f32) count as sounding.
inline constexpr float ACTIVE_RATIO = 0.01F;

// Plan tracks, in plan order, that are audible by mute and solo, have an
// event overlapping [range start, range end) and no sounding candidate.
std::vector<std::string> silent_track_ids(const playback_plan::PlaybackPlan& plan,
                                          std::span<const MixTrackPayload> candidates, double range_start_seconds,
                                          double range_end_seconds);

// Seconds of a timeline beat under the plan's tempo map (120 BPM without one).
double seconds_at_beat(const std::vector<plan_tempo::PlaybackTempoMapSegment>& tempo_map, double beat);

// Quietest first: integrated loudness, else RMS, else sample peak, else minus
// infinity (total order); ties by track id, then by position.
std::vector<std::size_t> quietest_first(std::span<const MixTrackPayload> tracks);

// A track's reply object ("bands" only while included).
nlohmann::json mix_track_json(const MixTrackPayload& track);

// Builds the payload with `assemble` (given the "tracks" array and the
// truncated flag) and drops band arrays, quietest first, until its compact
// text fits in `limit` bytes. None when it still does not fit without any.
std::optional<nlohmann::json> fit_mix_tracks(
    std::vector<MixTrackPayload>& tracks, std::size_t limit,
    const std::function<nlohmann::json(nlohmann::json tracks, bool truncated)>& assemble);

}  // namespace offline_analysis::mix_evidence_budget
