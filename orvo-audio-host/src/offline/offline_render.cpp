/*
 * Turns a JSON render request into samples and a JSON result. parse_offline_render_request checks
 * the fields, then execute_offline_render keeps live callbacks out, builds a separate offline
 * engine and passes it to render_to_output. Both that function and stream_offline_blocks, which
 * only measures, drive a BlockEngine in the same order: body, stop, tail. The block loops push
 * audio into a BlockSink, and a sink that returns false ends the render. Sizes are worked out
 * before the engine is built, so an output predicted to be too large costs no rendering.
 */
#include "offline/offline_render.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine_runtime/command_shape.h"
#include "dsp/denormals.h"
#include "engine_runtime/command_json_parse.h"
#include "engine_runtime/engine_config_json.h"
#include "support/logging.h"
#include "numeric.h"
#include "offline/offline_analysis.h"
#include "offline/offline_output.h"
#include "offline/offline_output_delivery.h"
#include "offline/output_claims.h"
#include "plans/playback_plan_input.h"

namespace offline_render {
namespace {
constexpr double MAX_DURATION_SECONDS = 600.0;
constexpr std::uint32_t MAX_CHANNELS = 2;
}  // namespace

// first_, second_ and text_ change meaning with the kind: an actual value and its limit, an index
// and a detail, or a complete message. A new kind needs a case here, or only its text_ is shown.
std::string OfflineRenderError::message() const {
    switch (kind_) {
        case Kind::MissingConfig: return "render_offline requires a config object";
        case Kind::MissingDuration: return "render_offline requires durationSeconds";
        case Kind::Malformed: return "render_offline request is malformed";
        case Kind::UnsupportedVersion:
            return fmt::format("config.version {} does not match engine ABI {}", first_, second_);
        case Kind::DurationOutOfRange:
            return fmt::format("durationSeconds must be > 0 and <= {}", MAX_DURATION_SECONDS);
        case Kind::SampleRateOutOfRange: return "sampleRate must be between 8000 and 192000";
        case Kind::InvalidChannels: return fmt::format("channels must be 1 or {}", MAX_CHANNELS);
        case Kind::SetupBatchTooLong:
            return fmt::format("setupBatch.commands length {} exceeds maximum {}", first_, second_);
        case Kind::InvalidSetupCommand: return fmt::format("setupBatch.commands[{}] is invalid: {}", first_, text_);
        case Kind::OutputTooLarge: return fmt::format("offline output {} bytes exceeds limit {}", first_, second_);
        case Kind::SilentOutput: return "silent_output";
        case Kind::Output:
        case Kind::PlaybackPlan: return text_;
        case Kind::SetupBatchDropped: return fmt::format("setupBatch dropped {} command(s)", first_);
        case Kind::InlineOutputTooLarge:
            return fmt::format("inline base64 output {} bytes exceeds NDJSON-safe limit {}; use outputFilePath", first_,
                               second_);
        case Kind::SetupCommandWithPlan:
            return fmt::format("setupBatch must not include {} when playbackPlan is provided", text_);
        case Kind::MissingDecodedSampleBuffer:
            return fmt::format("offline render missing decoded sample buffer {}", first_);
        case Kind::Superseded: return output_claims::superseded_text(text_);
        case Kind::ShuttingDown: return "host is shutting down";
    }
    return text_;
}

// Codes are coarser than messages. Both size errors share one code, and every kind without its own
// case becomes "invalid_request", so a new kind does too until it is listed.
std::string_view OfflineRenderError::code() const noexcept {
    switch (kind_) {
        case Kind::UnsupportedVersion: return "unsupported_version";
        case Kind::OutputTooLarge:
        case Kind::InlineOutputTooLarge: return "output_too_large";
        case Kind::SilentOutput: return "silent_output";
        case Kind::Superseded: return output_claims::SUPERSEDED_CODE;
        case Kind::ShuttingDown: return "shutdown_in_progress";
        default: return "invalid_request";
    }
}

// Lists the exceptions, so a new kind counts as recoverable unless it is added here.
bool OfflineRenderError::recoverable() const noexcept {
    return kind_ != Kind::UnsupportedVersion && kind_ != Kind::OutputTooLarge && kind_ != Kind::ShuttingDown;
}

// ---- request readers ----

namespace {

using Json = nlohmann::json;
namespace rt = engine_runtime::offline_runtime;

using command_json_parse::member;

// A variant's exact name, or an object with exactly that one key and a null value.
template <class E, std::size_t N>
std::optional<E> read_named(const Json& value, const std::array<std::string_view, N>& names) {
    // Points into the JSON value instead of copying; it stays null for the shapes that are not
    // accepted.
    const std::string* name = nullptr;
    if (value.is_string()) {
        name = &value.get_ref<const std::string&>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        // Accepts {"hard_cut": null} as the same thing as "hard_cut".
        name = &value.begin().key();
    }
    if (name == nullptr) return std::nullopt;
    // The position in the table becomes the enum value, so each names array must follow the order
    // of its enumerators.
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == *name) return static_cast<E>(i);
    return std::nullopt;
}

// Entries here are matched to enumerators by index. Reordering or inserting one without the same
// change in the enum silently selects a different mode.
constexpr std::array<std::string_view, 3> TAIL_MODE_NAMES = {"hard_cut", "fixed_tail", "effect_tail"};
constexpr std::array<std::string_view, 2> FORMAT_NAMES = {"pcm_f32le", "wav_f32"};
constexpr std::array<std::string_view, 2> WORKSPACE_POLICY_NAMES = {"require_idle", "allow_configured_workspace"};

// Integers are accepted and widened, but numeric text such as "5" is not a number and gives
// nullopt.
std::optional<double> number_value(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

}  // namespace

std::optional<OfflineTailPolicyMode> read_tail_policy_mode(const Json& value) {
    return read_named<OfflineTailPolicyMode>(value, TAIL_MODE_NAMES);
}

std::optional<OfflineOutputFormat> read_output_format(const Json& value) {
    return read_named<OfflineOutputFormat>(value, FORMAT_NAMES);
}

std::optional<OfflineWorkspacePolicy> read_workspace_policy(const Json& value) {
    return read_named<OfflineWorkspacePolicy>(value, WORKSPACE_POLICY_NAMES);
}

// Inverse of read_output_format through the same table, so the name in the result is one the
// request reader accepts.
std::string_view output_format_name(OfflineOutputFormat format) noexcept {
    return FORMAT_NAMES[static_cast<std::size_t>(format)];
}

// Accepts an object with named keys or an array in the order mode, fixed, max. Parts left out keep
// their defaults: ["fixed_tail", 2.5] sets the mode and the fixed seconds and leaves the maximum
// alone. A part that is present but of the wrong type, null included, rejects the whole policy.
std::optional<OfflineTailPolicy> read_tail_policy(const Json& value) {
    OfflineTailPolicy policy;
    // Shared by both shapes: index 0 is the mode, 1 the fixed seconds, 2 the maximum. KEYS below
    // must keep this order.
    const auto read_part = [&](std::size_t index, const Json& part) {
        if (index == 0) {
            const auto mode = read_tail_policy_mode(part);
            if (mode) policy.mode = *mode;
            return mode.has_value();
        }
        const auto seconds = number_value(part);
        // Range and NaN are not checked here; tail_frames clamps both values when it uses them.
        if (seconds) (index == 1 ? policy.fixed_tail_seconds : policy.max_tail_seconds) = *seconds;
        return seconds.has_value();
    };
    if (value.is_object()) {
        constexpr std::array<const char*, 3> KEYS = {"mode", "fixedTailSeconds", "maxTailSeconds"};
        for (std::size_t i = 0; i < KEYS.size(); ++i) {
            const auto it = value.find(KEYS[i]);
            if (it != value.end() && !read_part(i, *it)) return std::nullopt;
        }
        return policy;
    }
    if (value.is_array()) {
        if (value.size() > 3) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i)
            if (!read_part(i, value[i])) return std::nullopt;
        return policy;
    }
    return std::nullopt;
}

