/*
 * Places encoded slots where the mixer reads them and keeps a track's chain consistent. The header
 * and parameter banks run in parallel: one cell has the same offset in both, so a single offset
 * locates an effect's two halves. Slot headers are floats, so the small readers here turn kind,
 * route and bus back into codes and choices with tolerances and limits. Installing a slot relies
 * on those readers to find effects of the same kind, and zeroing clears the memory an effect
 * worked in.
 */
#include "engine_runtime/effect_kind_banks.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine_runtime/arena_layout.h"
#include "engine_runtime/effect_slot_record.h"
#include "numeric.h"

namespace engine_runtime::effect_kind_banks {

namespace {

using effect_slot::SlotState;
using effect_slot_record::EffectSlot;

// a x b + c, or none when it does not fit in 64 bits.
std::optional<std::uint64_t> mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
    std::uint64_t product = 0;
    std::uint64_t sum = 0;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return std::nullopt;
    return sum;
}

// Subtracts instead of adding offset and count, so the test cannot wrap: length 10, offset 8,
// count 3 fails because 3 > 2.
bool fits(std::size_t length, std::uint64_t offset, std::uint64_t count) noexcept {
    return offset <= length && count <= length - offset;
}

void zero_region(std::span<float> values, std::uint64_t offset, std::uint64_t count) noexcept {
    if (count == 0 || !fits(values.size(), offset, count)) return;
    std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(offset), static_cast<std::ptrdiff_t>(count), 0.0f);
}

}  // namespace

std::int64_t kind_code_of(const EffectSlot& slot) noexcept {
    return numeric::saturating_cast<std::int64_t>(slot.values[effect_slot::H_KIND]);
}

bool holds_enabled_limiter(const EffectSlot& slot) noexcept {
    return slot.state == effect_slot::SlotState::Holds && slot.values[effect_slot::H_ENABLED] > 0.5f &&
           kind_code_of(slot) == static_cast<std::int64_t>(effect_slot::EffectKind::Limiter);
}

// A route of exactly 0.5, or NaN, is neither insert nor send.
bool routed_as_insert(const EffectSlot& slot) noexcept { return std::fabs(slot.values[effect_slot::H_ROUTE]) < 0.5f; }

bool routed_as_send(const EffectSlot& slot) noexcept {
    return std::fabs(slot.values[effect_slot::H_ROUTE] - 1.0f) < 0.5f;
}

std::size_t return_bus_of(const EffectSlot& slot) noexcept {
    return std::min<std::uint32_t>(numeric::saturating_cast<std::uint32_t>(slot.values[effect_slot::H_BUS_ID]), 2);
}

std::expected<void, std::uint64_t> write_encoded_slot(std::span<float> bank_headers, std::span<float> bank_params,
                                                      std::uint64_t track_position, std::uint64_t slot,
                                                      std::uint64_t cell_stride,
                                                      const effect_slot::EncodedSlot& encoded) noexcept {
    using effect_slot::HEADER_VALUES;
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // Track 2, stride 4, slot 1 gives cell 9, offset 81 and a needed length of 90.
    const auto cell = mul_add(track_position, cell_stride, slot);
    const auto e = cell ? mul_add(*cell, HEADER_VALUES, 0) : std::nullopt;
    // The needed length cannot be expressed in 64 bits here, so the largest value stands for it.
    if (!e || *e > MAX - HEADER_VALUES) return std::unexpected(MAX);
    const std::uint64_t end = *e + HEADER_VALUES;
    if (bank_headers.size() < end || bank_params.size() < end) return std::unexpected(end);
    std::copy_n(encoded.begin(), HEADER_VALUES, bank_headers.begin() + static_cast<std::ptrdiff_t>(*e));
    // Must follow the copy, which brings in the encoder's offset based on the slot index alone; in
    // the example above 9 becomes 81.
    bank_headers[*e + effect_slot::H_BANK_OFFSET] = static_cast<float>(*e);
    std::copy_n(encoded.begin() + HEADER_VALUES, effect_slot::PARAM_VALUES,
                bank_params.begin() + static_cast<std::ptrdiff_t>(*e));
    return {};
}

// The slot must not refer to another element of the same chain, since the loop may reset that
// element before it is copied.
void install_encoded_slot(TrackSlotsView track, std::uint32_t slot_index, const EffectSlot& slot) noexcept {
    // An Empty slot only replaces its own position; other slots and the per-kind copies stay as
    // they are.
    if (slot.state != SlotState::Empty) {
        const std::int64_t kind = kind_code_of(slot);
        for (std::size_t i = 0; i < track.effect_slots.size(); ++i) {
            EffectSlot& other = track.effect_slots[i];
            // With a reverb in slot 0, installing one in slot 3 empties slot 0. The target itself
            // is skipped because the final store replaces it.
            if (i != slot_index && other.state == SlotState::Holds && kind_code_of(other) == kind) other = EffectSlot{};
        }
        // The code comes from a float and may be anything, so it is bounded before indexing the
        // nine copies.
        if (routed_as_insert(slot) && kind >= 1 && kind <= static_cast<std::int64_t>(effect_slot::KIND_COUNT)) {
            track.kind_slots[static_cast<std::size_t>(kind - 1)] = slot;
        }
    }
    if (slot_index < track.effect_slots.size()) track.effect_slots[slot_index] = slot;
}

void zero_bank(std::span<float> state, std::span<float> left, std::span<float> right, std::size_t state_offset,
               std::size_t line_offset, std::uint32_t kind, float sample_rate) noexcept {
    // State size does not depend on the rate, so it is cleared even when the rate is unusable.
    zero_region(state, state_offset, arena_layout::kind_state_floats(kind));
    if (!std::isfinite(sample_rate) || sample_rate <= 0.0f) return;
    const std::uint64_t frames = arena_layout::kind_line_frames(kind, sample_rate);
    zero_region(left, line_offset, frames);
    zero_region(right, line_offset, frames);
}

}  // namespace engine_runtime::effect_kind_banks
