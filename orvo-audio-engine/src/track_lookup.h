#pragma once
// Finding a voice's track among the per-segment track records (22 floats per
// track, the track id at index 0) that the mix segment hands to voice stages.
#include <cstdint>
#include <optional>

namespace track_lookup {

inline constexpr std::uint64_t TRACK_RECORD_STRIDE = 22;
inline constexpr std::uint64_t RECORD_TRACK_ID = 0;
inline constexpr std::uint64_t RECORD_INSTRUMENT_LEVEL = 11;
inline constexpr std::uint64_t RECORD_INSTRUMENT_TONE = 12;
inline constexpr std::uint64_t RECORD_INSTRUMENT_ATTACK = 13;
inline constexpr std::uint64_t RECORD_INSTRUMENT_RELEASE = 14;

// Index of the first record whose id (converted to u32 with saturation) equals `track_id`.
std::optional<std::size_t> find_track(const float* records, std::uint64_t count, std::uint64_t stride,
                                      std::uint32_t track_id) noexcept;

}  // namespace track_lookup