// No batch means an empty list, not an error. Otherwise the version is checked first, then the
// length, then each command's shape, and the first failure rejects the whole batch with its index.
std::expected<std::vector<Json>, OfflineRenderError> parse_setup_commands(const Json& params) {
    const Json* batch = member(params, "setupBatch");
    if (batch == nullptr) return std::vector<Json>{};
    auto envelope = engine_runtime::command_shape::CommandBatchEnvelope::deserialize(*batch);
    if (!envelope) return std::unexpected(OfflineRenderError::malformed());
    if (envelope->version != engine_config::ENGINE_ABI_VERSION) {
        return std::unexpected(
            OfflineRenderError::unsupported_version(envelope->version, engine_config::ENGINE_ABI_VERSION));
    }
    const Json& commands = envelope->commands;
    if (commands.size() > MAX_SETUP_COMMANDS) {
        return std::unexpected(OfflineRenderError::setup_batch_too_long(commands.size(), MAX_SETUP_COMMANDS));
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (auto shape = engine_runtime::command_shape::validate_command_shape(commands[i]); !shape)
            return std::unexpected(OfflineRenderError::invalid_setup_command(i, std::move(shape.error())));
    }
    // Copies the commands out, because the envelope ends with this function.
    return std::vector<Json>(commands.begin(), commands.end());
}

