/*
 * Turns JSON, given as a parsed value or as text, into a checked PlaybackPlan or a single typed
 * error, and gathers the buffer ids that tracks refer to. A parsed value goes through the nested
 * read functions, while text goes to plan_text_reader; both paths meet in check_read_plan. That
 * step turns a failed read into Malformed, runs the validators, and last measures the plan as it
 * would be written. Validators stop at the first failure, so the order of their checks decides
 * which error a caller sees. Engine track ids and the event total are shared across tracks; voice
 * and event ids are tracked per track.
 */
#include "plans/playback_plan.h"

#include <cmath>
#include <type_traits>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "plans/automation_json.h"
#include "plans/plan_json.h"
#include "plans/plan_text_reader.h"
#include "plans/plan_writer.h"
#include "support/utf8_text.h"

namespace playback_plan {

using plan_json::defaulted;
using plan_json::defaulted_with;
using plan_json::optional;
using plan_json::read;
using plan_json::RecordFields;
using plan_json::required;
using plan_json::required_with;
using plan_json::TaggedRecord;

// ---------------------------------------------------------------------------
// Variant accessors

std::string_view PlaybackInstrumentProgram::kind() const {
    // The name comes from the static KIND_NAME of whichever alternative is held, so a new
    // alternative must define one or this no longer compiles.
    return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::KIND_NAME; }, value);
}

std::string_view PlaybackLaneEvent::kind() const {
    return std::visit([](const auto& e) { return std::decay_t<decltype(e)>::KIND_NAME; }, value);
}

// The explicit reference return type matters: without it the lambda would return a copy, and the
// caller would get a reference to a dead temporary. validate_track also keeps views into the
// returned string, which works only because it is the event's own.
const std::string& PlaybackLaneEvent::event_id() const {
    return std::visit([](const auto& e) -> const std::string& { return e.event_id; }, value);
}

const std::string& PlaybackLaneEvent::key() const {
    return std::visit([](const auto& e) -> const std::string& { return e.key; }, value);
}

// Works without a branch per kind because all the alternatives carry a voice_id member; an event
// type without one would not compile here.
std::uint32_t PlaybackLaneEvent::voice_id() const {
    return std::visit([](const auto& e) { return e.voice_id; }, value);
}

// ---------------------------------------------------------------------------
// Reading

bool read_tempo_segment(const json& v, PlaybackTempoMapSegment& out) {
    // The chain stops at the first field that fails, so out may be left partly filled and is
    // meaningful only when the result is true. The other field readers below work the same way.
    // Each key has its own index, counted from 0, and the counts given to open must change
    // together with the list.
    auto f = RecordFields::open(v, 4, 4);
    return f && required(*f, "startBeat", 0, out.start_beat) && required(*f, "bpm", 1, out.bpm) &&
           required(*f, "timeSignatureNumerator", 2, out.time_signature_numerator) &&
           required(*f, "timeSignatureDenominator", 3, out.time_signature_denominator);
}

namespace {
// Gives the array read the two-argument shape that required_with is handed for tempoMap in the
// plan reader, since tempo segments have a named reader and no read overload here.
bool read_tempo_map(const json& v, std::vector<PlaybackTempoMapSegment>& out) {
    return plan_json::read_array_with(v, out, read_tempo_segment);
}
}  // namespace

bool read(const json& v, PlaybackSampleHandleRef& out) {
    auto f = RecordFields::open(v, 2, 2);
    return f && required(*f, "assetId", 0, out.asset_id) && required(*f, "bufferId", 1, out.buffer_id);
}

// Picks the alternative by its tag and fills a local one first, moving it into out only after
// every field was read. A failure therefore leaves out as it was, never half one kind and half
// another.
bool read(const json& v, PlaybackInstrumentProgram& out) {
    auto tagged = TaggedRecord::open(v);
    if (!tagged) return false;
    const std::string& tag = tagged->tag();
    if (tag == "sampler") {
        PlaybackInstrumentProgram::Sampler s;
        auto f = tagged->fields(2, 2);
        if (!f || !required(*f, "presetId", 0, s.preset_id) || !required(*f, "sampleHandles", 1, s.sample_handles))
            return false;
        out.value = std::move(s);
        return true;
    }
    if (tag == "synth") {
        PlaybackInstrumentProgram::Synth s;
        // The tag is not counted among the fields: this record has two keys of its own, numbered 0
        // and 1.
        auto f = tagged->fields(2, 2);
        if (!f || !required(*f, "presetId", 0, s.preset_id) || !required(*f, "patch", 1, s.patch)) return false;
        out.value = std::move(s);
        return true;
    }
    if (tag == "audio") {
        // No keys of its own: whatever stands beside the tag is ignored.
        if (!tagged->fields(0, 0)) return false;
        out.value = PlaybackInstrumentProgram::Audio{};
        return true;
    }
    // An unknown tag refuses the record, so out never passes for a successfully read instrument of
    // some default kind.
    return false;
}

