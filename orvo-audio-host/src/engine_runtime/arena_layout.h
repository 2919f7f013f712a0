#pragma once
// Effect arena sizes per effect kind: how many state floats one effect instance
// keeps and how long its delay lines are at a sample rate. The one rule for
// these numbers; the arena geometry, the "version" reply's effect layout and
// zeroing a kind's bank all take them from here.
//
// Line lengths use 32-bit float arithmetic (0.005 and 0.05 as f32 constants,
// 2 x rate as rate + rate) and truncate toward zero, saturating. A rate that is
// not a positive finite number gives 0 frames for every kind.
#include <cstddef>
#include <cstdint>

namespace arena_layout {

// Limiter look-ahead: trunc(0.005 x rate) + 8.
std::uint64_t lookahead_frames(float sample_rate) noexcept;
// Delay: max(512, trunc(2 x rate)).
std::uint64_t delay_frames(float sample_rate) noexcept;
// Chorus: max(512, trunc(0.05 x rate) + 256).
std::uint64_t chorus_frames(float sample_rate) noexcept;
// Reverb: trunc(rate).
std::uint64_t reverb_frames(float sample_rate) noexcept;

// Delay-line frames of an effect kind code (limiter, delay, chorus, reverb); 0 for the others.
std::uint64_t kind_line_frames(std::uint32_t kind, float sample_rate) noexcept;

// State floats of an effect kind code: filter 24, eq 19, compressor 18,
// limiter 276, delay 24, chorus 20, reverb 26, distortion 75, any other 16.
std::size_t kind_state_floats(std::uint32_t kind) noexcept;

}  // namespace arena_layout
