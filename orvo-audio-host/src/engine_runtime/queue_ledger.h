#pragma once
// The control side's record of what waits for the render thread: the bytes
// of each queue item (its command storage, and the audio sent inline that
// only the queue keeps alive), so the queue and its backlog are bounded in
// bytes as well as items, and the audio of each registration not yet taken,
// so a release or reset sent before the render thread took it frees it at
// once.
//
// Threads: control threads, under the engine runtime's backlog lock. The
// render thread touches only the WaitingAudio boxes (take, done).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine_runtime/runtime_commands.h"

namespace engine_runtime::queue_ledger {

using runtime_commands::RuntimeCommand;
using runtime_commands::WaitingAudio;

// Bytes a queue item holds while it waits: its command storage.
std::size_t item_bytes(const RuntimeCommand& item) noexcept;
// Bytes of waiting audio that only these boxes keep alive (audio sent inline;
// an asset's audio is the registry's too and waits anyway).
std::size_t audio_bytes(std::span<const std::unique_ptr<WaitingAudio>> audio) noexcept;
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
    // Forgets the items the render thread consumed (`consumed` of them, in
    // order) and frees the boxes no one looks at any more.
    void prune(std::uint64_t consumed);
    // Bytes of the items recorded and not yet consumed, and of the audio
    // their boxes alone still hold.
    std::size_t bytes() const noexcept { return bytes_ + audio_bytes_; }
    // Frees the waiting audio of `buffer_id` (every buffer when none).
    // Returns how many registrations gave theirs up.
    std::size_t withdraw(std::optional<std::uint32_t> buffer_id) noexcept;
    // Registrations whose box is still held.
    std::size_t boxes() const noexcept { return boxes_.size(); }

private:
    struct Item {
        std::uint64_t index = 0;
        std::size_t bytes = 0;
    };
    std::deque<Item> items_;
    std::size_t bytes_ = 0;
    std::size_t audio_bytes_ = 0;
    std::deque<std::unique_ptr<WaitingAudio>> boxes_;
};

// Frees the waiting audio of the boxes in `audio` for `buffer_id` (every
// buffer when none); how many gave theirs up.
std::size_t withdraw_from(std::span<const std::unique_ptr<WaitingAudio>> audio,
                          std::optional<std::uint32_t> buffer_id) noexcept;

}  // namespace engine_runtime::queue_ledger