namespace {

// A JSON-valued optional field: JSON null is the same as a missing key.
bool optional_value(const RecordFields& f, std::string_view key, std::size_t index,
                    std::optional<plan_value::PlanValue>& out) {
    // Cannot fail: a value of any JSON shape is taken as it is, so code that uses the envelope or
    // filter must check the shape itself. Clearing out in the null case keeps an earlier value
    // from surviving.
    const json* v = f.get(key, index);
    if (v == nullptr || v->is_null()) {
        out.reset();
        return true;
    }
    out = plan_value::PlanValue(*v);
    return true;
}

bool read_sampler(const TaggedRecord& t, PlaybackLaneEvent::Sampler& e) {
    // Nineteen fields numbered 0 to 18, without the tag. Absent fields are treated in two ways:
    // startFrame and pan become 0.0, while gain, leftPan, the loop frames and the like stay empty,
    // so later code can tell "not given" from a given number. validate_sampler_event relies on
    // this when it checks gain only if present.
    auto f = t.fields(19, 19);
    return f && required(*f, "eventId", 0, e.event_id) && required(*f, "key", 1, e.key) &&
           required(*f, "pitch", 2, e.pitch) && required(*f, "startBeats", 3, e.start_beats) &&
           required(*f, "durationBeats", 4, e.duration_beats) && required(*f, "velocity", 5, e.velocity) &&
           required(*f, "bufferId", 6, e.buffer_id) && required(*f, "voiceId", 7, e.voice_id) &&
           required(*f, "playbackRate", 8, e.playback_rate) && optional(*f, "gain", 9, e.gain) &&
           defaulted(*f, "startFrame", 10, e.start_frame, 0.0) && defaulted(*f, "pan", 11, e.pan, 0.0) &&
           optional(*f, "leftPan", 12, e.left_pan) && optional(*f, "rightPan", 13, e.right_pan) &&
           optional(*f, "loopStartFrame", 14, e.loop_start_frame) &&
           optional(*f, "loopEndFrame", 15, e.loop_end_frame) && optional_value(*f, "envelope", 16, e.envelope) &&
           optional_value(*f, "filter", 17, e.filter) && optional(*f, "releaseOf", 18, e.release_of);
}

// A synth event carries no bufferId, which is why collect_playback_plan_buffer_ids passes over
// this kind; its buffers can come only from the instrument's patch.
bool read_synth(const TaggedRecord& t, PlaybackLaneEvent::Synth& e) {
    auto f = t.fields(8, 8);
    return f && required(*f, "eventId", 0, e.event_id) && required(*f, "key", 1, e.key) &&
           required(*f, "pitch", 2, e.pitch) && required(*f, "startBeats", 3, e.start_beats) &&
           required(*f, "durationBeats", 4, e.duration_beats) && required(*f, "velocity", 5, e.velocity) &&
           required(*f, "voiceId", 6, e.voice_id) && required(*f, "frequencyHz", 7, e.frequency_hz);
}

// Regions are placed in seconds where the other two kinds use beats, and none of their fields is
// optional or defaulted: a region without fades must still write them as zero.
bool read_region(const TaggedRecord& t, PlaybackLaneEvent::AudioRegion& e) {
    auto f = t.fields(15, 15);
    return f && required(*f, "eventId", 0, e.event_id) && required(*f, "key", 1, e.key) &&
           required(*f, "bufferId", 2, e.buffer_id) && required(*f, "voiceId", 3, e.voice_id) &&
           required(*f, "timelineStartSeconds", 4, e.timeline_start_seconds) &&
           required(*f, "sourceStartSeconds", 5, e.source_start_seconds) &&
           required(*f, "durationSeconds", 6, e.duration_seconds) && required(*f, "gain", 7, e.gain) &&
           required(*f, "reverse", 8, e.reverse) && required(*f, "fadeInSeconds", 9, e.fade_in_seconds) &&
           required(*f, "fadeOutSeconds", 10, e.fade_out_seconds) &&
           required(*f, "crossfadeInSeconds", 11, e.crossfade_in_seconds) &&
           required(*f, "crossfadeOutSeconds", 12, e.crossfade_out_seconds) &&
           required(*f, "allowDeclickIn", 13, e.allow_declick_in) &&
           required(*f, "allowDeclickOut", 14, e.allow_declick_out);
}

}  // namespace

// Same scheme as the instrument reader: the event is built in a local and moved into out once
// complete, and an unknown tag is a failure. A kind added here also needs a branch in
// validate_lane_event.
bool read(const json& v, PlaybackLaneEvent& out) {
    auto tagged = TaggedRecord::open(v);
    if (!tagged) return false;
    const std::string& tag = tagged->tag();
    if (tag == "sampler") {
        PlaybackLaneEvent::Sampler e;
        if (!read_sampler(*tagged, e)) return false;
        out.value = std::move(e);
        return true;
    }
    if (tag == "synth") {
        PlaybackLaneEvent::Synth e;
        if (!read_synth(*tagged, e)) return false;
        out.value = std::move(e);
        return true;
    }
    if (tag == "audioRegion") {
        PlaybackLaneEvent::AudioRegion e;
        if (!read_region(*tagged, e)) return false;
        out.value = std::move(e);
        return true;
    }
    return false;
}

