#pragma once
// The band-limited test-tone waveforms: sine, and saw, square and triangle
// with polynomial band-limited steps (PolyBLEP) and ramps (PolyBLAMP).
// Threads: pure, any thread.
#include <cstdint>

namespace dsp::oscillator {

// waveform 0 sine, 1 saw, 2 square, any other value triangle; phase in
// radians, increment = 2 pi f / sample rate (radians per sample).
float render_waveform(std::uint8_t waveform, float phase, float increment) noexcept;

}  // namespace dsp::oscillator
