/*
 * Writes automation lanes as JSON and checks a plan's lanes against a constant table of
 * automatable parameters. The check walks the lanes in order, finds the track, effect or
 * instrument each target refers to, and uses that to pick the parameter's record, whose range then
 * bounds the lane's points. It stops at the first error found. The JSON text of a target doubles
 * as the key that detects two lanes driving one parameter, so a change to the target writer also
 * changes which targets count as equal.
 */
#include "plans/automation.h"

#include <cmath>
#include <expected>
#include <type_traits>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "control/json_text.h"
#include "plans/plan_json.h"
#include "plans/playback_plan.h"

namespace automation {

// ---------------------------------------------------------------------------
// Targets

std::string_view AutomationTarget::kind() const {
    // KIND_NAME is a static constant, so the returned view stays valid after the target is gone.
    return std::visit([](const auto& t) { return std::decay_t<decltype(t)>::KIND_NAME; }, value);
}

// The pointer refers to the string inside this target, so it must not outlive the target or a
// reassignment of its value.
const std::string* AutomationTarget::target_track_id() const {
    return std::visit(
        [](const auto& t) -> const std::string* {
            // This has to be decided at compile time: Master has no track_id member, so the other
            // branch would not compile for it.
            if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Master>) return nullptr;
            else return &t.track_id;
        },
        value);
}

// An effect target on track "t1", slot 2, param "wet" becomes
// {"kind":"effect","trackId":"t1","slot":2,"param":"wet"}. The key order is fixed, which is what
// lets equal targets give equal text.
void append_json(std::string& out, const AutomationTarget& target) {
    out += "{\"kind\":";
    json_text::append_string(out, target.kind());
    std::visit(
        [&out](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            if constexpr (!std::is_same_v<T, AutomationTarget::Master>) {
                plan_json::append_key(out, "trackId");
                json_text::append_string(out, t.track_id);
            }
            if constexpr (std::is_same_v<T, AutomationTarget::Effect>) {
                plan_json::append_key(out, "slot");
                plan_json::append_u32(out, t.slot);
            }
            // A Midi target names its parameter by controller number and has no param member; the
            // other variants all have one.
            if constexpr (std::is_same_v<T, AutomationTarget::Midi>) {
                plan_json::append_key(out, "controller");
                plan_json::append_u32(out, t.controller);
            } else {
                plan_json::append_key(out, "param");
                json_text::append_string(out, t.param);
            }
        },
        target.value);
    out.push_back('}');
}

std::string AutomationTarget::to_json() const {
    std::string out;
    append_json(out, *this);
    return out;
}

// A missing track id is written as null, while a missing curve or enabled flag leaves its key out.
// This keeps an absent flag distinct from an explicit true or false in the text.
void append_json(std::string& out, const PlaybackAutomationLane& lane) {
    out.push_back('{');
    plan_json::append_key(out, "laneId", true);
    json_text::append_string(out, lane.lane_id);
    plan_json::append_key(out, "trackId");
    if (lane.track_id) json_text::append_string(out, *lane.track_id);
    else out += "null";
    plan_json::append_key(out, "target");
    append_json(out, lane.target);
    plan_json::append_key(out, "points");
    out.push_back('[');
    for (std::size_t i = 0; i < lane.points.size(); ++i) {
        const auto& p = lane.points[i];
        if (i > 0) out.push_back(',');
        out.push_back('{');
        plan_json::append_key(out, "timeBeats", true);
        json_text::append_f64(out, p.time_beats);
        plan_json::append_key(out, "value");
        json_text::append_f64(out, p.value);
        if (p.curve_to_next) {
            plan_json::append_key(out, "curveToNext");
            // Anything other than Step is written as linear, so a new curve value needs its own
            // case here.
            out += *p.curve_to_next == AutomationCurve::Step ? "\"step\"" : "\"linear\"";
        }
        out.push_back('}');
    }
    out.push_back(']');
    if (lane.enabled) {
        plan_json::append_key(out, "enabled");
        plan_json::append_bool(out, *lane.enabled);
    }
    out.push_back('}');
}

// ---------------------------------------------------------------------------
// Catalogue

