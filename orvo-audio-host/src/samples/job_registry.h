#pragma once
// In-flight cancellable jobs keyed by request id, each on its own named
// thread with a shared cancel flag: the shape shared by listening decodes and
// candidate normalisations.
//
// Threads: the registry belongs to the host loop thread. A job's thread sees
// only its cancel flag (read) and whatever its body captured.
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace job_registry {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class JobRegistry {
public:
    JobRegistry() = default;
    JobRegistry(const JobRegistry&) = delete;
    JobRegistry& operator=(const JobRegistry&) = delete;
    // Cancels and joins whatever still runs.
    ~JobRegistry();

    std::size_t size() const noexcept { return jobs_.size(); }
    bool contains(const std::string& request_id) const { return jobs_.contains(request_id); }

    // Starts `body` with a fresh cancel flag on a thread named `thread_name`
    // (cut to the 15 bytes the OS keeps) and records it. The error is errno
    // when no thread could be started; nothing is recorded then.
    std::expected<void, int> start(const std::string& request_id, std::string_view thread_name,
                                   std::function<void(const CancelFlag&)> body);
    // Sets the job's cancel flag; false when no such job is in flight.
    bool cancel(const std::string& request_id);
    // Removes the job and waits for its thread (it has sent its result).
    void finish(const std::string& request_id);
    // Sets every cancel flag, empties the registry, then joins every thread.
    void cancel_and_join_all();

private:
    struct InFlight {
        CancelFlag cancel;
        std::thread thread;
    };
    std::map<std::string, InFlight> jobs_;
};

}  // namespace job_registry
