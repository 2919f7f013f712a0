#pragma once
// One-pole smoothing of the voice parameters that glide on live patch changes.
// Threads: the smoothers belong to their voice on the render thread;
// smooth_step is pure, any thread.
#include <array>
#include <cstddef>

namespace synth_params {

// x moves toward y by x' = y + c (x - y); c <= 0 jumps; within 1e-6 it lands.
inline void smooth_step(float& x, float y, float c) noexcept {
    if (c <= 0.0f) {
        x = y;
        return;
    }
    const float d = x - y;
    if (d < 1e-6f && d > -1e-6f) {
        x = y;
        return;
    }
    const float n = y + c * d;
    const float e = n - y;
    x = (e < 1e-6f && e > -1e-6f) ? y : n;
}

struct Smoother {
    float value = 0.0f;
    float target = 0.0f;
    float coefficient = 0.0f;
};

// Smoother order; the cutoff glides in the log domain.
enum Param : std::size_t {
    MASTER_LEVEL = 0,
    OSC_A_LEVEL,
    OSC_B_LEVEL,
    OSC_A_MORPH,
    OSC_B_MORPH,
    SUB_LEVEL,
    NOISE_LEVEL,
    CUTOFF,
    Q,
    PARAM_COUNT,
};

struct VoiceParamSmoothers {
    std::array<Smoother, PARAM_COUNT> smoothers{};

    // One step of every smoother; out receives the new values.
    void advance(std::array<float, PARAM_COUNT>& out) noexcept;
    void set_coefficients(float c) noexcept {
        for (auto& s : smoothers) s.coefficient = c;
    }
};

}  // namespace synth_params
