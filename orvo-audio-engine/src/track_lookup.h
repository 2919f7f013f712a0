#pragma once
// Finding a voice's track among the per-segment track records (their layout:
// track_record::RECORD_FLOATS per track, the track id first) that the mix
// segment hands to voice stages.
// Threads: pure, any thread (voice stages call it on the render thread).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "mixer/track_record.h"

namespace track_lookup {

// The voice stages' names for the record's fields.
inline constexpr std::uint64_t TRACK_RECORD_STRIDE = track_record::RECORD_FLOATS;
inline constexpr std::uint64_t RECORD_TRACK_ID = track_record::R_TRACK_ID;
inline constexpr std::uint64_t RECORD_INSTRUMENT_LEVEL = track_record::R_INSTRUMENT_LEVEL;
inline constexpr std::uint64_t RECORD_INSTRUMENT_TONE = track_record::R_INSTRUMENT_TONE;
inline constexpr std::uint64_t RECORD_INSTRUMENT_ATTACK = track_record::R_INSTRUMENT_ATTACK;
inline constexpr std::uint64_t RECORD_INSTRUMENT_RELEASE = track_record::R_INSTRUMENT_RELEASE;

// Index of the first record whose id (converted to u32 with saturation) equals `track_id`.
std::optional<std::size_t> find_track(const float* records, std::uint64_t count, std::uint64_t stride,
                                      std::uint32_t track_id) noexcept;

}  // namespace track_lookup