namespace {

// A row is identified by effect kind and parameter together, since names such as "wet" occur under
// several effects.
struct EffectParam {
    std::string_view effect_kind;
    std::string_view param;
    ParamSpec spec;
};
struct InstrumentParam {
    std::string_view param;
    ParamSpec spec;
};
struct MidiParam {
    std::uint8_t controller;
    ParamSpec spec;
};

// The fields are positional: id, label, unit, minimum, maximum, default, flags. Track volume thus
// runs from -70 to 6 dB with a default of 0, and its second flag, 1, selects logarithmic
// interpolation.
constexpr ParamSpec TRACK_VOLUME{"track.volume", "Volume", "dB", -70, 6, 0, {0, 1, 0, 0}};
constexpr ParamSpec TRACK_PAN{"track.pan", "Pan", "normalized", -1, 1, 0, {1, 0, 0, 1}};
constexpr ParamSpec MASTER_GAIN{"master.gain", "Master Gain", "dB", -70, 6, 0, {2, 1, 0, 0}};

// The lookup takes the first row that matches, so a repeated pair of kind and parameter would hide
// the later row. Delay timeMode is the one stepped row, with flag 2 in second place, because its
// values 0 and 1 are choices rather than points on a scale.
constexpr EffectParam EFFECT_PARAMS[] = {
    {"filter", "cutoffHz", {"effect.filter.cutoffHz", "Filter Cutoff", "Hz", 20, 20000, 20000, {3, 1, 0, 0}}},
    {"filter", "q", {"effect.filter.q", "Filter Q", "normalized", 0.5, 12, 1, {3, 0, 0, 0}}},
    {"filter", "mix", {"effect.filter.mix", "Filter Mix", "normalized", 0, 1, 1, {3, 0, 0, 0}}},
    {"reverb", "wet", {"effect.reverb.wet", "Reverb Mix", "normalized", 0, 1, 0, {3, 0, 0, 0}}},
    {"reverb", "sendLevel", {"effect.reverb.sendLevel", "Reverb Send", "normalized", 0, 1, 0, {3, 0, 0, 0}}},
    {"reverb", "decaySeconds", {"effect.reverb.decaySeconds", "Reverb Decay", "seconds", 0.1, 10, 1.5, {3, 0, 0, 0}}},
    {"delay", "wet", {"effect.delay.wet", "Delay Mix", "normalized", 0, 1, 0, {3, 0, 0, 0}}},
    {"delay", "sendLevel", {"effect.delay.sendLevel", "Delay Send", "normalized", 0, 1, 0, {3, 0, 0, 0}}},
    {"delay", "feedback", {"effect.delay.feedback", "Delay Feedback", "normalized", 0, 0.95, 0.25, {3, 0, 0, 0}}},
    {"delay", "timeMode", {"effect.delay.timeMode", "Delay Time Mode", "enum", 0, 1, 0, {3, 2, 1, 0}}},
    {"distortion", "amount", {"effect.distortion.amount", "Distortion Drive", "normalized", 0, 1, 0.2, {3, 0, 0, 0}}},
    {"distortion", "wet", {"effect.distortion.wet", "Distortion Mix", "normalized", 0, 1, 0, {3, 0, 0, 0}}},
    {"chorus", "depth", {"effect.chorus.depth", "Chorus Depth", "normalized", 0, 1, 0.4, {3, 0, 0, 0}}},
    {"chorus", "wet", {"effect.chorus.wet", "Chorus Mix", "normalized", 0, 1, 0, {3, 0, 0, 0}}},
    {"chorus", "sendLevel", {"effect.chorus.sendLevel", "Chorus Send", "normalized", 0, 1, 0, {3, 0, 0, 0}}},
    {"compressor",
     "thresholdDb",
     {"effect.compressor.thresholdDb", "Compressor Threshold", "dB", -80, 0, -18, {3, 0, 0, 0}}},
    {"compressor", "ratio", {"effect.compressor.ratio", "Compressor Ratio", "normalized", 1, 20, 3, {3, 0, 0, 0}}},
    {"eq", "lowDb", {"effect.eq.lowDb", "EQ Low", "dB", -24, 24, 0, {3, 0, 0, 0}}},
    {"eq", "midDb", {"effect.eq.midDb", "EQ Mid", "dB", -24, 24, 0, {3, 0, 0, 0}}},
    {"eq", "highDb", {"effect.eq.highDb", "EQ High", "dB", -24, 24, 0, {3, 0, 0, 0}}},
};

// A controller without a row here, such as 64, makes its lane an unknown target.
constexpr MidiParam MIDI_PARAMS[] = {
    {1, {"midi.cc1", "Mod Wheel (CC1)", "midi", 0, 127, 0, {4, 0, 0, 0}}},
    {7, {"midi.cc7", "Channel Volume (CC7)", "midi", 0, 127, 127, {4, 0, 0, 0}}},
    {10, {"midi.cc10", "Expression (CC10)", "midi", 0, 127, 127, {4, 0, 0, 0}}},
};

constexpr InstrumentParam SAMPLER_PARAMS[] = {
    {"levelDb", {"instrument.sampler.levelDb", "Sampler Level", "dB", -24, 24, 0, {4, 1, 0, 0}}},
    {"tone", {"instrument.sampler.tone", "Sampler Tone", "normalized", 0, 1, 0.5, {4, 0, 0, 0}}},
    {"attack", {"instrument.sampler.attack", "Sampler Attack", "normalized", 0, 1, 0.5, {4, 0, 0, 0}}},
    {"release", {"instrument.sampler.release", "Sampler Release", "normalized", 0, 1, 0.5, {4, 0, 0, 0}}},
};

// Dotted names are compared as whole strings, not split into a path. Ranges belong to the row, not
// the label: a cutoff of 19000 is within the filter effect's range but above the synth's maximum
// of 18000.
constexpr InstrumentParam SYNTH_PARAMS[] = {
    {"filter.cutoffHz", {"instrument.synth.filter.cutoffHz", "Filter Cutoff", "Hz", 20, 18000, 18000, {4, 1, 0, 0}}},
    {"oscA.level", {"instrument.synth.oscA.level", "Osc A Level", "normalized", 0, 1, 1, {4, 0, 0, 0}}},
    {"lfo1.rateHz", {"instrument.synth.lfo1.rateHz", "LFO1 Rate", "Hz", 0.01, 40, 1, {4, 1, 0, 0}}},
    {"lfo1.depth", {"instrument.synth.lfo1.depth", "LFO1 Depth", "normalized", -1, 1, 0, {4, 0, 0, 0}}},
};

// Taking the array by reference lets N be deduced, so tables of different lengths share this
// search. The result points into the static table and never needs freeing.
template <std::size_t N>
const ParamSpec* find_instrument_param(const InstrumentParam (&rows)[N], std::string_view param) {
    for (const auto& row : rows)
        if (row.param == param) return &row.spec;
    return nullptr;
}

}  // namespace

