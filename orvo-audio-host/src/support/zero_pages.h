#pragma once
// Zero-filled memory that costs nothing until it is used: the whole pages of a
// buffer are given back to the system, which maps a zeroed page at the first
// touch of each, and only the partial pages at its ends are written. For
// large buffers of which a job may use little (an offline render's effect
// lines); a real-time thread must not meet those first touches, so the live
// engine's buffers are written instead.
//
// Threads: any thread but a render thread, on memory it owns.
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace zero_pages {

// Makes every byte of [data, data + bytes) read as zero, touching only the
// partial pages at its ends. Where the system cannot give pages back, the
// bytes are written.
void zero_on_first_touch(void* data, std::size_t bytes) noexcept;

// std::allocator, except that an element made without a value is left as the
// memory holds it: a vector resized with it writes nothing, and its owner
// zeroes it as it chooses.
template <class T>
struct UnwrittenAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnwrittenAllocator<U>;
    };
    UnwrittenAllocator() = default;
    template <class U>
    explicit UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

}  // namespace zero_pages
