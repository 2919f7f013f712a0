/*
 * Each conversion walks the segments from the first, summing their lengths in seconds, and keeps
 * nothing between calls; every tempo used is a divisor somewhere, so none may be zero.
 */
#include "engine_runtime/tempo_map.h"

#include <limits>

namespace engine_runtime::tempo_map {

double seconds_at(std::span<const TempoSegment> map, double beats, double fallback_bpm) noexcept {
    if (map.empty()) return beats * 60.0 / fallback_bpm;
    if (beats <= map[0].start_beat) return beats * 60.0 / map[0].bpm;
    double acc = 0.0;
    for (std::size_t i = 0; i < map.size(); ++i) {
        // The infinite end makes the test below true for any finite beat in the last segment.
        const double next = i + 1 < map.size() ? map[i + 1].start_beat : std::numeric_limits<double>::infinity();
        if (beats < next) return acc + (beats - map[i].start_beat) * 60.0 / map[i].bpm;
        // With tempo 120 from beat 0 and 60 from beat 4, beat 6 gives 2 s here plus 2 s in the
        // second segment.
        acc += (next - map[i].start_beat) * 60.0 / map[i].bpm;
    }
    return acc;  // not reached: the last segment runs on without end
}

double beats_at(std::span<const TempoSegment> map, double seconds, double fallback_bpm) noexcept {
    if (map.empty()) return seconds * fallback_bpm / 60.0;
    if (seconds <= 0.0) return seconds * map[0].bpm / 60.0;
    double start_seconds = 0.0;
    for (std::size_t i = 0; i + 1 < map.size(); ++i) {
        const double end_seconds = start_seconds + (map[i + 1].start_beat - map[i].start_beat) * 60.0 / map[i].bpm;
        if (end_seconds > seconds) return map[i].start_beat + (seconds - start_seconds) * map[i].bpm / 60.0;
        start_seconds = end_seconds;
    }
    // Same map, 4 s: the loop leaves start_seconds at 2, so the result is 4 + 2 = beat 6.
    const TempoSegment& last = map.back();
    return last.start_beat + (seconds - start_seconds) * last.bpm / 60.0;
}

double bpm_at_beats(std::span<const TempoSegment> map, double beats, double fallback_bpm) noexcept {
    if (map.empty()) return fallback_bpm;
    double bpm = map[0].bpm;
    for (const TempoSegment& segment : map) {
        // Later matches overwrite earlier ones, so this relies on ascending starts.
        if (segment.start_beat <= beats) bpm = segment.bpm;
    }
    return bpm;
}

}  // namespace engine_runtime::tempo_map
