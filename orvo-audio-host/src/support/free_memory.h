#pragma once
// Gives the allocator's free pages back to the system. The allocator keeps
// what is freed to serve the next request of that size, and raises the size
// it maps apart to the largest block freed so far; so memory the sidecar lets
// go for good (a sample's audio, the effect memory of a rate the device has
// left, a reset's containers, a large batch's storage) would otherwise stay
// with the process.
//
// No one counts what they free: one periodic thread (the diagnostics
// emitter) reads, at most once per GIVE_BACK_INTERVAL, how much free memory
// the allocator holds and how much of the process is resident, and gives the
// free pages back once either has grown by GIVE_BACK_FROM_BYTES since the
// last give-back: the free memory held, when what was in use is freed; the
// resident memory (while some is free), when pages given back were taken
// again and freed again, which the allocator still counted as free. Neither
// sees a block taken over pages given back and left untouched while another,
// resident, is freed (an effect arena laid out again): both figures stay put.
// So once the readings have moved since the reading that led to the last
// give-back and then hold still, the pages go back once more while that much
// is held free, at most once every SETTLED_GIVE_BACK_INTERVAL. A swap made
// whole between two readings, with nothing else moving, starts no give-back
// of its own unless it comes before the one that follows a give-back that
// returned SETTLED_WITHIN_BYTES or more; its pages wait for the next
// give-back, whatever starts it. Reading
// and giving back walk the heap under the allocator's locks (0.1 to 2 ms on a
// 75 MB heap), so neither runs on a thread that answers requests nor more
// than once a second, and a job that frees and takes large buffers again
// keeps reusing its pages meanwhile.
//
// Threads: a PageReturn belongs to the one periodic control thread that
// calls it; read_memory and trim_heap take the allocator's locks (never on a
// render thread).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace free_memory {

// Below this growth, what was freed is left to the allocator to serve the
// next request from.
inline constexpr std::size_t GIVE_BACK_FROM_BYTES = std::size_t{4} << 20;
// The least time between two readings, and so between two give-backs.
inline constexpr std::chrono::milliseconds GIVE_BACK_INTERVAL{1000};
// Readings that differ by less than this in both figures hold still; an
// idle sidecar's own traffic moves them by tens of kB.
inline constexpr std::size_t SETTLED_WITHIN_BYTES = std::size_t{256} << 10;
// The least time from a give-back to one made because the readings held
// still: those give back less, and a client that frees a little between
// pauses would otherwise have the heap walked every other second.
inline constexpr std::chrono::seconds SETTLED_GIVE_BACK_INTERVAL{10};

struct MemoryReading {
    // Free bytes the process's allocator holds in its heaps (blocks mapped
    // apart go back when freed), whether or not their pages are resident.
    std::size_t held_free = 0;
    std::size_t resident = 0;  // bytes of the process in memory
};
// The process's reading; zeros where it cannot tell.
MemoryReading read_memory() noexcept;
// The allocator's free pages back to the system.
void trim_heap() noexcept;

class PageReturn {
public:
    using Read = MemoryReading (*)() noexcept;
    using Trim = void (*)() noexcept;
    explicit PageReturn(Read read = read_memory, Trim trim = trim_heap) noexcept : read_(read), trim_(trim) {}

    // Reads once GIVE_BACK_INTERVAL has passed since the last reading (the
    // first reading only sets where it starts), and gives the free pages
    // back when the free memory held has grown by GIVE_BACK_FROM_BYTES over
    // the least held since the last give-back, or the resident memory over
    // the least since then while that much is held free, or when the
    // readings have moved by SETTLED_WITHIN_BYTES from the one that led to
    // the last give-back (the first reading, before any) and this one holds
    // still beside the one before, while that much is held free and
    // SETTLED_GIVE_BACK_INTERVAL has passed since the last give-back. True
    // when it gave pages back.
    bool give_back_if_due(std::chrono::steady_clock::time_point now) noexcept;
    std::uint64_t give_backs() const noexcept { return give_backs_; }

private:
    // Starts again after a give-back (or at the first reading): the floors
    // and the reading before from `after`, moving counted from `led_here`.
    void start_from(const MemoryReading& led_here, const MemoryReading& after,
                    std::chrono::steady_clock::time_point now) noexcept;

    Read read_;
    Trim trim_;
    std::optional<std::chrono::steady_clock::time_point> last_reading_;
    // The least free memory held and the least resident memory since the
    // last give-back, starting from what it left (free blocks whose pages
    // went back still count as held).
    std::size_t held_floor_ = 0;
    std::size_t resident_base_ = 0;
    MemoryReading moved_from_;  // the reading that led to the last give-back
    MemoryReading previous_;    // the last reading, or the one right after a give-back
    bool moved_ = false;        // a reading since the last give-back strayed from moved_from_
    std::chrono::steady_clock::time_point last_give_back_;  // or the first reading
    std::uint64_t give_backs_ = 0;
};

}  // namespace free_memory