// Returns an empty optional when neither key is given. If both are, both are passed on under the
// resolver's own key names and the outcome is the resolver's, with its message kept as the error
// text.
std::expected<std::optional<playback_plan::PlaybackPlan>, OfflineRenderError> parse_optional_playback_plan(
    const Json& params) {
    const Json* inline_plan = member(params, "playbackPlan");
    const Json* plan_file = member(params, "playbackPlanFilePath");
    if (inline_plan == nullptr && plan_file == nullptr) return std::optional<playback_plan::PlaybackPlan>();
    Json plan_params = Json::object();
    if (inline_plan != nullptr) plan_params["plan"] = *inline_plan;
    if (plan_file != nullptr) plan_params["planFilePath"] = *plan_file;
    auto plan = playback_plan_input::resolve_playback_plan_from_request(plan_params);
    if (!plan) return std::unexpected(OfflineRenderError::playback_plan(plan.error().message()));
    return std::optional<playback_plan::PlaybackPlan>(std::move(*plan));
}

// With a plan, setup may not play notes, set the synthetic source or schedule anything at a time.
// execute_offline_render calls this only when a plan is present, so the same commands are accepted
// without one.
std::expected<void, OfflineRenderError> validate_playback_plan_setup_commands(std::span<const Json> commands) {
    constexpr std::array<std::string_view, 5> NOTE_TYPES = {"note_on", "note_off", "synth_note_on", "synth_note_off",
                                                            "set_synthetic_source"};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Json* type = member(commands[i], "type");
        // A missing or non-text type becomes an empty name, which matches no listed type; the time
        // check below still applies to it.
        const std::string name = type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
        if (std::find(NOTE_TYPES.begin(), NOTE_TYPES.end(), name) != NOTE_TYPES.end())
            return std::unexpected(OfflineRenderError::setup_command_with_plan(i, name));
        // Only a finite number counts as a time. A set_transport command with timeSeconds 1.5 is
        // refused as "set_transport with timeSeconds", while a null time passes.
        const Json* time = member(commands[i], "timeSeconds");
        if (time != nullptr && time->is_number() && std::isfinite(time->get<double>()))
            return std::unexpected(OfflineRenderError::setup_command_with_plan(i, name + " with timeSeconds"));
    }
    return {};
}

// Fields are read in a fixed order and the first failure is returned, so a request with several
// mistakes reports only the earliest. Optional fields that are absent keep the defaults of
// OfflineRenderRequest.
std::expected<OfflineRenderRequest, OfflineRenderError> parse_offline_render_request(const Json& params) {
    using E = OfflineRenderError;
    OfflineRenderRequest request;

    const Json* config = member(params, "config");
    if (config == nullptr) return std::unexpected(E::missing_config());
    auto read = engine_config_json::deserialize(*config);
    if (!read) return std::unexpected(E::malformed());
    // A version mismatch gets its own error with both numbers; other validation failures are
    // reported as malformed.
    if (const auto invalid = engine_config::validate(*read)) {
        if (invalid->kind == engine_config::ConfigValidationError::Kind::Version)
            return std::unexpected(E::unsupported_version(invalid->given_version, engine_config::ENGINE_ABI_VERSION));
        return std::unexpected(E::malformed());
    }
    request.config = *read;

    const Json* duration = member(params, "durationSeconds");
    // A duration of the wrong type is reported as missing, and one that is a number outside the
    // limits as out of range.
    const auto seconds = duration != nullptr ? number_value(*duration) : std::nullopt;
    if (!seconds) return std::unexpected(E::missing_duration());
    if (!(std::isfinite(*seconds) && *seconds > 0.0 && *seconds <= MAX_DURATION_SECONDS))
        return std::unexpected(E::duration_out_of_range());
    request.duration_seconds = *seconds;

    // The config's rate is the fallback. A sampleRate that is not a finite number is ignored
    // rather than refused, unlike a bad tailPolicy or outputFormat.
    request.sample_rate = request.config.sample_rate;
    if (const Json* rate = member(params, "sampleRate")) {
        if (const auto given = number_value(*rate); given && std::isfinite(*given)) request.sample_rate = *given;
    }
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(request.sample_rate >= engine_config::MIN_SAMPLE_RATE &&
          request.sample_rate <= engine_config::MAX_SAMPLE_RATE))
        return std::unexpected(E::sample_rate_out_of_range());

    if (const Json* channels = member(params, "channels")) {
        // Only a non-negative integer counts; anything else means stereo.
        std::optional<std::uint64_t> count;
        // JSON integers may be stored signed or unsigned, so both are read. The value 2.0 is
        // stored as a float and is ignored.
        if (channels->is_number_unsigned()) {
            count = channels->get<std::uint64_t>();
        } else if (channels->is_number_integer() && channels->get<std::int64_t>() >= 0) {
            count = static_cast<std::uint64_t>(channels->get<std::int64_t>());
        }
        if (count) {
            // A readable count must be 1 or 2: 0 and 6 are refused, while -1 never becomes a count
            // and leaves the default in place.
            if (*count != 1 && *count != 2) return std::unexpected(E::invalid_channels());
            request.channels = static_cast<std::uint16_t>(*count);
        }
    }

    if (const Json* tail = member(params, "tailPolicy")) {
        const auto policy = read_tail_policy(*tail);
        if (!policy) return std::unexpected(E::malformed());
        request.tail_policy = *policy;
    }
    if (const Json* format = member(params, "outputFormat")) {
        const auto read_format = read_output_format(*format);
        if (!read_format) return std::unexpected(E::malformed());
        request.output_format = *read_format;
    }

    auto setup = parse_setup_commands(params);
    if (!setup) return std::unexpected(setup.error());
    request.setup_commands = std::move(*setup);

    auto plan = parse_optional_playback_plan(params);
    if (!plan) return std::unexpected(plan.error());
    request.playback_plan = std::move(*plan);

    auto path = offline_output::parse_output_file_path(params);
    if (!path) return std::unexpected(path.error());
    request.output_file_path = std::move(*path);

    if (const Json* policy = member(params, "workspacePolicy")) {
        const auto read_policy = read_workspace_policy(*policy);
        if (!read_policy) return std::unexpected(E::malformed());
        request.workspace_policy = *read_policy;
    }
    return request;
}

