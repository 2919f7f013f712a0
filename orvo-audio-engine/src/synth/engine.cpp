/*
 * Sets the synth block's starting values and returns parts of it to them: voices and counts
 * through configure, controllers through reset_controllers, which the constructor also runs, and
 * the telemetry record when its focus moves.
 */
#include "synth/engine.h"

#include <algorithm>

namespace synth::engine {

SynthEngine::SynthEngine() noexcept {
    for (auto& p : track_patches) p = track_patch::default_patch();
    reset_controllers();
}

void SynthEngine::configure(std::uint32_t max_voices) noexcept {
    voice_limit = std::clamp<std::uint32_t>(max_voices, 1, SYNTH_VOICE_CAPACITY);
    for (auto& v : voices) v = voice::idle_voice();
    active_voice_count = 0;
    steal_count = 0;
    telemetry.reset();
}

void SynthEngine::reset_controllers() noexcept {
    mod_wheel.fill(0.0f);
    pitch_bend.fill(0.0f);
    cc10_level.fill(1.0f);
    cc7_level.fill(1.0f);
    mod_wheel_smoothing.fill(ControllerSmoother{0.0f, 0.0f, 0.0f});
    pitch_bend_smoothing.fill(ControllerSmoother{0.0f, 0.0f, 0.0f});
    // Levels rest at 1, unlike the wheel and bend at 0; current equals target, so no glide is left
    // over.
    cc10_smoothing.fill(ControllerSmoother{1.0f, 1.0f, 0.0f});
    cc7_smoothing.fill(ControllerSmoother{1.0f, 1.0f, 0.0f});
}

void SynthEngine::set_telemetry_focus(std::uint32_t track_id) noexcept {
    if (track_id == telemetry_focus_track) return;
    telemetry_focus_track = track_id;
    telemetry.reset();
}

}  // namespace synth::engine
