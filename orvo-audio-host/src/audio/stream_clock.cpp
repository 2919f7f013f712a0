#include "audio/stream_clock.h"

#include <algorithm>
#include <cmath>

namespace stream_clock {

namespace {
constexpr std::int64_t NS_PER_S = 1'000'000'000;
}

std::uint32_t server_buffers(std::uint32_t frames, std::uint32_t rate) noexcept {
    if (frames == 0 || rate == 0) return MIN_SERVER_BUFFERS;
    const auto hold_frames = static_cast<std::uint64_t>(std::ceil(SERVER_HOLD_SECONDS * rate));
    const std::uint64_t buffers = (hold_frames + frames - 1) / frames;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(buffers, MIN_SERVER_BUFFERS));
}

StreamClock::StreamClock(std::uint32_t rate, std::uint32_t buffers) noexcept
    : rate_(std::max<std::uint32_t>(rate, 1)), buffers_(std::max<std::uint32_t>(buffers, 1)) {}

std::int64_t StreamClock::span_ns(std::uint64_t frames) const noexcept {
    return static_cast<std::int64_t>(static_cast<unsigned __int128>(frames) * NS_PER_S / rate_);
}

// Counted in frames from the last restart, so rates whose period is not a
// whole number of nanoseconds do not drift.
std::int64_t StreamClock::at(std::uint64_t frames) const noexcept { return base_ns_ + span_ns(frames); }

std::int64_t StreamClock::instant(std::int64_t now_ns, std::uint32_t frames) noexcept {
    const std::int64_t period_ns = span_ns(frames);
    const std::int64_t held_ns = span_ns(static_cast<std::uint64_t>(frames) * buffers_);
    std::int64_t next = at(frames_since_);
    if (taken_ == 0) {
        next = now_ns;
        restart(next);
    } else if (taken_ == buffers_ && next < now_ns) {
        // The server takes its first buffers at once and asks for the next
        // when one has played. Coming after the clock's guess, this one shows
        // the server was slow to start, not that it ran dry: it still holds
        // the others, less what of the playing one is gone (half of it, on
        // the average).
        next = now_ns + held_ns - period_ns - period_ns / 2;
        restart(next);
    } else if (taken_ > buffers_ && (next < now_ns || next > now_ns + held_ns)) {
        next = std::clamp(next, now_ns, now_ns + held_ns);
        restart(next);
    }
    if (taken_ <= buffers_) ++taken_;
    frames_since_ += frames;
    return next;
}

void StreamClock::restart(std::int64_t at_ns) noexcept {
    base_ns_ = at_ns;
    frames_since_ = 0;
}

}  // namespace stream_clock
