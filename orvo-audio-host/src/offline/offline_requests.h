#pragma once
// The offline requests as the host loop serves them: "render_offline",
// "analyze_offline", "cancel_analyze_offline", and the completion of a
// finished analysis. Each returns what to answer; the host answers a failure
// through request_failure (storing the last error when the failure says
// so). Host loop thread only.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "control/request_failure.h"
#include "offline/analysis_jobs.h"
#include "offline/offline_analysis.h"
#include "offline/offline_render.h"
#include "samples/sample_assets.h"

namespace offline_requests {

using request_failure::Failure;
using request_failure::Reply;

Reply render_offline(const offline_render::OfflineRenderContext& context, const nlohmann::json& params);

// The registered decoded buffers at an offline rate, as the engine registers
// them: every one, or only the ids given, each from the registration that
// owns its id by the live engine's `installs`, so that an id plays offline
// what it plays live. Conversions are kept by the registry only at the engine
// rate (engine_state::buffer_rate; none when unconfigured).
std::expected<std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer>, std::string> replay_samples(
    sample_assets::SampleAssetRegistry& registry, std::uint32_t rate, const std::unordered_set<std::uint32_t>* only,
    std::optional<std::uint32_t> engine_rate, const sample_assets::AssetInstalls& installs);

// Hands a finished analysis to the host loop; called once, on the job thread.
using FinishedSink = std::function<void(analysis_jobs::AnalyzeJobFinished)>;

// What the analysis handler uses of the host.
struct AnalysisHost {
    analysis_jobs::AnalysisJobRegistry& jobs;
    offline_analysis::OfflineAnalysisCancellationRegistry& cancellations;
    const std::optional<FinishedSink>& sender;
    const offline_render::SampleBufferSource& samples;
};

// None when the job started: its reply comes with its result.
std::optional<Failure> analyze_offline(AnalysisHost& host, const std::string& request_id, const nlohmann::json& params);

// The loop's part of a cancel, whose flags the reader set as it read the
// line (`reached`: it reached a request). The loop sets none: by now the id
// may name a request sent after the cancel.
Reply cancel_analyze_offline(const nlohmann::json& params, bool reached);

// A finished analysis: the job leaves the registry (its thread joined) and
// its flag the cancellation registry, and the result becomes the reply.
Reply finish_analysis(analysis_jobs::AnalysisJobRegistry& jobs,
                      offline_analysis::OfflineAnalysisCancellationRegistry& cancellations,
                      analysis_jobs::AnalyzeJobFinished finished);

}  // namespace offline_requests
