/*
 * Checks the ids in a plan request and builds the JSON that answers it, with fields that depend on
 * the outcome.
 */
#include "plans/plan_reply.h"

#include <fmt/format.h>

namespace plan_reply {

using plan_fence::ContinuityCounts;
using plan_fence::ENVELOPE_ID_MAX_BYTES;
using plan_fence::PlanEnvelope;

std::expected<std::string, std::string> envelope_id(const Json& params, std::string_view key) {
    if (params.is_object()) {
        const auto it = params.find(key);
        if (it != params.end() && it->is_string()) {
            const auto& text = it->get_ref<const std::string&>();
            // Returned by copy, so the id does not depend on params staying alive; the limit
            // counts bytes, not characters.
            if (!text.empty() && text.size() <= ENVELOPE_ID_MAX_BYTES) return text;
        }
    }
    // A non-object, a missing key, a non-string, an empty id and one too long all end in this same
    // text.
    return std::unexpected(
        fmt::format("playback plan requests require a non-empty {} of at most {} bytes", key, ENVELOPE_ID_MAX_BYTES));
}

Json plan_reply_json(const PlanEnvelope& envelope, PlanOutcome outcome, std::uint64_t accepted_audio_generation,
                     const std::optional<std::string>& revision) {
    Json payload = Json::object();
    payload["audioGeneration"] = envelope.audio_generation;
    payload["rendererEpoch"] = envelope.renderer_epoch;
    if (outcome == PlanOutcome::Prepared) {
        payload["outcome"] = "prepared";
        // Both arms are Json so that the conditional has one type; a prepared plan without a
        // revision gives null.
        payload["revisionId"] = revision ? Json(*revision) : Json(nullptr);
    } else {
        payload["acceptedAudioGeneration"] = accepted_audio_generation;
        payload["outcome"] = "superseded";
        payload["revisionId"] = nullptr;
    }
    return payload;
}

Json continuity_json(const std::optional<ContinuityCounts>& counts) {
    if (!counts) return nullptr;
    Json out = Json::object();
    out["continued"] = counts->continued;
    out["released"] = counts->released;
    out["retriggered"] = counts->retriggered;
    out["started"] = counts->started;
    return out;
}

}  // namespace plan_reply
