/*
 * Turns an analyze_offline request into a measured JSON reply. Parsing checks the input and yields
 * a request, whose target is then resolved to an engine track. The job renders the plan from frame
 * zero in a private engine while taps measure the range and its tail, and the report is written as
 * JSON that must stay within the payload limit. Failures travel as OfflineAnalysisError values,
 * including exceptions thrown inside a job. Cancellation uses atomic flags that the registry
 * shares with requests: a flag is registered, fetched, moved to running when the request is
 * handled, and released when the job ends.
 */
#include "offline/offline_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "analysis/musical.h"
#include "control/json_text.h"
#include "dsp/denormals.h"
#include "engine_runtime/command_json_parse.h"
#include "engine_runtime/engine_config_json.h"
#include "numeric.h"
#include "offline/mix_evidence_budget.h"
#include "plans/playback_plan_input.h"

namespace offline_analysis {
namespace {

using Json = nlohmann::json;
namespace rt = engine_runtime::offline_runtime;

using command_json_parse::member;

}  // namespace

// ---- errors ----

std::string OfflineAnalysisError::message() const {
    switch (kind_) {
        case Kind::Message: return text_;
        case Kind::RangeInvalid: return "analysis range must be finite, nonnegative, and increasing";
        case Kind::MeasuredDurationTooLong:
            return fmt::format("analysis measured duration must be <= {}", MAX_MEASURED_SECONDS);
        case Kind::RangeEndTooLate: return fmt::format("analysis range end must be <= {}", MAX_RANGE_END_SECONDS);
        case Kind::TargetNotFound: return "analysis target is not present in playbackPlan";
        case Kind::SetupBatchDropped: return fmt::format("setupBatch dropped {} command(s)", count_);
        case Kind::Canceled: return "offline audio analysis was canceled";
        case Kind::ResultTooLarge:
            return fmt::format("audio analysis result exceeds the {}-byte limit", RESULT_BYTE_LIMIT);
        case Kind::AnalysisFailed: return "offline audio analysis failed";
        case Kind::WorkerFailed: return "offline audio analysis worker failed unexpectedly";
    }
    // Reached only if kind_ holds a value outside the enumerators. The switch has no default, so a
    // compiler can warn when a new kind is not handled.
    return text_;
}

// Several kinds share a code, so a client that must tell them apart needs the message as well. A
// dropped setup batch counts as a bad request, not as a failed analysis.
std::string_view OfflineAnalysisError::code() const noexcept {
    switch (kind_) {
        case Kind::Message:
        case Kind::SetupBatchDropped: return "invalid_request";
        case Kind::RangeInvalid: return "AUDIO_RANGE_INVALID";
        case Kind::MeasuredDurationTooLong:
        case Kind::RangeEndTooLate: return "AUDIO_RANGE_TOO_LONG";
        case Kind::TargetNotFound: return "AUDIO_TARGET_NOT_FOUND";
        case Kind::Canceled: return "AUDIO_ANALYSIS_CANCELED";
        case Kind::ResultTooLarge: return "AUDIO_RESULT_TOO_LARGE";
        case Kind::AnalysisFailed:
        case Kind::WorkerFailed: return "AUDIO_ANALYSIS_FAILED";
    }
    return "invalid_request";
}

OfflineAnalysisError map_render_error(const offline_render::OfflineRenderError& error) {
    std::string text = error.message();
    constexpr std::string_view FROM = "render_offline";
    constexpr std::string_view TO = "analyze_offline";
    // The search resumes after the inserted text, so replaced parts are not scanned again. A
    // message that starts with "render_offline requires" comes out as "analyze_offline requires".
    for (std::size_t at = text.find(FROM); at != std::string::npos; at = text.find(FROM, at + TO.size()))
        text.replace(at, FROM.size(), TO);
    return OfflineAnalysisError::message_text(std::move(text));
}

// ---- the request ----

std::optional<double> finite_f64(const Json& params, std::string_view key) {
    // A missing key, a value that is not a number and a number that is not finite all give
    // nullopt, so callers can't tell these cases apart. Integers are accepted and converted.
    const Json* value = member(params, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    const double number = value->get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

namespace {

// The kind decides which ids are needed: none for a mix, trackId for a track, trackId and clipId
// for a clip. Only the type of an id is checked here; whether it exists in the plan is left to
// resolve_native_target.
std::optional<OfflineAnalysisTargetRequest> read_target(const Json& value) {
    using K = OfflineAnalysisTargetRequest::Kind;
    if (!value.is_object()) return std::nullopt;
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
        const Json* field = member(value, key);
        if (field == nullptr || !field->is_string()) return std::nullopt;
        return field->get<std::string>();
    };
    const auto kind = text("kind");
    if (!kind) return std::nullopt;
    OfflineAnalysisTargetRequest target;
    // Returns before any id is read, so stray ids on a mix target are ignored.
    if (*kind == "mix") {
        target.kind = K::Mix;
        return target;
    }
    auto track = text("trackId");
    if (!track) return std::nullopt;
    target.track_id = std::move(*track);
    if (*kind == "track") {
        target.kind = K::Track;
        return target;
    }
    // An unknown kind gets this far only with a valid trackId. Without one it was refused above,
    // with the same result.
    if (*kind != "clip") return std::nullopt;
    auto clip = text("clipId");
    if (!clip) return std::nullopt;
    target.kind = K::Clip;
    target.clip_id = std::move(*clip);
    return target;
}

// Both ends are allowed: 0 and 60 pass, 60.5 does not. NaN and infinity are refused.
bool within_tail_ceiling(double seconds) { return std::isfinite(seconds) && seconds >= 0.0 && seconds <= 60.0; }

}  // namespace

// Checks run in a fixed order and the first failure is returned, so a request with several faults
// reports only the earliest: config, setup commands, plan, target, range, then tail policy.
std::expected<OfflineAnalysisRequest, OfflineAnalysisError> parse_offline_analysis_request(const Json& params) {
    using E = OfflineAnalysisError;
    const auto fail = [](E error) { return std::unexpected(std::move(error)); };
    OfflineAnalysisRequest request;

    const Json* config = member(params, "config");
    if (config == nullptr) return fail(E::message_text("analyze_offline requires a config object"));
    auto read = engine_config_json::deserialize(*config);
    if (!read) return fail(E::message_text("analyze_offline config is malformed"));
    // A config can be well formed and still hold values that are not allowed, so it is validated
    // after it has been read.
    if (const auto invalid = engine_config::validate(*read)) return fail(E::message_text(invalid->message()));
    request.config = *read;

    auto setup = offline_render::parse_setup_commands(params);
    if (!setup) return fail(map_render_error(setup.error()));
    request.setup_commands = std::move(*setup);

    // The resolver is given the keys "plan" and "planFilePath", so the request's names are mapped
    // here. If both are present both are passed on, and the choice is the resolver's.
    Json plan_params = Json::object();
    if (const Json* plan = member(params, "playbackPlan")) plan_params["plan"] = *plan;
    if (const Json* file = member(params, "playbackPlanFilePath")) plan_params["planFilePath"] = *file;
    auto plan = playback_plan_input::resolve_playback_plan_from_request(plan_params);
    if (!plan) return fail(E::message_text(plan.error().message()));
    request.plan = std::move(*plan);

    if (auto checked = offline_render::validate_playback_plan_setup_commands(request.setup_commands); !checked)
        return fail(map_render_error(checked.error()));

    const Json* target = member(params, "target");
    if (target == nullptr) return fail(E::message_text("analyze_offline requires target"));
    auto read_target_request = read_target(*target);
    if (!read_target_request) return fail(E::message_text("analyze_offline target is malformed"));
    request.target = std::move(*read_target_request);

    // Range failures share one error, whether a bound is missing, not a number, negative or out of
    // order.
    const auto start = finite_f64(params, "rangeStartSeconds");
    if (!start || *start < 0.0) return fail(E::range_invalid());
    const auto end = finite_f64(params, "rangeEndSeconds");
    // Equal bounds are refused as well, so the measured length is above zero in seconds. Frames
    // are checked again in run_analysis.
    if (!end || !(*start < *end)) return fail(E::range_invalid());
    // The length is tested before the end, so a range that breaks both limits is reported as too
    // long, not as ending too late.
    if (*end - *start > MAX_MEASURED_SECONDS) return fail(E::measured_duration_too_long());
    if (*end > MAX_RANGE_END_SECONDS) return fail(E::range_end_too_late());
    request.range_start_seconds = *start;
    request.range_end_seconds = *end;

    // The tail policy is optional; without it the request keeps its default. If it is given, both
    // of its lengths must lie within the ceiling.
    if (const Json* tail = member(params, "tailPolicy")) {
        const auto policy = offline_render::read_tail_policy(*tail);
        if (!policy) return fail(E::message_text("tailPolicy is malformed"));
        if (!within_tail_ceiling(policy->fixed_tail_seconds) || !within_tail_ceiling(policy->max_tail_seconds))
            return fail(E::message_text("tailPolicy exceeds the bounded offline tail ceiling"));
        request.tail_policy = *policy;
    }
    return request;
}

// Maps the request's names to the numbers the engine takes: 0 for a clip, 1 for a track, 2 for a
// mix. run_analysis compares against 2 and passes the number on to the taps, so these values must
// stay in step.
std::expected<NativeAnalysisTarget, OfflineAnalysisError> resolve_native_target(
    const OfflineAnalysisTargetRequest& target, const std::vector<playback_plan::PlaybackPlanTrack>& tracks) {
    using K = OfflineAnalysisTargetRequest::Kind;
    if (target.kind == K::Mix) return NativeAnalysisTarget{2, 0};
    const auto track =
        std::find_if(tracks.begin(), tracks.end(), [&](const auto& t) { return t.track_id == target.track_id; });
    if (track == tracks.end()) return std::unexpected(OfflineAnalysisError::target_not_found());
    if (target.kind == K::Track) return NativeAnalysisTarget{1, track->engine_track_id};
    // The clip must be on the named track. A clip that sits on another track gives the same error
    // as one that is not there at all.
    const bool has_clip = std::any_of(track->event_lanes.begin(), track->event_lanes.end(),
                                      [&](const auto& lane) { return lane.clip_id == target.clip_id; });
    if (!has_clip) return std::unexpected(OfflineAnalysisError::target_not_found());
    return NativeAnalysisTarget{0, track->engine_track_id};
}

// ---- cancellation ----

void OfflineAnalysisCancellationRegistry::register_request(const std::string& request_id) {
    auto fresh = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard guard(lock_);
    // Flags queue up per id, so two requests with the same id each have their own flag and are
    // served in order of arrival.
    entries_[request_id].waiting.push_back(std::move(fresh));
}

// Reaches all requests under the id, waiting or running. Returns false when the id has no entry,
// for instance once its last job has ended.
bool OfflineAnalysisCancellationRegistry::cancel(const std::string& request_id) {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(request_id);
    if (it == entries_.end()) return false;
    // Relaxed order is enough, since the flag is only polled and publishes no other data.
    for (const CancelFlag& flag : it->second.waiting) flag->store(true, std::memory_order_relaxed);
    if (it->second.running) it->second.running->store(true, std::memory_order_relaxed);
    return true;
}

// Hands out the front flag without removing it, so repeated calls return the same one until
// request_handled takes it off the queue.
CancelFlag OfflineAnalysisCancellationRegistry::next_request(const std::string& request_id) {
    std::lock_guard guard(lock_);
    std::deque<CancelFlag>& waiting = entries_[request_id].waiting;
    // An id that was not registered gets a flag here, so the result is not null and a later cancel
    // can still find it.
    if (waiting.empty()) waiting.push_back(std::make_shared<std::atomic<bool>>(false));
    return waiting.front();
}

// Ends the waiting stage of the oldest request under this id. The result tells whether a cancel
// had already reached it.
bool OfflineAnalysisCancellationRegistry::request_handled(const std::string& request_id, bool runs) {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(request_id);
    if (it == entries_.end() || it->second.waiting.empty()) return false;
    // Read before the next step, which may move the pointer out of the queue and leave the front
    // null.
    const bool reached = it->second.waiting.front()->load(std::memory_order_relaxed);
    // A request that goes on to run keeps its flag as the running one, so cancel still reaches it.
    // Otherwise the pop below drops the registry's hold on it.
    if (runs) it->second.running = std::move(it->second.waiting.front());
    it->second.waiting.pop_front();
    erase_if_empty(it);
    return reached;
}

void OfflineAnalysisCancellationRegistry::job_ended(const std::string& request_id) {
    std::lock_guard guard(lock_);
    const auto it = entries_.find(request_id);
    if (it == entries_.end()) return;
    // Only the running flag goes. Requests still waiting under the same id keep the entry alive.
    it->second.running.reset();
    erase_if_empty(it);
}

bool OfflineAnalysisCancellationRegistry::holds(const std::string& request_id) const {
    std::lock_guard guard(lock_);
    return entries_.contains(request_id);
}

// Callers hold lock_ and must not use the iterator afterwards, because it may be erased. Without
// this step the map would keep an entry for each id it has seen.
void OfflineAnalysisCancellationRegistry::erase_if_empty(std::unordered_map<std::string, Entry>::iterator it) {
    if (it->second.waiting.empty() && !it->second.running) entries_.erase(it);
}

std::expected<std::string, std::string> cancel_target(const nlohmann::json& params) {
    const Json* id = member(params, "requestId");
    // The type is tested before get_ref, which throws when the value is not a string.
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty())
        return std::unexpected(std::string("cancel_analyze_offline requires requestId"));
    // No analysis runs under an id this long (its request was refused), and
    // the reply's echo of it stays within the line.
    if (protocol::id_too_long(id->get_ref<const std::string&>()))
        return std::unexpected(
            fmt::format("cancel_analyze_offline requestId exceeds {} bytes", protocol::MAX_ID_BYTES));
    return id->get<std::string>();
}

// Looks at a request ahead of its handling. Analyses are registered here, so a cancel that arrives
// while one is still waiting finds its flag. True is returned only when a cancel reached an entry.
bool observe_request(OfflineAnalysisCancellationRegistry& registry, const protocol::Request& request) {
    if (request.type == "analyze_offline") {
        registry.register_request(request.id);
        return false;
    }
    // A cancel the loop refuses, for its own id or for the one it names,
    // cancels nothing.
    if (request.type != "cancel_analyze_offline" || protocol::id_too_long(request.id)) return false;
    // The error text is dropped here; a malformed cancel just counts as not having reached
    // anything.
    const auto target = cancel_target(request.payload);
    return target && registry.cancel(*target);
}

// ---- the job ----

std::uint32_t analysis_rate(const engine_config::EngineConfig& config) noexcept {
    return offline_render::render_rate(config.sample_rate);
}

namespace {

// Keeps, on the target's track, only the lanes of the target clip.
playback_plan::PlaybackPlan plan_for_target(const OfflineAnalysisRequest& request) {
    // Works on a clone, because the request's full plan is still needed for the isolation commands
    // and the reply.
    playback_plan::PlaybackPlan plan = request.plan.clone();
    if (request.target.kind != OfflineAnalysisTargetRequest::Kind::Clip) return plan;
    const auto track = std::find_if(plan.tracks.begin(), plan.tracks.end(),
                                    [&](const auto& t) { return t.track_id == request.target.track_id; });
    if (track != plan.tracks.end()) {
        // Other tracks keep their lanes, since the solo from isolation_commands is what silences
        // them. Engine track ids do not change.
        std::erase_if(track->event_lanes, [&](const auto& lane) { return lane.clip_id != request.target.clip_id; });
    }
    return plan;
}

// Solo on the target, every other track unsoloed with its own mute.
std::vector<Json> isolation_commands(const playback_plan::PlaybackPlan& plan, std::uint32_t target_track) {
    std::vector<Json> commands;
    for (const auto& track : plan.tracks) {
        const bool target = track.engine_track_id == target_track;
        // The target's own mute is lifted so that a muted track can still be measured. For a muted
        // target 1 and a muted track 2 this gives track 1 mute false and solo true, and track 2
        // mute true and solo false.
        commands.push_back(Json{{"type", "set_track_params"},
                                {"trackId", track.engine_track_id},
                                {"mute", target ? false : track.mute},
                                {"solo", target}});
    }
    return commands;
}

std::vector<Json> transport_reset_commands() {
    // Playback starts at 0 with looping off, so the render runs straight through the frames before
    // the range and then through the range itself. Tails are reset, while commands that are
    // already scheduled are kept.
    return {Json{{"type", "set_loop_region"}, {"enabled", false}, {"startSeconds", 0}, {"endSeconds", 0}},
            Json{{"type", "set_transport"},
                 {"playing", true},
                 {"positionSeconds", 0},
                 {"clearScheduledCommands", false},
                 {"resetTails", true}}};
}

// Builds an engine for this one job, renders and measures in it, and writes the payload. The order
// of the steps matters: plan, setup commands, isolation, transport reset and automation must all
// be done before the taps open and the first block is rendered.
std::expected<Json, OfflineAnalysisError> run_analysis(const OfflineAnalysisJob& job, const std::atomic<bool>& cancel) {
    using E = OfflineAnalysisError;
    const OfflineAnalysisRequest& request = job.request;
    // A job canceled while it was waiting stops before the cost of building an engine.
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected(E::canceled());

    const auto rate = static_cast<float>(analysis_rate(request.config));
    const std::uint64_t start_frame = offline_render::frames_for(request.range_start_seconds, rate);
    const std::uint64_t end_frame = offline_render::frames_for(request.range_end_seconds, rate);
    // Two different times can fall on the same frame, which at 48 kHz lasts about 21 microseconds.
    // The check also keeps the unsigned difference taken for the reply from wrapping.
    if (end_frame <= start_frame) return std::unexpected(E::range_invalid());
    // A block size of 0 becomes 1, as a render in steps of zero frames could not advance.
    const std::uint64_t block = std::max<std::uint32_t>(request.config.block_size, 1);
    const std::uint64_t tail_frames = offline_render::tail_frames(request.tail_policy, rate);

    // Stays in scope until the function returns, so it covers the engine build, the render and the
    // reports.
    const dsp::denormals::FlushToZero flush_to_zero;
    engine_config::EngineConfig config = request.config;
    // The engine must run at the rate the frame numbers were computed with, or the taps would
    // measure the wrong stretch.
    config.sample_rate = rate;
    rt::OfflineWorkspace engine = rt::install_offline_workspace(config, &request.plan);
    if (!job.buffers.empty()) {
        if (auto installed = rt::install_offline_decoded_sample_buffers(*engine.workspace, job.buffers); !installed) {
            return std::unexpected(
                map_render_error(offline_render::OfflineRenderError::missing_decoded_sample_buffer(installed.error())));
        }
    }
    const playback_plan::PlaybackPlan plan = plan_for_target(request);
    rt::install_offline_playback_plan(*engine.workspace, plan, rate);
    const rt::AppliedCounts setup =
        rt::apply_offline_commands(*engine.workspace, *engine.runtime, request.setup_commands, rate);
    // A single dropped command fails the whole job, because the result would otherwise describe a
    // setup the client did not ask for.
    if (setup.dropped > 0) return std::unexpected(E::setup_batch_dropped(setup.dropped));
    // Runs after the setup commands, so its mute and solo values are the ones that stand. A mix
    // skips it and is measured with the mutes and solos it already has.
    if (job.target.kind != 2) {
        const auto isolation = isolation_commands(request.plan, job.target.engine_track_id);
        if (rt::apply_offline_commands(*engine.workspace, *engine.runtime, isolation, rate).dropped > 0)
            return std::unexpected(E::analysis_failed());
    }
    // Comes after the client's commands, so a position or loop they set can't shift the measured
    // frames.
    if (rt::apply_offline_commands(*engine.workspace, *engine.runtime, transport_reset_commands(), rate).dropped > 0)
        return std::unexpected(E::analysis_failed());
    // Uses the position the reset has just set, so automation is in place before the first block.
    rt::apply_offline_automation(*engine.workspace, *engine.runtime, engine.workspace->transport_position, rate);

    // The taps measure [start frame, end frame + tail): the mix feeds them
    // block by block while the stream renders.
    if (!engine.workspace->begin_offline_analysis(job.target.kind, job.target.engine_track_id, start_frame,
                                                  numeric::saturating_add(end_frame, tail_frames), rate)) {
        return std::unexpected(E::analysis_failed());
    }

    offline_render::WorkspaceEngine blocks(engine, rate);
    // Rendering starts at zero, not at the range, so the frames before start_frame warm up the
    // engine. They are rendered but lie outside the taps.
    const auto stream =
        offline_render::stream_offline_blocks(blocks, block, end_frame, request.tail_policy, rate, tail_frames, cancel);
    if (!stream) return std::unexpected(stream.error());
    // Catches a cancel that came too late for the stream to notice, before the report and the
    // payload are built.
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected(E::canceled());
    // An analyser the taps could not build left its stream unmeasured.
    if (engine.workspace->tap_collector && engine.workspace->tap_collector->allocation_failed)
        return std::unexpected(E::worker_failed());

    const auto report = engine.workspace->finish_offline_analysis(stream->tail_was_cut);
    if (!report) return std::unexpected(E::analysis_failed());
    // Gets the request's full plan, not the one narrowed to a clip. The measured count leaves out
    // the tail, which is passed on its own.
    auto payload =
        analysis_response_json(request.range_start_seconds, request.range_end_seconds, request.target, request.plan,
                               start_frame, end_frame - start_frame, stream->tail_frames, *report, job.payload_limit);
    // The private engine is released here, on this thread, before the result leaves.
    engine = {};
    return payload;
}

}  // namespace

// The room depends on the id, so the limit has to be worked out for each request.
std::size_t reply_payload_limit(std::string_view request_id) {
    return protocol::reply_payload_room(request_id, "analyze_offline");
}

std::expected<Json, OfflineAnalysisError> execute_offline_analysis(const OfflineAnalysisJob& job,
                                                                   const std::atomic<bool>& cancel) {
    // Anything thrown in the job, such as a failed allocation, becomes an error value here, so no
    // exception reaches the caller. The job's engine is already gone by then through unwinding.
    try {
        return run_analysis(job, cancel);
    } catch (...) {
        return std::unexpected(OfflineAnalysisError::worker_failed());
    }
}

// ---- the reply ----

Json number_json(std::optional<float> value) {
    // JSON has no NaN or infinity, so these become null just like a missing value.
    if (!value || !std::isfinite(*value)) return nullptr;
    return static_cast<double>(*value);
}

Json one_decimal_json(std::optional<float> value) {
    if (!value) return nullptr;
    // -23.46 becomes -234.6, rounds to -235 and gives -23.5. Halves round away from zero, so 0.25
    // gives 0.3. NaN and infinity pass through the arithmetic and are caught below.
    const double rounded = std::round(static_cast<double>(*value) * 10.0) / 10.0;
    if (!std::isfinite(rounded)) return nullptr;
    return rounded;
}

// Counts the bytes of the serialized text, not characters. It builds the whole text on each call,
// which is the main cost of repeated fitting.
std::size_t payload_bytes(const Json& payload) { return json_text::to_compact(payload).size(); }

namespace {

Json unit_value(std::string_view unit, Json value) { return Json{{"unit", unit}, {"value", std::move(value)}}; }

Json ratio(float value) { return unit_value("ratio", number_json(value)); }

}  // namespace

Json level_json(const analysis::LevelSummary& level) {
    // A value that was not measured is written as null next to its unit, so the object has the
    // same keys for each signal.
    return Json{
        {"activityRatio", ratio(level.activity_ratio)},
        {"crestFactor", unit_value("dB", number_json(level.crest_factor))},
        {"integratedLoudness", Json{{"method", "ITU-R BS.1770-4-style gated"},
                                    {"unit", "LUFS"},
                                    {"value", number_json(level.integrated_loudness)}}},
        {"rms", unit_value("dBFS", number_json(level.rms))},
        {"samplePeak", unit_value("dBFS", number_json(level.sample_peak))},
        {"truePeak", unit_value("dBTP", number_json(level.true_peak))},
    };
}

Json lufs_json(std::string_view method, std::optional<float> value) {
    return Json{{"method", method}, {"unit", "LUFS"}, {"value", number_json(value)}};
}

Json estimate_json(const analysis::Estimate& estimate, std::string_view unit) {
    return Json{{"applicability", analysis::applicability_name(estimate.applicability)},
                {"confidence", number_json(estimate.confidence)},
                {"unit", unit},
                {"value", number_json(estimate.value)}};
}

Json signal_json(const analysis::SignalAnalysis& signal) {
    const analysis::levels::LevelDetails& lv = signal.levels;
    Json out = Json::object();
    out["activity"] = Json{{"active", ratio(lv.activity_ratio)},
                           {"silence", ratio(lv.silence_ratio)},
                           {"tail", ratio(lv.tail_ratio)},
                           {"tailWindowSeconds", number_json(lv.tail_window_seconds)}};
    // The attack, the dominant pitch and the transient to sustain ratio are left out when missing.
    // Key and tempo are written either way, with a status that tells whether one was found.
    if (signal.attack) out["attack"] = estimate_json(*signal.attack, "seconds");
    out["clippedSamples"] = Json{{"unit", "samples"}, {"value", lv.clipped_samples}};
    out["dcOffset"] =
        Json{{"left", number_json(lv.dc_offset_left)}, {"right", number_json(lv.dc_offset_right)}, {"unit", "linear"}};
    if (signal.dominant_pitch) {
        // Copies the pitch estimate to keep its confidence and applicability, and replaces only
        // the value. Without a salience of its own, the confidence stands in for it.
        analysis::Estimate salience = *signal.dominant_pitch;
        salience.value = signal.dominant_pitch_salience.value_or(signal.dominant_pitch->confidence);
        out["dominantPitch"] = Json{{"frequency", estimate_json(*signal.dominant_pitch, "Hz")},
                                    {"salience", estimate_json(salience, "ratio")}};
    }
    Json bands = Json::array();
    for (const auto& band : signal.bands) {
        bands.push_back(Json{{"energy", unit_value("dBFS", number_json(band.energy))},
                             {"highHz", number_json(band.high_hz)},
                             {"id", band.name},
                             {"lowHz", number_json(band.low_hz)}});
    }
    out["frequencyBands"] = std::move(bands);
    if (signal.key) {
        out["key"] = Json{{"confidence", number_json(signal.key->confidence)},
                          {"label", "key_estimate"},
                          {"mode", signal.key->mode == analysis::musical::KeyMode::Major ? "major" : "minor"},
                          {"status", "detected"},
                          {"tonic", analysis::musical::TONIC_NAMES[signal.key->tonic % 12]}};
    } else {
        out["key"] = Json{{"label", "key_estimate"}, {"status", "no_clear_key"}};
    }
    out["level"] = level_json(analysis::LevelSummary::of(lv));
    out["loudnessRange"] = Json{{"method", "EBU Tech 3342"}, {"unit", "LU"}, {"value", number_json(lv.loudness_range)}};
    out["momentaryMax"] = lufs_json("ITU-R BS.1770-4 momentary", lv.momentary_max);
    // The onset density is put into an Estimate so that it gets the same layout as the other
    // estimates.
    const analysis::Estimate density{signal.onsets.density, signal.onsets.confidence, signal.onsets.applicability};
    out["onsets"] = Json{{"count", signal.onsets.count},
                         {"density", estimate_json(density, "events_per_second")},
                         {"label", signal.onsets.label}};
    out["plr"] = unit_value("LU", number_json(signal.plr));
    out["shortTermMax"] = lufs_json("ITU-R BS.1770-4 short-term", lv.short_term_max);
    out["stereo"] = Json{{"balance", unit_value("dB", number_json(lv.balance))},
                         {"correlation", unit_value("ratio", number_json(lv.correlation))},
                         {"width", unit_value("ratio", number_json(lv.width))}};
    if (signal.tempo) {
        Json tempo = Json{
            {"bpm",
             estimate_json({signal.tempo->bpm, signal.tempo->confidence, analysis::Applicability::General}, "BPM")},
            {"label", "tempo_estimate"},
            {"status", "detected"}};
        if (signal.tempo->alternate_bpm) tempo["alternateBpm"] = number_json(signal.tempo->alternate_bpm);
        out["tempo"] = std::move(tempo);
    } else {
        out["tempo"] = Json{{"label", "tempo_estimate"}, {"status", "no_clear_tempo"}};
    }
    if (signal.transient_to_sustain) out["transientToSustain"] = estimate_json(*signal.transient_to_sustain, "dB");
    return out;
}

namespace {

// Indexed by the numeric value of the warning code, so the order must match that enum. A new code
// needs its name here: without it, value 5 would wrap to 0 and be reported as CLIPPING_DETECTED.
constexpr std::array<std::string_view, 5> WARNING_CODES = {"CLIPPING_DETECTED", "DC_OFFSET_DETECTED",
                                                           "SILENCE_DETECTED", "NEGATIVE_CORRELATION_DETECTED",
                                                           "TAIL_CUT_AT_CEILING"};
// Indexed by the tap's numeric value in the same way, so the order matters here too.
constexpr std::array<std::string_view, 4> TAP_NAMES = {"content", "preFx", "postFx", "master"};

Json warnings_json(const OfflineAnalysisReport& report) {
    Json out = Json::array();
    for (const auto& entry : report.warnings) {
        out.push_back(Json{{"code", WARNING_CODES[static_cast<std::size_t>(entry.warning.code) % WARNING_CODES.size()]},
                           {"measuredValue", number_json(entry.warning.measured)},
                           {"tap", TAP_NAMES[static_cast<std::size_t>(entry.tap) % TAP_NAMES.size()]},
                           {"threshold", number_json(entry.warning.threshold)}});
    }
    return out;
}

}  // namespace

// Clip and track replies hold only their own signals and either fit or fail. A mix reply also
// lists tracks, buses and silent tracks, and can give up band arrays to get under the limit.
std::expected<Json, OfflineAnalysisError> analysis_response_json(
    double range_start_seconds, double range_end_seconds, const OfflineAnalysisTargetRequest& target,
    const playback_plan::PlaybackPlan& plan, std::uint64_t start_frame, std::uint64_t measured_frames,
    std::uint64_t tail_frames, const OfflineAnalysisReport& report, std::size_t payload_limit) {
    using E = OfflineAnalysisError;
    // The two kinds are compared by number, so their enums must use the same values. A mismatch
    // means the report was made for another kind of target.
    if (static_cast<std::uint32_t>(report.kind) != static_cast<std::uint32_t>(target.kind))
        return std::unexpected(E::analysis_failed());
    Json payload = Json::object();
    payload["measuredFrameCount"] = measured_frames;
    payload["tailFrameCount"] = tail_frames;
    // The render starts at frame zero, so the first measured frame equals the number of warmup
    // frames.
    payload["warmupFrameCount"] = start_frame;
    payload["warnings"] = warnings_json(report);

    using K = OfflineAnalysisTargetRequest::Kind;
    if (target.kind == K::Clip || target.kind == K::Track) {
        if (target.kind == K::Clip) {
            if (!report.content) return std::unexpected(E::analysis_failed());
            payload["kind"] = "clip";
            payload["clipId"] = target.clip_id;
            payload["content"] = signal_json(*report.content);
        } else {
            // All three measuring points are needed; a track report that lacks one fails as a
            // whole instead of giving a partial reply.
            if (!report.pre_fx || !report.post_fx || !report.post_fader) return std::unexpected(E::analysis_failed());
            payload["kind"] = "track";
            payload["preFx"] = signal_json(*report.pre_fx);
            payload["postFx"] = signal_json(*report.post_fx);
            payload["postFader"] = level_json(*report.post_fader);
        }
        payload["trackId"] = target.track_id;
        // There is nothing to leave out here, so a payload over the limit is an error.
        if (payload_bytes(payload) > payload_limit) return std::unexpected(E::result_too_large());
        return payload;
    }

    if (!report.master) return std::unexpected(E::analysis_failed());
    namespace budget = mix_evidence_budget;
    std::map<std::uint32_t, std::string> track_ids;
    // Contributors carry engine ids, while the reply names tracks by their plan ids.
    for (const auto& track : plan.tracks) track_ids[track.engine_track_id] = track.track_id;
    std::vector<budget::MixTrackPayload> candidates;
    for (const auto& [engine_id, evidence] : report.contributors) {
        const auto known = track_ids.find(engine_id);
        // A contributor whose engine id is not in the plan has no name to report and is skipped.
        if (known == track_ids.end()) continue;
        candidates.push_back({known->second, evidence.level, evidence.bands, evidence.balance, evidence.correlation,
                              evidence.width, true});
    }
    const std::vector<std::string> silent =
        budget::silent_track_ids(plan, candidates, range_start_seconds, range_end_seconds);
    std::erase_if(candidates,
                  [](const budget::MixTrackPayload& c) { return !(c.level.activity_ratio >= budget::ACTIVE_RATIO); });
    Json buses = Json::array();
    for (const auto& [bus, level] : report.buses) {
        // Quiet buses are left out without being listed anywhere else.
        if (level.activity_ratio >= budget::ACTIVE_RATIO)
            buses.push_back(Json{{"busId", bus}, {"level", level_json(level)}});
    }

    payload["kind"] = "mix";
    payload["master"] = signal_json(*report.master);
    payload["silentTrackIds"] = silent;
    payload["buses"] = std::move(buses);
    auto fitted = budget::fit_mix_tracks(candidates, payload_limit, [&](Json tracks, bool truncated) {
        // The fitting may call this several times, so each attempt starts from a copy and leaves
        // the shared payload unchanged. The master, bus and silent track parts count toward the
        // limit but are not shortened.
        Json whole = payload;
        whole["tracks"] = std::move(tracks);
        whole["truncated"] = truncated;
        return whole;
    });
    // Even without any band arrays the reply is over the limit.
    if (!fitted) return std::unexpected(E::result_too_large());
    return std::move(*fitted);
}

}  // namespace offline_analysis
