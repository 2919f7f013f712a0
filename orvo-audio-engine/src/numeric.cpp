#include "numeric.h"

// Header-only helpers; this unit keeps the module's source pair complete and
// checks the constant rules at compile time.
namespace numeric {
static_assert(saturating_cast<std::uint32_t>(-1.5) == 0);
static_assert(saturating_cast<std::uint32_t>(4294967296.0) == 4294967295u);
static_assert(saturating_cast<std::uint32_t>(4294967295.5) == 4294967295u);
static_assert(saturating_cast<std::int64_t>(9223372036854775807.0) == INT64_MAX);
static_assert(saturating_cast<std::int64_t>(-9223372036854775808.0f) == INT64_MIN);
static_assert(saturating_cast<std::uint64_t>(18446744073709551615.0f) == UINT64_MAX);
static_assert(saturating_cast<std::int32_t>(-2147483648.5) == INT32_MIN);
static_assert(saturating_cast<std::int32_t>(-2147483647.5) == -2147483647);
static_assert(u32_via_f32(4294967040.0) == 4294967040u);
static_assert(u32_via_f32(4294967041.0) == 4294967040u);  // rounds to the same float
static_assert(round_half_away<int>(-2.5) == -3);
static_assert(round_half_away<int>(2.5) == 3);
}  // namespace numeric
