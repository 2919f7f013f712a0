#include "support/free_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace free_memory {

void give_back_after_freeing(std::size_t freed_bytes) noexcept {
    if (freed_bytes < GIVE_BACK_FROM_BYTES) return;
#if defined(__GLIBC__)
    // Besides the heap's top, this gives back every whole free page inside
    // each arena.
    (void)malloc_trim(0);
#endif
}

}  // namespace free_memory