bool read(const json& v, PlaybackEventLane& out) {
    auto f = RecordFields::open(v, 5, 5);
    return f && required(*f, "clipId", 0, out.clip_id) &&
           required(*f, "contentOffsetBeats", 1, out.content_offset_beats) &&
           required(*f, "startBeat", 2, out.start_beat) && required(*f, "lengthBeats", 3, out.length_beats) &&
           required(*f, "events", 4, out.events);
}

// Only latencySamples and pdcDelaySeconds may be absent. Instrument and event lanes are read
// through the overloads above, so a bad field in one event fails the track, and with it the plan.
bool read(const json& v, PlaybackPlanTrack& out) {
    auto f = RecordFields::open(v, 11, 11);
    return f && required(*f, "trackId", 0, out.track_id) && required(*f, "engineTrackId", 1, out.engine_track_id) &&
           required(*f, "gain", 2, out.gain) && required(*f, "pan", 3, out.pan) && required(*f, "mute", 4, out.mute) &&
           required(*f, "solo", 5, out.solo) && required(*f, "effects", 6, out.effects) &&
           optional(*f, "latencySamples", 7, out.latency_samples) &&
           optional(*f, "pdcDelaySeconds", 8, out.pdc_delay_seconds) && required(*f, "instrument", 9, out.instrument) &&
           required(*f, "eventLanes", 10, out.event_lanes);
}

bool read(const json& v, PlaybackPlan& out) {
    // Six fields of which five are required: automationLanes is last and falls back to an empty
    // list. Version numbers are only read here; comparing them is left to validate_plan, so a
    // mismatch gets its own error.
    auto f = RecordFields::open(v, 6, 5);
    return f && required(*f, "schemaVersion", 0, out.schema_version) &&
           required(*f, "engineAbiVersion", 1, out.engine_abi_version) &&
           required(*f, "revisionId", 2, out.revision_id) &&
           required_with(*f, "tempoMap", 3, out.tempo_map, read_tempo_map) && required(*f, "tracks", 4, out.tracks) &&
           defaulted_with(*f, "automationLanes", 5, out.automation_lanes, {}, automation_json::read_lanes);
}

namespace {

// The overload of read is chosen by the record type. A partly filled record is dropped on failure,
// and nullopt carries no reason, so a caller can report no more than that the plan is malformed.
template <typename Record>
std::optional<Record> read_record(const json& value) {
    Record record;
    if (!read(value, record)) return std::nullopt;
    return record;
}

}  // namespace

std::optional<PlaybackLaneEvent> PlaybackLaneEvent::deserialize(const json& value) {
    return read_record<PlaybackLaneEvent>(value);
}

std::optional<PlaybackEventLane> PlaybackEventLane::deserialize(const json& value) {
    return read_record<PlaybackEventLane>(value);
}

std::optional<PlaybackPlan> PlaybackPlan::deserialize(const json& value) { return read_record<PlaybackPlan>(value); }

std::string PlaybackPlan::to_json() const { return plan_writer::write_plan(*this); }

// ---------------------------------------------------------------------------
// Messages

