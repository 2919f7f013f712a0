#pragma once
// The synth part of the voice engines block: voice slots, per-track patches,
// controllers, transport pairs and counters. Fixed capacities, no allocation.
// Owned by whichever thread owns the enclosing voice engines block.
#include <array>
#include <cstdint>
#include <optional>

#include "synth/telemetry.h"
#include "synth/track_patch.h"
#include "synth/voice.h"

namespace synth::engine {

inline constexpr std::uint32_t SYNTH_VOICE_CAPACITY = 128;
inline constexpr std::uint32_t TRACK_PATCH_COUNT = 64;    // track ids 0..63
inline constexpr std::uint32_t CONTROLLER_CHANNELS = 64;  // indexed by synth track id

// One-pole smoothing of a controller value; the synth render advances it.
struct ControllerSmoother {
    float current = 0.0f;
    float target = 0.0f;
    float coefficient = 0.0f;
};

// Transport position as seen by the synth: seconds (>= 0) and tempo in BPM (20..999).
struct TransportPair {
    double seconds = 0.0;
    float tempo_bpm = 120.0f;
};

struct SynthEngine {
    std::array<voice::SynthVoice, SYNTH_VOICE_CAPACITY> voices{};
    std::array<track_patch::StoredTrackPatch, TRACK_PATCH_COUNT> track_patches{};
    std::optional<telemetry::SynthModTelemetry> telemetry;
    std::uint64_t voice_limit = SYNTH_VOICE_CAPACITY;  // leading slots voice allocation may use

    // Controller values per channel; the runtime commands clamp them
    // (mod wheel and levels 0..1, pitch bend -1..1).
    std::array<float, CONTROLLER_CHANNELS> mod_wheel{};
    std::array<float, CONTROLLER_CHANNELS> pitch_bend{};
    std::array<float, CONTROLLER_CHANNELS> cc10_level{};
    std::array<float, CONTROLLER_CHANNELS> cc7_level{};
    std::array<ControllerSmoother, CONTROLLER_CHANNELS> mod_wheel_smoothing{};
    std::array<ControllerSmoother, CONTROLLER_CHANNELS> pitch_bend_smoothing{};
    std::array<ControllerSmoother, CONTROLLER_CHANNELS> cc10_smoothing{};
    std::array<ControllerSmoother, CONTROLLER_CHANNELS> cc7_smoothing{};

    TransportPair mix_transport;      // written by the render loop before every mix segment
    TransportPair command_transport;  // written by the command applier before every command

    std::uint32_t active_voice_count = 0;
    std::uint32_t steal_count = 0;
    std::uint32_t note_on_counter = 0;        // stamps voices for age ordering, seeds them
    std::uint32_t telemetry_focus_track = 0;  // 0 = none

    SynthEngine() noexcept;

    // Voice limit = max_voices clamped to 1..128; every slot (whatever the
    // limit) back to the idle voice; active and steal counts 0; telemetry
    // emptied. Patches, controllers, note-on counter and transports stay.
    void configure(std::uint32_t max_voices) noexcept;

    // Controller values and smoothing records back to their construction defaults.
    void reset_controllers() noexcept;

    // Sets the telemetry focus track (0 = none); a change empties the telemetry record.
    void set_telemetry_focus(std::uint32_t track_id) noexcept;
};

}  // namespace synth::engine