// ---- frame counts ----

std::uint32_t render_rate(double sample_rate) noexcept {
    // Whole hertz, held to the engine's range: 44100.4 gives 44100. NaN has to be replaced before
    // the clamp, which would otherwise let it through to the integer cast.
    const double rounded = std::round(sample_rate);
    return numeric::saturating_cast<std::uint32_t>(
        std::clamp(std::isnan(rounded) ? engine_config::MIN_SAMPLE_RATE : rounded, engine_config::MIN_SAMPLE_RATE,
                   engine_config::MAX_SAMPLE_RATE));
}

// Rounds to the nearest frame: 0.5 s at 44100 Hz is 22050 frames. A very short time can round to
// 0, as 0.00001 s at 48000 Hz does (0.48 frames).
std::uint64_t frames_for(double seconds, double rate) noexcept {
    return numeric::round_half_away<std::uint64_t>(seconds * rate);
}

// An upper bound for EffectTail, which may end earlier, and the exact length for FixedTail. The
// maximum is held to 0 to 60 s and also limits a fixed tail: fixed 3 s with maximum 2 s at 48000
// Hz gives 96000 frames.
std::uint64_t tail_frames(const OfflineTailPolicy& policy, double rate) noexcept {
    const double ceiling = std::isnan(policy.max_tail_seconds) ? 0.0 : std::clamp(policy.max_tail_seconds, 0.0, 60.0);
    switch (policy.mode) {
        case OfflineTailPolicyMode::HardCut: return 0;
        case OfflineTailPolicyMode::FixedTail: {
            const double fixed = std::isnan(policy.fixed_tail_seconds) ? 0.0 : policy.fixed_tail_seconds;
            return frames_for(std::clamp(fixed, 0.0, ceiling), rate);
        }
        case OfflineTailPolicyMode::EffectTail: return frames_for(ceiling, rate);
    }
    return 0;
}

// ---- block loops ----

namespace {

// -96 dBFS: louder blocks keep an effect tail going.
constexpr float TAIL_AUDIBLE_PEAK = 1.5848926e-05F;
// How long the signal must stay quiet before an effect tail is taken as finished: 240000 frames at
// 48000 Hz. Shorter gaps, such as between echoes, are kept.
constexpr double TAIL_QUIET_SECONDS = 5.0;

// With a position it builds a transport stop at that place; without one, those two fields are left
// out.
Json stop_command(const char* type, std::optional<double> position) {
    Json command = Json::object();
    command["type"] = type;
    if (position) {
        command["playing"] = false;
        // JSON has no NaN or infinity, so a non-finite position is sent as null.
        command["positionSeconds"] = std::isfinite(*position) ? Json(*position) : Json(nullptr);
    }
    // Leaves reverb and delay ringing, so there is still a tail to render after the stop.
    command["resetTails"] = false;
    return command;
}

// A block made only of NaN has peak 0 and so counts as quiet.
float block_peak(std::span<const float> samples) noexcept {
    float peak = 0.0F;
    for (const float s : samples) {
        const float a = std::fabs(s);
        if (a > peak) peak = a;  // NaN never compares greater
    }
    return peak;
}

}  // namespace

void WorkspaceEngine::render_block(std::span<float> interleaved, std::size_t channels) {
    // No test tone offline: with the tone off its frequency and level (the
    // defaults here) are never read.
    engine_.workspace->render_into_with_command_applier(interleaved, channels, *engine_.runtime, false, sample_rate_,
                                                        440.0F, 0.15F);
    // The block loops do no upkeep of their own, so these two calls are made here after each
    // block.
    engine_.runtime->drain_retired();
    engine_.runtime->pump_command_backlog();
}

// Called once between the body and the tail. It stops the transport at the position it has
// reached, then releases the notes; what follows is only the ringing out. The applied and dropped
// counts are not used.
void WorkspaceEngine::stop() {
    const std::array<Json, 2> commands = {stop_command("set_transport", engine_.workspace->transport_position),
                                          stop_command("all_notes_off", std::nullopt)};
    (void)rt::apply_offline_commands(*engine_.workspace, *engine_.runtime, commands, sample_rate_);
}

