#pragma once
// Gives the allocator's free pages back to the system. The allocator keeps
// what it frees to serve the next request of that size, and raises the size
// it maps apart to the largest block freed so far; so a sample's audio, once
// let go for good (a rate the device has left, an asset unregistered), would
// otherwise stay with the process, 20 MB and more a copy.
//
// Those who free such audio only add it to a running total; one periodic
// thread (the diagnostics emitter) gives pages back once the total has
// reached GIVE_BACK_FROM_BYTES, at most once per GIVE_BACK_INTERVAL. Giving
// pages back walks the whole heap under the allocator's lock (0.1 to 2 ms on
// a 75 MB heap), so it never runs on the thread that answers requests, nor
// once per freed buffer; and a job that frees and takes large buffers again
// (a normalise, a decode) keeps reusing its pages.
//
// Threads: note_freed on any thread but a render thread (one atomic add);
// give_back_if_due on one periodic control thread (it takes the allocator's
// locks).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace free_memory {

// Below this total, what was freed is left to the allocator to serve the
// next request from.
inline constexpr std::size_t GIVE_BACK_FROM_BYTES = std::size_t{4} << 20;
// The least time between two give-backs.
inline constexpr std::chrono::milliseconds GIVE_BACK_INTERVAL{1000};

// The allocator's free pages back to the system (the process's allocator).
void trim_heap() noexcept;

// A running total of freed audio and the give-backs it leads to.
class PageReturn {
public:
    using Trim = void (*)() noexcept;
    explicit PageReturn(Trim trim = trim_heap) noexcept : trim_(trim) {}

    // Adds audio just freed to the running total.
    void note_freed(std::size_t bytes) noexcept;
    // The bytes freed since pages were last given back.
    std::size_t freed() const noexcept;
    // Gives the free pages back when the running total has reached
    // GIVE_BACK_FROM_BYTES and the last give-back was GIVE_BACK_INTERVAL or
    // more before `now`; the total then starts again from zero. True when it did.
    bool give_back_if_due(std::chrono::steady_clock::time_point now) noexcept;
    // Give-backs made so far.
    std::uint64_t give_backs() const noexcept;

private:
    Trim trim_;
    std::atomic<std::size_t> freed_{0};
    std::atomic<std::uint64_t> give_backs_{0};
    std::mutex lock_;                               // serialises give-backs
    std::chrono::steady_clock::time_point last_{};  // guarded by lock_
    bool given_back_ = false;                       // guarded by lock_
};

// The process's running total, fed by whoever frees sample audio.
PageReturn& process_pages() noexcept;

// The bytes of audio that dropping this channel pair (mono holds one list
// twice) frees: none of a list anything else still holds.
template <class Shared>
std::size_t bytes_freed_by_dropping(const Shared& left, const Shared& right) noexcept {
    const bool mono = left == right;
    const long held_here = mono ? 2 : 1;
    const auto freed = [held_here](const Shared& list) -> std::size_t {
        return list && list.use_count() == held_here ? list->capacity() * sizeof(*list->data()) : 0;
    };
    return freed(left) + (mono ? 0 : freed(right));
}

}  // namespace free_memory
