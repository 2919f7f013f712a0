/*
 * Stops the build if header plus parameters no longer total 18.
 */
#include "effects/effect_slot.h"

namespace effect_slot {
static_assert(SLOT_VALUES == 18);
}  // namespace effect_slot
