#pragma once
// Flush-to-zero and denormals-are-zero for the calling thread while a scope
// runs: denormal numbers in decaying filters and tails would otherwise cost
// tens of times a normal operation. Every render entry opens one; the
// previous mode comes back when the scope ends, so callers that share the
// thread (offline jobs, tests) keep their own.
#include <cstdint>

namespace dsp::denormals {

class FlushToZero {
public:
    FlushToZero() noexcept;
    ~FlushToZero();
    FlushToZero(const FlushToZero&) = delete;
    FlushToZero& operator=(const FlushToZero&) = delete;

private:
    std::uint64_t saved_;
};

// Whether flush-to-zero is on for the calling thread (x86-64 and AArch64; false elsewhere).
bool flush_to_zero_on() noexcept;

}  // namespace dsp::denormals
