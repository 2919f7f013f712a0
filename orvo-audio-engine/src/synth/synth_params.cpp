/*
 * Moves each voice parameter smoother one step, gliding the cutoff by ratio rather than by
 * difference.
 */
#include "synth/synth_params.h"

#include <algorithm>
#include <cmath>

namespace synth_params {

void VoiceParamSmoothers::advance(std::array<float, PARAM_COUNT>& out) noexcept {
    for (std::size_t i = 0; i < PARAM_COUNT; ++i) {
        Smoother& s = smoothers[i];
        if (i == CUTOFF && s.value != s.target) {
            float lx = std::log(std::max(s.value, 1.0f));
            smooth_step(lx, std::log(std::max(s.target, 1.0f)), s.coefficient);
            s.value = std::exp(lx);
            // exp may miss the target by rounding; copying it ends the glide and the log work.
            if (lx == std::log(std::max(s.target, 1.0f))) s.value = s.target;
        } else {
            smooth_step(s.value, s.target, s.coefficient);
        }
        out[i] = s.value;
    }
}

}  // namespace synth_params
