#pragma once
// A synth voice rendered over a run of frames at once, for the voices whose
// state allows it (settled smoothers and routes, no crossfade or transition
// running, wavetable oscillators, routes that leave the LFO rates and phases
// and the unison detune alone). Per-frame values (envelopes, LFOs, route sums,
// the filter's cutoff and coefficients) are worked out for the whole run in
// loops the compiler vectorises, then the oscillators and the filter run;
// the result is the per-sample render's, frame for frame, within rounding.
#include <cstddef>
#include <cstdint>

#include "synth/voice.h"

namespace synth::voice_block {

// Longest run: every per-frame value of a run lives on the stack.
inline constexpr std::size_t kMaxFrames = 64;

// One controller's value on each frame of the run: data[t * stride] (stride
// 0 for a value that holds over the run).
struct Series {
    const float* data;
    std::size_t stride;
    float at(std::size_t t) const noexcept { return data[t * stride]; }
};

// Controller values the voice sees on each frame of the run.
struct ControllerFrames {
    Series mod_wheel;
    Series pitch_bend;
    Series cc10;
    Series cc7;
};

// Where the run lies in the render call: the call's transport seconds and
// tempo, and the run's first frame within the call (tempo-synced LFOs read
// the time of every frame).
struct Timing {
    double call_seconds;
    float tempo_bpm;
    std::uint64_t first_frame;
};

// Whether the voice's state lets this render take it.
bool takes(const voice::SynthVoice& v) noexcept;

// Renders frames 0..n-1 (n <= kMaxFrames) of a voice that takes() accepts,
// adding into left/right, and advances its state. A voice that finishes
// during the run is deactivated at that frame.
void render(voice::SynthVoice& v, const ControllerFrames& controllers, const Timing& timing, float sample_rate,
            float* left, float* right, std::size_t n) noexcept;

}  // namespace synth::voice_block