std::uint32_t WorkspaceEngine::tail_active_count() const { return engine_.runtime->tail_active_count.load(); }

// Delivers exactly the requested frames, with a shorter last block if needed: 1000 frames in
// blocks of 480 go out as 480, 480 and 40. False means that the sink refused a block.
bool render_blocks(BlockEngine& engine, std::uint64_t frames, std::uint64_t block_size, std::size_t channels,
                   const BlockSink& sink) {
    // A block size of 0 would never advance the loop.
    const std::uint64_t block = std::max<std::uint64_t>(block_size, 1);
    std::vector<float> buffer;
    for (std::uint64_t done = 0; done < frames;) {
        const std::uint64_t n = std::min(block, frames - done);
        // One buffer is reused and cleared for each block, so a sink must copy any samples it
        // wants to keep after it returns.
        buffer.assign(n * channels, 0.0F);
        engine.render_block(buffer, channels);
        if (!sink(buffer, n)) return false;
        done += n;
    }
    return true;
}

// Renders until the sound has been quiet long enough or the ceiling is reached, and leaves
// trailing quiet out of the output. Returns nullopt only when the sink refuses a block; a zero
// ceiling gives an empty tail without rendering.
std::optional<EffectTail> render_effect_tail(BlockEngine& engine, std::uint64_t ceiling, double rate,
                                             std::uint64_t block_size, std::size_t channels, const BlockSink& sink) {
    EffectTail tail;
    if (ceiling == 0) return tail;
    const std::uint64_t block = std::max<std::uint64_t>(block_size, 1);
    // With a ceiling under 5 s the quiet run must fill all of it: a 2 s ceiling at 48000 Hz needs
    // 96000 quiet frames, so a single loud block anywhere makes the tail count as cut.
    const std::uint64_t quiet_needed =
        std::max<std::uint64_t>(1, std::min(ceiling, frames_for(TAIL_QUIET_SECONDS, rate)));
    // Quiet blocks wait here until a loud one follows (then they are
    // delivered) or the quiet run ends the tail (then they are dropped).
    std::vector<std::vector<float>> pending;
    // Delivered buffers are kept for reuse, so a long tail does not allocate for each block.
    std::vector<std::vector<float>> spare;
    std::uint64_t quiet_run = 0;
    for (std::uint64_t position = 0; position < ceiling;) {
        const std::uint64_t n = std::min(block, ceiling - position);
        std::vector<float> buffer;
        if (!spare.empty()) {
            buffer = std::move(spare.back());
            spare.pop_back();
        }
        buffer.assign(n * channels, 0.0F);
        engine.render_block(buffer, channels);
        // The held quiet blocks must go out before this loud one, or the gap between two sounds
        // would vanish and the later sound would move forward in time.
        if (block_peak(buffer) > TAIL_AUDIBLE_PEAK) {
            for (auto& quiet : pending) {
                // Taken from the buffer itself, since each held block keeps its own length.
                const std::uint64_t frames = quiet.size() / channels;
                if (!sink(quiet, frames)) return std::nullopt;
                tail.delivered_frames += frames;
                spare.push_back(std::move(quiet));
            }
            pending.clear();
            if (!sink(buffer, n)) return std::nullopt;
            tail.delivered_frames += n;
            spare.push_back(std::move(buffer));
            quiet_run = 0;
        } else {
            pending.push_back(std::move(buffer));
            quiet_run += n;
            // The blocks still pending are dropped here and are not in delivered_frames, so the
            // reported tail ends with the last loud block.
            if (quiet_run >= quiet_needed) return tail;
        }
        position += n;
    }
    // Reached only when the ceiling runs out first. Blocks still pending are dropped on this path
    // too.
    tail.was_cut = quiet_run < quiet_needed;
    return tail;
}

// ---- the analysis stream ----

