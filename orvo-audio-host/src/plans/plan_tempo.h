#pragma once
// A plan's tempo map: its segments and the walks between beats and seconds.
// Kept apart from the plan document so that the render thread, which walks
// the installed map, reaches no JSON.
//
// Threads: value types and pure functions, any thread (the render thread
// included: nothing here allocates).
#include <cstdint>
#include <span>

namespace plan_tempo {

// The last beat a plan may name; the transport is held to 0..MAX_BEAT too.
inline constexpr double MAX_BEAT = 1'048'576.0;

struct PlaybackTempoMapSegment {
    double start_beat = 0.0;
    double bpm = 120.0;
    std::uint32_t time_signature_numerator = 4;
    std::uint32_t time_signature_denominator = 4;
    bool operator==(const PlaybackTempoMapSegment&) const = default;
};

// Seconds at a beat over a tempo map: 120 bpm without segments; before the
// first segment its tempo; then each segment's beats at its own tempo, the
// last segment without end.
double seconds_at_beat(std::span<const PlaybackTempoMapSegment> tempo_map, double beats) noexcept;
// Beats at a time in seconds: the inverse walk, the first segment starting at
// 0 s; at or before 0 s the first tempo extends backwards (120 bpm without
// segments).
double beat_at_seconds(std::span<const PlaybackTempoMapSegment> tempo_map, double seconds) noexcept;

}  // namespace plan_tempo
