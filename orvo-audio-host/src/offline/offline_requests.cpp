#include "offline/offline_requests.h"

#include <memory>
#include <new>
#include <set>
#include <utility>
#include <variant>

#include "support/logging.h"

namespace offline_requests {
namespace {

using offline_analysis::OfflineAnalysisError;
using request_failure::LastError;

// Spelled out here: the request handlers' `host` parameters hide the namespace.
constexpr const char* OUT_OF_MEMORY = host::OUT_OF_MEMORY;

Failure from(const offline_render::OfflineRenderError& error) {
    return {std::string(error.code()), error.message(), error.recoverable(), LastError::Store};
}

Failure from(const OfflineAnalysisError& error) {
    return {std::string(error.code()), error.message(), error.recoverable(), LastError::Keep};
}

}  // namespace

std::expected<std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer>, std::string> replay_samples(
    sample_assets::SampleAssetRegistry& registry, std::uint32_t rate, const std::unordered_set<std::uint32_t>* only,
    std::optional<std::uint32_t> engine_rate, const sample_assets::AssetInstalls& installs) {
    std::optional<std::set<std::uint32_t>> required;
    if (only != nullptr) required.emplace(only->begin(), only->end());
    auto decoded = registry.replay_required_decoded_buffers_for_rate(rate, required, engine_rate, installs);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer> buffers;
    buffers.reserve(decoded->size());
    for (const sample_assets::DecodedSampleBuffer& buffer : *decoded) {
        using Register = engine_runtime::runtime_commands::RuntimeCommand::RegisterSampleBuffer;
        buffers.push_back(std::get<Register>(sample_assets::register_command(buffer).value));
    }
    return buffers;
}

Reply render_offline(const offline_render::OfflineRenderContext& context, const nlohmann::json& params) {
    // The in-memory output (up to 256 MiB, then its encoding) is the largest
    // allocation of the process; failing it fails this render only. The
    // fence and the private engine are released while the exception unwinds.
    try {
        auto request = offline_render::parse_offline_render_request(params);
        if (!request) return std::unexpected(from(request.error()));
        auto rendered = offline_render::execute_offline_render(*request, context);
        if (rendered) return std::move(*rendered);
        if (const auto* refusal = std::get_if<offline_render::RoadRefusal>(&rendered.error()))
            return std::unexpected(Failure{refusal->code, refusal->message, true, LastError::Keep});
        return std::unexpected(from(std::get<offline_render::OfflineRenderError>(rendered.error())));
    } catch (const std::bad_alloc&) {
        return std::unexpected(Failure{"runtime_error", OUT_OF_MEMORY, true, LastError::Store});
    }
}

namespace {

std::optional<Failure> start_analysis(AnalysisHost& host, const std::string& request_id, const nlohmann::json& params,
                                      const offline_analysis::CancelFlag& cancel) {
    const auto refuse = [](Failure failure) { return std::optional<Failure>(std::move(failure)); };
    const Failure busy{"AUDIO_ENGINE_BUSY", "another offline analysis is already running", true, LastError::Keep};
    // A second request under the running analysis's id is busy (canceled,
    // by analyze_offline, when a cancel reached it). A request a cancel
    // reached is answered there too; the check below only spares the parse.
    if (host.jobs.runs(request_id)) return refuse(busy);
    if (cancel->load(std::memory_order_relaxed)) return refuse(from(OfflineAnalysisError::canceled()));
    if (host.jobs.busy()) return refuse(busy);

    auto request = offline_analysis::parse_offline_analysis_request(params);
    if (!request) return refuse(from(request.error()));
    auto target = offline_analysis::resolve_native_target(request->target, request->plan.tracks);
    if (!target) return refuse(from(target.error()));
    if (!host.sender)
        return refuse({"runtime_error", "analysis worker channel is unavailable", false, LastError::Keep});

    auto job = std::make_shared<offline_analysis::OfflineAnalysisJob>();
    if (host.samples) {
        const auto ids = playback_plan::collect_playback_plan_buffer_ids(request->plan.tracks);
        auto buffers = host.samples(offline_analysis::analysis_rate(request->config), &ids);
        if (!buffers) return refuse({"sample_resample_failed", std::move(buffers.error()), true, LastError::Keep});
        job->buffers = std::move(*buffers);
    }
    job->request = std::move(*request);
    job->target = *target;
    job->payload_limit = offline_analysis::reply_payload_limit(request_id);

    auto body = [job, cancel, id = request_id, sender = *host.sender] {
        auto result = offline_analysis::execute_offline_analysis(*job, *cancel);
        sender(analysis_jobs::AnalyzeJobFinished{id, std::move(result)});
    };
    auto started = host.jobs.start(request_id, cancel, std::move(body));
    if (!started) {
        if (started.error() == analysis_jobs::AnalysisJobRegistry::StartError::Busy) return refuse(busy);
        return refuse({"runtime_error", "offline analysis worker thread could not start", false, LastError::Keep});
    }
    return std::nullopt;
}

}  // namespace

std::optional<Failure> analyze_offline(AnalysisHost& host, const std::string& request_id,
                                       const nlohmann::json& params) {
    // The request's flag stays where a cancel reaches it until its job runs
    // with it or the request is answered. The request's copies and its
    // sample conversions may not fit; the request is refused.
    std::optional<Failure> failure;
    try {
        failure = start_analysis(host, request_id, params, host.cancellations.next_request(request_id));
    } catch (const std::bad_alloc&) {
        failure = Failure{"runtime_error", OUT_OF_MEMORY, true, LastError::Keep};
    }
    // A cancel that reached the request before it was answered wins over the
    // refusal, as its reply says.
    if (host.cancellations.request_handled(request_id, !failure) && failure)
        failure = from(OfflineAnalysisError::canceled());
    return failure;
}

Reply cancel_analyze_offline(const nlohmann::json& params, bool reached) {
    auto id = offline_analysis::cancel_target(params);
    if (!id) return std::unexpected(Failure{"invalid_request", std::move(id.error()), false, LastError::Keep});
    return nlohmann::json{{"canceled", reached}, {"requestId", std::move(*id)}};
}

Reply finish_analysis(analysis_jobs::AnalysisJobRegistry& jobs,
                      offline_analysis::OfflineAnalysisCancellationRegistry& cancellations,
                      analysis_jobs::AnalyzeJobFinished finished) {
    jobs.finish(finished.request_id);
    cancellations.job_ended(finished.request_id);
    if (finished.result) return std::move(*finished.result);
    return std::unexpected(from(finished.result.error()));
}

}  // namespace offline_requests
