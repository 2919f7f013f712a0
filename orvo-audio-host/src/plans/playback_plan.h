#pragma once
// The playback-plan document (schema 3, engine ABI 4): its records, the reader
// (object or positional form), the compact writer, and the validation that
// every plan passes before the engine sees it.
//
// Fields bear the names of their JSON keys, in snake_case. Effect descriptors
// and the synth patch are kept as JSON values, the sampler envelope/filter in
// their written form (one per event, so compact), for the engine runtime,
// which interprets them when it prepares the plan.
//
// Threads: value types and pure functions, any thread (the plan worker
// and control threads; never the render thread).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "plans/automation.h"
#include "plans/plan_value.h"
#include "plans/plan_tempo.h"

namespace playback_plan {

using json = nlohmann::json;

inline constexpr std::uint32_t SCHEMA_VERSION = 3;
inline constexpr std::uint32_t ENGINE_ABI_VERSION = 4;
// Bound on a plan text and on the plan as written back, in bytes.
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 67'108'864;
inline constexpr std::size_t MAX_TEMPO_SEGMENTS = 256;
inline constexpr std::size_t MAX_TRACKS = 256;
inline constexpr std::size_t MAX_EFFECTS_PER_TRACK = 32;
inline constexpr std::size_t MAX_SAMPLE_HANDLES = 1024;
inline constexpr std::size_t MAX_EVENT_LANES = 512;
inline constexpr std::size_t MAX_LANE_EVENTS = 65'536;
inline constexpr std::size_t MAX_TOTAL_EVENTS = 65'536;
inline constexpr std::size_t MAX_AUTOMATION_LANES = 256;
inline constexpr std::size_t MAX_AUTOMATION_POINTS = 512;
// Beat positions (tempo segments, lanes, note starts, automation points) lie
// within 0..MAX_BEAT.
using plan_tempo::MAX_BEAT;
// +24 dB as a linear factor (compared at single precision, the gains' width).
inline constexpr float MAX_GAIN = 15.848932f;

using plan_tempo::PlaybackTempoMapSegment;

struct PlaybackSampleHandleRef {
    std::string asset_id;
    std::uint32_t buffer_id = 0;
    bool operator==(const PlaybackSampleHandleRef&) const = default;
};

// Variants of the instrument program (outside the record so that their
// member defaults are usable inside it).
namespace instrument_program {
struct Sampler {
    static constexpr std::string_view KIND_NAME = "sampler";
    std::string preset_id;
    std::vector<PlaybackSampleHandleRef> sample_handles;
    bool operator==(const Sampler&) const = default;
};
struct Synth {
    static constexpr std::string_view KIND_NAME = "synth";
    std::string preset_id;
    json patch;  // null is kept as JSON null
    bool operator==(const Synth&) const = default;
};
struct Audio {
    static constexpr std::string_view KIND_NAME = "audio";
    bool operator==(const Audio&) const = default;
};
}  // namespace instrument_program

struct PlaybackInstrumentProgram {
    using Sampler = instrument_program::Sampler;
    using Synth = instrument_program::Synth;
    using Audio = instrument_program::Audio;
    std::variant<Sampler, Synth, Audio> value;

