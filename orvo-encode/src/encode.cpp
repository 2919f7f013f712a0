/*
 * Runs one export from opening the input to reporting the result. The format's writer fills a
 * temporary file, which is renamed onto the output only once the writer has succeeded, so an
 * earlier output survives a failed encode. Failures from the writer or the rename go through one
 * helper that removes the temporary file first.
 */
#include "encode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "flac.h"
#include "mp3.h"
#include "path_text.h"
#include "pcm_input.h"
#include "wav.h"

namespace encode {

using encode_failure::os_error_text;

std::filesystem::path temporary_path(const std::filesystem::path& output) {
    return path_text::with_name_suffix(output.native(), ".partial");
}

namespace {

std::expected<pcm_input::InputStats, EncodeFailure> run_writer(const request::EncodeRequest& request,
                                                               pcm_input::PcmInput& input,
                                                               const std::filesystem::path& temporary) {
    // The variant's alternative picks the writer; whatever is neither Wav nor Flac goes to MP3.
    if (std::holds_alternative<request::Wav>(request.format)) return wav::encode_wav(request, input, temporary);
    if (std::holds_alternative<request::Flac>(request.format))
        return flac::encode_flac_bounded(request, input, temporary);
    return mp3::encode_mp3(request, input, temporary);
}

// Creating the temporary file truncates whatever is there; when that is the
// input itself (input x.wav.partial, output x.wav) the input would be lost.
bool is_same_file(const std::filesystem::path& path, const pcm_input::PcmInput& input) {
    struct stat info {};
    // Inode numbers are unique only within a device, hence both comparisons. stat follows symbolic
    // links, so a link to the input counts as the input; a path that cannot be examined counts as
    // different.
    return ::stat(path.c_str(), &info) == 0 && info.st_dev == input.device() && info.st_ino == input.inode();
}

}  // namespace

std::expected<EncodeSummary, EncodeFailure> encode(const request::EncodeRequest& request) {
    auto input = pcm_input::PcmInput::open(request.input, request.channels);
    if (!input) return std::unexpected(input.error());
    const std::filesystem::path temporary = temporary_path(request.output);
    // Must come before the writer creates the file, and returns directly: fail would unlink the
    // temporary path, which here is the input itself.
    if (is_same_file(temporary, *input)) {
        return std::unexpected(
            EncodeFailure::invalid_args("--input must not be the temporary output file of --output"));
    }

    auto fail = [&](EncodeFailure failure) {
        ::unlink(temporary.c_str());  // best effort: the failure is what gets reported
        return std::unexpected(std::move(failure));
    };
    auto stats = run_writer(request, *input, temporary);
    if (!stats) return fail(stats.error());
    // rename replaces an existing output in one step. The message is built from errno before fail
    // calls unlink, which could change it.
    if (::rename(temporary.c_str(), request.output.c_str()) != 0) {
        return fail(EncodeFailure::output_failed("cannot finalize output: " + os_error_text(errno)));
    }
    struct stat info {};
    if (::stat(request.output.c_str(), &info) != 0) {
        // The output is in place already and stays; nothing is left under the temporary name.
        return std::unexpected(EncodeFailure::output_failed("cannot stat output: " + os_error_text(errno)));
    }
    // The holds_alternative test must come first, since std::get throws for another format. Float
    // WAV reports zero clipped samples whatever the writer counted.
    const bool float_wav = std::holds_alternative<request::Wav>(request.format) &&
                           std::get<request::Wav>(request.format).bit_depth == request::BitDepth::Float32;
    return EncodeSummary{stats->frames, stats->peak, static_cast<std::uint64_t>(info.st_size),
                         float_wav ? 0 : stats->clipped};
}

}  // namespace encode