std::string PlaybackPlanValidationError::message() const {
    using K = Kind;
    // A plan (a file up to 64 MiB) may carry ids of any length: only a part is quoted.
    const std::string q1 = utf8_text::quote_part(s1);
    // Both parts are prepared before the switch, whatever the kind, so any case can use them.
    // Quote ids through q1 and q2 in new messages too, never s1 or s2 directly, or the message
    // length is unbounded again.
    const std::string q2 = utf8_text::quote_part(s2);
    // The meaning of s1, s2 and n1 depends on the kind. For TooManyLaneEvents they are track, clip
    // and the count found; for UnknownLaneTrack s1 is the lane and s2 the track it names; for
    // DuplicateVoiceId n1 is the id itself. Code that builds an error must fill the members its
    // case reads.
    switch (kind) {
        case K::Malformed: return "playback plan object is malformed";
        case K::SchemaVersionMismatch:
            return fmt::format("schemaVersion {} does not match playback plan schema {}", n1, SCHEMA_VERSION);
        case K::EngineAbiVersionMismatch:
            return fmt::format("engineAbiVersion {} does not match engine ABI {}", n1, ENGINE_ABI_VERSION);
        case K::InvalidRevisionId: return "revisionId is missing or invalid";
        case K::EmptyTempoMap: return "tempoMap must contain at least one segment";
        case K::TooManyTempoSegments: return fmt::format("tempoMap exceeds {} segments", MAX_TEMPO_SEGMENTS);
        case K::TempoMapUnordered: return "tempoMap segments must be ordered by non-decreasing startBeat";
        case K::TempoMapStart: return fmt::format("tempoMap must begin at beat {}", 0);
        case K::TooManyTracks: return fmt::format("tracks exceeds {}", MAX_TRACKS);
        case K::DuplicateEngineTrackId: return fmt::format("Duplicate engineTrackId {}", n1);
        case K::TooManyEventLanes: return fmt::format("track {} exceeds {} event lanes", q1, MAX_EVENT_LANES);
        case K::TooManyLaneEvents:
            return fmt::format("track {} clip {} has {} events (max {})", q1, q2, n1, MAX_LANE_EVENTS);
        case K::TooManyTotalEvents:
            return fmt::format("PlaybackPlan exceeds max total events ({}); found {}", MAX_TOTAL_EVENTS, n1);
        case K::PayloadTooLarge:
            return fmt::format("PlaybackPlan payload exceeds {} bytes ({})", MAX_PAYLOAD_BYTES, n1);
        case K::EmptyTrackId: return "trackId is missing or empty";
        case K::InvalidClipId: return fmt::format("invalid clipId {}", q1);
        case K::InvalidEventId: return fmt::format("invalid eventId {}", q1);
        case K::InvalidEventKey: return fmt::format("track {} event {} has invalid key", q1, q2);
        case K::DuplicateVoiceId: return fmt::format("track {} has duplicate voiceId {}", q1, n1);
        case K::DuplicateEventId: return fmt::format("track {} has duplicate eventId {}", q1, q2);
        case K::InvalidAssetId: return fmt::format("invalid assetId {}", q1);
        case K::OutOfRange: return fmt::format("{} is out of range", field);
        case K::DurationOutOfRange: return "durationBeats is out of range";
        // These limits repeat the ones written out in validate_tempo_map; change both together.
        case K::BpmOutOfRange: return fmt::format("bpm must be between {} and {}", 1, 999);
        case K::PitchOutOfRange: return "pitch must be between 0 and 127";
        case K::VelocityOutOfRange: return "velocity must be between 0 and 127";
        case K::InvalidEventField: return fmt::format("track {} event {} has invalid {}", q1, q2, field);
        case K::TooManySampleHandles: return fmt::format("track {} exceeds {} sample handles", q1, MAX_SAMPLE_HANDLES);
        case K::TooManyEffects: return fmt::format("track {} exceeds {} effects", q1, MAX_EFFECTS_PER_TRACK);
        case K::EmptyPresetId: return "presetId is missing or empty";
        case K::TooManyAutomationLanes:
            return fmt::format("automationLanes exceeds {} lanes ({})", MAX_AUTOMATION_LANES, n1);
        case K::TooManyAutomationPoints:
            return fmt::format("automation lane {} exceeds {} points", q1, MAX_AUTOMATION_POINTS);
        case K::EmptyLaneId: return "automation laneId is missing or empty";
        case K::DuplicateLaneId: return fmt::format("Duplicate automation laneId {}", q1);
        case K::UnknownAutomationTarget: return fmt::format("Unknown automation target for lane {}", q1);
        case K::InvalidLaneTrackId: return fmt::format("Invalid automation lane trackId for lane {}", q1);
        case K::UnknownLaneTrack: return fmt::format("Automation lane {} references unknown trackId {}", q1, q2);
        case K::DuplicateAutomationTarget: return fmt::format("Duplicate automation target for lane {}", q1);
        case K::UnsortedAutomationPoints:
            return fmt::format("Automation lane {} points must be sorted by timeBeats", q1);
        case K::PointValueOutOfBounds: return fmt::format("Automation lane {} point value out of ParamSpec bounds", q1);
    }
    // Reached only when kind holds a value that no case names. The switch has no default so that a
    // compiler can warn about a kind left out.
    return "playback plan object is malformed";
}

// Folds the many kinds into three codes. A new kind falls into invalid_request unless it is listed
// here.
std::string_view PlaybackPlanValidationError::reply_code() const {
    switch (kind) {
        case Kind::SchemaVersionMismatch:
        case Kind::EngineAbiVersionMismatch: return "unsupported_version";
        case Kind::PayloadTooLarge: return "payload_too_large";
        default: return "invalid_request";
    }
}

// Only the two version mismatches count as final. An oversized payload has a reply code of its own
// but is still recoverable, so the two methods do not group the kinds alike.
bool PlaybackPlanValidationError::recoverable() const {
    return kind != Kind::SchemaVersionMismatch && kind != Kind::EngineAbiVersionMismatch;
}

// ---------------------------------------------------------------------------
// Validation

