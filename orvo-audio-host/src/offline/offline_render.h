#pragma once
// "render_offline": the request and its readers (shared with "analyze_offline"),
// the failures with their wire texts, codes and recoverable flags (listening
// decodes and input capture reuse the free-text output variant for their own
// output files), the block loops both offline jobs run on their private
// engine, and the render road itself.
//
// The road runs on the host loop thread and stops only for the host's
// shutdown (its stop flag, read after every block); the analysis stream runs
// on the analysis thread and checks its cancel flag after every block. Both
// call the one render entry of the workspace.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_runtime/engine_config.h"
#include "engine_runtime/offline_runtime.h"
#include "plans/playback_plan.h"

namespace offline_analysis {
class OfflineAnalysisError;
}

namespace offline_render {

class OfflineRenderError {
public:
    enum class Kind {
        MissingConfig,
        MissingDuration,
        Malformed,
        UnsupportedVersion,  // given, expected
        DurationOutOfRange,
        SampleRateOutOfRange,
        InvalidChannels,
        SetupBatchTooLong,    // length, maximum
        InvalidSetupCommand,  // index, reason
        OutputTooLarge,       // bytes, limit
        SilentOutput,
        Output,                      // text
        SetupBatchDropped,           // count
        InlineOutputTooLarge,        // bytes, limit
        PlaybackPlan,                // text
        SetupCommandWithPlan,        // index, command text
        MissingDecodedSampleBuffer,  // buffer id
        Superseded,                  // the output path as given
        ShuttingDown,                // the host's stop flag came during the render
    };

    static OfflineRenderError missing_config() { return OfflineRenderError(Kind::MissingConfig); }
    static OfflineRenderError missing_duration() { return OfflineRenderError(Kind::MissingDuration); }
    static OfflineRenderError malformed() { return OfflineRenderError(Kind::Malformed); }
    static OfflineRenderError unsupported_version(std::uint32_t given, std::uint32_t expected) {
        return OfflineRenderError(Kind::UnsupportedVersion, given, expected);
    }
    static OfflineRenderError duration_out_of_range() { return OfflineRenderError(Kind::DurationOutOfRange); }
    static OfflineRenderError sample_rate_out_of_range() { return OfflineRenderError(Kind::SampleRateOutOfRange); }
    static OfflineRenderError invalid_channels() { return OfflineRenderError(Kind::InvalidChannels); }
    static OfflineRenderError setup_batch_too_long(std::uint64_t length, std::uint64_t maximum) {
        return OfflineRenderError(Kind::SetupBatchTooLong, length, maximum);
    }
    static OfflineRenderError invalid_setup_command(std::uint64_t index, std::string reason) {
        return OfflineRenderError(Kind::InvalidSetupCommand, index, 0, std::move(reason));
    }
    static OfflineRenderError output_too_large(std::uint64_t bytes, std::uint64_t limit) {
        return OfflineRenderError(Kind::OutputTooLarge, bytes, limit);
    }
    static OfflineRenderError silent_output() { return OfflineRenderError(Kind::SilentOutput); }
    static OfflineRenderError output(std::string text) {
        return OfflineRenderError(Kind::Output, 0, 0, std::move(text));
    }
    static OfflineRenderError setup_batch_dropped(std::uint32_t count) {
        return OfflineRenderError(Kind::SetupBatchDropped, count);
    }
    static OfflineRenderError inline_output_too_large(std::uint64_t bytes, std::uint64_t limit) {
        return OfflineRenderError(Kind::InlineOutputTooLarge, bytes, limit);
    }
    static OfflineRenderError playback_plan(std::string text) {
        return OfflineRenderError(Kind::PlaybackPlan, 0, 0, std::move(text));
    }
    static OfflineRenderError setup_command_with_plan(std::uint64_t index, std::string command) {
        return OfflineRenderError(Kind::SetupCommandWithPlan, index, 0, std::move(command));
    }
    static OfflineRenderError missing_decoded_sample_buffer(std::uint32_t buffer_id) {
        return OfflineRenderError(Kind::MissingDecodedSampleBuffer, buffer_id);
    }
    // A later request wrote the same file: "output file {path} was replaced
    // by a later request" ("output_superseded").
    static OfflineRenderError superseded(std::string path) {
        return OfflineRenderError(Kind::Superseded, 0, 0, std::move(path));
    }

    // "host is shutting down" ("shutdown_in_progress", not recoverable), as
    // the host answers requests once its shutdown has begun.
    static OfflineRenderError shutting_down() { return OfflineRenderError(Kind::ShuttingDown); }

    Kind kind() const noexcept { return kind_; }
    std::string message() const;
    std::string_view code() const noexcept;
    bool recoverable() const noexcept;

    friend bool operator==(const OfflineRenderError&, const OfflineRenderError&) = default;

private:
    explicit OfflineRenderError(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0, std::string text = {})
        : kind_(kind), first_(first), second_(second), text_(std::move(text)) {}

