/*
 * Validates a listening request, then runs it on a job thread: decode within a frame bound,
 * average to mono, resample to OUTPUT_RATE, write a temporary file, sync it and move it into
 * place. The host loop claims the output path before the thread starts, so jobs on one path are
 * ranked by request order and not by which thread ends first. The cancel test is polled between
 * stages and once per chunk, the last time just before the move. After delivery, finish joins the
 * thread and asks once more whether a later request has replaced the file.
 */
#include "samples/listening_decode_jobs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "support/file_io.h"
#include "offline/offline_output.h"
#include "samples/sample_assets.h"
#include "samples/sample_decode.h"
#include "samples/sample_resample.h"

namespace listening_decode_jobs {
namespace {

using sample_decode::DecodedSamplePcm;

constexpr std::size_t CHUNK_SAMPLES = 65536;
// Four bytes for each f32 sample of a chunk.
constexpr std::size_t STAGING_BYTES = CHUNK_SAMPLES * 4;
constexpr std::string_view FORMATS[] = {"wav", "aif", "aiff", "flac", "mp3", "ogg"};

ListeningJobError invalid(std::string message) { return {std::move(message), "invalid_request", false}; }
ListeningJobError output_failed(std::string message) { return {std::move(message), "output_failed", false}; }
ListeningJobError superseded(const std::string& path) {
    return {output_claims::superseded_text(path), output_claims::SUPERSEDED_CODE, true};
}

// Averages the two sides, so full-scale input on both stays within full scale: 1.0 and 0.5 give
// 0.75. A source with fewer than two channels hands its left samples on as both sides without a
// new mix, and without polling the cancel test.
std::expected<DecodedSamplePcm, ListeningJobError> mono_mix(const DecodedSamplePcm& pcm, const CancelTest& canceled) {
    if (pcm.channels() < 2) {
        return DecodedSamplePcm::create(pcm.left(), pcm.left(), 1, pcm.sample_rate(), pcm.source_sample_rate());
    }
    const std::size_t frames = static_cast<std::size_t>(pcm.frames());
    std::vector<float> mono(frames);
    const float* left = pcm.left()->data();
    const float* right = pcm.right()->data();
    for (std::size_t at = 0; at < frames; at += CHUNK_SAMPLES) {
        if (canceled()) return std::unexpected(ListeningJobError::canceled());
        const std::size_t end = std::min(frames, at + CHUNK_SAMPLES);
        for (std::size_t i = at; i < end; ++i) mono[i] = (left[i] + right[i]) * 0.5f;
    }
    auto shared = std::make_shared<const std::vector<float>>(std::move(mono));
    return DecodedSamplePcm::create(shared, shared, 1, pcm.sample_rate(), pcm.source_sample_rate());
}

std::expected<void, ListeningJobError> write_temp_f32le(file_io::TemporaryFile& file, std::span<const float> samples,
                                                        const CancelTest& canceled) {
    // A short file needs no full chunk: 1000 samples take 4000 bytes of staging. No samples give
    // an empty buffer, and the loop below writes nothing.
    std::vector<unsigned char> staging(std::min(STAGING_BYTES, samples.size() * 4));
    for (std::size_t at = 0; at < samples.size(); at += CHUNK_SAMPLES) {
        if (canceled()) return std::unexpected(ListeningJobError::canceled());
        const std::size_t count = std::min(CHUNK_SAMPLES, samples.size() - at);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &samples[at + i], 4);
            // Shifting puts the low byte first whatever the host's byte order: 1.0f has the bits
            // 0x3F800000 and is written as 00 00 80 3F.
            for (int b = 0; b < 4; ++b)
                staging[i * 4 + static_cast<std::size_t>(b)] = static_cast<unsigned char>(bits >> (8 * b));
        }
        if (auto written = file.write_all(std::as_bytes(std::span(staging.data(), count * 4))); !written) {
            return std::unexpected(output_failed(file_io::io_error_text(written.error())));
        }
    }
    return {};
}

}  // namespace

nlohmann::json ListeningResult::payload() const {
    nlohmann::json out = nlohmann::json::object();
    out["channels"] = channels;
    out["frames"] = frames;
    out["sampleRate"] = sample_rate;
    out["sourceDurationSeconds"] = source_duration_seconds;
    return out;
}