namespace {

using Error = PlaybackPlanValidationError;
using Kind = PlaybackPlanValidationError::Kind;

// Exactly 1/128, a power of two, so the bound has no rounding error as a double and a duration of
// just that length passes.
constexpr double MIN_DURATION = 0.0078125;
constexpr double MAX_DURATION = 65'536.0;
constexpr double MAX_SECONDS = 86'400.0;
// 1/64, the reciprocal of the maximum 64: the rate may be halved or doubled six times from 1.0.
constexpr double MIN_PLAYBACK_RATE = 0.015625;
constexpr double MAX_PLAYBACK_RATE = 64.0;

// Both ends are allowed, so 0 and MAX_BEAT pass. NaN and the infinities fail at isfinite, before
// any comparison.
bool in_beat_range(double v) { return std::isfinite(v) && v >= 0.0 && v <= MAX_BEAT; }
// Unlike the range for positions, this one starts above zero, so an event or lane of zero beats is
// refused.
bool in_duration_range(double v) { return std::isfinite(v) && v >= MIN_DURATION && v <= MAX_DURATION; }
bool in_second_range(double v) { return std::isfinite(v) && v >= 0.0 && v <= MAX_SECONDS; }
bool valid_gain(float g) { return std::isfinite(g) && g >= 0.0f && g <= MAX_GAIN; }

Error error(Kind kind) { return Error{.kind = kind}; }
// Callers pass the field name as a literal, so the view stays valid however far the error travels.
Error out_of_range(std::string_view field) { return Error{.kind = Kind::OutOfRange, .field = field}; }
// Designated initialisers must follow the order in which the members are declared; those left out
// keep their defaults.
Error event_field(const std::string& track_id, const std::string& event_id, std::string_view field) {
    return Error{.kind = Kind::InvalidEventField, .s1 = track_id, .s2 = event_id, .field = field};
}

std::optional<Error> validate_tempo_map(const std::vector<PlaybackTempoMapSegment>& tempo_map) {
    if (tempo_map.empty()) return error(Kind::EmptyTempoMap);
    if (tempo_map.size() > MAX_TEMPO_SEGMENTS) return error(Kind::TooManyTempoSegments);
    // Written as a negated equality so that NaN is refused as well. The empty check has to come
    // first, as front() on an empty vector is undefined.
    if (!(tempo_map.front().start_beat == 0.0)) return error(Kind::TempoMapStart);
    // Lower than any start, so the first segment cannot fail the order check.
    double previous = -std::numeric_limits<double>::infinity();
    for (const auto& seg : tempo_map) {
        // Equal starts are allowed: 0, 4, 4 passes, while 0, 4, 2 fails at the third segment
        // because 2 < 4. A NaN start slips past this comparison but is refused by the range check
        // on the next line, so previous never becomes NaN.
        if (seg.start_beat < previous) return error(Kind::TempoMapUnordered);
        if (!in_beat_range(seg.start_beat)) return out_of_range("startBeat");
        if (!(std::isfinite(seg.bpm) && seg.bpm >= 1.0 && seg.bpm <= 999.0)) return error(Kind::BpmOutOfRange);
        if (seg.time_signature_numerator == 0 || seg.time_signature_denominator == 0) return error(Kind::Malformed);
        previous = seg.start_beat;
    }
    return std::nullopt;
}

std::optional<Error> validate_sampler_event(const PlaybackLaneEvent::Sampler& e, const std::string& track_id) {
    // The id is checked first because later errors quote it to point at the event. The same order
    // is kept in the other two event validators.
    if (!is_stable_id(e.event_id)) return Error{.kind = Kind::InvalidEventId, .s1 = e.event_id};
    if (e.pitch > 127) return error(Kind::PitchOutOfRange);
    if (!in_beat_range(e.start_beats)) return out_of_range("startBeats");
    if (!in_duration_range(e.duration_beats)) return error(Kind::DurationOutOfRange);
    if (e.velocity > 127) return error(Kind::VelocityOutOfRange);
    if (auto err = validate_playback_rate(e.playback_rate, track_id, e.event_id)) return err;
    // Only the form of the id is checked, not whether an event with that id exists.
    if (e.release_of && !is_stable_id(*e.release_of)) return event_field(track_id, e.event_id, "releaseOf");
    if (e.gain && !valid_gain(*e.gain)) return event_field(track_id, e.event_id, "gain");
    return std::nullopt;
}

std::optional<Error> validate_synth_event(const PlaybackLaneEvent::Synth& e) {
    if (!is_stable_id(e.event_id)) return Error{.kind = Kind::InvalidEventId, .s1 = e.event_id};
    if (e.pitch > 127) return error(Kind::PitchOutOfRange);
    if (!in_beat_range(e.start_beats)) return out_of_range("startBeats");
    if (!in_duration_range(e.duration_beats)) return error(Kind::DurationOutOfRange);
    if (e.velocity > 127) return error(Kind::VelocityOutOfRange);
    // The condition is stated positively and then negated, so NaN fails along with zero and
    // negative frequencies.
    if (!(std::isfinite(e.frequency_hz) && e.frequency_hz > 0.0)) return error(Kind::Malformed);
    return std::nullopt;
}

std::optional<Error> validate_region_event(const PlaybackLaneEvent::AudioRegion& e) {
    if (!is_stable_id(e.event_id)) return Error{.kind = Kind::InvalidEventId, .s1 = e.event_id};
    if (e.buffer_id == 0 || e.voice_id == 0) return error(Kind::Malformed);
    if (!in_second_range(e.timeline_start_seconds)) return out_of_range("timelineStartSeconds");
    if (!in_second_range(e.source_start_seconds)) return out_of_range("sourceStartSeconds");
    // Region lengths are in seconds, so the beat limits do not apply: anything above zero is
    // accepted, even 0.001, up to MAX_SECONDS.
    if (!(std::isfinite(e.duration_seconds) && e.duration_seconds > 0.0 && e.duration_seconds <= MAX_SECONDS))
        return error(Kind::DurationOutOfRange);
    if (!valid_gain(e.gain)) return error(Kind::Malformed);
    // The duration has passed its check by now and is a finite upper bound. Each fade is compared
    // with it separately, not their sum: in a region of 2 seconds, fades of 1.5 in and 1.5 out
    // both pass.
    for (double fade : {e.fade_in_seconds, e.fade_out_seconds, e.crossfade_in_seconds, e.crossfade_out_seconds})
        if (!(std::isfinite(fade) && fade >= 0.0 && fade <= e.duration_seconds)) return error(Kind::Malformed);
    return std::nullopt;
}

// engine_track_ids and total_events belong to the caller and carry over from track to track, which
// makes engine ids unique across the whole plan. Both are changed along the way, so after an error
// their contents mean nothing.
std::optional<Error> validate_track(const PlaybackPlanTrack& track, std::unordered_set<std::uint32_t>& engine_track_ids,
                                    std::uint64_t& total_events) {
    if (track.track_id.empty()) return error(Kind::EmptyTrackId);
    if (track.engine_track_id == 0) return error(Kind::Malformed);
    // insert reports false when the id was already there, so one lookup both tests and records it.
    if (!engine_track_ids.insert(track.engine_track_id).second)
        return Error{.kind = Kind::DuplicateEngineTrackId, .n1 = track.engine_track_id};
    if (track.effects.size() > MAX_EFFECTS_PER_TRACK) return Error{.kind = Kind::TooManyEffects, .s1 = track.track_id};
    if (auto err = validate_instrument(track.instrument, track.track_id)) return err;
    if (track.event_lanes.size() > MAX_EVENT_LANES) return Error{.kind = Kind::TooManyEventLanes, .s1 = track.track_id};

    // These sets live outside the lane loop, so two lanes of one track cannot share a voiceId or
    // eventId, while another track may use the same ones.
    std::unordered_set<std::uint32_t> voice_ids;
    // Holds views, not copies. They point into the plan's own strings, which stay unchanged for as
    // long as this function runs.
    std::unordered_set<std::string_view> event_ids;
    for (const auto& lane : track.event_lanes) {
        if (!is_stable_id(lane.clip_id)) return Error{.kind = Kind::InvalidClipId, .s1 = lane.clip_id};
        if (!in_beat_range(lane.content_offset_beats)) return out_of_range("contentOffsetBeats");
        if (!in_beat_range(lane.start_beat)) return out_of_range("startBeat");
        if (!in_duration_range(lane.length_beats)) return error(Kind::DurationOutOfRange);
        // Checked before the loop, so an overlong lane is refused without visiting its events.
        if (lane.events.size() > MAX_LANE_EVENTS)
            return Error{
                .kind = Kind::TooManyLaneEvents, .s1 = track.track_id, .s2 = lane.clip_id, .n1 = lane.events.size()};
        for (const auto& event : lane.events) {
            if (auto err = validate_lane_event(event, track.track_id)) return err;
            if (!voice_ids.insert(event.voice_id()).second)
                return Error{.kind = Kind::DuplicateVoiceId, .s1 = track.track_id, .n1 = event.voice_id()};
            if (!event_ids.insert(event.event_id()).second)
                return Error{.kind = Kind::DuplicateEventId, .s1 = track.track_id, .s2 = event.event_id()};
            ++total_events;
        }
    }
    return std::nullopt;
}

// Versions are compared before any content, so a readable plan of another version is reported as
// such and not by some rule it happens to break. A plan that could not be read at all never gets
// this far.
std::optional<Error> validate_plan(const PlaybackPlan& plan) {
    if (plan.schema_version != SCHEMA_VERSION)
        return Error{.kind = Kind::SchemaVersionMismatch, .n1 = plan.schema_version};
    if (plan.engine_abi_version != ENGINE_ABI_VERSION)
        return Error{.kind = Kind::EngineAbiVersionMismatch, .n1 = plan.engine_abi_version};
    if (!is_stable_id(plan.revision_id)) return error(Kind::InvalidRevisionId);
    if (auto err = validate_tempo_map(plan.tempo_map)) return err;
    if (plan.tracks.size() > MAX_TRACKS) return error(Kind::TooManyTracks);

    std::unordered_set<std::uint32_t> engine_track_ids;
    std::uint64_t total_events = 0;
    for (const auto& track : plan.tracks)
        if (auto err = validate_track(track, engine_track_ids, total_events)) return err;
    // Compared once after all tracks, so n1 holds the full count, not the point where the limit
    // was passed.
    if (total_events > MAX_TOTAL_EVENTS) return Error{.kind = Kind::TooManyTotalEvents, .n1 = total_events};

    // Runs last and takes the whole plan, since automation lanes refer to tracks by id; the tracks
    // have passed their own checks by then.
    return automation::validate_automation_lanes(plan);
}

}  // namespace

