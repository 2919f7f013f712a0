#pragma once
// Where a request's plan comes from: inline under "plan", or a file named by
// "planFilePath" under the allowed plan roots
// (ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS, read on every call).
// Every failure of the input step itself is the malformed plan error; errors
// of the document come from the plan reader unchanged.
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "playback/playback_plan.h"

namespace playback_plan_input {

inline constexpr const char* ROOTS_VARIABLE = "ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS";

std::expected<playback_plan::PlaybackPlan, playback_plan::PlaybackPlanValidationError>
resolve_playback_plan_from_request(const nlohmann::json& params);

// True when the roots are empty or the path lies, component by component,
// under one of them (each root canonicalised when it can be).
bool validate_canonical_path_within_roots(const std::string& canonical_path, const std::vector<std::string>& roots);

}  // namespace playback_plan_input