std::expected<ListeningJob, ListeningJobError> parse_listening_request(const nlohmann::json& params) {
    ListeningJob job;
    auto input = sample_assets::non_empty_string(params, "inputFilePath");
    if (!input) return std::unexpected(invalid("decode_listening_pcm requires inputFilePath"));
    // A NUL inside the string would cut the path short in file calls that take C strings, so it is
    // refused along with relative paths. front() is valid because the string is not empty.
    if (input->front() != '/' || input->find('\0') != std::string::npos) {
        return std::unexpected(invalid("decode_listening_pcm inputFilePath must be absolute"));
    }
    job.input_path = std::move(*input);
    auto format = sample_assets::non_empty_string(params, "format");
    if (!format) return std::unexpected(invalid("decode_listening_pcm requires format"));
    // Compared as sent, without lowering the case: "WAV" is refused here, while
    // sample_assets::parse_format accepts it.
    if (std::find(std::begin(FORMATS), std::end(FORMATS), *format) == std::end(FORMATS)) {
        return std::unexpected(invalid(fmt::format("decode_listening_pcm does not support format '{}'", *format)));
    }
    job.format = std::move(*format);
    auto output = offline_output::parse_output_file_path(params);
    // Two layers: the outer one holds a parse error, the inner one is empty when the request names
    // no output. Both must be tested before the double dereference.
    if (!output) return std::unexpected(invalid(output.error().message()));
    if (!*output) return std::unexpected(invalid("decode_listening_pcm requires outputFilePath"));
    job.output_path = std::move(**output);
    const auto seconds = params.find("maxSeconds");
    const auto max_seconds =
        seconds != params.end() ? sample_assets::non_negative_integer(*seconds) : std::optional<std::uint64_t>();
    // A missing, negative, fractional or non-numeric value arrives as an empty optional, so it
    // gets the same refusal as 0 or 601.
    if (!max_seconds || *max_seconds < 1 || *max_seconds > MAX_SECONDS) {
        return std::unexpected(
            invalid(fmt::format("decode_listening_pcm maxSeconds must be an integer from 1 to {}", MAX_SECONDS)));
    }
    job.max_seconds = *max_seconds;
    return job;
}

std::expected<ListeningResult, ListeningJobError> decode_listening_pcm(const ListeningJob& job,
                                                                       const CancelTest& canceled) {
    const std::uint64_t max_seconds = job.max_seconds;
    // The frame limit depends on the file's rate, which is known once the decoder has opened it:
    // 60 seconds at 44100 Hz allow 2646000 frames, unless DEFAULT_MAX_FRAMES is lower.
    sample_decode::DecodeBounds bounds{[max_seconds](std::uint32_t rate) {
                                           const std::uint64_t product =
                                               std::uint64_t{rate} * max_seconds;  // at most 2^32 * 600: no overflow
                                           return std::min<std::uint64_t>(product, sample_decode::DEFAULT_MAX_FRAMES);
                                       },
                                       canceled, true};
    auto decoded = sample_decode::decode_bounded(job.input_path, job.format, bounds);
    if (!decoded) {
        // A file changed while it was read may decode on a second try.
        const bool changed = decoded.error().kind() == sample_decode::SampleDecodeErrorCode::Changed;
        return std::unexpected(
            ListeningJobError{decoded.error().message(), std::string(decoded.error().code()), changed});
    }
    const DecodedSamplePcm& pcm = decoded->pcm;
    // Tested after the decode because the rate comes from the decoded audio. A rate of exactly
    // 3000 Hz passes.
    if (pcm.sample_rate() < MIN_SOURCE_RATE) {
        return std::unexpected(
            ListeningJobError{fmt::format("audio sample rate {} Hz is below the {} Hz listening minimum",
                                          pcm.sample_rate(), MIN_SOURCE_RATE),
                              "decode_failed", false});
    }
    auto mono = mono_mix(pcm, canceled);
    if (!mono) return std::unexpected(mono.error());
    // mono_mix does not poll for a mono source, so a cancel during the decode is caught here
    // before the resampling starts.
    if (canceled()) return std::unexpected(ListeningJobError::canceled());
    auto resampled = sample_resample::resample_pcm_to_rate_cancellable(*mono, OUTPUT_RATE, canceled);
    if (!resampled) {
        if (resampled.error().kind() == sample_resample::ResampleError::Kind::Canceled) {
            return std::unexpected(ListeningJobError::canceled());
        }
        return std::unexpected(ListeningJobError{resampled.error().message(), "decode_failed", false});
    }
    if (canceled()) return std::unexpected(ListeningJobError::canceled());
    // A reference into the audio that resampled keeps alive until this function returns; the
    // samples are not copied for writing.
    const auto& samples = *resampled->left();
    if (auto written = write_f32le(job.output_path, samples, canceled, job.claim); !written)
        return std::unexpected(written.error());
    ListeningResult result;
    result.frames = samples.size();
    // Taken from the source's frames and rate, not from the 48 kHz output: 441000 source frames at
    // 44100 Hz give 10.0 seconds.
    result.source_duration_seconds =
        static_cast<double>(decoded->source_frames) / static_cast<double>(pcm.sample_rate());
    return result;
}