// Accepts 1 to 128 bytes: an ASCII letter or digit first, then also '-' and '_'. So "a-1" passes,
// while "-a", "a b" and the empty string fail. The ranges are spelled out so that the locale plays
// no part, and any byte of a non-ASCII UTF-8 character is refused.
bool is_stable_id(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(text.front())) return false;
    for (char c : text)
        if (!alnum(c) && c != '-' && c != '_') return false;
    return true;
}

// An audio instrument matches neither branch and passes, having nothing to check. A preset id only
// has to be non-empty, while asset ids must be stable ids. The synth patch is not looked into
// here, so its readers must cope with any content.
std::optional<PlaybackPlanValidationError> validate_instrument(const PlaybackInstrumentProgram& instrument,
                                                               const std::string& track_id) {
    if (const auto* s = std::get_if<PlaybackInstrumentProgram::Sampler>(&instrument.value)) {
        if (s->preset_id.empty()) return error(Kind::EmptyPresetId);
        if (s->sample_handles.size() > MAX_SAMPLE_HANDLES)
            return Error{.kind = Kind::TooManySampleHandles, .s1 = track_id};
        for (const auto& handle : s->sample_handles)
            if (!is_stable_id(handle.asset_id)) return Error{.kind = Kind::InvalidAssetId, .s1 = handle.asset_id};
    } else if (const auto* y = std::get_if<PlaybackInstrumentProgram::Synth>(&instrument.value)) {
        if (y->preset_id.empty()) return error(Kind::EmptyPresetId);
    }
    return std::nullopt;
}

