#pragma once
// The stored synth patch of one track id (0..63), the live update of the
// track's sounding voices when it changes, and named track parameters.
// Threads: set_track_param runs on the render thread that owns the
// engine (its commands are applied there); the rest is pure, any thread.
#include <cstdint>
#include <string_view>

#include "synth/patch.h"

namespace voice_engines {
struct VoiceEngines;
}

namespace synth::track_patch {

struct StoredTrackPatch {
    patch::SynthPatchSnapshot patch;  // values already clamped for the engine
    bool enabled = false;             // the slot holds a patch; false at the default patch
};

// The default patch every slot holds after construction and after a synth reset.
StoredTrackPatch default_patch() noexcept;

// The snapshot with the ranges the engine keeps applied (gain >= 0, levels,
// keytrack and velocity amounts 0..1, morph positions 0..3, Q 0.5..12).
patch::SynthPatchSnapshot clamped(const patch::SynthPatchSnapshot& p) noexcept;

// Crossfade and smoothing values of an update with a ramp in ms.
struct RampValues {
    bool valid = false;           // ramp is a positive finite number
    std::uint32_t crossfade = 1;  // samples, at least 1 (10 ms without a ramp)
    float smoothing = 0.0f;       // e^(-1/(r sr)) with a valid ramp, else 0 (values jump)
    float gain_coefficient = 0.0f;
};
RampValues ramp_values(float ramp_ms, float sample_rate) noexcept;

}  // namespace synth::track_patch

namespace synth {

// Changes one named parameter of a track ("filter.cutoffHz", "oscA.level",
// "lfo1.rateHz", "lfo1.depth") on the stored patch and the sounding voices.
void set_track_param(voice_engines::VoiceEngines& engine, std::uint32_t track, std::string_view name, float value,
                     float sample_rate, float ramp_ms) noexcept;

}  // namespace synth
