#pragma once
// Note-on modulation of the amp envelope times (destinations 27..31).
// Threads: pure, any thread.
#include <array>

namespace synth::note_mod {

struct AmpTimesResult {
    bool changed = false;
    std::array<float, 5> values{};  // delay, attack, decay (ms), sustain, release (ms)
};

// amounts: the note-on amounts of destinations 27..31. Changed when any
// amount is not 0 (NaN counts as not 0); then all five values are carried.
void modulate_all(AmpTimesResult& out, const std::array<float, 5>& amounts, float delay_ms, float attack_ms,
                  float decay_ms, float sustain, float release_ms) noexcept;

}  // namespace synth::note_mod
