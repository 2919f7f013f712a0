#pragma once
// "analyze_offline": renders part of an arrangement on a private engine on
// its own thread and measures a clip, a track or the whole mix. This module
// holds the request and its checks, the failures with their wire texts, the
// cancellation registry the reader threads use before the event loop sees a
// line, the job body and the reply payload (at most 65536 bytes).
//
// Threads: the reader threads register and cancel through the registry; the
// host loop parses, starts the job and replies; the job body runs on the
// "offline-analysis" thread and never touches the live engine.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/audio_analyzer.h"
#include "analysis/tap_collector.h"
#include "control/protocol.h"
#include "engine_runtime/engine_config.h"
#include "engine_runtime/render_workspace.h"
#include "engine_runtime/offline_runtime.h"
#include "offline/offline_render.h"
#include "plans/playback_plan.h"

namespace offline_analysis {

inline constexpr double MAX_MEASURED_SECONDS = 600.0;
inline constexpr double MAX_RANGE_END_SECONDS = 1800.0;
// The reply line's limit (line feed aside), which the payload shares with
// the reply's envelope and id.
inline constexpr std::size_t RESULT_BYTE_LIMIT = 65536;

class OfflineAnalysisError {
public:
    enum class Kind : std::uint8_t {
        Message,  // free text
        RangeInvalid,
        MeasuredDurationTooLong,
        RangeEndTooLate,
        TargetNotFound,
        SetupBatchDropped,  // count
        Canceled,
        ResultTooLarge,
        AnalysisFailed,
        WorkerFailed,
    };

    static OfflineAnalysisError message_text(std::string text) { return {Kind::Message, 0, std::move(text)}; }
    static OfflineAnalysisError range_invalid() { return {Kind::RangeInvalid}; }
    static OfflineAnalysisError measured_duration_too_long() { return {Kind::MeasuredDurationTooLong}; }
    static OfflineAnalysisError range_end_too_late() { return {Kind::RangeEndTooLate}; }
    static OfflineAnalysisError target_not_found() { return {Kind::TargetNotFound}; }
    static OfflineAnalysisError setup_batch_dropped(std::uint32_t count) { return {Kind::SetupBatchDropped, count}; }
    static OfflineAnalysisError canceled() { return {Kind::Canceled}; }
    static OfflineAnalysisError result_too_large() { return {Kind::ResultTooLarge}; }
    static OfflineAnalysisError analysis_failed() { return {Kind::AnalysisFailed}; }
    static OfflineAnalysisError worker_failed() { return {Kind::WorkerFailed}; }

    Kind kind() const noexcept { return kind_; }
    std::string message() const;
    std::string_view code() const noexcept;
    // Only AnalysisFailed.
    bool recoverable() const noexcept { return kind_ == Kind::AnalysisFailed; }

    friend bool operator==(const OfflineAnalysisError&, const OfflineAnalysisError&) = default;

private:
    OfflineAnalysisError(Kind kind, std::uint32_t count = 0, std::string text = {})
        : kind_(kind), count_(count), text_(std::move(text)) {}

    Kind kind_;
    std::uint32_t count_;
    std::string text_;
};

// ---- the request ----

struct OfflineAnalysisTargetRequest {
    enum class Kind : std::uint32_t { Clip = 0, Track = 1, Mix = 2 };
    Kind kind = Kind::Mix;
    std::string track_id;  // clip and track
    std::string clip_id;   // clip
    friend bool operator==(const OfflineAnalysisTargetRequest&, const OfflineAnalysisTargetRequest&) = default;
};

// The target resolved against the plan: kind code (clip 0, track 1, mix 2)
// and the plan track's engine track id (unused for a mix).
struct NativeAnalysisTarget {
    std::uint32_t kind = 2;
    std::uint32_t engine_track_id = 0;
    friend bool operator==(const NativeAnalysisTarget&, const NativeAnalysisTarget&) = default;
};

struct OfflineAnalysisRequest {
    std::vector<nlohmann::json> setup_commands;
    playback_plan::PlaybackPlan plan;
    OfflineAnalysisTargetRequest target;
    engine_config::EngineConfig config;
    double range_start_seconds = 0.0;
    double range_end_seconds = 0.0;
    offline_render::OfflineTailPolicy tail_policy;
};

// The handler's checks in their order: config, setup batch, plan, setup
// commands against the plan, target, range, tail policy, then the target
// resolved against the plan. Errors carry their own code and flag.
std::expected<OfflineAnalysisRequest, OfflineAnalysisError> parse_offline_analysis_request(
    const nlohmann::json& params);

// A present, numeric and finite parameter as f64.
std::optional<double> finite_f64(const nlohmann::json& params, std::string_view key);

// A render error's text with "render_offline" replaced by "analyze_offline".
OfflineAnalysisError map_render_error(const offline_render::OfflineRenderError& error);

std::expected<NativeAnalysisTarget, OfflineAnalysisError> resolve_native_target(
    const OfflineAnalysisTargetRequest& target, const std::vector<playback_plan::PlaybackPlanTrack>& tracks);

// ---- cancellation ----

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The cancel flags of the analyses under each request id, shared by the
// host loop and the reader threads. Every request read has a flag of its
// own, so that a cancel reaches the requests read before it (waiting for
// the loop, or running) and none read after it. A flag is only ever set to
// true, stored and read without a fence.
class OfflineAnalysisCancellationRegistry {
public:
    // Reader: an "analyze_offline" read under the id.
    void register_request(const std::string& request_id);
    // Reader: a cancel of the id sets the flag of every request read under
    // it and of the job running under it; false when there is none.
    bool cancel(const std::string& request_id);

