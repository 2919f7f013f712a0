/*
 * Stops worker threads at chosen points until they are told to go on. A worker that passes an
 * armed point records itself and sleeps; a release marks matching records, and each woken worker
 * removes its own. One mutex guards the armed points and the held records, and one condition
 * variable signals changes to them.
 */
#include "support/debug_latch.h"

#include <algorithm>
#include <string>

#include "support/logging.h"

namespace debug_latch {

std::string_view wire_name(LatchPoint point) {
    switch (point) {
        case LatchPoint::PlanPrepare: return "plan_prepare";
        case LatchPoint::PlanPublish: return "plan_publish";
        case LatchPoint::SampleDecode: return "sample_decode";
        case LatchPoint::SampleRegistration: return "sample_registration";
    }
    return "plan_prepare";
}

// Searches through wire_name so both directions share one set of names; a new point must also join
// this list.
std::optional<LatchPoint> point_from_wire(std::string_view name) {
    for (LatchPoint p :
         {LatchPoint::PlanPrepare, LatchPoint::PlanPublish, LatchPoint::SampleDecode, LatchPoint::SampleRegistration})
        if (wire_name(p) == name) return p;
    return std::nullopt;
}

void assert_off_control_thread(std::string_view work) {
    if (CHECKED_CONTROL_THREAD) host::fatal(std::string(work) + " ran on the host control thread");
}

void DebugLatch::pass(LatchPoint point, std::string_view key) {
    if (!enabled_) return;
    std::unique_lock lock(lock_);
    if (std::find(armed_.begin(), armed_.end(), point) == armed_.end()) return;
    // Two workers may wait at the same point with the same key, so the ticket tells them apart.
    // The record is looked up afresh each time because changes to the list can move it.
    const std::uint64_t ticket = next_ticket_++;
    held_.push_back(Held{point, std::string(key), ticket, false});
    changed_.notify_all();
    const auto mine = [&] {
        return std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.ticket == ticket; });
    };
    // Disarming does not free a held worker: only a release does.
    changed_.wait(lock, [&] { return mine()->released; });
    held_.erase(mine());
    changed_.notify_all();
}

void DebugLatch::arm(LatchPoint point) {
    std::lock_guard lock(lock_);
    if (std::find(armed_.begin(), armed_.end(), point) == armed_.end()) armed_.push_back(point);
}

void DebugLatch::disarm(LatchPoint point) {
    std::lock_guard lock(lock_);
    std::erase(armed_, point);
}

void DebugLatch::release(LatchPoint point, const std::optional<std::string>& key) {
    std::lock_guard lock(lock_);
    // Without a key, everything held at the point goes free. Only present records are marked, so a
    // later worker stops again while the point stays armed.
    for (Held& h : held_)
        if (h.point == point && (!key || h.key == *key)) h.released = true;
    changed_.notify_all();
}

std::vector<std::string> DebugLatch::held_keys(LatchPoint point) const {
    std::lock_guard lock(lock_);
    std::vector<std::string> keys;
    for (const Held& h : held_)
        if (h.point == point) keys.push_back(h.key);
    return keys;
}

}  // namespace debug_latch
