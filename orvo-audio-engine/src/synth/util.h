#pragma once
// Small shared pieces of the synth voice code: the frequency ceiling, the
// random-number step, the seed finaliser, time conversion and unison detune
// ratios.
// Threads: pure, any thread.
#include <array>
#include <cstdint>

namespace synth::util {

// Highest filter cutoff and oscillator frequency, as a share of the sample
// rate: short of Nyquist, where the filter's tan(pi fc / sr) grows without bound.
inline constexpr float FREQUENCY_CEILING = 0.45f;
constexpr float frequency_ceiling_hz(float sample_rate) noexcept { return FREQUENCY_CEILING * sample_rate; }

// The synth's one random-number generator (noise, sample-and-hold values):
// the 32-bit linear congruential step of Numerical Recipes, wrapping u32.
inline constexpr std::uint32_t LCG_MULTIPLIER = 1664525u;
inline constexpr std::uint32_t LCG_INCREMENT = 1013904223u;
constexpr std::uint32_t lcg_step(std::uint32_t x) noexcept { return x * LCG_MULTIPLIER + LCG_INCREMENT; }

// 2^32 / golden ratio (odd): a product with it spreads neighbouring integers
// over the whole u32 range (Fibonacci hashing).
inline constexpr std::uint32_t GOLDEN_RATIO_32 = 0x9E3779B9u;

// Integer finaliser (wrapping u32): mixes every input bit into every output bit.
constexpr std::uint32_t lowbias(std::uint32_t x) noexcept {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// Milliseconds to samples as the sampler converts them (round(max(t, 0) /
// 1000 * sr), half away from zero, saturating), at least 1.
std::uint32_t ms_to_samples_min1(float ms, float sample_rate) noexcept;

// Unison frequency ratios: outer voices at +-detune/2 cents, inner ones
// crowding toward the centre. All 8 start at 1; only the first count change.
void unison_detune_ratios(std::array<float, 8>& out, std::uint8_t count, float detune_cents) noexcept;

}  // namespace synth::util
