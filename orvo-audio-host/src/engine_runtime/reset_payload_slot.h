#pragma once
// The fresh containers the next "reset" swaps in, waiting in one slot instead
// of travelling with each reset: however many resets wait for the render
// thread, one payload (0.9 MB) waits with them. A unit that sends a reset
// fills the slot when it is empty; the render thread takes the payload at a
// reset, and a reset that finds the slot empty waits (ahead of the queue)
// and asks for one, which the next control-side pass puts in.
//
// Threads: ensure and refill on control threads; take, occupied and
// want on the render thread (never allocates, frees or waits). The
// destructor frees what still waits.
#include <atomic>
#include <memory>

namespace engine_runtime::render_workspace {
struct ResetPayload;
}

namespace engine_runtime::reset_payload_slot {

using render_workspace::ResetPayload;

class ResetPayloadSlot {
public:
    ResetPayloadSlot() = default;
    ~ResetPayloadSlot();
    ResetPayloadSlot(const ResetPayloadSlot&) = delete;
    ResetPayloadSlot& operator=(const ResetPayloadSlot&) = delete;

    // Puts a fresh payload in when the slot is empty.
    void ensure();
    // The same, only when the render thread asked for one.
    void refill();

    // Render thread. The waiting payload, for the caller to hand back through
    // the retired queue; none when the slot is empty.
    std::unique_ptr<ResetPayload> take() noexcept;
    bool occupied() const noexcept { return slot_.load(std::memory_order_acquire) != nullptr; }
    // Render thread: a reset waits for a payload.
    void want() noexcept { wanted_.store(true, std::memory_order_release); }

private:
    std::atomic<ResetPayload*> slot_{nullptr};
    std::atomic<bool> wanted_{false};
};

}  // namespace engine_runtime::reset_payload_slot
