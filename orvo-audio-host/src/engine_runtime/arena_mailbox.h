#pragma once
// The one effect arena that waits for the render thread. An open that needs
// its arena laid out again sends a small token through the command queue and
// puts the arena here under the token's serial. A newer relayout puts its own
// arena in and frees the one it displaced, so however many opens fail while
// no stream drains the queue, one arena waits. The render thread takes the
// arena at the token of the same serial, in the queue's order: an earlier
// token finds a newer arena and leaves it for its own token.
//
// Threads: put and take_any on control threads, under the runtime's backlog
// lock; take_for on the render thread (never frees, never waits). The
// destructor frees what still waits.
#include <atomic>
#include <cstdint>
#include <memory>

namespace engine_runtime::render_workspace {
struct ArenaRelayout;
}

namespace engine_runtime::arena_mailbox {

using render_workspace::ArenaRelayout;

class ArenaMailbox {
public:
    ArenaMailbox() = default;
    ~ArenaMailbox();
    ArenaMailbox(const ArenaMailbox&) = delete;
    ArenaMailbox& operator=(const ArenaMailbox&) = delete;

    // Puts `arena` in (its serial set by the caller) and returns the arena it
    // displaced, for the caller to free once it has released the lock.
    std::unique_ptr<ArenaRelayout> put(std::unique_ptr<ArenaRelayout> arena) noexcept;
    // Takes whatever waits (a configure, which drops every token).
    std::unique_ptr<ArenaRelayout> take_any() noexcept;

    struct Taken {
        ArenaRelayout* arena = nullptr;  // the token's own, to apply
        ArenaRelayout* stale = nullptr;  // displaced while the render thread held it, to hand back
    };
    // Render thread, at the token `serial`. At most one of the two is set;
    // the caller owns it and hands it back through the retired queue.
    Taken take_for(std::uint64_t serial) noexcept;
    bool occupied() const noexcept { return slot_.load(std::memory_order_acquire) != nullptr; }

private:
    std::atomic<ArenaRelayout*> slot_{nullptr};
};

}  // namespace engine_runtime::arena_mailbox
