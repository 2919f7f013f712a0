#include "numeric.h"

// Header-only helpers; this unit keeps the module's source pair complete and
// checks the constant rules at compile time.
namespace numeric {
static_assert(saturating_cast<std::uint32_t>(-1.5) == 0);
static_assert(saturating_cast<std::uint32_t>(4294967296.0) == 4294967295u);
static_assert(u32_via_f32(4294967040.0) == 4294967040u);
static_assert(u32_via_f32(4294967041.0) == 4294967040u);  // rounds to the same float
static_assert(round_half_away<int>(-2.5) == -3);
static_assert(round_half_away<int>(2.5) == 3);
}  // namespace numeric
