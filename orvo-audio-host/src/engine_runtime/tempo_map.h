#pragma once
// Seconds and beats over a tempo map: segments in order, each from a start
// beat at a tempo, the first starting at beat 0 and the last running on
// without end. A position exactly on a boundary belongs to the later
// segment. Pure arithmetic; any thread.
#include <span>

namespace engine_runtime::tempo_map {

struct TempoSegment {
    double start_beat = 0.0;
    double bpm = 120.0;
};

// Beats to seconds; an empty map uses `fallback_bpm` throughout.
double seconds_at(std::span<const TempoSegment> map, double beats, double fallback_bpm) noexcept;
// Seconds to beats; an empty map uses `fallback_bpm` throughout.
double beats_at(std::span<const TempoSegment> map, double seconds, double fallback_bpm) noexcept;
// The tempo in force at a beat position: the bpm of the last segment starting
// at or before it (the first segment before the map starts); `fallback_bpm`
// for an empty map.
double bpm_at_beats(std::span<const TempoSegment> map, double beats, double fallback_bpm) noexcept;

}  // namespace engine_runtime::tempo_map
