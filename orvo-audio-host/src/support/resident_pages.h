#pragma once
// Memory a render thread writes is made resident by the thread that makes
// it: a page first written on a real-time thread costs that thread a page
// fault, and reserved room is not written until something is put there. Room
// the allocator hands out again after it gave pages back (a trim) is not
// resident either, however long the process has run.
//
// Threads: any thread but a render thread, on memory it owns.
#include <cstddef>

namespace resident_pages {

// Writes a zero byte in every page of [data, data + bytes). For room that
// holds no object yet: the bytes it writes are lost.
void touch_unwritten(void* data, std::size_t bytes) noexcept;

// Reserves room for `count` elements and makes the room beyond the
// elements held resident.
template <class Vector>
void reserve(Vector& vector, std::size_t count) {
    vector.reserve(count);
    touch_unwritten(vector.data() + vector.size(),
                    (vector.capacity() - vector.size()) * sizeof(typename Vector::value_type));
}

}  // namespace resident_pages