    bool operator==(const PlaybackInstrumentProgram&) const = default;
    // "sampler", "synth" or "audio".
    std::string_view kind() const;
};

// Variants of a lane event.
namespace lane_event {
struct Sampler {
    static constexpr std::string_view KIND_NAME = "sampler";
    std::string event_id;
    std::string key;
    std::uint8_t pitch = 0;
    double start_beats = 0.0;
    double duration_beats = 0.0;
    std::uint8_t velocity = 0;
    std::uint32_t buffer_id = 0;
    std::uint32_t voice_id = 0;
    double playback_rate = 1.0;
    std::optional<float> gain;  // without it the gain derives from velocity
    double start_frame = 0.0;
    double pan = 0.0;
    std::optional<double> left_pan;
    std::optional<double> right_pan;
    std::optional<std::uint32_t> loop_start_frame;
    std::optional<std::uint32_t> loop_end_frame;
    std::optional<plan_value::PlanValue> envelope;  // free-form, never JSON null when present
    std::optional<plan_value::PlanValue> filter;
    std::optional<std::string> release_of;
    bool operator==(const Sampler&) const = default;
};
struct Synth {
    static constexpr std::string_view KIND_NAME = "synth";
    std::string event_id;
    std::string key;
    std::uint8_t pitch = 0;
    double start_beats = 0.0;
    double duration_beats = 0.0;
    std::uint8_t velocity = 0;
    std::uint32_t voice_id = 0;
    double frequency_hz = 0.0;
    bool operator==(const Synth&) const = default;
};
struct AudioRegion {
    static constexpr std::string_view KIND_NAME = "audioRegion";
    std::string event_id;
    std::string key;
    std::uint32_t buffer_id = 0;
    std::uint32_t voice_id = 0;
    double timeline_start_seconds = 0.0;
    double source_start_seconds = 0.0;
    double duration_seconds = 0.0;
    float gain = 1.0f;
    bool reverse = false;
    double fade_in_seconds = 0.0;
    double fade_out_seconds = 0.0;
    double crossfade_in_seconds = 0.0;
    double crossfade_out_seconds = 0.0;
    bool allow_declick_in = true;
    bool allow_declick_out = true;
    bool operator==(const AudioRegion&) const = default;
};
}  // namespace lane_event

struct PlaybackLaneEvent {
    using Sampler = lane_event::Sampler;
    using Synth = lane_event::Synth;
    using AudioRegion = lane_event::AudioRegion;
    std::variant<Sampler, Synth, AudioRegion> value;

    bool operator==(const PlaybackLaneEvent&) const = default;
    // Reads one event (object or positional form); none on any mismatch.
    static std::optional<PlaybackLaneEvent> deserialize(const json& value);
    // "sampler", "synth" or "audioRegion".
    std::string_view kind() const;
    const std::string& event_id() const;
    const std::string& key() const;
    std::uint32_t voice_id() const;
};

struct PlaybackEventLane {
    std::string clip_id;
    double content_offset_beats = 0.0;
    double start_beat = 0.0;
    double length_beats = 0.0;
    std::vector<PlaybackLaneEvent> events;
    bool operator==(const PlaybackEventLane&) const = default;
    // Reads one lane with its events; none on any mismatch.
    static std::optional<PlaybackEventLane> deserialize(const json& value);
};

struct PlaybackPlanTrack {
    std::string track_id;
    std::uint32_t engine_track_id = 0;
    double gain = 1.0;
    double pan = 0.0;
    bool mute = false;
    bool solo = false;
    std::vector<json> effects;  // slot order; JSON null is an empty slot
    std::optional<std::uint32_t> latency_samples;
    std::optional<double> pdc_delay_seconds;
    PlaybackInstrumentProgram instrument;
    std::vector<PlaybackEventLane> event_lanes;
    bool operator==(const PlaybackPlanTrack&) const = default;
};

struct PlaybackPlan {
    std::uint32_t schema_version = 0;
    std::uint32_t engine_abi_version = 0;
    std::string revision_id;
    std::vector<PlaybackTempoMapSegment> tempo_map;
    std::vector<PlaybackPlanTrack> tracks;
    std::vector<automation::PlaybackAutomationLane> automation_lanes;

    bool operator==(const PlaybackPlan&) const = default;

