/*
 * Serves a preview load in two halves, joined by a sink. The first half answers failures and cache
 * hits directly; on a miss it takes a ticket from the library and hands the job to a detached
 * thread. That thread decodes the file and sends job and result together through the sink,
 * whatever the decode returned. The second half gives them to the library, whose answer becomes
 * the reply.
 */
#include "audio/preview_requests.h"

#include <new>
#include <system_error>
#include <thread>

#include "support/logging.h"
#include "samples/sample_decode.h"

namespace preview_requests {

namespace pl = preview_library;

namespace {

// Yields a bare unexpected, so the same helper converts both to a Reply and to an optional holding
// one.
std::unexpected<request_failure::Failure> failure(pl::LoadError error) {
    return std::unexpected(request_failure::Failure{std::move(error.code), std::move(error.message), true,
                                                    request_failure::LastError::Keep});
}

}  // namespace

std::optional<Reply> load_file(preview_host::PreviewHost& previews, const std::string& request_id,
                               const nlohmann::json& params, const std::optional<LoadedSink>& sink) {
    // Checked before a ticket is taken: without a sink, no result could come back to complete the
    // load.
    if (!sink) return failure({"channel_unavailable", "preview loading needs the host command loop"});
    auto fields = pl::parse_preview_load_request(params);
    if (!fields) return failure(std::move(fields.error()));
    if (const pl::PreviewEntry* hit = previews.library.find_cached(*fields))
        return pl::preview_loaded_payload(hit->fields.preview_id, *hit->pcm, true);
    // Asked only after a cache miss, so a hit is answered even while loads are at their limit.
    const auto ticket = previews.library.begin_load(fields->preview_id);
    if (!ticket) return failure({"preview_busy", "too many preview loads are in flight"});
    try {
        // The thread gets its own copies of the id and sink, as it may outlive the caller's
        // references.
        std::thread(preview_load_worker, pl::PreviewLoadJob{request_id, std::move(*fields), *ticket}, *sink).detach();
    } catch (const std::system_error&) {
        host::fatal("failed to spawn thread");
    }
    return std::nullopt;
}

void preview_load_worker(pl::PreviewLoadJob job, LoadedSink sink) {
    // The job moves in before the try block, so its ticket still reaches the sink when memory runs
    // out.
    pl::PreviewLoaded loaded{std::move(job), std::unexpected(pl::LoadError{})};
    try {
        sample_decode::DecodeBounds bounds;
        bounds.max_frames = pl::preview_max_frames;
        auto decoded = sample_decode::decode_bounded(loaded.job.fields.absolute_path, loaded.job.fields.format, bounds);
        if (decoded) loaded.result = std::make_shared<const sample_decode::DecodedSamplePcm>(std::move(decoded->pcm));
        else loaded.result = std::unexpected(pl::map_decode_error(decoded.error()));
    } catch (const std::bad_alloc&) {
        // What failed has been freed by now: the answer fits.
        const auto out_of_memory = sample_decode::SampleDecodeError::failed(host::OUT_OF_MEMORY);
        loaded.result = std::unexpected(pl::map_decode_error(out_of_memory));
    }
    // The loop counts this load in flight until this result arrives; the
    // channel keeps trying to take it.
    sink(std::move(loaded));
}

Reply finish_load(preview_host::PreviewHost& previews, pl::PreviewLoaded loaded) {
    auto payload = previews.library.complete_load(std::move(loaded));
    if (!payload) return failure(std::move(payload.error()));
    return std::move(*payload);
}

}  // namespace preview_requests
