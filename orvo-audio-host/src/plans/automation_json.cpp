/*
 * Reads automation lanes from JSON, working down from a lane to its target, points and curves. The
 * number beside each key is the field's place in the positional form, so it must follow that
 * order. Checks are chained and stop at the first failure, so a refused point or lane can leave
 * its output partly filled.
 */
#include "plans/automation_json.h"

#include <string>

#include "plans/plan_json.h"

namespace automation_json {

using automation::AutomationCurve;
using automation::AutomationPoint;
using automation::AutomationTarget;
using automation::PlaybackAutomationLane;
using nlohmann::json;
using plan_json::optional;
using plan_json::optional_with;
using plan_json::RecordFields;
using plan_json::required;
using plan_json::required_with;
using plan_json::TaggedRecord;

namespace {

bool read_points(const json& v, std::vector<AutomationPoint>& out) {
    return plan_json::read_array_with(v, out, read_point);
}

}  // namespace

bool read_curve(const json& v, AutomationCurve& out) {
    // Points into v itself, at its string or its single key, so no name is copied.
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = &v.get_ref<const std::string&>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        // The one-key object form: {"linear":null} or {"step":null}.
        name = &v.begin().key();
    } else {
        return false;
    }
    if (*name == "linear") out = AutomationCurve::Linear;
    else if (*name == "step") out = AutomationCurve::Step;
    else return false;
    return true;
}

bool read_point(const json& v, AutomationPoint& out) {
    // With both counts at 3, an array must have three elements, with null standing for no curve;
    // an object may simply leave curveToNext out.
    auto f = RecordFields::open(v, 3, 3);
    return f && required(*f, "timeBeats", 0, out.time_beats) && required(*f, "value", 1, out.value) &&
           optional_with(*f, "curveToNext", 2, out.curve_to_next, read_curve);
}

// Each branch fills a local and moves it into out only once all its fields have read, so a refused
// target leaves out as it was.
bool read_target(const json& v, AutomationTarget& out) {
    auto tagged = TaggedRecord::open(v);
    if (!tagged) return false;
    const std::string& tag = tagged->tag();
    if (tag == "master") {
        AutomationTarget::Master t;
        auto f = tagged->fields(1, 1);
        if (!f || !required(*f, "param", 0, t.param)) return false;
        out.value = std::move(t);
    } else if (tag == "track") {
        AutomationTarget::Track t;
        auto f = tagged->fields(2, 2);
        if (!f || !required(*f, "trackId", 0, t.track_id) || !required(*f, "param", 1, t.param)) return false;
        out.value = std::move(t);
    } else if (tag == "effect") {
        AutomationTarget::Effect t;
        // The counts leave out the tag: an array of tag, trackId, slot and param has 4 elements,
        // fields() counts 3, and index 0 then lands on element 1.
        auto f = tagged->fields(3, 3);
        if (!f || !required(*f, "trackId", 0, t.track_id) || !required(*f, "slot", 1, t.slot) ||
            !required(*f, "param", 2, t.param))
            return false;
        out.value = std::move(t);
    } else if (tag == "instrument") {
        AutomationTarget::Instrument t;
        auto f = tagged->fields(2, 2);
        if (!f || !required(*f, "trackId", 0, t.track_id) || !required(*f, "param", 1, t.param)) return false;
        out.value = std::move(t);
    } else if (tag == "midi") {
        AutomationTarget::Midi t;
        auto f = tagged->fields(2, 2);
        if (!f || !required(*f, "trackId", 0, t.track_id) || !required(*f, "controller", 1, t.controller)) return false;
        out.value = std::move(t);
    } else {
        return false;
    }
    return true;
}

bool read_lane(const json& v, PlaybackAutomationLane& out) {
    // trackId and enabled may be missing from an object or null in either form; they then stay
    // empty, with no default put in.
    auto f = RecordFields::open(v, 5, 5);
    return f && required(*f, "laneId", 0, out.lane_id) && optional(*f, "trackId", 1, out.track_id) &&
           required_with(*f, "target", 2, out.target, read_target) &&
           required_with(*f, "points", 3, out.points, read_points) && optional(*f, "enabled", 4, out.enabled);
}

// Replaces whatever out held; an empty array gives no lanes and still succeeds.
bool read_lanes(const json& v, std::vector<PlaybackAutomationLane>& out) {
    return plan_json::read_array_with(v, out, read_lane);
}

}  // namespace automation_json