    // Reads the records only (no value checks); none on any mismatch.
    static std::optional<PlaybackPlan> deserialize(const json& value);
    // Compact JSON in declaration order; does not fail.
    std::string to_json() const;
    PlaybackPlan clone() const { return *this; }
};

struct PlaybackPlanValidationError {
    // In the order of the fixed message table.
    enum class Kind : std::uint8_t {
        Malformed,                 // "playback plan object is malformed"
        SchemaVersionMismatch,     // n1: the document's value
        EngineAbiVersionMismatch,  // n1: the document's value
        InvalidRevisionId,
        EmptyTempoMap,
        TooManyTempoSegments,
        TempoMapUnordered,
        TempoMapStart,
        TooManyTracks,
        DuplicateEngineTrackId,  // n1: the id
        TooManyEventLanes,       // s1: trackId
        TooManyLaneEvents,       // s1: trackId, s2: clipId, n1: count
        TooManyTotalEvents,      // n1: total
        PayloadTooLarge,         // n1: length
        EmptyTrackId,
        InvalidClipId,     // s1: clipId
        InvalidEventId,    // s1: eventId
        InvalidEventKey,   // s1: trackId, s2: eventId
        DuplicateVoiceId,  // s1: trackId, n1: voiceId
        DuplicateEventId,  // s1: trackId, s2: eventId
        InvalidAssetId,    // s1: assetId
        OutOfRange,        // field
        DurationOutOfRange,
        BpmOutOfRange,
        PitchOutOfRange,
        VelocityOutOfRange,
        InvalidEventField,     // s1: trackId, s2: eventId, field
        TooManySampleHandles,  // s1: trackId
        TooManyEffects,        // s1: trackId
        EmptyPresetId,
        TooManyAutomationLanes,   // n1: count
        TooManyAutomationPoints,  // s1: laneId
        EmptyLaneId,
        DuplicateLaneId,            // s1: laneId
        UnknownAutomationTarget,    // s1: laneId
        InvalidLaneTrackId,         // s1: laneId
        UnknownLaneTrack,           // s1: laneId, s2: target trackId
        DuplicateAutomationTarget,  // s1: laneId
        UnsortedAutomationPoints,   // s1: laneId
        PointValueOutOfBounds,      // s1: laneId
    };

    Kind kind = Kind::Malformed;
    std::string s1{};
    std::string s2{};
    std::uint64_t n1 = 0;
    std::string_view field{};  // static field name

    bool operator==(const PlaybackPlanValidationError&) const = default;

    std::string message() const;
    // Reply code of plan requests: "invalid_request", "unsupported_version"
    // or "payload_too_large".
    std::string_view reply_code() const;
    // False only for the two version mismatches.
    bool recoverable() const;
};

// Reads, validates and measures a plan given as a JSON value (not modified).
std::expected<PlaybackPlan, PlaybackPlanValidationError> parse_playback_plan(const json& value);
// A plan file's text: size bound first, then parsed under the plan text rules.
std::expected<PlaybackPlan, PlaybackPlanValidationError> parse_playback_plan_json(std::string_view text);
// The same for a text the plan may keep (its event values may stand in it).
std::expected<PlaybackPlan, PlaybackPlanValidationError> parse_playback_plan_json(
    std::shared_ptr<const std::string> text);

// 1 to 128 bytes; first an ASCII letter or digit; then letters, digits, '-', '_'.
bool is_stable_id(std::string_view text);
std::optional<PlaybackPlanValidationError> validate_instrument(const PlaybackInstrumentProgram& instrument,
                                                               const std::string& track_id);
std::optional<PlaybackPlanValidationError> validate_lane_event(const PlaybackLaneEvent& event,
                                                               const std::string& track_id);
std::optional<PlaybackPlanValidationError> validate_playback_rate(double rate, const std::string& track_id,
                                                                  const std::string& event_id);

// Every sample-buffer id the tracks reference (sampler handles, sampler and
// region events, sample-mode oscillators of synth patches).
std::unordered_set<std::uint32_t> collect_playback_plan_buffer_ids(const std::vector<PlaybackPlanTrack>& tracks);

// Record readers (used by the document reader, also for positional forms).
bool read_tempo_segment(const json& v, PlaybackTempoMapSegment& out);  // the tempo map's own namespace holds no JSON
bool read(const json& v, PlaybackSampleHandleRef& out);
bool read(const json& v, PlaybackInstrumentProgram& out);
bool read(const json& v, PlaybackLaneEvent& out);
bool read(const json& v, PlaybackEventLane& out);
bool read(const json& v, PlaybackPlanTrack& out);
bool read(const json& v, PlaybackPlan& out);

}  // namespace playback_plan
