#pragma once
// The one-slot plan mailbox: the newest published plan not yet taken by the
// render thread, swapped in and out as one atomic pointer. Publication builds
// the entries; the render loop takes them; a configure takes an untaken one
// back and frees it on its own thread.
#include <atomic>
#include <cstdint>
#include <memory>

namespace engine_runtime::engine_playback_plan {
struct PreparedPlaybackPlan;
}

namespace engine_runtime::plan_mailbox {

// Owner of a prepared plan; the deleter is fixed where the plan is built.
using PlanBox = std::unique_ptr<engine_playback_plan::PreparedPlaybackPlan,
                                void (*)(engine_playback_plan::PreparedPlaybackPlan*) noexcept>;

struct MailboxPlan {
    PlanBox plan{nullptr, nullptr};
    std::uint64_t configure_generation = 0;
    std::uint64_t commands_enqueued_at_publish = 0;
    std::uint64_t clear_generation = 0;
    std::uint32_t clear_serial = 0;
    std::uint8_t kind = 0;  // 0 install, 1 replace, 2 clear
};

class PlanMailbox {
public:
    PlanMailbox() = default;
    ~PlanMailbox() { delete slot_.exchange(nullptr); }
    PlanMailbox(const PlanMailbox&) = delete;
    PlanMailbox& operator=(const PlanMailbox&) = delete;

    // Puts an entry in and returns the one it displaced, if any.
    std::unique_ptr<MailboxPlan> swap(std::unique_ptr<MailboxPlan> entry) noexcept {
        return std::unique_ptr<MailboxPlan>(slot_.exchange(entry.release(), std::memory_order_acq_rel));
    }
    // Takes the entry out (render thread or configure); none when empty.
    std::unique_ptr<MailboxPlan> take() noexcept { return swap(nullptr); }
    bool occupied() const noexcept { return slot_.load(std::memory_order_acquire) != nullptr; }

private:
    std::atomic<MailboxPlan*> slot_{nullptr};
};

}  // namespace engine_runtime::plan_mailbox
