#pragma once
// Gives the allocator's free pages back to the system. The allocator keeps
// what it frees to serve the next request of that size, and raises the size
// it maps apart to the largest block freed so far; so a sample's audio, once
// let go for good (a rate the device has left, an asset unregistered), would
// otherwise stay with the process, 20 MB and more a copy. Called once such
// audio has been freed, not per request: a job that frees and takes large
// buffers again (a normalise, a decode) keeps reusing its pages.
//
// Threads: any thread but a render thread; it takes the allocator's locks.
#include <cstddef>

namespace free_memory {

// Below this, what was freed is left to the allocator to serve the next
// request from: giving pages back walks the whole heap.
inline constexpr std::size_t GIVE_BACK_FROM_BYTES = std::size_t{4} << 20;

// Gives the free pages back when `freed_bytes` reach GIVE_BACK_FROM_BYTES.
void give_back_after_freeing(std::size_t freed_bytes) noexcept;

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