std::optional<PlaybackPlanValidationError> validate_playback_rate(double rate, const std::string& track_id,
                                                                  const std::string& event_id) {
    if (std::isfinite(rate) && rate >= MIN_PLAYBACK_RATE && rate <= MAX_PLAYBACK_RATE) return std::nullopt;
    return event_field(track_id, event_id, "playbackRate");
}

std::optional<PlaybackPlanValidationError> validate_lane_event(const PlaybackLaneEvent& event,
                                                               const std::string& track_id) {
    // The key is checked before the event id, which each kind's validator does later. The id put
    // into this error may therefore be of any length or content, and message() shortens it.
    if (!is_stable_id(event.key())) return Error{.kind = Kind::InvalidEventKey, .s1 = track_id, .s2 = event.event_id()};
    if (const auto* s = std::get_if<PlaybackLaneEvent::Sampler>(&event.value))
        return validate_sampler_event(*s, track_id);
    if (const auto* y = std::get_if<PlaybackLaneEvent::Synth>(&event.value)) return validate_synth_event(*y);
    // Regions are the only kind left at this point. With a fourth alternative, std::get would
    // throw std::bad_variant_access here unless it gets a branch above.
    return validate_region_event(std::get<PlaybackLaneEvent::AudioRegion>(event.value));
}

namespace {

// Validation and measuring of a plan just read.
std::expected<PlaybackPlan, PlaybackPlanValidationError> check_read_plan(std::optional<PlaybackPlan> plan) {
    // Has to come before the plan is dereferenced below.
    if (!plan) return std::unexpected(error(Kind::Malformed));
    if (auto err = validate_plan(*plan)) return std::unexpected(std::move(*err));
    // Measured piece by piece: the canonical text itself is not needed. The
    // writer cannot fail, so the malformed outcome of a failed write never
    // arises here.
    const std::size_t written = plan_writer::written_length(*plan);
    // Comes after validation, so a plan that is both invalid and too large is reported as invalid.
    // The size is that of the compact written form, not of the input.
    if (written > MAX_PAYLOAD_BYTES) return std::unexpected(Error{.kind = Kind::PayloadTooLarge, .n1 = written});
    return std::move(*plan);
}

}  // namespace

