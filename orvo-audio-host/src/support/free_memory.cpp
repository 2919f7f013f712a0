#include "support/free_memory.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace free_memory {

MemoryReading read_memory() noexcept {
    MemoryReading reading;
#if defined(__GLIBC__)
    // Free blocks in every arena and the heaps' free tops.
    reading.held_free = ::mallinfo2().fordblks;
#endif
    // "size resident ..." in pages.
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        unsigned long size = 0;
        unsigned long resident = 0;
        if (std::fscanf(statm, "%lu %lu", &size, &resident) == 2)
            reading.resident = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::fclose(statm);
    }
    return reading;
}

void trim_heap() noexcept {
#if defined(__GLIBC__)
    // Besides the heap's top, this gives back every whole free page inside
    // each arena.
    (void)::malloc_trim(0);
#endif
}

namespace {

std::size_t apart(std::size_t a, std::size_t b) noexcept { return a > b ? a - b : b - a; }

bool within(const MemoryReading& a, const MemoryReading& b) noexcept {
    return apart(a.held_free, b.held_free) < SETTLED_WITHIN_BYTES &&
           apart(a.resident, b.resident) < SETTLED_WITHIN_BYTES;
}

}  // namespace

void PageReturn::start_from(const MemoryReading& led_here, const MemoryReading& after,
                            std::chrono::steady_clock::time_point now) noexcept {
    held_floor_ = after.held_free;
    resident_base_ = after.resident;
    previous_ = after;
    moved_from_ = led_here;
    moved_ = false;
    last_give_back_ = now;
}

bool PageReturn::give_back_if_due(std::chrono::steady_clock::time_point now) noexcept {
    if (last_reading_ && now - *last_reading_ < GIVE_BACK_INTERVAL) return false;
    const bool first = !last_reading_;
    last_reading_ = now;
    const MemoryReading reading = read_();
    if (first) {
        start_from(reading, reading, now);
        return false;
    }
    held_floor_ = std::min(held_floor_, reading.held_free);
    resident_base_ = std::min(resident_base_, reading.resident);
    const bool freed = reading.held_free - held_floor_ >= GIVE_BACK_FROM_BYTES;
    const bool taken_again =
        reading.resident >= resident_base_ + GIVE_BACK_FROM_BYTES && reading.held_free >= GIVE_BACK_FROM_BYTES;
    moved_ = moved_ || !within(reading, moved_from_);
    const bool settled = moved_ && within(reading, previous_) && reading.held_free >= GIVE_BACK_FROM_BYTES &&
                         now - last_give_back_ >= SETTLED_GIVE_BACK_INTERVAL;
    previous_ = reading;
    if (!freed && !taken_again && !settled) return false;
    trim_();
    // Moving counts from the reading that led here: what the give-back itself
    // returned counts as moving, so one that returned SETTLED_WITHIN_BYTES or
    // more is followed by one more once the readings hold still while
    // GIVE_BACK_FROM_BYTES is held free and the interval has passed, which
    // also takes what another thread swapped meanwhile.
    start_from(reading, read_(), now);
    ++give_backs_;
    return true;
}

}  // namespace free_memory
