#pragma once
// Small shared pieces of the synth voice code: the seed finaliser, time
// conversion and unison detune ratios.
// Threads: pure, any thread.
#include <array>
#include <cstdint>

namespace synth::util {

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
