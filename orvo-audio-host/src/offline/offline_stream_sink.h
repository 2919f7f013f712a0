#pragma once
// Raw float output streamed to a file while an offline render runs: the
// samples go through a 262144-byte buffer into a temporary file in the
// destination folder, within a 1 GiB cap; finishing syncs the file and moves
// it into place. A sink dropped unfinished removes its temporary file, so no
// partial file is ever left under the requested name. Host loop thread only.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/file_io.h"
#include "offline/offline_output.h"
#include "offline/offline_render.h"

namespace offline_stream_sink {

using offline_render::OfflineRenderError;

inline constexpr std::size_t WRITE_BUFFER_BYTES = 262144;
inline constexpr std::uint64_t BYTE_LIMIT = 1073741824;

// "failed to write offline output file: {error}".
OfflineRenderError write_error(int error_number);

class PcmFileSink {
public:
    // Prepares the target and creates its temporary file exclusively.
    static std::expected<PcmFileSink, OfflineRenderError> open(const std::string& path,
                                                               std::uint64_t byte_limit = BYTE_LIMIT);

    // Appends the samples' bytes; refuses with OutputTooLarge (new total,
    // limit) when they would pass the cap.
    std::expected<void, OfflineRenderError> append(std::span<const float> samples);

    // Writes out the buffer, syncs, closes and moves the file into place.
    // On failure the temporary file is gone.
    std::expected<void, OfflineRenderError> finish();

    std::uint64_t bytes_written() const noexcept { return bytes_written_; }
    const std::string& temporary_path() const noexcept { return temporary_path_; }

private:
    PcmFileSink(offline_output::OutputTarget target, file_io::TemporaryFile file, std::uint64_t byte_limit);
    std::expected<void, OfflineRenderError> flush();

    offline_output::OutputTarget target_;
    std::string temporary_path_;
    std::optional<file_io::TemporaryFile> file_;  // removed unless moved into place
    std::vector<std::byte> buffer_;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t byte_limit_;
};

}  // namespace offline_stream_sink