// There is no text to measure up front, so an oversized value is noticed only after it has been
// read and validated in check_read_plan.
std::expected<PlaybackPlan, PlaybackPlanValidationError> parse_playback_plan(const json& value) {
    // A value from elsewhere may nest deeper than any plan text may; copying
    // or writing it level by level could then exhaust the stack.
    if (!plan_json::within_nesting_limit(value)) return std::unexpected(error(Kind::Malformed));
    return check_read_plan(PlaybackPlan::deserialize(value));
}

std::expected<PlaybackPlan, PlaybackPlanValidationError> parse_playback_plan_json(std::string_view text) {
    // Refuses oversized text before any parsing. This counts the raw input, whitespace included:
    // text above the limit is refused even if the plan would fit once written compactly. n1 is
    // then the input size, whereas check_read_plan reports the written size.
    if (text.size() > MAX_PAYLOAD_BYTES)
        return std::unexpected(Error{.kind = Kind::PayloadTooLarge, .n1 = text.size()});
    // Read straight into the records: the same plan or refusal as parsing the
    // text into a value and reading that.
    return check_read_plan(plan_text_reader::read_plan_text(text));
}

std::expected<PlaybackPlan, PlaybackPlanValidationError> parse_playback_plan_json(
    std::shared_ptr<const std::string> text) {
    // The pointer is dereferenced at once, so callers must not pass null.
    if (text->size() > MAX_PAYLOAD_BYTES)
        return std::unexpected(Error{.kind = Kind::PayloadTooLarge, .n1 = text->size()});
    // Taken before the call because the order in which arguments are evaluated is unspecified:
    // with *text beside std::move(text), the pointer might already be empty. Moving the pointer
    // does not move the characters, so the view still refers to the same string.
    const std::string_view view = *text;
    return check_read_plan(plan_text_reader::read_plan_text(view, std::move(text)));
}

// ---------------------------------------------------------------------------
// Buffer ids

namespace {

// Follows patch, osc, source and then bufferId, and adds the id only when the source's mode is
// "sample". Whatever is missing or of another type ends the search quietly. For example, an oscA
// of {"source": {"mode": "sample", "bufferId": 7}} adds 7. The caller makes sure that patch is an
// object.
void add_oscillator_buffer(const json& patch, std::string_view osc, std::unordered_set<std::uint32_t>& ids) {
    auto it = patch.find(osc);
    if (it == patch.end() || !it->is_object()) return;
    auto source = it->find("source");
    if (source == it->end() || !source->is_object()) return;
    auto mode = source->find("mode");
    // The is_string test must stay ahead of get_ref, which throws when the value is not a string.
    if (mode == source->end() || !mode->is_string() || mode->get_ref<const std::string&>() != "sample") return;
    auto id = source->find("bufferId");
    if (id == source->end()) return;
    // A non-negative integer; ids beyond the u32 range name no buffer the
    // engine can hold, so they add nothing.
    if (id->is_number_unsigned()) {
        // The unsigned case is tested first because is_number_integer is also true for unsigned
        // numbers; read as signed, a very large one would turn negative. 4294967295 is kept and
        // 4294967296 is dropped.
        const auto n = id->get<json::number_unsigned_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) ids.insert(static_cast<std::uint32_t>(n));
    } else if (id->is_number_integer()) {
        const auto n = id->get<json::number_integer_t>();
        if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max()) ids.insert(static_cast<std::uint32_t>(n));
    }
}

}  // namespace

// Collects from three places: the handles of sampler instruments, the two oscillators of synth
// patches, and sampler and region events. The set merges repeats, so a buffer used by many events
// appears once. The tracks are not validated here.
std::unordered_set<std::uint32_t> collect_playback_plan_buffer_ids(const std::vector<PlaybackPlanTrack>& tracks) {
    std::unordered_set<std::uint32_t> ids;
    for (const auto& track : tracks) {
        if (const auto* s = std::get_if<PlaybackInstrumentProgram::Sampler>(&track.instrument.value)) {
            for (const auto& handle : s->sample_handles) ids.insert(handle.buffer_id);
        } else if (const auto* y = std::get_if<PlaybackInstrumentProgram::Synth>(&track.instrument.value)) {
            // Needed before the helper, since calling find with a key on a patch that is not an
            // object would not give a usable result.
            if (y->patch.is_object()) {
                add_oscillator_buffer(y->patch, "oscA", ids);
                add_oscillator_buffer(y->patch, "oscB", ids);
            }
        }
        for (const auto& lane : track.event_lanes)
            for (const auto& event : lane.events) {
                // Event ids are added even when the track's instrument does not list them among
                // its handles, so the result covers every buffer the events name.
                if (const auto* se = std::get_if<PlaybackLaneEvent::Sampler>(&event.value)) ids.insert(se->buffer_id);
                else if (const auto* re = std::get_if<PlaybackLaneEvent::AudioRegion>(&event.value))
                    ids.insert(re->buffer_id);
            }
    }
    return ids;
}

}  // namespace playback_plan
