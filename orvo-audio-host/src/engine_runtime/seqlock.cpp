/*
 * Checks at compile time that SeqLock<Probe> spans at least three 64-bit words.
 */
#include "engine_runtime/seqlock.h"

namespace seqlock {
namespace {
struct Probe {
    std::uint64_t a;
    std::uint32_t b;
};
static_assert(sizeof(SeqLock<Probe>) >= sizeof(std::uint64_t) * 3);
}  // namespace
}  // namespace seqlock
