/*
 * Streams rendered float samples to disk under a byte cap. A sink starts from open, which pairs a
 * prepared target with a fresh temporary file; append converts samples into a byte buffer and
 * flush empties it whenever it fills. finish writes the remainder, syncs and closes the file, then
 * hands its path to the target. It must come last, because it empties file_, which the other steps
 * use.
 */
#include "offline/offline_stream_sink.h"

#include <algorithm>
#include <utility>

#include "support/float_wav.h"
#include "numeric.h"

namespace offline_stream_sink {

OfflineRenderError write_error(int error_number) {
    return OfflineRenderError::output("failed to write offline output file: " + file_io::io_error_text(error_number));
}

// temporary_path_ is read before file is moved from; this relies on the members being declared in
// that order.
PcmFileSink::PcmFileSink(offline_output::OutputTarget target, file_io::TemporaryFile file, std::uint64_t byte_limit)
    : target_(std::move(target)), temporary_path_(file.path()), file_(std::move(file)), byte_limit_(byte_limit) {
    buffer_.reserve(WRITE_BUFFER_BYTES);
}

std::expected<PcmFileSink, OfflineRenderError> PcmFileSink::open(const std::string& path, std::uint64_t byte_limit) {
    auto target = offline_output::prepare_output_target(path);
    if (!target) return std::unexpected(target.error());
    auto file = target->create_temp_file();
    if (!file) {
        return std::unexpected(OfflineRenderError::output("failed to create offline output file: " +
                                                          file_io::io_error_text(file.error())));
    }
    return PcmFileSink(std::move(*target), std::move(*file), byte_limit);
}

std::expected<void, OfflineRenderError> PcmFileSink::flush() {
    if (buffer_.empty()) return {};
    auto written = file_->write_all(buffer_);
    buffer_.clear();
    if (!written) return std::unexpected(write_error(written.error()));
    return {};
}

std::expected<void, OfflineRenderError> PcmFileSink::append(std::span<const float> samples) {
    // The whole request is checked before anything is buffered, so a refused append changes
    // nothing. A total equal to the limit is accepted.
    const std::uint64_t total = numeric::saturating_add(bytes_written_, static_cast<std::uint64_t>(samples.size()) * 4);
    if (byte_limit_ < total) return std::unexpected(OfflineRenderError::output_too_large(total, byte_limit_));
    std::size_t at = 0;
    while (at < samples.size()) {
        // In samples: 262140 buffered bytes leave room for 1. Flushing at the end of each full
        // pass keeps this above zero, so the loop advances.
        const std::size_t room = (WRITE_BUFFER_BYTES - buffer_.size()) / 4;
        const std::size_t n = std::min(room, samples.size() - at);
        float_wav::append_samples(buffer_, samples.subspan(at, n));
        at += n;
        if (buffer_.size() + 4 > WRITE_BUFFER_BYTES) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
    }
    bytes_written_ = total;
    return {};
}

std::expected<void, OfflineRenderError> PcmFileSink::finish() {
    if (auto flushed = flush(); !flushed) return flushed;
    if (auto synced = file_->sync_and_close(); !synced) return std::unexpected(write_error(synced.error()));
    // Copied out because file_ is destroyed before the path is used.
    const std::string temporary = file_->path();
    // From here the move owns the temporary file: finalize removes it on failure.
    file_->release();
    file_.reset();
    return target_.finalize(temporary);
}

}  // namespace offline_stream_sink
