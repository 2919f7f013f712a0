/*
 * Runs the five amp envelope values through synth_mod one by one: slot i pairs with destination
 * AMP_DELAY + i, so the order of values and amounts must follow the id order, and a zero amount
 * passes its value through untouched.
 */
#include "synth/note_mod.h"

#include <cstdint>

#include "synth/synth_mod.h"

namespace synth::note_mod {

void modulate_all(AmpTimesResult& out, const std::array<float, 5>& amounts, float delay_ms, float attack_ms,
                  float decay_ms, float sustain, float release_ms) noexcept {
    out = AmpTimesResult{};
    out.values = {delay_ms, attack_ms, decay_ms, sustain, release_ms};
    for (std::size_t i = 0; i < 5; ++i) {
        if (amounts[i] != 0.0f) {  // true for NaN
            out.changed = true;
            out.values[i] = synth_mod::modulate_note_on_value(static_cast<std::uint8_t>(synth_mod::AMP_DELAY + i),
                                                              out.values[i], amounts[i]);
        }
    }
}

}  // namespace synth::note_mod
