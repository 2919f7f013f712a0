#include "engine_runtime/bounded_queue.h"

// The queue is a template; this unit checks that it instantiates for a
// typical large by-value payload.
namespace bounded_queue {
namespace {
struct LargeValue {
    unsigned char bytes[512];
};
[[maybe_unused]] void instantiate() {
    BoundedQueue<LargeValue> q(2);
    (void)q.try_pop();
}
}  // namespace
}  // namespace bounded_queue
