#pragma once
// Per-sample pieces of synth voice rendering: oscillator frames (modulation
// resolved for one sample), the stereo oscillator render (band-limited
// wavetable with unison, or sample playback), and advancing a voice by one
// sample.
//
// Threads: the render thread that owns the voices; allocates nothing.
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

#include "synth/voice.h"
#include "synth/voice_build.h"

namespace synth::voice_dsp {

// Modulation sums that reach one oscillator for one sample.
struct OscillatorMods {
    float pitch_cents = 0.0f;
    float fine_cents = 0.0f;
    float detune_cents = 0.0f;
    float spread = 0.0f;
    float level = 0.0f;
    float morph = 0.0f;
};

struct OscillatorFrame {
    std::array<float, voice::MAX_UNISON> ratios{1, 1, 1, 1, 1, 1, 1, 1};
    std::uint32_t voice_count = 1;
    float pitch_multiplier = 1.0f;  // 2^(cents / 1200)
    float level_mod = 0.0f;
    float morph_mod = 0.0f;
    float detune_cents = 0.0f;  // in force (base plus modulation)
    float spread = 0.0f;        // effective, 0..1
};

// Everything the advance of a voice needs from this sample's modulation.
struct VoiceMods {
    float lfo1_rate_oct = 0.0f;
    float lfo2_rate_oct = 0.0f;
    float lfo1_phase_deg = 0.0f;
    float lfo2_phase_deg = 0.0f;
};

// Trapezoidal state-variable filter (Simper's form), one channel, one sample.
// Outputs band b and low l; the modes derive from them.
struct SvfTaps {
    float x = 0.0f;
    float band = 0.0f;
    float low = 0.0f;
};
inline SvfTaps svf_tick(float x, float& s1, float& s2, float a1, float a2, float a3) noexcept {
    const float t = x - s2;
    const float b = a1 * s1 + a2 * t;
    const float l = s2 + a2 * s1 + a3 * t;
    s1 = 2.0f * b - s1;
    s2 = 2.0f * l - s2;
    // Keep denormals out of the state (|s| < 1e-20 becomes 0, branch-free).
    s1 = std::fabs(s1) < 1e-20f ? 0.0f : s1;
    s2 = std::fabs(s2) < 1e-20f ? 0.0f : s2;
    return {x, b, l};
}
// 0 lowpass, 1 highpass, 2 bandpass (unity at the centre), 3 notch; 255 the input.
inline float svf_mode_output(std::uint8_t mode, float k, const SvfTaps& t) noexcept {
    switch (mode) {
        case 0: return t.low;
        case 1: return t.x - k * t.band - t.low;
        case 2: return k * t.band;
        case 3: return t.x - k * t.band;
        default: return t.x;
    }
}

void oscillator_frame(OscillatorFrame& out, const voice::OscillatorVoice& osc, const OscillatorMods& mods) noexcept;

// Per-voice gain and base stereo position (before spread) of unison voice i
// of n for an oscillator that is not mono.
float unison_voice_gain(std::uint32_t n, float detune_cents) noexcept;
float unison_base_position(std::uint32_t i, std::uint32_t n) noexcept;

std::pair<float, float> render_oscillator_stereo(voice_build::BufferTable buffers, const voice::OscillatorVoice& osc,
                                                 const OscillatorFrame& frame, float frequency_hz,
                                                 float sample_rate) noexcept;

void advance_oscillator(voice::OscillatorVoice& osc, const OscillatorFrame& frame, float frequency_hz,
                        float sample_rate) noexcept;

void advance_lfo(synth_lfo::VoiceLfo& lfo, voice::OutgoingLfo& outgoing, float sample_rate, float rate_mod_oct,
                 float phase_mod_deg) noexcept;

// Sub oscillator frequency: voice frequency x ratio, clamped 20 Hz .. the frequency ceiling.
float sub_frequency(const voice::SynthVoice& v, float sample_rate) noexcept;

void advance_voice(voice::SynthVoice& v, const VoiceMods& mods, const OscillatorFrame& frame_a,
                   const OscillatorFrame& frame_b, const OscillatorFrame& out_frame_a,
                   const OscillatorFrame& out_frame_b, float sample_rate) noexcept;

}  // namespace synth::voice_dsp