    // Loop: the flag of the oldest request read under the id that the loop
    // has not handled yet (one is registered for a request no reader saw).
    // It stays where a cancel reaches it until request_handled.
    CancelFlag next_request(const std::string& request_id);
    // Loop: that request is answered (`runs` false) or its job runs. True
    // when a cancel reached it: from here no later cancel can.
    bool request_handled(const std::string& request_id, bool runs);
    // Loop: the job under the id has ended.
    void job_ended(const std::string& request_id);
    // Whether any request or job under the id still holds a flag.
    bool holds(const std::string& request_id) const;

private:
    struct Entry {
        std::deque<CancelFlag> waiting;
        CancelFlag running;
    };
    void erase_if_empty(std::unordered_map<std::string, Entry>::iterator it);

    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
};

// The id a "cancel_analyze_offline" names, or the refusal's message.
std::expected<std::string, std::string> cancel_target(const nlohmann::json& params);

// The reader threads' part, before a line is queued: every "analyze_offline"
// registers its id, and a "cancel_analyze_offline" the loop will not refuse
// sets the flags it reaches, so a cancel does not wait for the event loop.
// True for a cancel that reached a request.
bool observe_request(OfflineAnalysisCancellationRegistry& registry, const protocol::Request& request);

// ---- the job ----

// Everything the job body owns once it starts.
struct OfflineAnalysisJob {
    OfflineAnalysisRequest request;
    NativeAnalysisTarget target;
    std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer> buffers;
    // The most the payload may take: what the reply's envelope and id leave
    // of the line (reply_payload_limit).
    std::size_t payload_limit = RESULT_BYTE_LIMIT;
};

// The bytes a success reply to this request id leaves its payload within the
// line limit; 0 when its envelope alone fills the line.
std::size_t reply_payload_limit(std::string_view request_id);

// The config's rate rounded half away from zero and clamped to 8000..192000.
std::uint32_t analysis_rate(const engine_config::EngineConfig& config) noexcept;

// The job body: private engine, isolation, render with the taps armed, reply
// payload. Any exception becomes WorkerFailed.
std::expected<nlohmann::json, OfflineAnalysisError> execute_offline_analysis(const OfflineAnalysisJob& job,
                                                                             const std::atomic<bool>& cancel);

// ---- the reply ----

using engine_runtime::render_workspace::OfflineAnalysisReport;

// The payload of a finished analysis, fitted into `payload_limit` bytes: mix
// tracks lose their band arrays, quietest first; nothing else is ever trimmed.
std::expected<nlohmann::json, OfflineAnalysisError> analysis_response_json(
    double range_start_seconds, double range_end_seconds, const OfflineAnalysisTargetRequest& target,
    const playback_plan::PlaybackPlan& plan, std::uint64_t start_frame, std::uint64_t measured_frames,
    std::uint64_t tail_frames, const OfflineAnalysisReport& report, std::size_t payload_limit = RESULT_BYTE_LIMIT);

nlohmann::json level_json(const analysis::LevelSummary& level);
nlohmann::json lufs_json(std::string_view method, std::optional<float> value);
nlohmann::json estimate_json(const analysis::Estimate& estimate, std::string_view unit);
nlohmann::json signal_json(const analysis::SignalAnalysis& signal);

// A measurement: the f32 widened to f64, or null when absent or not finite.
nlohmann::json number_json(std::optional<float> value);
// value x 10 in f64, rounded half away from zero, / 10; null when absent or not finite.
nlohmann::json one_decimal_json(std::optional<float> value);
// Length of the payload's compact text.
std::size_t payload_bytes(const nlohmann::json& payload);

}  // namespace offline_analysis
