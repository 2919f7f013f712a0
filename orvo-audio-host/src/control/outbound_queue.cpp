/*
 * Holds output lines until they are written and finds the replaceable one by position: its index
 * in `lines_` is `newest_` minus `first_`, so 7 and 5 give index 2. The writing side calls
 * front(), writes, then reports through consume(), and push() may append in between. Finished
 * lines leave through pop_front(), which also clears dropped lines behind them, so front() never
 * meets one.
 */
#include "control/outbound_queue.h"

#include <utility>

namespace outbound_queue {

void OutboundQueue::push(std::string line, Delivery delivery) {
    if (delivery == Delivery::NewestOnly && newest_) {
        Line& waiting = lines_[static_cast<std::size_t>(*newest_ - first_)];
        newest_.reset();
        if (!waiting.begun) {
            bytes_ -= waiting.bytes.size();
            if (&waiting == &lines_.back()) {
                // Nothing was written after it: it is replaced where it stands.
                bytes_ += line.size();
                waiting.bytes = std::move(line);
                newest_ = first_ + static_cast<std::int64_t>(lines_.size()) - 1;
                return;
            }
            // Its text is freed now, but the entry stays so that the positions behind it still
            // hold.
            waiting.bytes = std::string();
            waiting.dropped = true;
            ++dropped_;
            while (!lines_.empty() && lines_.front().dropped) pop_front();
        }
    }
    bytes_ += line.size();
    lines_.push_back(Line{std::move(line)});
    if (delivery == Delivery::NewestOnly) newest_ = first_ + static_cast<std::int64_t>(lines_.size()) - 1;
}

void OutboundQueue::push_begun(std::string rest) {
    bytes_ += rest.size();
    lines_.push_front(Line{std::move(rest), 0, true});
    // Lines already queued keep their positions; from `first_` 0 the new one gets -1.
    --first_;
}

std::string_view OutboundQueue::front() {
    if (lines_.empty()) return {};
    Line& line = lines_.front();
    line.begun = true;
    if (newest_ == first_) newest_.reset();
    // The view outlives pushes: a deque keeps references when either end grows, and a begun line
    // is not replaced.
    return std::string_view(line.bytes).substr(line.written);
}

bool OutboundQueue::consume(std::size_t count) {
    Line& line = lines_.front();
    line.written += count;
    bytes_ -= count;
    if (line.written < line.bytes.size()) return false;
    pop_front();
    return true;
}

std::size_t OutboundQueue::clear() {
    const std::size_t unwritten = bytes_;
    lines_.clear();
    dropped_ = 0;
    bytes_ = 0;
    newest_.reset();
    return unwritten;
}

void OutboundQueue::pop_front() {
    const bool was_dropped = lines_.front().dropped;
    lines_.pop_front();
    ++first_;
    if (was_dropped) --dropped_;
    while (!lines_.empty() && lines_.front().dropped) {
        lines_.pop_front();
        ++first_;
        --dropped_;
    }
}

}  // namespace outbound_queue
