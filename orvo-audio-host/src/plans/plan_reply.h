#pragma once
// The plan requests' JSON: the envelope ids read from a request, the reply
// payload of "install_playback_plan", "replace_playback_plan" and
// "clear_playback_plan", and the continuity counts as JSON.
//
// Threads: pure, any thread (control threads and the plan-prepare worker).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plans/plan_fence.h"

namespace plan_reply {

using Json = nlohmann::json;

// "rendererEpoch" or "sessionId" of the request parameters: a string of 1 to
// 128 bytes, or the error text naming the key.
std::expected<std::string, std::string> envelope_id(const Json& params, std::string_view key);

enum class PlanOutcome { Prepared, Superseded };

// The reply payload of plan requests. Superseded replies carry the accepted
// audio generation and a null revision whatever is given.
Json plan_reply_json(const plan_fence::PlanEnvelope& envelope, PlanOutcome outcome,
                     std::uint64_t accepted_audio_generation, const std::optional<std::string>& revision);

// {"continued","released","retriggered","started"}, or null without counts.
Json continuity_json(const std::optional<plan_fence::ContinuityCounts>& counts);

}  // namespace plan_reply
