/*
 * Decides which tracks a mix reply names as silent, and shrinks the track list until the reply
 * fits its size. For silence, event positions are turned into seconds and tested against the
 * range, but only for audible tracks that have no sounding candidate. For size, tracks are ranked
 * once by loudness, then the payload is rebuilt and measured again after each band array is
 * dropped. No state outlives a call, though fitting changes the caller's tracks through their
 * bands_included flags.
 */
#include "offline/mix_evidence_budget.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <variant>

#include "offline/offline_analysis.h"

namespace offline_analysis::mix_evidence_budget {
namespace {

using playback_plan::PlaybackLaneEvent;
using playback_plan::PlaybackPlanTrack;

// A NaN ratio compares false and so counts as not sounding.
bool sounding(float activity_ratio) noexcept { return activity_ratio >= ACTIVE_RATIO; }

struct Span {
    double start = 0.0;
    double end = 0.0;
};

// Audio regions already carry timeline seconds. Other events are in beats, so they go through the
// lane offset and the tempo map, and then move by the track's delay if that is finite and
// positive.
Span event_span(const playback_plan::PlaybackPlan& plan, const PlaybackPlanTrack& track,
                const playback_plan::PlaybackEventLane& lane, const PlaybackLaneEvent& event) {
    if (const auto* region = std::get_if<PlaybackLaneEvent::AudioRegion>(&event.value)) {
        return {region->timeline_start_seconds, region->timeline_start_seconds + region->duration_seconds};
    }
    const auto [start_beats, duration_beats] = std::visit(
        [](const auto& note) -> std::pair<double, double> {
            // Regions have returned above; this branch is here because the visitor must compile
            // for each alternative, and a region has no beat fields.
            if constexpr (std::is_same_v<std::decay_t<decltype(note)>, PlaybackLaneEvent::AudioRegion>) {
                return {0.0, 0.0};
            } else {
                return {note.start_beats, note.duration_beats};
            }
        },
        event.value);
    const double pdc =
        track.pdc_delay_seconds && std::isfinite(*track.pdc_delay_seconds) && *track.pdc_delay_seconds > 0.0
            ? *track.pdc_delay_seconds
            : 0.0;
    // A note at beat 6 in a lane with content offset 4 and start beat 16 lands on beat 18.
    const double beat = start_beats - lane.content_offset_beats + lane.start_beat;
    return {plan_tempo::seconds_at_beat(plan.tempo_map, beat) + pdc,
            plan_tempo::seconds_at_beat(plan.tempo_map, beat + duration_beats) + pdc};
}

// Doubles in IEEE total order (-NaN < -inf < ... < +inf < +NaN).
std::int64_t total_order_key(double value) noexcept {
    const auto bits = std::bit_cast<std::int64_t>(value);
    // As raw integers, negative doubles sort backwards. Flipping all bits but the sign puts -2.0
    // below -1.0. NaN gets a fixed place too, which a plain < can't give and the sort needs.
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

double loudness_key(const analysis::LevelSummary& level) noexcept {
    if (level.integrated_loudness) return *level.integrated_loudness;
    if (level.rms) return *level.rms;
    if (level.sample_peak) return *level.sample_peak;
    return -std::numeric_limits<double>::infinity();
}

}  // namespace

double seconds_at_beat(const std::vector<plan_tempo::PlaybackTempoMapSegment>& tempo_map, double beat) {
    if (tempo_map.empty()) return beat * 60.0 / 120.0;
    if (beat <= tempo_map.front().start_beat) return beat * 60.0 / tempo_map.front().bpm;
    double seconds = 0.0;
    // With 120 BPM from beat 0 and 60 BPM from beat 8, beat 10 takes 8 * 60 / 120 = 4 plus 2 * 60
    // / 60 = 2, so 6 seconds. The last segment has no end.
    for (std::size_t i = 0; i < tempo_map.size(); ++i) {
        const double start = tempo_map[i].start_beat;
        const double next =
            i + 1 < tempo_map.size() ? tempo_map[i + 1].start_beat : std::numeric_limits<double>::infinity();
        if (beat <= start) break;
        seconds += (std::min(beat, next) - start) * 60.0 / tempo_map[i].bpm;
        if (beat < next) break;
    }
    return seconds;
}

std::vector<std::string> silent_track_ids(const playback_plan::PlaybackPlan& plan,
                                          std::span<const MixTrackPayload> candidates, double range_start_seconds,
                                          double range_end_seconds) {
    // One soloed track, even a muted one, takes all unsoloed tracks out of the check.
    const bool any_solo = std::any_of(plan.tracks.begin(), plan.tracks.end(), [](const auto& t) { return t.solo; });
    std::vector<std::string> silent;
    for (const PlaybackPlanTrack& track : plan.tracks) {
        if (track.mute || (any_solo && !track.solo)) continue;
        const bool heard = std::any_of(candidates.begin(), candidates.end(), [&](const MixTrackPayload& c) {
            return c.track_id == track.track_id && sounding(c.level.activity_ratio);
        });
        if (heard) continue;
        bool overlaps = false;
        for (const auto& lane : track.event_lanes) {
            for (const auto& event : lane.events) {
                const Span span = event_span(plan, track, lane, event);
                // For a range of 4 to 8 seconds, an event from 2 to 4 doesn't count, while one
                // from 7.5 to 9 does.
                if (span.start < range_end_seconds && span.end > range_start_seconds) {
                    overlaps = true;
                    break;
                }
            }
            if (overlaps) break;
        }
        if (overlaps) silent.push_back(track.track_id);
    }
    return silent;
}

// Returns indexes, so the tracks keep their own order in the reply.
std::vector<std::size_t> quietest_first(std::span<const MixTrackPayload> tracks) {
    std::vector<std::size_t> order(tracks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const std::int64_t ka = total_order_key(loudness_key(tracks[a].level));
        const std::int64_t kb = total_order_key(loudness_key(tracks[b].level));
        if (ka != kb) return ka < kb;
        return tracks[a].track_id < tracks[b].track_id;
    });
    return order;
}

nlohmann::json mix_track_json(const MixTrackPayload& track) {
    nlohmann::json out = nlohmann::json::object();
    if (track.bands_included) {
        nlohmann::json bands = nlohmann::json::array();
        for (const auto& band : track.bands) bands.push_back(one_decimal_json(band));
        out["bands"] = std::move(bands);
    }
    out["level"] = level_json(track.level);
    out["stereo"] = {{"balance", one_decimal_json(track.balance)},
                     {"correlation", number_json(track.correlation)},
                     {"width", number_json(track.width)}};
    out["trackId"] = track.track_id;
    return out;
}

std::optional<nlohmann::json> fit_mix_tracks(
    std::vector<MixTrackPayload>& tracks, std::size_t limit,
    const std::function<nlohmann::json(nlohmann::json tracks, bool truncated)>& assemble) {
    for (MixTrackPayload& track : tracks) track.bands_included = true;
    const std::vector<std::size_t> order = quietest_first(tracks);
    bool truncated = false;
    // Attempt 0 keeps all bands, and each later one drops a single array more. Three tracks
    // therefore mean at most four payloads, the last without bands.
    for (std::size_t dropped = 0;; ++dropped) {
        nlohmann::json list = nlohmann::json::array();
        for (const MixTrackPayload& track : tracks) list.push_back(mix_track_json(track));
        nlohmann::json payload = assemble(std::move(list), truncated);
        if (payload_bytes(payload) <= limit) return payload;
        if (dropped == order.size()) return std::nullopt;
        tracks[order[dropped]].bands_included = false;
        truncated = true;
    }
}

}  // namespace offline_analysis::mix_evidence_budget