std::expected<void, ListeningJobError> write_f32le(const std::string& output_path, std::span<const float> samples,
                                                   const CancelTest& canceled, output_claims::Serial claim) {
    auto target = offline_output::prepare_output_target(output_path);
    if (!target) return std::unexpected(output_failed(target.error().message()));
    // Must be set before finalize, which is the step that can answer that a later request holds
    // the file.
    target->claim = claim;
    auto file = target->create_temp_file();
    if (!file) return std::unexpected(output_failed(file_io::io_error_text(file.error())));
    // Every failure below drops the temporary file with `file`.
    if (auto written = write_temp_f32le(*file, samples, canceled); !written) return std::unexpected(written.error());
    if (auto synced = file->sync_and_close(); !synced) {
        return std::unexpected(output_failed(file_io::io_error_text(synced.error())));
    }
    // The last cancel is seen before the move; a file once moved into place
    // (perhaps over an older one) is never removed.
    if (canceled()) return std::unexpected(ListeningJobError::canceled());
    // Copied before the release, so that the move does not depend on what file still holds
    // afterwards.
    const std::string temporary = file->path();
    file->release();
    if (auto moved = target->finalize(temporary); !moved) {
        if (moved.error().kind() == offline_render::OfflineRenderError::Kind::Superseded)
            return std::unexpected(superseded(output_path));
        return std::unexpected(output_failed(moved.error().message()));
    }
    return {};
}

// Takes the claim on the calling thread, before the job thread exists: with two requests for one
// path the threads may end in either order, but the claims follow the order of the calls.
std::expected<void, ListeningJobError> ListeningJobRegistry::start(const std::string& request_id, ListeningJob job,
                                                                   std::function<void(ListeningJobFinished)> deliver) {
    job.claim = claims_.take(request_id, job.output_path);
    auto started = jobs_.start(
        request_id, "decode-listening-pcm",
        [request_id, job = std::move(job), deliver = std::move(deliver)](const job_registry::CancelFlag& flag) {
            const CancelTest canceled = [&flag] { return flag->load(); };
            std::expected<ListeningResult, ListeningJobError> result;
            // An exception that left the thread function would end the whole process. Turned into
            // a result, it still reaches deliver, so the request gets its answer.
            try {
                result = decode_listening_pcm(job, canceled);
            } catch (const std::exception& error) {
                result = std::unexpected(ListeningJobError{fmt::format("listening decode failed: {}", error.what()),
                                                           "decode_failed", false});
            }
            // Runs for success, failure and cancel alike. It is called on the job thread, and
            // finish, which joins that thread, therefore belongs to the receiver on the host loop
            // and not inside deliver.
            deliver(ListeningJobFinished{request_id, std::move(result)});
        });
    // Without a thread nothing will be delivered and no finish will follow, so the claim taken
    // above is given back here.
    if (!started) {
        claims_.settle(request_id);
        return std::unexpected(output_failed(file_io::io_error_text(started.error())));
    }
    return {};
}

// Joins first, so the job no longer uses its claim when it is settled. A success turns into
// "output_superseded" if the claim reports a replaced path; a result that is already an error
// keeps its own message and code.
void ListeningJobRegistry::finish(ListeningJobFinished& finished) {
    jobs_.finish(finished.request_id);
    const auto replaced = claims_.settle(finished.request_id);
    if (replaced && finished.result) finished.result = std::unexpected(superseded(*replaced));
}

// The joins come first: a job past its last cancel test may still be moving its file, and finalize
// works with the claim.
void ListeningJobRegistry::cancel_and_join_all() {
    jobs_.cancel_and_join_all();
    claims_.release_all();
}

}  // namespace listening_decode_jobs
