#include "audio/stream_clock.h"

#include <algorithm>

namespace stream_clock {

namespace {
constexpr std::int64_t NS_PER_S = 1'000'000'000;
}

StreamClock::StreamClock(std::uint32_t rate, std::uint32_t buffers) noexcept
    : rate_(std::max<std::uint32_t>(rate, 1)), buffers_(std::max<std::uint32_t>(buffers, 1)) {}

// Counted in frames from the last restart, so rates whose period is not a
// whole number of nanoseconds do not drift.
std::int64_t StreamClock::at(std::uint64_t frames) const noexcept {
    const auto ns = static_cast<unsigned __int128>(frames) * NS_PER_S / rate_;
    return base_ns_ + static_cast<std::int64_t>(ns);
}

std::int64_t StreamClock::instant(std::int64_t now_ns, std::uint32_t frames) noexcept {
    const std::int64_t held_ns = static_cast<std::int64_t>(
        static_cast<unsigned __int128>(frames) * buffers_ * NS_PER_S / rate_);
    std::int64_t next = started_ ? at(frames_since_) : now_ns;
    if (!started_ || next < now_ns || next > now_ns + held_ns) {
        next = std::clamp(next, now_ns, now_ns + held_ns);
        base_ns_ = next;
        frames_since_ = 0;
        started_ = true;
    }
    frames_since_ += frames;
    return next;
}

}  // namespace stream_clock
