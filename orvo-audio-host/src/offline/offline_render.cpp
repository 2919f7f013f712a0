#include "offline/offline_render.h"

#include <fmt/format.h>

namespace offline_render {
namespace {
constexpr double MAX_DURATION_SECONDS = 600.0;
constexpr std::uint32_t MAX_CHANNELS = 2;
}  // namespace

std::string OfflineRenderError::message() const {
    switch (kind_) {
        case Kind::MissingConfig: return "render_offline requires a config object";
        case Kind::MissingDuration: return "render_offline requires durationSeconds";
        case Kind::Malformed: return "render_offline request is malformed";
        case Kind::UnsupportedVersion:
            return fmt::format("config.version {} does not match engine ABI {}", first_, second_);
        case Kind::DurationOutOfRange: return fmt::format("durationSeconds must be > 0 and <= {}", MAX_DURATION_SECONDS);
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
    }
    return text_;
}

std::string_view OfflineRenderError::code() const noexcept {
    switch (kind_) {
        case Kind::UnsupportedVersion: return "unsupported_version";
        case Kind::OutputTooLarge:
        case Kind::InlineOutputTooLarge: return "output_too_large";
        case Kind::SilentOutput: return "silent_output";
        default: return "invalid_request";
    }
}

bool OfflineRenderError::recoverable() const noexcept {
    return kind_ != Kind::UnsupportedVersion && kind_ != Kind::OutputTooLarge;
}

}  // namespace offline_render
