/*
 * Runs each job on its own named thread and keeps that thread and its cancel flag in a map under
 * the request id. Cancelling sets a flag which the body has to poll; the entry stays until finish
 * or cancel_and_join_all takes it out and joins the thread.
 */
#include "samples/job_registry.h"

#include <pthread.h>

#include <system_error>
#include <vector>

namespace job_registry {

JobRegistry::~JobRegistry() { cancel_and_join_all(); }

std::expected<void, int> JobRegistry::start(const std::string& request_id, std::string_view thread_name,
                                            std::function<void(const CancelFlag&)> body) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
        thread = std::thread([name = std::string(thread_name.substr(0, 15)), cancel, body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            body(cancel);
        });
    } catch (const std::system_error& error) {
        return std::unexpected(error.code().value());
    }
    // The id must not be in flight already: assigning over a std::thread that is still joinable
    // ends the process.
    jobs_.insert_or_assign(request_id, InFlight{std::move(cancel), std::move(thread)});
    return {};
}

bool JobRegistry::cancel(const std::string& request_id) {
    const auto it = jobs_.find(request_id);
    if (it == jobs_.end()) return false;
    it->second.cancel->store(true);
    return true;
}

void JobRegistry::finish(const std::string& request_id) {
    const auto it = jobs_.find(request_id);
    if (it == jobs_.end()) return;
    // Moved out before the erase, because destroying a joinable std::thread calls std::terminate.
    std::thread thread = std::move(it->second.thread);
    jobs_.erase(it);
    if (thread.joinable()) thread.join();
}

void JobRegistry::cancel_and_join_all() {
    std::vector<std::thread> threads;
    for (auto& [id, job] : jobs_) {
        job.cancel->store(true);
        threads.push_back(std::move(job.thread));
    }
    jobs_.clear();
    for (std::thread& thread : threads)
        if (thread.joinable()) thread.join();
}

}  // namespace job_registry
