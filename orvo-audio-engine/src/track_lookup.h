#pragma once
// Finding a voice's track among the per-segment track records (the mixer's
// layout: mixer::RECORD_FLOATS per track, the track id first) that the mix
// segment hands to voice stages.
// Threads: pure, any thread (voice stages call it on the render thread).
#include <cstdint>
#include <optional>

#include "mixer/mixer.h"

namespace track_lookup {

// The voice stages' names for the mixer's record fields.
inline constexpr std::uint64_t TRACK_RECORD_STRIDE = mixer::RECORD_FLOATS;
inline constexpr std::uint64_t RECORD_TRACK_ID = mixer::R_TRACK_ID;
inline constexpr std::uint64_t RECORD_INSTRUMENT_LEVEL = mixer::R_INSTRUMENT_LEVEL;
inline constexpr std::uint64_t RECORD_INSTRUMENT_TONE = mixer::R_INSTRUMENT_TONE;
inline constexpr std::uint64_t RECORD_INSTRUMENT_ATTACK = mixer::R_INSTRUMENT_ATTACK;
inline constexpr std::uint64_t RECORD_INSTRUMENT_RELEASE = mixer::R_INSTRUMENT_RELEASE;

// Index of the first record whose id (converted to u32 with saturation) equals `track_id`.
std::optional<std::size_t> find_track(const float* records, std::uint64_t count, std::uint64_t stride,
                                      std::uint32_t track_id) noexcept;

}  // namespace track_lookup
