/*
 * Keeps the books of the region engine: clearing its state, counting active voices, finding a
 * registered buffer by its id and turning the declick time into frames. The two recounts scan the
 * voice arrays and overwrite the stored counts, so they have to run after a change to a voice's
 * active flag.
 */
#include "region_player.h"

#include <algorithm>
#include <cmath>

#include "numeric.h"
#include "voice_engines.h"

namespace region_player {

std::uint32_t declick_frames_for(float declick_seconds, float sample_rate) noexcept {
    // NaN, infinite, zero and negative times all take the default.
    const float seconds =
        (std::isfinite(declick_seconds) && declick_seconds > 0.0f) ? declick_seconds : kDefaultDeclickSeconds;
    const auto frames = numeric::round_half_away<std::uint32_t>(static_cast<double>(sample_rate) * seconds);
    return std::max<std::uint32_t>(frames, 1);
}

void RegionEngine::reset() noexcept {
    for (auto& b : buffers) b = RegionBuffer{};
    for (auto& v : slots) v = RegionVoice{};
    for (auto& v : outgoing) v = RegionVoice{};
    slot_limit = kRegionSlotCapacity;
    outgoing_active_count = 0;
    registered_buffer_count = 0;
    active_slot_count = 0;
    declick_seconds = kDefaultDeclickSeconds;
    region_start_counter = 0;
}

std::uint32_t RegionEngine::declick_frames(float sample_rate) const noexcept {
    return declick_frames_for(declick_seconds, sample_rate);
}

void RegionEngine::recount_active() noexcept {
    // Slots at or beyond the limit are left out of the count, even if active.
    const std::uint64_t limit = std::min<std::uint64_t>(slot_limit, kRegionSlotCapacity);
    std::uint32_t n = 0;
    for (std::uint64_t i = 0; i < limit; ++i) n += slots[i].active ? 1u : 0u;
    active_slot_count = n;
}

void RegionEngine::recount_outgoing() noexcept {
    std::uint64_t n = 0;
    for (const auto& v : outgoing) n += v.active ? 1u : 0u;
    outgoing_active_count = n;
}

std::optional<std::size_t> RegionEngine::find_buffer(std::uint32_t id) const noexcept {
    // Id 0 means no buffer, so it never matches an entry.
    if (id == 0) return std::nullopt;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        if (buffers[i].registered && buffers[i].id == id) return i;
    }
    return std::nullopt;
}

}  // namespace region_player
