#pragma once
// Listening decodes: a sample file decoded (at most maxSeconds of it), mixed
// to mono, converted to 48 kHz and written as raw little-endian f32 samples
// through a temporary file that is synced and moved into place. At most two
// run at once, each on a "decode-listening-pcm" thread, each cancellable.
//
// Threads: the registry belongs to the host loop; a job thread owns its
// buffers and files and shares only its cancel flag (which the host loop
// sets) and its way back to the host loop.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "offline/output_claims.h"
#include "samples/job_registry.h"

namespace listening_decode_jobs {

inline constexpr std::size_t MAX_JOBS = 2;
inline constexpr std::uint64_t MAX_SECONDS = 600;
inline constexpr std::uint32_t OUTPUT_RATE = 48000;
inline constexpr std::uint32_t MIN_SOURCE_RATE = 3000;

struct ListeningJobError {
    std::string message;
    std::string code;
    bool recoverable = false;

    static ListeningJobError canceled() { return {"listening decode canceled", "canceled", false}; }
};

struct ListeningResult {
    std::uint32_t sample_rate = OUTPUT_RATE;
    std::uint32_t channels = 1;
    std::uint64_t frames = 0;
    double source_duration_seconds = 0.0;

    // {"channels","frames","sampleRate","sourceDurationSeconds"}.
    nlohmann::json payload() const;
};

struct ListeningJobFinished {
    std::string request_id;
    std::expected<ListeningResult, ListeningJobError> result;
};

struct ListeningJob {
    std::string input_path;
    std::string format;
    std::string output_path;
    std::uint64_t max_seconds = 0;
    // The job's place in request order for its output file (0: none yet).
    output_claims::Serial claim = 0;
};

// The request's parameters in order (input path, format, output path,
// maxSeconds); every refusal is "invalid_request", not recoverable.
std::expected<ListeningJob, ListeningJobError> parse_listening_request(const nlohmann::json& params);

// True when the job must stop; polled at every check point.
using CancelTest = std::function<bool()>;

// The job's work on its thread.
std::expected<ListeningResult, ListeningJobError> decode_listening_pcm(const ListeningJob& job,
                                                                       const CancelTest& canceled);
// Writes the listening file through a temporary file in the output folder,
// synced, and moved into place only when no cancel was seen before the move.
// A later request that wrote the same file first leaves it unmoved:
// "output_superseded", recoverable.
std::expected<void, ListeningJobError> write_f32le(const std::string& output_path, std::span<const float> samples,
                                                   const CancelTest& canceled, output_claims::Serial claim = 0);

class ListeningJobRegistry {
public:
    std::size_t size() const noexcept { return jobs_.size(); }
    bool contains(const std::string& request_id) const { return jobs_.contains(request_id); }
    // Starts the job thread, its output claimed in request order; `deliver`
    // gets its result on that thread. The error is "output_failed" with the
    // system's text when no thread starts.
    std::expected<void, ListeningJobError> start(const std::string& request_id, ListeningJob job,
                                                 std::function<void(ListeningJobFinished)> deliver);
    void cancel(const std::string& request_id) { jobs_.cancel(request_id); }
    // Ends the job as its reply is written: a file a later request has
    // replaced since it was moved makes the result "output_superseded".
    void finish(ListeningJobFinished& finished);
    void cancel_and_join_all();

private:
    // Declared first, so that the jobs are joined before their claims go.
    output_claims::ClaimsById claims_;
    job_registry::JobRegistry jobs_;
};

}  // namespace listening_decode_jobs
