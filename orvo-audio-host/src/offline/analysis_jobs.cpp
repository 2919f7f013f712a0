/*
 * Runs one background analysis at a time on a pthread with a chosen stack size. `start` spawns the
 * thread and records the job, which then holds the single slot until `finish` or `cancel_and_join`
 * empties it and joins the thread. The slot has no lock, so these calls belong on one thread, the
 * host loop's.
 */
#include "offline/analysis_jobs.h"

#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace analysis_jobs {
namespace {

// Below the live audio and the host loop: the nicest ordinary priority step
// Linux offers for background work.
constexpr int UTILITY_NICE = 10;

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

// Takes ownership of the heap-allocated start record, which is freed when the thread's function
// returns.
void* run_thread(void* raw) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
    // Longer names are refused by the OS rather than cut, so "offline-analysis" (16 characters)
    // becomes "offline-analysi".
    std::string os_name = start->name.substr(0, 15);
    (void)pthread_setname_np(pthread_self(), os_name.c_str());
    // On Linux a nice value set through the thread's own id applies to that thread only.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), UTILITY_NICE);
    try {
        start->body();
    } catch (...) {
        // The body turns its own failures into results; nothing may escape a thread.
    }
    return nullptr;
}

}  // namespace

std::expected<JoinHandle, int> JoinHandle::spawn(std::string name, std::size_t stack_bytes,
                                                 std::function<void()> body) {
    pthread_attr_t attr;
    if (const int error = pthread_attr_init(&attr); error != 0) return std::unexpected(error);
    // An error here skips the thread's creation but still reaches the attribute's destroy call
    // below.
    int error = pthread_attr_setstacksize(&attr, stack_bytes);
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
    pthread_t thread{};
    if (error == 0) error = pthread_create(&thread, &attr, &run_thread, start.get());
    pthread_attr_destroy(&attr);
    // On failure `start` still owns the record and frees it; the new thread takes it over only
    // when creation succeeded.
    if (error != 0) return std::unexpected(error);
    (void)start.release();  // the thread owns it now
    return JoinHandle(thread);
}

// Clearing the source's flag leaves exactly one handle to join the thread, as a pthread may be
// joined only once.
JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

JoinHandle::~JoinHandle() { join(); }

void JoinHandle::join() noexcept {
    if (!joinable_) return;
    joinable_ = false;
    (void)pthread_join(thread_, nullptr);
}

std::expected<void, AnalysisJobRegistry::StartError> AnalysisJobRegistry::start(std::string request_id,
                                                                                offline_analysis::CancelFlag cancel,
                                                                                std::function<void()> body) {
    // A job whose body has returned still counts as busy until its result is handled by `finish`.
    if (job_) return std::unexpected(StartError::Busy);
    auto thread = JoinHandle::spawn(THREAD_NAME, STACK_BYTES, std::move(body));
    if (!thread) return std::unexpected(StartError::SpawnFailed);
    job_.emplace(InFlightAnalysisJob{std::move(request_id), std::move(cancel), std::move(*thread)});
    return {};
}

void AnalysisJobRegistry::finish(const std::string& request_id) {
    // A result whose job was already taken out, or that carries another id, changes nothing.
    if (!job_ || job_->request_id != request_id) return;
    std::optional<InFlightAnalysisJob> done(std::move(job_));
    // Moving from an optional leaves it engaged, so only the reset makes the slot free again.
    job_.reset();
    if (done->thread) done->thread->join();
}

void AnalysisJobRegistry::cancel_and_join() {
    if (!job_) return;
    std::optional<InFlightAnalysisJob> running(std::move(job_));
    job_.reset();
    // Set before the join, which otherwise would last as long as the whole analysis. Relaxed order
    // is enough for a bare stop signal; the join itself synchronises with the thread's work.
    if (running->cancel) running->cancel->store(true, std::memory_order_relaxed);
    if (running->thread) running->thread->join();
}

}  // namespace analysis_jobs