std::expected<OfflineStreamSummary, offline_analysis::OfflineAnalysisError> stream_offline_blocks(
    BlockEngine& engine, std::uint64_t block_size, std::uint64_t end_frame, const OfflineTailPolicy& policy,
    float sample_rate, std::uint64_t tail_frames, const std::atomic<bool>& cancel) {
    // Measurement uses two channels whatever a render request would ask for.
    constexpr std::size_t STEREO = 2;
    const auto canceled = [] { return std::unexpected(offline_analysis::OfflineAnalysisError::canceled()); };
    // Throws the samples away and only checks for cancellation, so a cancel takes effect after the
    // block being rendered.
    const BlockSink not_canceled = [&](std::span<const float>, std::uint64_t) {
        return !cancel.load(std::memory_order_relaxed);
    };
    OfflineStreamSummary summary;
    summary.measured_frames = end_frame;
    if (!render_blocks(engine, end_frame, block_size, STEREO, not_canceled)) return canceled();
    // The stop keeps the tails, as the render road's does, so the tail measured
    // is the one a render of the same plan and policy delivers.
    engine.stop();
    // Read after the stop and before any tail block, so it tells whether something was still
    // ringing at the end of the body.
    summary.tail_active_at_cutoff = engine.tail_active_count() != 0;
    switch (policy.mode) {
        case OfflineTailPolicyMode::HardCut: break;
        case OfflineTailPolicyMode::FixedTail:
            if (!render_blocks(engine, tail_frames, block_size, STEREO, not_canceled)) return canceled();
            summary.tail_frames = tail_frames;
            // The length is fixed, so the tail counts as cut if the engine still reports activity
            // after its last frame.
            summary.tail_was_cut = tail_frames > 0 && engine.tail_active_count() != 0;
            break;
        case OfflineTailPolicyMode::EffectTail: {
            // Here tail_frames is the ceiling; the summary takes the number of frames delivered,
            // which can be smaller.
            const auto tail = render_effect_tail(engine, tail_frames, sample_rate, block_size, STEREO, not_canceled);
            if (!tail) return canceled();
            summary.tail_frames = tail->delivered_frames;
            summary.tail_was_cut = tail->was_cut;
            break;
        }
    }
    return summary;
}

// ---- the render road ----

LiveRenderFence LiveRenderFence::standalone() {
    // A fence with no live side: nothing is playing and no callback is counted, so
    // execute_offline_render passes its live checks and does not wait.
    return {std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<std::uint32_t>>(0),
            std::make_shared<std::atomic<bool>>(false)};
}

namespace {

// Upper bound on how long the render thread blocks while a callback finishes, polled every
// millisecond.
constexpr auto FENCE_WAIT = std::chrono::milliseconds(500);
constexpr auto FENCE_POLL = std::chrono::milliseconds(1);
// About -100 dBFS. A whole render that does not rise above this peak is refused as silent.
constexpr float SILENT_PEAK = 0.00001F;
// Accepted requests stay below this: 600 s plus a 60 s tail, stereo at 192000 Hz, is 1013760000
// bytes.
constexpr std::uint64_t STREAMED_BYTE_CAP = 1073741824;
// Equal to MEMORY_BYTE_LIMIT in offline_output_delivery, which checks the real size at the end.
// Change both together, or requests pass here and fail only after the whole render.
constexpr std::uint64_t MEMORY_BYTE_CAP = 268435456;

// Clears the fence on every exit once it is raised.
class RaisedFence {
public:
    explicit RaisedFence(std::atomic<bool>& fence) : fence_(fence) { fence_.store(true, std::memory_order_seq_cst); }
    ~RaisedFence() { fence_.store(false, std::memory_order_seq_cst); }
    // A copy would lower the fence when it is destroyed, while the original still relies on it.
    RaisedFence(const RaisedFence&) = delete;
    RaisedFence& operator=(const RaisedFence&) = delete;

private:
    std::atomic<bool>& fence_;
};

// Four bytes per sample. Overflow gives the largest value instead of wrapping to a small one, so
// the cap check still refuses the request.
std::uint64_t predicted_bytes(std::uint64_t frames, std::uint64_t channels) noexcept {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    if (channels != 0 && frames > MAX / channels) return MAX;
    const std::uint64_t samples = frames * channels;
    // 2^62 samples times 4 is 2^64, the first product that no longer fits.
    if (samples >= (std::uint64_t{1} << 62)) return MAX;
    return samples * 4;
}

// Running totals over every delivered block, body and tail, so that peak and RMS need no second
// pass over audio that may already be in a file.
struct DeliveryStats {
    double sum_of_squares = 0.0;
    std::uint64_t samples = 0;
    float peak = 0.0F;

    void add(std::span<const float> block) noexcept {
        for (const float s : block) {
            sum_of_squares += static_cast<double>(s * s);
            const float a = std::fabs(s);
            if (a > peak) peak = a;
        }
        samples += block.size();
    }
    // Samples 0.5 and -0.5 sum to 0.5 squared, and the root of 0.5 / 2 gives 0.5. Samples of all
    // channels are averaged together.
    float rms() const noexcept {
        return samples == 0 ? 0.0F : static_cast<float>(std::sqrt(sum_of_squares / static_cast<double>(samples)));
    }
};

RoadFailure refusal(const char* code, std::string message) { return RoadRefusal{code, std::move(message)}; }

}  // namespace

