#pragma once
// The failures of "render_offline" (parsing, rendering, delivery) with their
// wire texts, codes and recoverable flags. Listening decodes and input
// capture reuse the free-text output variant for their own output files.
#include <cstdint>
#include <string>
#include <string_view>

namespace offline_render {

class OfflineRenderError {
public:
    enum class Kind {
        MissingConfig,
        MissingDuration,
        Malformed,
        UnsupportedVersion,    // given, expected
        DurationOutOfRange,
        SampleRateOutOfRange,
        InvalidChannels,
        SetupBatchTooLong,     // length, maximum
        InvalidSetupCommand,   // index, reason
        OutputTooLarge,        // bytes, limit
        SilentOutput,
        Output,                // text
        SetupBatchDropped,     // count
        InlineOutputTooLarge,  // bytes, limit
        PlaybackPlan,          // text
        SetupCommandWithPlan,  // index, command text
        MissingDecodedSampleBuffer,  // buffer id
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
    static OfflineRenderError output(std::string text) { return OfflineRenderError(Kind::Output, 0, 0, std::move(text)); }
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

}  // namespace offline_render
