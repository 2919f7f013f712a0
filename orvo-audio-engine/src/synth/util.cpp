/*
 * Converts times to sample counts and spreads unison voices in pitch on an exponential curve.
 */
#include "synth/util.h"

#include <algorithm>
#include <cmath>

#include "sampler/sampler_voices.h"

namespace synth::util {

std::uint32_t ms_to_samples_min1(float ms, float sample_rate) noexcept {
    return std::max<std::uint32_t>(sampler_voices::ms_to_samples(ms, sample_rate), 1);
}

void unison_detune_ratios(std::array<float, 8>& out, std::uint8_t count, float detune_cents) noexcept {
    out.fill(1.0f);
    // The negated comparison also turns a NaN detune away, and a count above 1 keeps the n - 1
    // below from being zero.
    if (count <= 1 || !(detune_cents > 0.0f)) return;
    const std::uint8_t n = std::min<std::uint8_t>(count, 8);
    for (std::uint8_t i = 0; i < n; ++i) {
        // With 3 voices and 20 cents, x is -1, 0 and 1, giving -10, 0 and 10 cents.
        const float x = static_cast<float>(i) / static_cast<float>(n - 1) * 2.0f - 1.0f;
        const float sign = x < 0.0f ? -1.0f : 1.0f;
        const float c = sign * (std::exp(1.5f * std::fabs(x)) - 1.0f) / 3.481689f * detune_cents * 0.5f;
        out[i] = std::exp2(c / 1200.0f);
    }
}

}  // namespace synth::util
