/*
 * Mixes an oscillator's old and new unison ratios while a change is running, fading linearly
 * towards the new ones.
 */
#include "synth/osc_transition.h"

#include <algorithm>

namespace synth::osc_transition {

void unison_ratios(std::array<float, 8>& out, const voice::OscillatorVoice& osc) noexcept {
    out = osc.unison_ratios;
    if (osc.transition_countdown == 0 || osc.transition_length == 0) return;
    const float g = static_cast<float>(osc.transition_countdown) / static_cast<float>(osc.transition_length);
    const std::size_t n =
        std::min<std::size_t>(std::max<std::uint64_t>(osc.previous_count, osc.unison_count), voice::MAX_UNISON);
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
        // With countdown 30 of 120, g is 0.25: previous 1.02 and current 1.00 give 1.005.
        out[i] = osc.unison_ratios[i] + (osc.previous_ratios[i] - osc.unison_ratios[i]) * g;
    }
}

}  // namespace synth::osc_transition