// Runs one request from start to finish on the calling thread. Refusals about the host's state
// come back as RoadRefusal with their own code, and request or render errors as
// OfflineRenderError. Samples, plan, setup commands and automation are installed in that order
// before the first block.
std::expected<Json, RoadFailure> execute_offline_render(const OfflineRenderRequest& request,
                                                        const OfflineRenderContext& context) {
    using E = OfflineRenderError;
    const auto fail = [](auto failure) { return std::unexpected(RoadFailure(std::move(failure))); };

    if (request.workspace_policy == OfflineWorkspacePolicy::RequireIdle && context.configured) {
        return fail(refusal("configured_workspace_active",
                            "render_offline requires an idle sidecar (no live configure/monitor session)"));
    }
    const LiveRenderFence& live = context.fence;
    // All three must hold to refuse: playing, a live workspace, and a fence that is not already
    // raised.
    if (live.playing->load() && context.live_workspace && !live.fence->load()) {
        return fail(refusal("live_playback_active", "render_offline requires live playback to be stopped"));
    }

    // The callback raises its in-render count before it reads the fence, and
    // the fence is raised here before the count is read: once the count has
    // been seen at 0, no live render overlaps the offline one.
    RaisedFence raised(*live.fence);
    const auto deadline = std::chrono::steady_clock::now() + FENCE_WAIT;
    while (live.callbacks_in_render->load(std::memory_order_seq_cst) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            host::log_error("offline render audio idle fence timed out");
            // Returning here also lowers the fence, through the destructor of raised, so live
            // audio is not left blocked.
            return fail(refusal("audio_engine_busy", "audio callback did not reach the offline render fence"));
        }
        std::this_thread::sleep_for(FENCE_POLL);
    }

    const auto& plan = request.playback_plan;
    const std::uint32_t rate = render_rate(request.sample_rate);
    const auto rate_f32 = static_cast<float>(rate);
    std::vector<rt::OfflineSampleBuffer> buffers;
    if (context.samples) {
        // With a plan, only the buffer ids its tracks use are passed to the sample source; without
        // one it gets a null pointer.
        std::optional<std::unordered_set<std::uint32_t>> ids;
        if (plan) ids = playback_plan::collect_playback_plan_buffer_ids(plan->tracks);
        auto replayed = context.samples(rate, ids ? &*ids : nullptr);
        if (!replayed) return fail(refusal("sample_resample_failed", std::move(replayed.error())));
        buffers = std::move(*replayed);
    }

    // Checked before the workspace is built, so an oversized or empty render stops here.
    const auto sizes = render_sizes(request);
    if (!sizes) return fail(sizes.error());
    if (plan) {
        if (auto checked = validate_playback_plan_setup_commands(request.setup_commands); !checked)
            return fail(checked.error());
    }

    // Must stay in scope until the render is done: it covers the engine setup as well as all
    // blocks.
    const dsp::denormals::FlushToZero flush_to_zero;
    engine_config::EngineConfig config = request.config;
    // The engine gets the rounded whole rate that also sizes the output, not the requested
    // fraction, so frame counts and result times agree.
    config.sample_rate = rate;
    rt::OfflineWorkspace engine = rt::install_offline_workspace(config, plan ? &*plan : nullptr);
    if (!buffers.empty()) {
        if (auto installed = rt::install_offline_decoded_sample_buffers(*engine.workspace, buffers); !installed)
            return fail(E::missing_decoded_sample_buffer(installed.error()));
    }
    // The request is const and keeps its plan, so the workspace is given a clone.
    if (plan) rt::install_offline_playback_plan(*engine.workspace, plan->clone(), rate_f32);
    const rt::AppliedCounts setup =
        rt::apply_offline_commands(*engine.workspace, *engine.runtime, request.setup_commands, rate_f32);
    // One dropped command fails the whole render, because the output would not match what was
    // asked for.
    if (setup.dropped > 0) return fail(E::setup_batch_dropped(setup.dropped));
    if (plan)
        rt::apply_offline_automation(*engine.workspace, *engine.runtime, engine.workspace->transport_position,
                                     rate_f32);

    WorkspaceEngine blocks(engine, rate_f32);
    auto payload = render_to_output(request, blocks, *sizes, setup.applied, context.stop);
    if (!payload) return fail(payload.error());
    return std::move(*payload);
}

// Fixes the rate, block size and frame counts used by the whole render, and refuses one that would
// not fit its cap.
std::expected<RenderSizes, OfflineRenderError> render_sizes(const OfflineRenderRequest& request) {
    RenderSizes sizes;
    sizes.rate = render_rate(request.sample_rate);
    sizes.block_frames = std::max<std::uint32_t>(request.config.block_size, 1);
    sizes.render_frames = frames_for(request.duration_seconds, sizes.rate);
    // A positive duration can still round to no frames, for example 0.00001 s at 48000 Hz.
    if (sizes.render_frames == 0) return std::unexpected(OfflineRenderError::duration_out_of_range());
    sizes.tail_frames = tail_frames(request.tail_policy, sizes.rate);
    // Must stay the same test as in OutputCollector::open, or the wrong cap would be applied to
    // the chosen storage.
    const bool streamed = request.output_format == OfflineOutputFormat::PcmF32le && request.output_file_path;
    const std::uint64_t cap = streamed ? STREAMED_BYTE_CAP : MEMORY_BYTE_CAP;
    // Counts the tail at its full ceiling, so an effect tail may deliver less. 10 s plus 2 s in
    // stereo at 48000 Hz is 576000 frames, 1152000 samples and 4608000 bytes.
    sizes.predicted_bytes =
        predicted_bytes(numeric::saturating_add(sizes.render_frames, sizes.tail_frames), request.channels);
    if (sizes.predicted_bytes > cap)
        return std::unexpected(OfflineRenderError::output_too_large(sizes.predicted_bytes, cap));
    return sizes;
}

