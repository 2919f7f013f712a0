#pragma once
// The one offline analysis that may run at a time: its request id, its
// cancel flag and its thread ("offline-analysis", a 16 MiB stack, low
// priority). The registry lives on the host loop thread; the job reports
// through the host command channel, and the loop takes the job out and joins
// its thread when the result arrives. Dropping the registry cancels and
// joins a running job.
#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "offline/offline_analysis.h"

namespace analysis_jobs {

inline constexpr const char* THREAD_NAME = "offline-analysis";
inline constexpr std::size_t STACK_BYTES = 16 * 1024 * 1024;

// What the job thread sends to the host loop.
struct AnalyzeJobFinished {
    std::string request_id;
    std::expected<nlohmann::json, offline_analysis::OfflineAnalysisError> result;
};

// A joinable thread made with pthread, for the stack size std::thread cannot set.
class JoinHandle {
public:
    // Starts `body` with the given stack size; the thread names itself (cut
    // to the 15 bytes the OS keeps) and lowers its priority first. The error
    // is the pthread error number.
    static std::expected<JoinHandle, int> spawn(std::string name, std::size_t stack_bytes, std::function<void()> body);

    JoinHandle(JoinHandle&& other) noexcept;
    JoinHandle& operator=(JoinHandle&&) = delete;
    JoinHandle(const JoinHandle&) = delete;
    ~JoinHandle();  // joins when still joinable

    void join() noexcept;

private:
    explicit JoinHandle(pthread_t thread) : thread_(thread), joinable_(true) {}
    pthread_t thread_{};
    bool joinable_ = false;
};

struct InFlightAnalysisJob {
    std::string request_id;
    offline_analysis::CancelFlag cancel;
    std::optional<JoinHandle> thread;
};

class AnalysisJobRegistry {
public:
    AnalysisJobRegistry() = default;
    AnalysisJobRegistry(const AnalysisJobRegistry&) = delete;
    AnalysisJobRegistry& operator=(const AnalysisJobRegistry&) = delete;
    ~AnalysisJobRegistry() { cancel_and_join(); }

    bool busy() const noexcept { return job_.has_value(); }
    // Whether the job in flight carries this request id.
    bool runs(const std::string& request_id) const noexcept { return job_ && job_->request_id == request_id; }

    enum class StartError { Busy, SpawnFailed };
    // Runs the body on a new "offline-analysis" thread and records the job.
    std::expected<void, StartError> start(std::string request_id, offline_analysis::CancelFlag cancel,
                                          std::function<void()> body);

    // The job's result has arrived: when the running job has this id, it is
    // taken out and its thread joined.
    void finish(const std::string& request_id);

    // Shutdown: sets the running job's cancel flag, joins its thread and
    // drops it; nothing when no job runs.
    void cancel_and_join();

private:
    std::optional<InFlightAnalysisJob> job_;
};

}  // namespace analysis_jobs
