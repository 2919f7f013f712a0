#pragma once
// The control side's record of what waits for the render thread: the bytes
// of each queue item (its command storage, and the audio that only the queue
// keeps alive), so the queue and its backlog are bounded in bytes as well as
// items, and the audio of each registration not yet taken, so a release, a
// reset or a newer registration of its buffer sent before the render thread
// took it frees it at once. Audio another owner (the sample registry) held
// when it was sent counts from the time that owner lets go of it.
//
// Threads: control threads, under the engine runtime's backlog lock. The
// render thread touches only the WaitingAudio boxes (take, done).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine_runtime/runtime_commands.h"

namespace engine_runtime::queue_ledger {

using runtime_commands::RuntimeCommand;
using runtime_commands::WaitingAudio;

// Bytes a queue item holds while it waits: its command storage.
std::size_t item_bytes(const RuntimeCommand& item) noexcept;
// Bytes of waiting audio that only these boxes keep alive (audio sent inline;
// an asset's audio is the registry's too, while the registry keeps it).
std::size_t audio_bytes(std::span<const std::unique_ptr<WaitingAudio>> audio) noexcept;
// A unit's release, reset or registration: once the unit commits, the audio
// still waiting for its buffer (every buffer for a reset) is freed, that of
// registrations sent before and that of the unit's own [own_from, own_before).
// A registration only replaces what nothing sent since may have played (a
// note or region of the buffer, or a plan, between the two keeps the earlier
// one, which the render thread then installs in its turn).
struct Withdrawal {
    enum class Sent : std::uint8_t {
        All,       // a release or reset
        Unplayed,  // a registration: the one sent before, unless a command sent since may play it
        None,      // a registration after a command of its own unit that may play the buffer
    };
    std::optional<std::uint32_t> buffer_id;
    std::size_t own_from = 0;
    std::size_t own_before = 0;
    Sent sent = Sent::All;
};
// A queue item a control thread drops unapplied (a configure): the audio of
// its registrations is freed, and their boxes may go.
void drop_unapplied(RuntimeCommand& item) noexcept;
// A queue item the render thread drops unapplied with a workspace it
// retires: its boxes settle, and the control side frees them with what they
// hold. Never frees.
void settle_unapplied(RuntimeCommand& item) noexcept;

class QueueLedger {
public:
    // An item placed as the `index`-th enqueued (commands_enqueued after it),
    // `bytes` its command storage, with the boxes of the registrations it
    // carries (their audio counted until it is taken or withdrawn).
    void record(std::uint64_t index, std::size_t bytes, std::vector<std::unique_ptr<WaitingAudio>> audio);
    // A command that may play the buffer was recorded: the registration of
    // it sent so far is not replaced by a newer one without being installed.
    void note_played(std::uint32_t buffer_id) noexcept;
    // A plan follows every item up to the `index`-th and may play any
    // buffer: no registration sent so far is replaced without being installed.
    void note_played_after(std::uint64_t index) noexcept { played_through_ = std::max(played_through_, index); }
    // Forgets the items the render thread consumed (`consumed` of them, in
    // order), frees the boxes no one looks at any more, and counts the
    // waiting audio its other owners let go of since it was sent.
    void prune(std::uint64_t consumed);
    // Bytes of the items recorded and not yet consumed, and of the audio
    // their boxes alone held when last counted.
    std::size_t bytes() const noexcept { return bytes_ + audio_bytes_; }
    // Frees the waiting audio of `buffer_id` (every buffer when none).
    // Returns how many registrations gave theirs up.
    std::size_t withdraw(std::optional<std::uint32_t> buffer_id) noexcept;
    // The ledger's part of a withdrawal: how many registrations gave theirs up.
    std::size_t withdraw(const Withdrawal& withdrawal) noexcept;
    // Bytes of what waits that these withdrawals would free.
    std::size_t withdrawable(std::span<const Withdrawal> withdrawals) const;
    // Registrations whose box is still held.
    std::size_t boxes() const noexcept { return boxes_.size(); }

private:
    struct Item {
        std::uint64_t index = 0;
        std::size_t bytes = 0;
    };
    // The newest box recorded for a buffer, which a newer registration may
    // replace; any older one still waiting has a command that may play it
    // sent after it.
    struct Newest {
        WaitingAudio* box = nullptr;
        std::uint64_t index = 0;  // the item that carries it
        bool played = false;      // a command that may play it was recorded since
    };
    // A box whose audio others held too when it was recorded, watched
    // without being owned until that audio is counted whole.
    struct Shared {
        WaitingAudio* box = nullptr;
        std::weak_ptr<const std::vector<float>> left;
        std::weak_ptr<const std::vector<float>> right;  // empty: the left vector serves both channels
        std::size_t left_bytes = 0;
        std::size_t right_bytes = 0;
    };
    // Counts the audio of shared boxes still waiting that only the box holds now.
    void count_let_go() noexcept;
    // Whether the withdrawal frees the audio of the buffer's newest box.
    bool reaches(const Withdrawal& withdrawal, const Newest& newest) const noexcept;

    std::deque<Item> items_;
    std::size_t bytes_ = 0;
    std::size_t audio_bytes_ = 0;
    std::deque<std::unique_ptr<WaitingAudio>> boxes_;
    std::unordered_map<std::uint32_t, Newest> newest_;
    std::deque<Shared> shared_;         // in the order of boxes_
    std::uint64_t played_through_ = 0;  // see note_played_after
};

// Frees the waiting audio of the boxes in `audio` for `buffer_id` (every
// buffer when none); how many gave theirs up.
std::size_t withdraw_from(std::span<const std::unique_ptr<WaitingAudio>> audio,
                          std::optional<std::uint32_t> buffer_id) noexcept;

}  // namespace engine_runtime::queue_ledger
