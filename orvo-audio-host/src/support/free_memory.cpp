#include "support/free_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace free_memory {

void give_back_free_pages() noexcept {
#if defined(__GLIBC__)
    // Besides the heap's top, this gives back every whole free page inside
    // each arena.
    (void)malloc_trim(0);
#endif
}

}  // namespace free_memory
