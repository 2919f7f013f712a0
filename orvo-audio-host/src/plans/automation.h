#pragma once
// Automation lanes of a playback plan: their records, the target writer (whose
// text is also a target's identity), the fixed parameter catalogue and the lane
// checks run by the plan validation.
// Threads: value types and pure functions, any thread (the plan worker
// and control threads).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace playback_plan {
struct PlaybackPlan;
struct PlaybackPlanValidationError;
}  // namespace playback_plan

namespace automation {

enum class AutomationCurve : std::uint8_t { Linear, Step };

struct AutomationPoint {
    double time_beats = 0.0;
    double value = 0.0;
    std::optional<AutomationCurve> curve_to_next;  // absent is evaluated as linear
    bool operator==(const AutomationPoint&) const = default;
};

// Variants of a target.
namespace automation_target {
struct Master {
    static constexpr std::string_view KIND_NAME = "master";
    std::string param;
    bool operator==(const Master&) const = default;
};
struct Track {
    static constexpr std::string_view KIND_NAME = "track";
    std::string track_id;
    std::string param;
    bool operator==(const Track&) const = default;
};
struct Effect {
    static constexpr std::string_view KIND_NAME = "effect";
    std::string track_id;
    std::uint32_t slot = 0;
    std::string param;
    bool operator==(const Effect&) const = default;
};
struct Instrument {
    static constexpr std::string_view KIND_NAME = "instrument";
    std::string track_id;
    std::string param;
    bool operator==(const Instrument&) const = default;
};
struct Midi {
    static constexpr std::string_view KIND_NAME = "midi";
    std::string track_id;
    std::uint8_t controller = 0;
    bool operator==(const Midi&) const = default;
};
}  // namespace automation_target

struct AutomationTarget {
    using Master = automation_target::Master;
    using Track = automation_target::Track;
    using Effect = automation_target::Effect;
    using Instrument = automation_target::Instrument;
    using Midi = automation_target::Midi;
    std::variant<Master, Track, Effect, Instrument, Midi> value;

    bool operator==(const AutomationTarget&) const = default;

    // The "kind" tag of the variant.
    std::string_view kind() const;
    // The target's track_id; none for a master target.
    const std::string* target_track_id() const;
    // Compact JSON: "kind" first, then the variant's keys in order.
    std::string to_json() const;
    AutomationTarget clone() const { return *this; }
};

struct PlaybackAutomationLane {
    std::string lane_id;
    std::optional<std::string> track_id;
    AutomationTarget target;
    std::vector<AutomationPoint> points;
    std::optional<bool> enabled;  // absent counts as enabled
    bool operator==(const PlaybackAutomationLane&) const = default;
};

// One record of the parameter catalogue (static data).
struct ParamSpec {
    std::string_view id;
    std::string_view label;
    std::string_view unit;  // "dB", "normalized", "Hz", "seconds", "enum" or "midi"
    double min;
    double max;
    double default_value;  // `default` of the record
    // 1: 0 track volume, 1 track pan, 2 master gain, 3 effect, 4 instrument/MIDI.
    // 2: interpolation, 0 linear, 1 logarithmic (geometric for "Hz"), 2 stepped.
    // 3 and 4: carried to the evaluator unchanged.
    std::array<std::uint8_t, 4> flags;
};

// The catalogue record a target names, given the effect kind in its slot and
// the instrument kind ("sampler" or "synth") of its track; nullptr for none.
const ParamSpec* lookup_param_spec_for_lane(const AutomationTarget& target, std::optional<std::string_view> effect_kind,
                                            std::optional<std::string_view> instrument_kind);

// The lane checks of the plan validation, in their fixed order.
std::optional<playback_plan::PlaybackPlanValidationError> validate_automation_lanes(
    const playback_plan::PlaybackPlan& plan);

// Document writing (steps of the plan writer); the reading is automation_json's.
void append_json(std::string& out, const AutomationTarget& target);
void append_json(std::string& out, const PlaybackAutomationLane& lane);

}  // namespace automation
