#pragma once
// The lines that wait for a client that reads slower than the sidecar
// writes: whole lines (each with its line feed) in the order they were
// written, their unwritten bytes counted so that the reader can be held back
// while too many wait. A periodic event is written newest-only: at most one
// waits, and a newer one takes its place at the back, behind everything
// written before it. A line the sink has begun is never replaced.
//
// Threads: not synchronised; the outbound writer holds its lock around
// every call.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace outbound_queue {

enum class Delivery {
    Every,       // replies and events the client must get, each of them
    NewestOnly,  // the periodic diagnostics: only the newest one matters
};

class OutboundQueue {
public:
    // Appends a line. A NewestOnly line drops the NewestOnly line still
    // waiting (one the sink has not begun).
    void push(std::string line, Delivery delivery);
    // The rest of a line the sink took only in part: it goes out before
    // everything that waits.
    void push_begun(std::string rest);

    bool empty() const { return lines_.empty(); }
    // Bytes not yet written.
    std::size_t bytes() const { return bytes_; }
    // Lines waiting, the one begun included.
    std::size_t lines() const { return lines_.size() - dropped_; }

    // The unwritten bytes of the first line (empty when none waits); from
    // now on it is begun and stays where it is until written.
    std::string_view front();
    // `count` bytes of the first line were written (at most what front()
    // gave); true when that finished the line, which then leaves.
    bool consume(std::size_t count);
    // Drops every line; returns the bytes that were not written.
    std::size_t clear();

private:
    struct Line {
        std::string bytes;
        std::size_t written = 0;
        bool begun = false;
        bool dropped = false;  // a NewestOnly line a newer one replaced
    };
    void pop_front();

    // Dropped lines stay in place until they reach the front, so that no
    // line is moved; there are never more of them than Every lines behind.
    std::deque<Line> lines_;
    std::size_t dropped_ = 0;
    std::size_t bytes_ = 0;
    // The first line's position: lines leaving the front move it up, a
    // begun rest put before them moves it down; `newest_` is the position of
    // the NewestOnly line waiting.
    std::int64_t first_ = 0;
    std::optional<std::int64_t> newest_;
};

}  // namespace outbound_queue
