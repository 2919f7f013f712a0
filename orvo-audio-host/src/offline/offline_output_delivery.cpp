/*
 * Collects the samples of one offline render and hands them over at the end. The variant picked in
 * open() decides the whole path: append() either passes each block to a file sink or grows a
 * vector, and finish() either completes the sink or checks the size, encodes the bytes and then
 * writes or Base64-encodes them. The same request must be passed to open() and finish(), because
 * finish() reads its format, channels and path again. No append() may follow finish().
 */
#include "offline/offline_output_delivery.h"

#include <utility>

#include "support/utf8_text.h"
#include "support/float_wav.h"
#include "numeric.h"
#include "offline/offline_output.h"

namespace offline_output_delivery {

using offline_render::OfflineOutputFormat;

std::expected<OutputCollector, OfflineRenderError> OutputCollector::open(const OfflineRenderRequest& request,
                                                                         std::uint64_t predicted_samples) {
    // WAV output stays in memory even with a path, since its header carries the data size, which
    // is known only once rendering ends.
    if (request.output_format == OfflineOutputFormat::PcmF32le && request.output_file_path) {
        auto sink = offline_stream_sink::PcmFileSink::open(*request.output_file_path);
        if (!sink) return std::unexpected(sink.error());
        return OutputCollector(Streamed{*request.output_file_path, std::move(*sink)});
    }
    std::vector<float> samples;
    // Reserves for the full predicted length. render_sizes has already held in-memory requests to
    // 268435456 bytes, so at most 67108864 floats are asked for here.
    samples.reserve(predicted_samples);
    return OutputCollector(std::move(samples));
}

std::expected<void, OfflineRenderError> OutputCollector::append(std::span<const float> samples) {
    if (auto* streamed = std::get_if<Streamed>(&storage_)) return streamed->sink.append(samples);
    auto& memory = std::get<std::vector<float>>(storage_);
    memory.insert(memory.end(), samples.begin(), samples.end());
    return {};
}

std::expected<DeliveredOutput, OfflineRenderError> OutputCollector::finish(const OfflineRenderRequest& request,
                                                                           float render_rate,
                                                                           const std::atomic<bool>* stop) && {
    if (auto* streamed = std::get_if<Streamed>(&storage_)) {
        std::string path = utf8_text::to_lossy(streamed->path);
        // The length and path text are taken before the sink is finished, but reach the caller
        // only if finishing succeeds.
        const std::uint64_t length = streamed->sink.bytes_written();
        if (auto done = streamed->sink.finish(); !done) return std::unexpected(done.error());
        return DeliveredOutput{length, std::nullopt, std::move(path), "file"};
    }
    const auto& samples = std::get<std::vector<float>>(storage_);
    const bool wav = request.output_format == OfflineOutputFormat::WavF32;
    const std::uint64_t data_bytes = static_cast<std::uint64_t>(samples.size()) * 4;
    // The prediction made before rendering counts samples only. A WAV whose samples just fit the
    // limit can therefore still be refused here once its header is added.
    const std::uint64_t length = data_bytes + (wav ? float_wav::HEADER_BYTES : 0);
    // Measured before the bytes are built, so an oversized output is never held twice.
    if (length > MEMORY_BYTE_LIMIT)
        return std::unexpected(OfflineRenderError::output_too_large(length, MEMORY_BYTE_LIMIT));
    // Only Base64 replies have this lower cap; the same bytes with an output path go on to the
    // file write.
    if (!request.output_file_path && length > INLINE_BYTE_LIMIT) {
        return std::unexpected(OfflineRenderError::inline_output_too_large(length, INLINE_BYTE_LIMIT));
    }

    std::vector<std::byte> bytes;
    bytes.reserve(length);
    if (wav) {
        // The narrowing of data_bytes cannot lose bits: the limit check above keeps it below 2^32.
        const auto header =
            float_wav::header(request.channels, numeric::saturating_cast<std::uint32_t>(render_rate),
                              static_cast<std::uint32_t>(data_bytes), float_wav::ChannelMask::OneBitPerChannel);
        bytes.insert(bytes.end(), header.begin(), header.end());
    }
    float_wav::append_samples(bytes, samples);

    if (request.output_file_path) {
        // The target is prepared only after the size checks and encoding, so a refused output does
        // not touch the path.
        auto target = offline_output::prepare_output_target(*request.output_file_path);
        if (!target) return std::unexpected(target.error());
        if (auto written = target->write_file(bytes, stop); !written) return std::unexpected(written.error());
        return DeliveredOutput{length, std::nullopt, utf8_text::to_lossy(*request.output_file_path), "file"};
    }
    return DeliveredOutput{length, base64_encode(bytes), std::nullopt, "base64"};
}

// Turns each 3 bytes into 4 characters and pads the last group. The bytes of "Man" give "TWFu",
// "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64_encode(std::span<const std::byte> bytes) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exact output size, rounding up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(ALPHABET[(v >> shift) & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, placed at the top of the 24-bit group with zeros below. For
        // "M" (0x4D) the group is 0x4D0000, whose top two 6-bit values are 19 and 16, "T" and "Q".
        const std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(rest == 2 ? ALPHABET[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace offline_output_delivery
