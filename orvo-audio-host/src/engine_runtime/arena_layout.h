#pragma once
// Effect-state and delay-line layout of the effect arena for one sample rate.
// The render workspace sizes its arena segments from it and the "version"
// reply reports the same numbers, so the line-length rule lives only here.
// Threads: pure, any thread.
#include <array>
#include <cstddef>
#include <cstdint>

#include "effects/effect_block.h"

namespace engine_runtime::arena_layout {

// Delay-line lengths in frames at `sample_rate` (Hz). The arithmetic is done
// in 32-bit floats (the engine's rate type); conversions truncate and
// saturate. A rate that is not finite and above zero gives 0.
//   limiter look-ahead  trunc(0.005 x r) + 8
//   delay               max(512, trunc(2 x r))
//   chorus              max(512, trunc(0.05 x r) + 256)
//   reverb              trunc(r)
std::uint64_t limiter_line_frames(double sample_rate);
std::uint64_t delay_line_frames(double sample_rate);
std::uint64_t chorus_line_frames(double sample_rate);
std::uint64_t reverb_line_frames(double sample_rate);

// Effect kinds, indexed by effect_slot::kind_index (the wire code less one).
inline constexpr std::size_t KIND_COUNT = effect_slot::KIND_COUNT;

// Per-track effect state (f32 values) of each kind, and where each block sits.
// Taken from the DSP units themselves, so the arena and the effects agree.
inline constexpr std::array<std::uint32_t, KIND_COUNT> KIND_STATE_SIZES = [] {
    std::array<std::uint32_t, KIND_COUNT> sizes{};
    for (std::size_t index = 0; index < KIND_COUNT; ++index)
        sizes[index] =
            static_cast<std::uint32_t>(effect_block::state_floats(effect_slot::kind_code(effect_slot::kind_at(index))));
    return sizes;
}();
static_assert(KIND_STATE_SIZES == std::array<std::uint32_t, KIND_COUNT>{24, 19, 18, 276, 24, 20, 26, 75, 16});
inline constexpr std::array<std::uint32_t, KIND_COUNT> KIND_STATE_OFFSETS = {0, 24, 43, 61, 337, 361, 381, 407, 482};
inline constexpr std::uint32_t TRACK_STATE_FLOATS = 498;

// Return buses, in this order: reverb, chorus, delay.
inline constexpr std::size_t BUS_COUNT = 3;
inline constexpr std::array<std::uint32_t, BUS_COUNT> BUS_STATE_SIZES = {26, 20, 24};
inline constexpr std::array<std::uint32_t, BUS_COUNT> BUS_STATE_OFFSETS = {0, 26, 46};
inline constexpr std::uint32_t BUS_STATE_FLOATS = 70;

// Delay-line frames of an effect kind code (limiter, delay, chorus, reverb); 0 for the others.
std::uint64_t kind_line_frames(std::uint32_t kind, double sample_rate);

// State floats of an effect kind code: filter 24, eq 19, compressor 18,
// limiter 276, delay 24, chorus 20, reverb 26, distortion 75, any other 16.
std::size_t kind_state_floats(std::uint32_t kind);

struct ArenaGeometry {
    explicit ArenaGeometry(float sample_rate);

    std::uint64_t lookahead_frames = 0;
    std::uint64_t delay_frames = 0;
    std::uint64_t chorus_frames = 0;
    std::uint64_t reverb_frames = 0;

    // Per-track delay lines (one array per channel), indexed by kind_index: limiter
    // look-ahead first, then delay, chorus and reverb; kinds without a line
    // have length 0 (filter, eq and compressor at offset 0, distortion and
    // spectrum at the total).
    std::array<std::uint64_t, KIND_COUNT> line_offsets{};
    std::array<std::uint64_t, KIND_COUNT> line_lengths{};
    std::uint64_t line_frames = 0;

    // Return-bus lines (reverb, chorus, delay order).
    std::array<std::uint64_t, BUS_COUNT> bus_line_offsets{};
    std::array<std::uint64_t, BUS_COUNT> bus_line_lengths{};
    std::uint64_t bus_line_frames = 0;
};

}  // namespace engine_runtime::arena_layout
