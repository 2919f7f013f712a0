#pragma once
// Conversions of outside values. A bare static_cast from a floating value that
// is NaN or out of range is undefined behaviour in C++; these saturate instead:
// NaN gives 0, values beyond the target range clamp to its ends.
// Threads: pure, any thread.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <numbers>

namespace numeric {

// Truncates toward zero, then saturates. The bounds compared against are the
// lowest value (0 or -2^digits) and one past the highest (2^digits): powers of
// two, exact in every floating type, so no wider type is needed.
template <std::integral Int, std::floating_point Float>
constexpr Int saturating_cast(Float value) noexcept {
    if (std::isnan(value)) return 0;
    constexpr Float LO = static_cast<Float>(std::numeric_limits<Int>::min());
    constexpr Float PAST_HI = static_cast<Float>((std::numeric_limits<Int>::max() >> 1) + 1) * Float{2};
    if (value <= LO) return std::numeric_limits<Int>::min();
    if (value >= PAST_HI) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

// Rounds half away from zero, then saturates (NaN gives 0).
template <std::integral Int, std::floating_point Float>
constexpr Int round_half_away(Float value) noexcept {
    if (std::isnan(value)) return 0;
    return saturating_cast<Int>(std::round(value));
}

// Narrows a double to float as IEEE round-to-nearest does: NaN stays NaN,
// finite values beyond the float range become infinities of their sign (a bare
// static_cast of such a value is undefined behaviour), the rest round.
constexpr float to_f32(double value) noexcept {
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    constexpr double MAX_F = static_cast<double>(std::numeric_limits<float>::max());
    // Half a unit in the last place above the largest float: from here on
    // the nearest value is infinity (the tie goes to the even infinity).
    constexpr double OVERFLOW = MAX_F + 0x1p103;
    if (value >= OVERFLOW) return std::numeric_limits<float>::infinity();
    if (value <= -OVERFLOW) return -std::numeric_limits<float>::infinity();
    if (value > MAX_F) return std::numeric_limits<float>::max();
    if (value < -MAX_F) return -std::numeric_limits<float>::max();
    return static_cast<float>(value);
}

// Ids and slots read from engine JSON: through a 32-bit float, then to u32
// (negative gives 0, the fraction is dropped, above 4294967040 gives 4294967295).
constexpr std::uint32_t u32_via_f32(double value) noexcept { return saturating_cast<std::uint32_t>(to_f32(value)); }

// Saturating add for counters that only grow.
template <std::unsigned_integral U>
constexpr U saturating_add(U a, U b) noexcept {
    U r = static_cast<U>(a + b);
    return r < a ? std::numeric_limits<U>::max() : r;
}

// Numbers the engine library and the sidecar share, each named once here.

// A full turn in radians, for phases and filter coefficients.
inline constexpr float TWO_PI = 2.0f * std::numbers::pi_v<float>;
inline constexpr double TWO_PI_D = 2.0 * std::numbers::pi;

// The floor of every dB meter and level reading: silence reads as -120 dB.
inline constexpr float METER_FLOOR_DB = -120.0f;

// Sample rates the engine runs at and accepts from outside, in Hz, both ends
// included: the engine configuration, offline renders, device rates, sample
// sources and the analysers.
inline constexpr std::uint32_t MIN_SAMPLE_RATE_HZ = 8000;
inline constexpr std::uint32_t MAX_SAMPLE_RATE_HZ = 192000;

}  // namespace numeric
