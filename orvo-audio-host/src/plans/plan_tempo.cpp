/*
 * Converts between beats and seconds by walking the tempo segments in order, adding up whole
 * segments and then the part inside the last one reached. Both walks rely on segments sorted by
 * start beat and a bpm above zero.
 */
#include "plans/plan_tempo.h"

namespace plan_tempo {

double seconds_at_beat(std::span<const PlaybackTempoMapSegment> tempo_map, double beats) noexcept {
    if (tempo_map.empty()) return beats * 60.0 / 120.0;
    if (beats <= tempo_map.front().start_beat) return beats * 60.0 / tempo_map.front().bpm;
    double seconds = 0.0;
    std::size_t i = 0;
    while (i + 1 < tempo_map.size() && tempo_map[i + 1].start_beat <= beats) {
        seconds += (tempo_map[i + 1].start_beat - tempo_map[i].start_beat) * 60.0 / tempo_map[i].bpm;
        ++i;
    }
    // With 120 bpm from beat 0 and 60 bpm from beat 4, beat 6 is 2 s for the first segment plus 2
    // s here, 4 s in all.
    return seconds + (beats - tempo_map[i].start_beat) * 60.0 / tempo_map[i].bpm;
}

double beat_at_seconds(std::span<const PlaybackTempoMapSegment> tempo_map, double seconds) noexcept {
    const double first_bpm = tempo_map.empty() ? 120.0 : tempo_map.front().bpm;
    if (tempo_map.empty() || seconds <= 0.0) return seconds * first_bpm / 60.0;
    double accumulated = 0.0;
    std::size_t i = 0;
    while (i + 1 < tempo_map.size()) {
        const double length = (tempo_map[i + 1].start_beat - tempo_map[i].start_beat) * 60.0 / tempo_map[i].bpm;
        // A time exactly at a segment's end moves on to the next segment.
        if (accumulated + length > seconds) break;
        accumulated += length;
        ++i;
    }
    return (seconds - accumulated) * tempo_map[i].bpm / 60.0 + tempo_map[i].start_beat;
}

}  // namespace plan_tempo
