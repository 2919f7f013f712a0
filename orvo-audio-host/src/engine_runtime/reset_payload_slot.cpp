#include "engine_runtime/reset_payload_slot.h"

#include "engine_runtime/render_workspace.h"

namespace engine_runtime::reset_payload_slot {

ResetPayloadSlot::~ResetPayloadSlot() { delete slot_.exchange(nullptr); }

void ResetPayloadSlot::ensure() {
    if (occupied()) return;
    auto fresh = ResetPayload::fresh();
    ResetPayload* empty = nullptr;
    // Only the render thread takes, so a slot seen empty stays empty unless
    // another control thread fills it first; then this one is freed here.
    if (slot_.compare_exchange_strong(empty, fresh.get(), std::memory_order_acq_rel)) (void)fresh.release();
}

void ResetPayloadSlot::refill() {
    if (wanted_.exchange(false, std::memory_order_acq_rel)) ensure();
}

std::unique_ptr<ResetPayload> ResetPayloadSlot::take() noexcept {
    return std::unique_ptr<ResetPayload>(slot_.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace engine_runtime::reset_payload_slot
