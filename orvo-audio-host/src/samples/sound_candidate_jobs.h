#pragma once
// "normalize_sound_candidate" jobs: the request's parameters, the registry of
// in-flight jobs (at most four, each on a "normalize-sound-candidate" thread
// with its cancel flag) and the result each job sends back.
//
// Threads: the registry belongs to the host loop thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "offline/output_claims.h"
#include "samples/job_registry.h"
#include "samples/sound_candidate_normalize.h"

namespace sound_candidate_jobs {

inline constexpr std::size_t MAX_JOBS = 4;

struct NormalizeRequest {
    std::string input_path;
    std::string output_path;
    std::string profile_id;
    std::string profile_version;
    std::optional<std::uint64_t> target_frame_count;
};

// The parameters in order, then the absolute-path check; every refusal is
// "invalid_request", not recoverable.
std::expected<NormalizeRequest, std::string> parse_normalize_request(const nlohmann::json& params);

struct NormalizeJobFinished {
    std::string request_id;
    sound_candidate_normalize::Outcome<sound_candidate_normalize::NormalizeResult> result;
};

class NormalizeJobRegistry {
public:
    std::size_t size() const noexcept { return jobs_.size(); }
    bool contains(const std::string& request_id) const { return jobs_.contains(request_id); }
    // Starts the job thread, its output claimed in request order; `deliver`
    // gets the result on that thread. A thread that cannot start stops the
    // process.
    void start(const std::string& request_id, NormalizeRequest request,
               std::function<void(NormalizeJobFinished)> deliver);
    void cancel(const std::string& request_id) { jobs_.cancel(request_id); }
    // Ends the job as its reply is written: an output a later request has
    // replaced since it was moved makes the result "output_superseded".
    void finish(NormalizeJobFinished& finished);
    void cancel_and_join_all();

private:
    // Declared first, so that the jobs are joined before their claims go.
    output_claims::ClaimsById claims_;
    job_registry::JobRegistry jobs_;
};

}  // namespace sound_candidate_jobs
