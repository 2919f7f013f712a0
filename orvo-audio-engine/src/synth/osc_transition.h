#pragma once
// Unison ratios in force while a live unison change crossfades.
// Threads: pure, any thread (called by the voice render on the render
// thread).
#include <array>

#include "synth/voice.h"

namespace synth::osc_transition {

// Without a transition the current ratios; otherwise the first
// max(previous, current count) voices blended from the previous ratios by
// countdown / length.
void unison_ratios(std::array<float, 8>& out, const voice::OscillatorVoice& osc) noexcept;

}  // namespace synth::osc_transition
