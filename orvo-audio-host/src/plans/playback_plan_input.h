#pragma once
// Where a plan request's plan comes from: inline under "plan", or from a file
// named by an absolute "planFilePath" under the allowed plan roots
// (ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS, read on every call).
// Every failure of the source or the path is the malformed error, without
// detail; document errors come from the plan reader unchanged.
//
// Threads: any (the plan-prepare worker for plan requests; the host loop for
// offline render and analysis). Touches only the file system and the
// environment. A file is read once through one descriptor, bounded, and never
// blocks on a FIFO or device.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plans/playback_plan.h"

namespace playback_plan_input {

inline constexpr const char* ROOTS_VARIABLE = "ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS";

using PlanResult = std::expected<playback_plan::PlaybackPlan, playback_plan::PlaybackPlanValidationError>;

// The request parameters (every top-level key but "id" and "type").
PlanResult resolve_playback_plan_from_request(const nlohmann::json& params);

// True when `roots` is empty or the path lies within one of them, compared
// component by component; each root is canonicalised first (as written when
// that fails).
bool validate_canonical_path_within_roots(std::string_view canonical_path, const std::vector<std::string>& roots);

// The roots of the variable split on ":" without empty pieces; empty when it
// is unset or not valid UTF-8 (any path is then allowed).
std::vector<std::string> allowed_plan_roots();

}  // namespace playback_plan_input
