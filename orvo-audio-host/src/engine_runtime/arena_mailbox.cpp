#include "engine_runtime/arena_mailbox.h"

#include "engine_runtime/render_workspace.h"

namespace engine_runtime::arena_mailbox {

ArenaMailbox::~ArenaMailbox() { delete slot_.exchange(nullptr); }

std::unique_ptr<ArenaRelayout> ArenaMailbox::put(std::unique_ptr<ArenaRelayout> arena) noexcept {
    return std::unique_ptr<ArenaRelayout>(slot_.exchange(arena.release(), std::memory_order_acq_rel));
}

std::unique_ptr<ArenaRelayout> ArenaMailbox::take_any() noexcept {
    return std::unique_ptr<ArenaRelayout>(slot_.exchange(nullptr, std::memory_order_acq_rel));
}

ArenaMailbox::Taken ArenaMailbox::take_for(std::uint64_t serial) noexcept {
    // Taken out before it is read: a control thread may displace and free
    // whatever the slot holds at any moment.
    ArenaRelayout* held = slot_.exchange(nullptr, std::memory_order_acq_rel);
    if (held == nullptr) return {};
    if (held->serial == serial) return {held, nullptr};
    if (held->serial > serial) {
        // A later token's: back in, unless a newer one came meanwhile.
        ArenaRelayout* empty = nullptr;
        if (slot_.compare_exchange_strong(empty, held, std::memory_order_acq_rel)) return {};
    }
    return {nullptr, held};
}

}  // namespace engine_runtime::arena_mailbox
