// The recording sync and move calls, compiled into this program too.
#include "../samples/durability_trace.cpp"

namespace durability_trace {}  // namespace durability_trace