// Renders body and tail through one sink, then finishes the output and builds the result. On
// failure the collector is dropped without being finished or its finish error is returned, so a
// payload exists only for complete output.
std::expected<Json, OfflineRenderError> render_to_output(const OfflineRenderRequest& request, BlockEngine& engine,
                                                         const RenderSizes& sizes, std::uint32_t applied_commands,
                                                         const std::atomic<bool>* stop) {
    using E = OfflineRenderError;
    auto collector = offline_output_delivery::OutputCollector::open(request, sizes.predicted_bytes / 4);
    if (!collector) return std::unexpected(collector.error());
    DeliveryStats stats;
    // The sink sets this before each return of false. The block loops report only that they
    // stopped, and the code after them reads the reason from here without checking.
    std::optional<E> sink_error;
    const BlockSink deliver = [&](std::span<const float> samples, std::uint64_t) {
        // Checked once per block, so a shutdown waits for the block in progress at most. The same
        // flag goes on to finish() for the file write.
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            // The collector, dropped unfinished, removes its temporary file.
            sink_error = E::shutting_down();
            return false;
        }
        stats.add(samples);
        if (auto appended = collector->append(samples); !appended) {
            sink_error = appended.error();
            return false;
        }
        return true;
    };

    const std::size_t channels = request.channels;
    const std::uint64_t block = sizes.block_frames;
    if (!render_blocks(engine, sizes.render_frames, block, channels, deliver)) return std::unexpected(*sink_error);
    engine.stop();
    // Taken between the stop and the tail, at the same point as in stream_offline_blocks.
    const bool tail_active = engine.tail_active_count() != 0;
    std::uint64_t delivered_tail = 0;
    bool tail_cut = false;
    switch (request.tail_policy.mode) {
        case OfflineTailPolicyMode::HardCut: break;
        case OfflineTailPolicyMode::FixedTail:
            if (!render_blocks(engine, sizes.tail_frames, block, channels, deliver))
                return std::unexpected(*sink_error);
            delivered_tail = sizes.tail_frames;
            break;
        case OfflineTailPolicyMode::EffectTail: {
            const auto effect = render_effect_tail(engine, sizes.tail_frames, sizes.rate, block, channels, deliver);
            if (!effect) return std::unexpected(*sink_error);
            delivered_tail = effect->delivered_frames;
            tail_cut = effect->was_cut;
            break;
        }
    }

    // Tested before finish(), so a silent render delivers no output. NaN samples do not raise the
    // peak, so a render of nothing but NaN ends here as well.
    if (!(stats.peak > SILENT_PEAK)) return std::unexpected(E::silent_output());
    auto delivered = std::move(*collector).finish(request, static_cast<float>(sizes.rate), stop);
    if (!delivered) return std::unexpected(delivered.error());

    const double rate = sizes.rate;
    const double render_seconds = static_cast<double>(sizes.render_frames) / rate;
    const double tail_seconds = static_cast<double>(delivered_tail) / rate;
    Json payload = Json::object();
    payload["sampleRate"] = sizes.rate;
    payload["channels"] = request.channels;
    // Counts what was really delivered, body and tail. Samples are interleaved, so dividing by the
    // channels gives frames.
    payload["frameCount"] = stats.samples / channels;
    payload["renderDurationSeconds"] = render_seconds;
    // Uses the delivered tail, not the ceiling: 24000 frames at 48000 Hz are reported as 0.5 s
    // even if 2 s were allowed.
    payload["tailDurationSeconds"] = tail_seconds;
    payload["totalDurationSeconds"] = render_seconds + tail_seconds;
    payload["peakOutput"] = static_cast<double>(stats.peak);
    payload["rmsOutput"] = static_cast<double>(stats.rms());
    payload["tailActiveAtCutoff"] = tail_active;
    payload["tailWasCut"] = tail_cut;
    payload["appliedCommands"] = applied_commands;
    // Constant because execute_offline_render fails the request when any setup command was
    // dropped.
    payload["droppedCommands"] = 0;
    payload["outputFormat"] = std::string(output_format_name(request.output_format));
    payload["outputEncoding"] = std::string(delivered->encoding);
    // One of outputBytes and outputFilePath is set, depending on how finish() delivered the
    // output.
    if (delivered->base64) payload["outputBytes"] = std::move(*delivered->base64);
    if (delivered->file_path) payload["outputFilePath"] = std::move(*delivered->file_path);
    payload["outputByteLength"] = delivered->byte_length.value_or(0);
    return payload;
}

}  // namespace offline_render
