/*
 * Turns a slot's bank offset and parameter count into integers through a saturating cast; the slot
 * must hold at least eight floats.
 */
#include "effects/effect_params.h"

#include "effects/effect_slot.h"
#include "numeric.h"

namespace effect_params {

SlotParams::SlotParams(std::span<const float> slot, std::span<const float> bank) noexcept : bank_(bank) {
    offset_ = numeric::saturating_cast<std::uint64_t>(slot[effect_slot::H_BANK_OFFSET]);
    count_ = numeric::saturating_cast<std::uint64_t>(slot[effect_slot::H_PARAM_COUNT]);
}

}  // namespace effect_params
