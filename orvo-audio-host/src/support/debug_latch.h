#pragma once
// A test facility that holds background workers at named points until the
// client releases them with a "debug_latch" request. Enabled only when
// ORVO_AUDIO_HOST_DEBUG_LATCH is exactly "1"; disabled, `pass` is one flag test.
// Threads: `pass` on worker threads only; arm, disarm, release and
// held_keys on the event loop (the "debug_latch" request). The latch
// locks internally.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace debug_latch {

enum class LatchPoint { PlanPrepare, PlanPublish, SampleDecode, SampleRegistration };

std::string_view wire_name(LatchPoint point);
std::optional<LatchPoint> point_from_wire(std::string_view name);

// Set by the event loop on its own thread to the latch's enabled flag. Work
// that may block in `pass` checks it, since only the event loop can release.
inline thread_local bool CHECKED_CONTROL_THREAD = false;

// Stops the process with "{work} ran on the host control thread" when called
// on the marked thread.
void assert_off_control_thread(std::string_view work);

class DebugLatch {
public:
    explicit DebugLatch(bool enabled) : enabled_(enabled) {}

    bool enabled() const { return enabled_; }

    // Worker threads only. Blocks while `point` is armed until a release
    // names this worker's key; returns at once when disabled or not armed.
    void pass(LatchPoint point, std::string_view key);

    void arm(LatchPoint point);
    void disarm(LatchPoint point);
    // Releases the workers held at `point` under `key`, or all of them when
    // `key` is none. Only workers already held are concerned.
    void release(LatchPoint point, const std::optional<std::string>& key);
    // Keys of the workers held at `point`, in arrival order (a released
    // worker stays listed until it has woken).
    std::vector<std::string> held_keys(LatchPoint point) const;

private:
    struct Held {
        LatchPoint point;
        std::string key;
        std::uint64_t ticket;
        bool released;
    };

    const bool enabled_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<LatchPoint> armed_;
    // Each held worker carries its own release mark, so a release reaches
    // only workers held at that moment and repeating it leaves nothing
    // behind for a later worker with the same key.
    std::vector<Held> held_;
    std::uint64_t next_ticket_ = 0;
};

}  // namespace debug_latch
