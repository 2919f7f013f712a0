/*
 * Scans flat float records in order and returns the record index, not a float offset, of the first
 * match; a null pointer or zero count finds nothing.
 */
#include "track_lookup.h"

#include "numeric.h"

namespace track_lookup {

std::optional<std::size_t> find_track(const float* records, std::uint64_t count, std::uint64_t stride,
                                      std::uint32_t track_id) noexcept {
    if (records == nullptr) return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (numeric::saturating_cast<std::uint32_t>(records[i * stride + RECORD_TRACK_ID]) == track_id) {
            return static_cast<std::size_t>(i);
        }
    }
    return std::nullopt;
}

}  // namespace track_lookup
