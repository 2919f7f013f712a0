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
namespace free_memory {

void give_back_free_pages() noexcept;

// Whether dropping this channel pair (mono holds one list twice) frees its
// audio: nothing else holds either list.
template <class Shared>
bool last_holders(const Shared& left, const Shared& right) noexcept {
    const long held_here = left == right ? 2 : 1;
    return (left && left.use_count() == held_here) || (right && right.use_count() == held_here);
}

}  // namespace free_memory
