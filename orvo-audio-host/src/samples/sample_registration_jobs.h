#pragma once
// Sample registration jobs: for now only the registration watermark, which
// lets a playback plan wait for every sample registration issued before it.
// The registration queue and job threads join this module with the sample
// registry work.
//
// Threads: any; one mutex and one condition variable.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace sample_registration_jobs {

// Tickets of registrations in flight. A plan request takes last_issued() when
// it is admitted; before publishing, the plan worker waits until every ticket
// up to that one has settled.
class RegistrationWatermark {
public:
    // Registration side: a new ticket, counted in flight until settled.
    std::uint64_t issue_ticket() {
        std::lock_guard guard(lock_);
        const std::uint64_t ticket = ++last_issued_;
        in_flight_.insert(ticket);
        return ticket;
    }
    // Registration side: the ticket's registration was answered; wakes every waiter.
    void settle(std::uint64_t ticket) {
        {
            std::lock_guard guard(lock_);
            in_flight_.erase(ticket);
        }
        settled_.notify_all();
    }
    // Plan side: the newest ticket issued so far (0 before any).
    std::uint64_t last_issued() const {
        std::lock_guard guard(lock_);
        return last_issued_;
    }
    // Plan side: blocks until no ticket at or below `ticket` is in flight.
    void wait_until_settled_through(std::uint64_t ticket) const {
        std::unique_lock guard(lock_);
        settled_.wait(guard, [&] { return in_flight_.empty() || *in_flight_.begin() > ticket; });
    }

private:
    mutable std::mutex lock_;
    mutable std::condition_variable settled_;
    std::uint64_t last_issued_ = 0;
    std::set<std::uint64_t> in_flight_;
};

}  // namespace sample_registration_jobs