    Kind kind_;
    std::uint64_t first_;
    std::uint64_t second_;
    std::string text_;
};

// ---- the request ----

enum class OfflineTailPolicyMode : std::uint8_t { HardCut, FixedTail, EffectTail };
enum class OfflineOutputFormat : std::uint8_t { PcmF32le, WavF32 };
enum class OfflineWorkspacePolicy : std::uint8_t { RequireIdle, AllowConfiguredWorkspace };

struct OfflineTailPolicy {
    OfflineTailPolicyMode mode = OfflineTailPolicyMode::FixedTail;
    double fixed_tail_seconds = 1.75;
    double max_tail_seconds = 60.0;  // not range-checked here; the frame counts clamp it
    friend bool operator==(const OfflineTailPolicy&, const OfflineTailPolicy&) = default;
};

struct OfflineRenderRequest {
    std::vector<nlohmann::json> setup_commands;
    std::optional<playback_plan::PlaybackPlan> playback_plan;
    std::optional<std::string> output_file_path;  // as given
    engine_config::EngineConfig config;
    double duration_seconds = 0.0;
    double sample_rate = 48000.0;
    std::uint16_t channels = 2;
    OfflineTailPolicy tail_policy;
    OfflineOutputFormat output_format = OfflineOutputFormat::WavF32;
    OfflineWorkspacePolicy workspace_policy = OfflineWorkspacePolicy::RequireIdle;
};

inline constexpr std::size_t MAX_SETUP_COMMANDS = 2048;

// The request's top-level keys, read in their fixed order; the first failure wins.
std::expected<OfflineRenderRequest, OfflineRenderError> parse_offline_render_request(const nlohmann::json& params);
// "setupBatch": its commands, checked for shape but not parsed.
std::expected<std::vector<nlohmann::json>, OfflineRenderError> parse_setup_commands(const nlohmann::json& params);
// "playbackPlan" / "playbackPlanFilePath": none, or the read and validated plan.
std::expected<std::optional<playback_plan::PlaybackPlan>, OfflineRenderError> parse_optional_playback_plan(
    const nlohmann::json& params);
// With a plan, no setup command may start or stop notes or be scheduled.
std::expected<void, OfflineRenderError> validate_playback_plan_setup_commands(std::span<const nlohmann::json> commands);

// Readers of the enumerations (a variant's exact name, or an object whose one
// key names it with a null value) and of the tail policy (an object or an
// array of up to three elements; missing parts take the defaults).
std::optional<OfflineTailPolicyMode> read_tail_policy_mode(const nlohmann::json& value);
std::optional<OfflineOutputFormat> read_output_format(const nlohmann::json& value);
std::optional<OfflineWorkspacePolicy> read_workspace_policy(const nlohmann::json& value);
std::optional<OfflineTailPolicy> read_tail_policy(const nlohmann::json& value);
std::string_view output_format_name(OfflineOutputFormat format) noexcept;

// ---- frame counts ----

// A requested rate rounded half away from zero and clamped to 8000..192000.
std::uint32_t render_rate(double sample_rate) noexcept;
// round(rate x seconds), half away from zero; negative gives 0, saturating.
std::uint64_t frames_for(double seconds, double rate) noexcept;
// hard_cut 0; fixed_tail the fixed length within the ceiling; effect_tail the
// ceiling. The ceiling is maxTailSeconds clamped to 0..60.
std::uint64_t tail_frames(const OfflineTailPolicy& policy, double rate) noexcept;

// ---- the block loops ----

// The private engine an offline loop drives.
class BlockEngine {
public:
    virtual ~BlockEngine() = default;
    // One block into the zeroed interleaved buffer, then the hub's retired
    // objects freed and its backlog pumped.
    virtual void render_block(std::span<float> interleaved, std::size_t channels) = 0;
    // Transport stopped and every note released, both commands with
    // "resetTails": false: the effects ring on into the tail.
    virtual void stop() = 0;
    // Effect tails still sounding after the last block.
    virtual std::uint32_t tail_active_count() const = 0;
};

// A private workspace and its hub, rendered at a fixed rate.
class WorkspaceEngine final : public BlockEngine {
public:
    WorkspaceEngine(engine_runtime::offline_runtime::OfflineWorkspace& engine, float sample_rate)
        : engine_(engine), sample_rate_(sample_rate) {}
    void render_block(std::span<float> interleaved, std::size_t channels) override;
    void stop() override;
    std::uint32_t tail_active_count() const override;

private:
    engine_runtime::offline_runtime::OfflineWorkspace& engine_;
    float sample_rate_;
};

// Takes each delivered block (interleaved samples and its frame count);
// false stops the loop, the sink keeping its own reason.
using BlockSink = std::function<bool(std::span<const float> samples, std::uint64_t frames)>;

// Renders `frames` frames in blocks of at most `block_size`, each handed to
// the sink. False when the sink stopped it.
bool render_blocks(BlockEngine& engine, std::uint64_t frames, std::uint64_t block_size, std::size_t channels,
                   const BlockSink& sink);

struct EffectTail {
    std::uint64_t delivered_frames = 0;
    bool was_cut = false;  // the ceiling came before a long enough quiet run
};
// Renders up to `ceiling` frames. Blocks above -96 dBFS are delivered with
// the quiet blocks before them; a quiet run of 5 s (or of the whole ceiling
// when shorter) ends the tail, and trailing quiet blocks are never delivered.
// None when the sink stopped it.
std::optional<EffectTail> render_effect_tail(BlockEngine& engine, std::uint64_t ceiling, double rate,
                                             std::uint64_t block_size, std::size_t channels, const BlockSink& sink);

// ---- the analysis stream ----

struct OfflineStreamSummary {
    std::uint64_t measured_frames = 0;
    std::uint64_t tail_frames = 0;
    bool tail_active_at_cutoff = false;
    bool tail_was_cut = false;
    friend bool operator==(const OfflineStreamSummary&, const OfflineStreamSummary&) = default;
};

// An analysis render: frames 0 up to end_frame, the stop, then the tail by
// its mode as the render road renders it, in stereo, with the cancel flag read after every block
// (`Canceled` when it is set).
std::expected<OfflineStreamSummary, offline_analysis::OfflineAnalysisError> stream_offline_blocks(
    BlockEngine& engine, std::uint64_t block_size, std::uint64_t end_frame, const OfflineTailPolicy& policy,
    float sample_rate, std::uint64_t tail_frames, const std::atomic<bool>& cancel);

// ---- the render road ----

// What the road needs of the live audio side: the fence the render callback
// honours, its in-render count and the shared playing flag. All three are
// sequentially consistent with the callback.
struct LiveRenderFence {
    std::shared_ptr<std::atomic<bool>> fence;
    std::shared_ptr<std::atomic<std::uint32_t>> callbacks_in_render;
    std::shared_ptr<std::atomic<bool>> playing;

