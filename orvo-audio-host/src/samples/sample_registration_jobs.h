#pragma once
// Sample registration jobs: the queue of registrations waiting to decode (at
// most two decode at once, started in arrival order), the thread body that
// decodes, converts and summarises one file, the stale test, the completion
// applied on the host loop, and the watermark that lets a playback plan wait
// for every registration issued before it.
//
// Threads: the queue, the running count and the registry belong to the host
// loop. A registration thread touches only its job and its file. The
// watermark is shared with plan requests and the plan-prepare worker.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/debug_latch.h"
#include "engine_runtime/runtime_hub.h"
#include "samples/sample_assets.h"
#include "samples/sample_decode.h"

namespace sample_registration_jobs {

inline constexpr std::size_t MAX_RUNNING = 2;

// Tickets of registrations in flight. A plan request takes last_issued() when
// it is admitted; before publishing, the plan worker waits until every ticket
// up to that one has settled. Any thread; one mutex and one condition variable.
class RegistrationWatermark {
public:
    // Registration side: a new ticket, counted in flight until settled.
    std::uint64_t issue_ticket();
    // Registration side: the ticket's registration was answered; wakes every waiter.
    void settle(std::uint64_t ticket);

    // Plan side: the newest ticket issued so far (0 before any).
    std::uint64_t last_issued() const;
    // Plan side: true when no ticket at or below `ticket` is in flight.
    bool settled_through(std::uint64_t ticket) const;
    // Plan side: blocks until settled_through(ticket).
    void wait_until_settled_through(std::uint64_t ticket) const;
    // Plan side: the same with a time-out; false when it passed first.
    bool wait_until_settled_through_for(std::uint64_t ticket, std::chrono::milliseconds timeout) const;

    std::size_t in_flight() const;

private:
    bool settled_locked(std::uint64_t ticket) const;

    mutable std::mutex lock_;
    mutable std::condition_variable settled_;
    std::uint64_t last_issued_ = 0;
    std::set<std::uint64_t> in_flight_;
};

struct SampleRegistrationJob {
    sample_assets::RegisteredSampleAsset registration;  // as registered, without audio
    std::string open_path;                              // the path that passed the roots check
    std::string request_id;
    std::optional<std::uint32_t> target_rate;  // the engine rate when configured (as the job starts)
    std::uint64_t generation = 0;
    std::uint64_t configure_epoch = 0;
    std::uint64_t ticket = 0;
    std::optional<std::vector<std::string>> sample_roots;  // the roots open_path was checked against
    // The engine's buffer install sequence when the registration was sent: an
    // install of its buffer id numbered above it came later.
    std::uint64_t install_mark = 0;
};

struct DecodedRegistration {
    sample_decode::DecodedSamplePcm decoded;    // at the file's rate
    sample_decode::DecodedSamplePcm installed;  // at the job's target rate (the same audio without conversion)
};

struct RegistrationError {
    std::string message;
    std::string code;
    bool recoverable = true;
};

struct SampleRegistrationFinished {
    SampleRegistrationJob job;
    // A failure keeps the decoder's code ("unsupported_format", "too_large",
    // "decode_failed") or is "sample_resample_failed".
    std::expected<DecodedRegistration, RegistrationError> result;
};

// The reply of a registration: the register payload or an error.
using RegistrationReply = std::expected<nlohmann::json, RegistrationError>;

class SampleRegistrationJobs {
public:
    SampleRegistrationJobs() : watermark_(std::make_shared<RegistrationWatermark>()) {}

    const std::shared_ptr<RegistrationWatermark>& watermark() const noexcept { return watermark_; }
    void enqueue(SampleRegistrationJob job) { queue_.push_back(std::move(job)); }
    // The oldest queued job, counted as running, while fewer than two run.
    std::optional<SampleRegistrationJob> next_to_start();
    // A job is over: one fewer running (not below 0), its ticket settled.
    void settle(std::uint64_t ticket);

    std::size_t running() const noexcept { return running_; }
    std::size_t queued() const noexcept { return queue_.size(); }

private:
    std::deque<SampleRegistrationJob> queue_;
    std::size_t running_ = 0;
    std::shared_ptr<RegistrationWatermark> watermark_;
};

// What the host loop knows now: the engine rate when the engine is
// configured (none otherwise) and the engine's configure epoch.
struct RegistrationTarget {
    std::optional<std::uint32_t> engine_rate;
    std::uint64_t configure_epoch = 0;

    // The stale reply of a job, or none when it is still current. A job made
    // stale by a reconfiguration, or by a later request for its buffer id (a
    // registration of another asset, whatever became of it, or a batch's
    // register_sample_buffer), has its registration removed; a new engine
    // rate alone leaves it current (it is installed at the new rate).
    std::optional<RegistrationError> stale_reply(const SampleRegistrationJob& job,
                                                 sample_assets::SampleAssetRegistry& registry,
                                                 engine_runtime::runtime_hub::EngineRuntime& runtime) const;
};

// The registration thread's work: decode, bound and convert to the target
// rate, build an instrument's level summary. Never throws: a failure escaping
// the decode becomes a "decode_failed" result so the job is still answered.
SampleRegistrationFinished run_registration(SampleRegistrationJob job, debug_latch::DebugLatch& latch);

// Completion on the host loop: installs the audio into the engine at the
// target's rate, converting it again when the engine rate moved while it
// decoded (or leaves it for the next configuration), and gives the reply.
// A refusal (decode, conversion, engine) puts back what the asset was
// registered as before. The caller settles the job, lets the registration
// kept aside go, writes the reply and starts queued jobs.
RegistrationReply complete_registration(const RegistrationTarget& target, SampleRegistrationFinished finished,
                                        sample_assets::SampleAssetRegistry& registry,
                                        engine_runtime::runtime_hub::EngineRuntime& runtime);

}  // namespace sample_registration_jobs