// Only the parameter is resolved here; the target's track id is not looked at, so the caller must
// find the track and supply the kinds. The returned records are static and can be kept.
const ParamSpec* lookup_param_spec_for_lane(const AutomationTarget& target, std::optional<std::string_view> effect_kind,
                                            std::optional<std::string_view> instrument_kind) {
    if (const auto* m = std::get_if<AutomationTarget::Master>(&target.value))
        return m->param == "gain" ? &MASTER_GAIN : nullptr;
    if (const auto* t = std::get_if<AutomationTarget::Track>(&target.value)) {
        if (t->param == "volume") return &TRACK_VOLUME;
        if (t->param == "pan") return &TRACK_PAN;
        return nullptr;
    }
    if (const auto* e = std::get_if<AutomationTarget::Effect>(&target.value)) {
        // Without a kind the parameter name alone could match several rows.
        if (!effect_kind) return nullptr;
        for (const auto& row : EFFECT_PARAMS)
            if (row.effect_kind == *effect_kind && row.param == e->param) return &row.spec;
        return nullptr;
    }
    if (const auto* i = std::get_if<AutomationTarget::Instrument>(&target.value)) {
        // An empty optional compares unequal to any string, so a missing instrument kind falls
        // through to nullptr without a separate test.
        if (instrument_kind == "sampler") return find_instrument_param(SAMPLER_PARAMS, i->param);
        if (instrument_kind == "synth") return find_instrument_param(SYNTH_PARAMS, i->param);
        return nullptr;
    }
    // The four other alternatives have returned by now. A new variant needs its own branch above,
    // or std::get throws here.
    const auto& midi = std::get<AutomationTarget::Midi>(target.value);
    for (const auto& row : MIDI_PARAMS)
        if (row.controller == midi.controller) return &row.spec;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Validation

std::optional<playback_plan::PlaybackPlanValidationError> validate_automation_lanes(
    const playback_plan::PlaybackPlan& plan) {
    using Error = playback_plan::PlaybackPlanValidationError;
    using Kind = Error::Kind;
    const auto& lanes = plan.automation_lanes;
    if (lanes.empty()) return std::nullopt;
    if (lanes.size() > playback_plan::MAX_AUTOMATION_LANES)
        return Error{.kind = Kind::TooManyAutomationLanes, .n1 = lanes.size()};

    // Track ids need not be unique; a target names the last track with its
    // id, the one the engine's plan preparation uses.
    std::unordered_map<std::string_view, const playback_plan::PlaybackPlanTrack*> tracks;
    // Assignment overwrites an earlier entry: if the first and fourth tracks share an id, the
    // fourth is kept. The keys and pointers borrow from the plan, which is not modified during the
    // check.
    for (const auto& track : plan.tracks) tracks[track.track_id] = &track;
    std::unordered_set<std::string_view> lane_ids;
    // These keys are owned strings because to_json returns a temporary; the lane ids above can be
    // views as they live in the plan.
    std::unordered_set<std::string> target_keys;

    for (const auto& lane : lanes) {
        if (lane.lane_id.empty()) return Error{.kind = Kind::EmptyLaneId};
        if (!lane_ids.insert(lane.lane_id).second) return Error{.kind = Kind::DuplicateLaneId, .s1 = lane.lane_id};

        // The lane's trackId must name the target's track; the track must exist.
        auto resolve_track =
            [&](const std::string& target_track) -> std::expected<const playback_plan::PlaybackPlanTrack*, Error> {
            if (!lane.track_id || *lane.track_id != target_track)
                return std::unexpected(Error{.kind = Kind::InvalidLaneTrackId, .s1 = lane.lane_id});
            auto it = tracks.find(target_track);
            if (it == tracks.end())
                return std::unexpected(Error{.kind = Kind::UnknownLaneTrack, .s1 = lane.lane_id, .s2 = target_track});
            return it->second;
        };
        const Error unknown_target{.kind = Kind::UnknownAutomationTarget, .s1 = lane.lane_id};

        std::optional<std::string_view> effect_kind;
        std::optional<std::string_view> instrument_kind;
        const auto& target = lane.target;
        // For these targets the track decides whether the parameter exists, so it is resolved
        // before the catalogue lookup. Track targets are resolved after it. The order shows in the
        // error: with both a missing track and an unknown parameter, an effect lane reports the
        // track and a track lane reports the target.
        const bool needs_track = std::holds_alternative<AutomationTarget::Effect>(target.value) ||
                                 std::holds_alternative<AutomationTarget::Instrument>(target.value) ||
                                 std::holds_alternative<AutomationTarget::Midi>(target.value);
        if (needs_track) {
            // The pointer is not null here, as needs_track excludes Master.
            auto track = resolve_track(*target.target_track_id());
            if (!track) return track.error();
            if (const auto* e = std::get_if<AutomationTarget::Effect>(&target.value)) {
                const auto& effects = (*track)->effects;
                // Slots count from 0: with two effects, slot 1 is the last one accepted.
                if (e->slot >= effects.size()) return unknown_target;
                const auto& entry = effects[e->slot];
                if (!entry.is_object()) return unknown_target;
                auto kind = entry.find("kind");
                if (kind == entry.end() || !kind->is_string()) return unknown_target;
                // A reference is needed, not a copy: effect_kind is only a view and would dangle
                // once a copied string was destroyed.
                effect_kind = kind->get_ref<const std::string&>();
            } else {
                const std::string_view instrument = (*track)->instrument.kind();
                // This refuses MIDI targets as well as instrument ones on an audio track. For
                // other tracks the kind matters only to instrument targets; the MIDI lookup
                // ignores it.
                if (instrument == "audio") return unknown_target;
                instrument_kind = instrument;
            }
        }

        const ParamSpec* spec = lookup_param_spec_for_lane(target, effect_kind, instrument_kind);
        if (spec == nullptr) return unknown_target;

        if (lane.points.size() > playback_plan::MAX_AUTOMATION_POINTS)
            return Error{.kind = Kind::TooManyAutomationPoints, .s1 = lane.lane_id};

        if (const auto* t = std::get_if<AutomationTarget::Track>(&target.value)) {
            auto track = resolve_track(t->track_id);
            if (!track) return track.error();
        } else if (std::holds_alternative<AutomationTarget::Master>(target.value)) {
            // A master lane belongs to no track, so even the id of an existing track is refused.
            if (lane.track_id) return Error{.kind = Kind::InvalidLaneTrackId, .s1 = lane.lane_id};
        }

        // The key covers the target alone. Two lanes on the pan of track "t1" clash even if their
        // lane ids differ or one of them is disabled.
        if (!target_keys.insert(target.to_json()).second)
            return Error{.kind = Kind::DuplicateAutomationTarget, .s1 = lane.lane_id};

        // Starting below every finite time lets the first point pass the order test; a lane
        // without points passes too.
        double previous = -std::numeric_limits<double>::infinity();
        for (const auto& point : lane.points) {
            // The range is inclusive at both ends, and NaN or infinity is refused before it can
            // reach the order test below.
            if (!(std::isfinite(point.time_beats) && point.time_beats >= 0.0 &&
                  point.time_beats <= playback_plan::MAX_BEAT))
                return Error{.kind = Kind::OutOfRange, .field = "timeBeats"};
            // Equal times are allowed, so beats 0, 4, 4 pass while 0, 4, 3 fail at the third
            // point.
            if (point.time_beats < previous) return Error{.kind = Kind::UnsortedAutomationPoints, .s1 = lane.lane_id};
            // Both limits are allowed values: for track volume -70 and 6 pass, and 6.1 is refused.
            if (!(std::isfinite(point.value) && point.value >= spec->min && point.value <= spec->max))
                return Error{.kind = Kind::PointValueOutOfBounds, .s1 = lane.lane_id};
            previous = point.time_beats;
        }
    }
    return std::nullopt;
}

}  // namespace automation