    // Flags of its own, for a host without an output side.
    static LiveRenderFence standalone();
};

// The registered decoded buffers at a rate: all of them, or only the ids
// given. The text of a failed replay refuses the request.
using SampleBufferSource =
    std::function<std::expected<std::vector<engine_runtime::offline_runtime::OfflineSampleBuffer>, std::string>(
        std::uint32_t rate, const std::unordered_set<std::uint32_t>* only)>;

struct OfflineRenderContext {
    bool configured = false;      // a "configure" was accepted
    bool live_workspace = false;  // the live hub has a workspace installed in the callback
    LiveRenderFence fence = LiveRenderFence::standalone();
    SampleBufferSource samples;  // empty: no registered samples
    // The host's stop flag (a stop signal, the parent gone): set, the render
    // ends after its block with ShuttingDown and its temporary file goes.
    const std::atomic<bool>* stop = nullptr;
};

// A refusal of the road that is not an OfflineRenderError: recoverable, not
// stored as the last error.
struct RoadRefusal {
    std::string code;
    std::string message;
    friend bool operator==(const RoadRefusal&, const RoadRefusal&) = default;
};
using RoadFailure = std::variant<RoadRefusal, OfflineRenderError>;

// Everything after the parse: checks, fence, sample buffers, sizes, private
// engine and setup, then render_to_output. The fence is cleared on every exit
// after it was raised.
std::expected<nlohmann::json, RoadFailure> execute_offline_render(const OfflineRenderRequest& request,
                                                                  const OfflineRenderContext& context);

struct RenderSizes {
    std::uint32_t rate = 48000;      // the render rate
    std::uint64_t block_frames = 1;  // the configuration's block size, at least 1
    std::uint64_t render_frames = 0;
    std::uint64_t tail_frames = 0;  // fixed tail, or the effect tail's ceiling
    std::uint64_t predicted_bytes = 0;
};
// The frame counts and the output size prediction: DurationOutOfRange for a
// duration shorter than one frame, OutputTooLarge above the cap (1 GiB for
// raw output streamed to a file, 256 MiB otherwise).
std::expected<RenderSizes, OfflineRenderError> render_sizes(const OfflineRenderRequest& request);

// The render itself on a prepared engine: collector, main blocks, stop, tail
// by its policy, the silence check, delivery and the success payload (keys in
// byte order). A set `stop` ends it after the block with ShuttingDown.
std::expected<nlohmann::json, OfflineRenderError> render_to_output(const OfflineRenderRequest& request,
                                                                   BlockEngine& engine, const RenderSizes& sizes,
                                                                   std::uint32_t applied_commands,
                                                                   const std::atomic<bool>* stop = nullptr);

}  // namespace offline_render
