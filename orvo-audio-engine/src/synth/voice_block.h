#pragma once
// A synth voice rendered over a run of frames at once, for the voices whose
// state allows it (settled smoothers and routes, no crossfade or transition
// running, wavetable oscillators, routes that leave the LFO rates and phases
// and the unison detune alone). Per-frame values (envelopes, LFOs, route sums,
// the filter's cutoff and coefficients) are worked out for the whole run in
// loops the compiler vectorises, then the oscillators and the filter run;
// the result is the per-sample render's, frame for frame, within rounding.
#include <array>
#include <cstddef>
#include <cstdint>

#include "synth/voice.h"

namespace synth::voice_block {

// Longest run: every per-frame value of a run lives on the stack.
inline constexpr std::size_t MAX_FRAMES = 128;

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

// A voice's run up to its last stage (master level, filter, gain and pan),
// waiting to be finished beside other voices'.
struct PendingVoice {
    using Frames = std::array<float, MAX_FRAMES>;
    voice::SynthVoice* voice = nullptr;
    float* left = nullptr;
    float* right = nullptr;
    std::size_t n = 0;
    bool filtering = false;
    // The filter output as (x_part * x + band_part * k * band) + low_part * low.
    float x_part = 1.0f;
    float band_part = 0.0f;
    float low_part = 0.0f;
    bool pan_moves = false;
    float pan_left = 1.0f;  // when the pan holds
    float pan_right = 1.0f;
    // r holds the frames of l (before the master level) and the filter's two
    // channels the same state: the left channel alone is filtered, and
    // stands for both.
    bool mono = false;
    Frames l{};  // the voice signal times the master level; the finished frames afterwards
    Frames r{};
    Frames k{};  // the coefficients in force on each frame
    Frames a1{};
    Frames a2{};
    Frames a3{};
    Frames gain{};
    Frames pan_l{};  // when the pan moves
    Frames pan_r{};
};

// Renders the runs of voices that takes() accepts. Their last stage runs
// for up to eight voices side by side, so a voice's frames may be added into
// left/right only at the eighth voice or at flush(); the voices are added in
// the order they came, as one by one.
class VoiceGroup {
public:
    static constexpr std::size_t WIDTH = 8;

    // Renders frames 0..n-1 (n <= MAX_FRAMES) of the voice, adding into
    // left/right (now or at the next flush), and advances its state. A voice
    // that finishes during the run is deactivated at that frame.
    void render(voice::SynthVoice& v, const ControllerFrames& controllers, const Timing& timing, float sample_rate,
                float* left, float* right, std::size_t n) noexcept;

    // Finishes and adds every waiting voice.
    void flush() noexcept;

private:
    std::array<PendingVoice, WIDTH> pending_{};
    std::size_t count_ = 0;
};

}  // namespace synth::voice_block
