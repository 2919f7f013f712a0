/*
 * Checks the parameters of a normalize request and runs each accepted request as a background job.
 * start claims the output path, then launches a worker that normalizes the file and hands the
 * outcome to deliver. finish takes that outcome, retires the job and settles its claim, which can
 * still turn a success into a superseded error. The request id ties job, claim and outcome
 * together.
 */
#include "samples/sound_candidate_jobs.h"

#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "support/logging.h"
#include "numeric.h"
#include "samples/sample_assets.h"

namespace sound_candidate_jobs {
namespace {

// Missing or null: none. A non-negative integer, or a finite non-negative
// number with no fraction up to 2^64 (saturating).
std::expected<std::optional<std::uint64_t>, std::string> target_frames(const nlohmann::json& params) {
    const std::string refusal = "normalize_sound_candidate targetFrameCount must be a non-negative integer";
    const auto it = params.find("targetFrameCount");
    if (it == params.end() || it->is_null()) return std::optional<std::uint64_t>();
    if (const auto v = sample_assets::non_negative_integer(*it)) return std::optional<std::uint64_t>(*v);
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // 2^64 is a bound a double holds exactly, while the largest 64-bit integer is not. 48000.0
        // gives 48000, and 48000.5 and -1.0 are refused; 2^64 itself passes and needs the
        // saturating cast, as a plain one would be undefined.
        if (std::isfinite(v) && v >= 0.0 && std::trunc(v) == v && v <= 18446744073709551616.0) {
            return std::optional<std::uint64_t>(numeric::saturating_cast<std::uint64_t>(v));
        }
    }
    return std::unexpected(refusal);
}

}  // namespace

std::expected<NormalizeRequest, std::string> parse_normalize_request(const nlohmann::json& params) {
    NormalizeRequest request;
    // The fields are checked in this order, so the first one that fails is the one named in the
    // error.
    for (auto [key, field] : {std::pair{"inputFilePath", &NormalizeRequest::input_path},
                              std::pair{"outputFilePath", &NormalizeRequest::output_path},
                              std::pair{"profileId", &NormalizeRequest::profile_id},
                              std::pair{"profileVersion", &NormalizeRequest::profile_version}}) {
        // The path checks below call front(), which requires a non-empty string, so empty text has
        // to be refused here.
        auto text = sample_assets::non_empty_string(params, key);
        if (!text) return std::unexpected(fmt::format("normalize_sound_candidate requires {}", key));
        request.*field = std::move(*text);
    }
    auto target = target_frames(params);
    if (!target) return std::unexpected(target.error());
    request.target_frame_count = *target;
    // Read only after every parameter. A NUL would end the path where the
    // file system reads it, so neither path may hold one.
    if (request.input_path.front() != '/' || request.output_path.front() != '/') {
        return std::unexpected(std::string("candidate paths must be absolute"));
    }
    if (request.input_path.find('\0') != std::string::npos || request.output_path.find('\0') != std::string::npos) {
        return std::unexpected(std::string("path contains invalid characters"));
    }
    return request;
}

void NormalizeJobRegistry::start(const std::string& request_id, NormalizeRequest request,
                                 std::function<void(NormalizeJobFinished)> deliver) {
    // Taken before the worker exists, so claims follow the order of the start calls and not the
    // scheduling of threads. It must also come before request is moved into the job.
    const output_claims::Serial claim = claims_.take(request_id, request.output_path);
    auto started = jobs_.start(request_id, "normalize-sound-candidate",
                               [request_id, claim, request = std::move(request),
                                deliver = std::move(deliver)](const job_registry::CancelFlag& flag) {
                                   namespace scn = sound_candidate_normalize;
                                   const scn::cancel::NormalizeCancel cancel([&flag] { return flag->load(); });
                                   // An exception becomes an ordinary io error, so the job still
                                   // reaches deliver and its request gets an answer instead of the
                                   // exception leaving the worker.
                                   auto result = [&]() -> scn::Outcome<scn::NormalizeResult> {
                                       try {
                                           return scn::normalize_sound_candidate(
                                               request.input_path, request.output_path, request.profile_id,
                                               request.profile_version, request.target_frame_count, cancel, claim);
                                       } catch (const std::exception& error) {
                                           return std::unexpected(scn::NormalizeError::io(
                                               fmt::format("normalization failed: {}", error.what())));
                                       }
                                   }();
                                   // Runs on the worker thread for successes, failures and
                                   // cancellations alike, so deliver must be fit to be called from
                                   // there.
                                   deliver(NormalizeJobFinished{request_id, std::move(result)});
                               });
    // The claim is already taken and no worker would ever deliver an outcome, so a failed start is
    // not treated as recoverable.
    if (!started) host::fatal("normalize worker thread starts");
}

void NormalizeJobRegistry::finish(NormalizeJobFinished& finished) {
    jobs_.finish(finished.request_id);
    // Settled whatever the outcome, so that failed and canceled jobs give up their claims too.
    const auto replaced = claims_.settle(finished.request_id);
    // Only a success is rewritten; a failure keeps its own error. The change is made in place, so
    // the result is final only after finish returns.
    if (replaced && finished.result)
        finished.result = std::unexpected(sound_candidate_normalize::NormalizeError::superseded(*replaced));
}

void NormalizeJobRegistry::cancel_and_join_all() {
    // Workers carry their claim into the normalization, so the claims are released only after all
    // of them have been joined.
    jobs_.cancel_and_join_all();
    claims_.release_all();
}

}  // namespace sound_candidate_jobs
