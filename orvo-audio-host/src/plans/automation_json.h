#pragma once
// The automation records of a plan document read from a JSON value (object
// or positional form, as the plan reader reads every record). Apart from the
// records themselves so that the render side, which evaluates installed
// lanes, includes no JSON.
//
// Threads: pure, any thread (the plan worker and control threads).
#include <vector>

#include <nlohmann/json.hpp>

#include "plans/automation.h"

namespace automation_json {

// Each is true when the value reads as the record; false on the first mismatch.
bool read_curve(const nlohmann::json& v, automation::AutomationCurve& out);
bool read_point(const nlohmann::json& v, automation::AutomationPoint& out);
bool read_target(const nlohmann::json& v, automation::AutomationTarget& out);
bool read_lane(const nlohmann::json& v, automation::PlaybackAutomationLane& out);
// An array of lanes.
bool read_lanes(const nlohmann::json& v, std::vector<automation::PlaybackAutomationLane>& out);

}  // namespace automation_json
