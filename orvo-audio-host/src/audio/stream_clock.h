#pragma once
// The host-clock instant of each buffer of a stream whose server buffers
// several periods and asks for them when it has room (PulseAudio), in the
// sense a hardware-paced device gives it: when the buffer is due to play.
//
// Such a server asks in bursts: two buffers back to back after a gap of two
// periods is not a missed period, as the periods it holds still play. The
// clock runs on from the previous buffer by that buffer's length while the
// callbacks keep ahead of it, so gaps between instants are one period; a
// callback that comes after its buffer was due restarts the clock at the
// callback (the server played silence meanwhile, and the gap shows it). An
// instant is never further ahead of the callback than the server can hold.
// A server slow to start playing after its first fill does not count as one
// that ran dry.
//
// Threads: one clock per stream, used only on that stream's audio
// callback thread; allocates nothing.
#include <cstdint>

namespace stream_clock {

// The least audio a server should hold ahead of the stream's callbacks. A
// callback thread may be held off for tens of milliseconds even at real-time
// priority (a virtual machine's processors are not always running), and a
// server holding only a few short periods then plays silence.
inline constexpr double SERVER_HOLD_SECONDS = 0.040;
// The fewest buffers it holds, so it can ask for one while others play.
inline constexpr std::uint32_t MIN_SERVER_BUFFERS = 4;

// Buffers of `frames` frames at `rate` the server is asked to hold: at least
// MIN_SERVER_BUFFERS and at least SERVER_HOLD_SECONDS of audio.
std::uint32_t server_buffers(std::uint32_t frames, std::uint32_t rate) noexcept;

class StreamClock {
public:
    // `rate` frames per second; the server holds at most `buffers` buffers.
    StreamClock(std::uint32_t rate, std::uint32_t buffers) noexcept;

    // The instant of a buffer of `frames` frames whose callback runs at `now_ns`.
    std::int64_t instant(std::int64_t now_ns, std::uint32_t frames) noexcept;

private:
    std::int64_t span_ns(std::uint64_t frames) const noexcept;
    std::int64_t at(std::uint64_t frames) const noexcept;
    void restart(std::int64_t at_ns) noexcept;

    std::uint32_t rate_;
    std::uint32_t buffers_;
    std::uint32_t taken_ = 0;         // buffers so far, counted up to one past the server's first fill
    std::int64_t base_ns_ = 0;        // instant of the buffer the clock last restarted at
    std::uint64_t frames_since_ = 0;  // frames from that buffer to the next one
};

}  // namespace stream_clock
