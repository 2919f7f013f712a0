#pragma once
// How an offline render's samples leave the sidecar: raw little-endian f32
// ("pcm_f32le") or a 32-bit float WAV ("wav_f32"), to a file or inline as
// Base64. Raw output to a file is streamed while rendering; every other
// combination is collected in memory and encoded at the end. The caps: 1 GiB
// streamed, 256 MiB in memory (WAV header included), 24576 bytes inline
// (before Base64, so at most 32768 characters). Host loop thread only.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "offline/offline_render.h"
#include "offline/offline_stream_sink.h"

namespace offline_output_delivery {

using offline_render::OfflineRenderError;
using offline_render::OfflineRenderRequest;

inline constexpr std::uint64_t MEMORY_BYTE_LIMIT = 268435456;
inline constexpr std::uint64_t INLINE_BYTE_LIMIT = 24576;

struct DeliveredOutput {
    std::optional<std::uint64_t> byte_length;  // "outputByteLength"
    std::optional<std::string> base64;         // "outputBytes"
    std::optional<std::string> file_path;      // "outputFilePath": the request's path as text
    std::string_view encoding;                 // "outputEncoding": "base64" or "file"
};

class OutputCollector {
public:
    // Streamed to a temporary file for "pcm_f32le" with an output path;
    // otherwise in memory, reserved for the predicted sample count.
    static std::expected<OutputCollector, OfflineRenderError> open(const OfflineRenderRequest& request,
                                                                   std::uint64_t predicted_samples);

    std::expected<void, OfflineRenderError> append(std::span<const float> samples);

    // Consumes the collector. A failed finish leaves no file behind; a set
    // `stop` ends a file's write with ShuttingDown.
    std::expected<DeliveredOutput, OfflineRenderError> finish(const OfflineRenderRequest& request, float render_rate,
                                                              const std::atomic<bool>* stop = nullptr) &&;

private:
    struct Streamed {
        std::string path;  // as given
        offline_stream_sink::PcmFileSink sink;
    };
    explicit OutputCollector(std::variant<std::vector<float>, Streamed> storage) : storage_(std::move(storage)) {}

    std::variant<std::vector<float>, Streamed> storage_;
};

// Standard Base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks).
std::string base64_encode(std::span<const std::byte> bytes);

}  // namespace offline_output_delivery
