#pragma once
// The per-block effect banks the mixer reads: writing an encoded slot into the
// header and parameter banks, installing a slot into a track's chain, and
// zeroing one kind's state region when its effect is gone. Render thread; no
// allocation, no failure beyond the reported "does not fit".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "effects/effect_slot.h"
#include "engine_runtime/effect_slot_record.h"

namespace engine_runtime::effect_kind_banks {

// Writes cell e = (track_position x cell_stride + slot) x 9: the header to
// bank_headers[e, e+9) with header 6 replaced by e, the parameters to
// bank_params[e, e+9). When either bank is too short nothing is written and
// the error holds the length that was needed (e + 9).
std::expected<void, std::uint64_t> write_encoded_slot(std::span<float> bank_headers, std::span<float> bank_params,
                                                      std::uint64_t track_position, std::uint64_t slot,
                                                      std::uint64_t cell_stride,
                                                      const effect_slot::EncodedSlot& encoded) noexcept;

// The effect slots of one track that installing a slot touches: its insert
// chain and its nine per-kind copies (index kind - 1; state 2 when none).
struct TrackSlotsView {
    std::span<effect_slot_record::EffectSlot> effect_slots;
    std::span<effect_slot_record::EffectSlot, effect_slot::KIND_COUNT> kind_slots;
};

// The kind code of a slot (truncated, saturating, NaN 0), whether it is
// routed as an insert (|route| < 0.5) or as a send (|route - 1| < 0.5), and
// the return bus of a send: its bus id truncated, negative as 0, at most 2.
std::int64_t kind_code_of(const effect_slot_record::EffectSlot& slot) noexcept;
bool routed_as_insert(const effect_slot_record::EffectSlot& slot) noexcept;
bool routed_as_send(const effect_slot_record::EffectSlot& slot) noexcept;
std::size_t return_bus_of(const effect_slot_record::EffectSlot& slot) noexcept;
// Whether a slot holds an enabled limiter (what the output slot's limiting
// depends on).
bool holds_enabled_limiter(const effect_slot_record::EffectSlot& slot) noexcept;

// Installs a slot at slot_index of the track. A slot holding a descriptor
// clears every other active slot of the same kind (one active slot per kind)
// and, when not routed as a send, becomes that kind's copy. The slot is stored
// only when slot_index is within the chain.
void install_encoded_slot(TrackSlotsView track, std::uint32_t slot_index,
                          const effect_slot_record::EffectSlot& slot) noexcept;

// Zeroes a kind's state floats from state_offset and, for kinds with delay
// lines, its line frames from line_offset in both line arrays. Each region is
// zeroed only when it fits; a rate that is not positive and finite zeroes no lines.
void zero_bank(std::span<float> state, std::span<float> left, std::span<float> right, std::size_t state_offset,
               std::size_t line_offset, std::uint32_t kind, float sample_rate) noexcept;

}  // namespace engine_runtime::effect_kind_banks
