/*
 * Counts the bytes held by queued commands and by the audio that waits with them, and frees that
 * audio early when a release, reset or newer registration makes it useless. Recording an item adds
 * its bytes; pruning takes them off once the item is consumed or its box has settled. Each box
 * remembers in counted_bytes what it added to the total, and a withdrawal swaps that for zero, so
 * the same bytes are not subtracted twice. The lookup tables hold raw pointers into the list that
 * owns the boxes, so their entries must go before the box does.
 */
#include "engine_runtime/queue_ledger.h"

#include <algorithm>
#include <utility>

namespace engine_runtime::queue_ledger {

using RC = RuntimeCommand;
using runtime_commands::SharedSamples;

// Counts a batch by capacity rather than size, since spare room is allocated too: 3 commands in
// storage for 4 give 5 command sizes, one of them for the batch item itself.
std::size_t item_bytes(const RuntimeCommand& item) noexcept {
    if (const auto* batch = item.get_if<RC::Batch>()) return sizeof(RC) + batch->commands.capacity() * sizeof(RC);
    return sizeof(RC);
}

namespace {

bool still_waiting(const WaitingAudio& box) noexcept {
    return box.state.load(std::memory_order_acquire) == WaitingAudio::Waiting;
}

// A vector counts when its owners are just the box's own pointers: two when both channels share
// it, one otherwise. A shared mono vector of 1000 floats gives 4000 bytes (4-byte floats), but 0
// while a third owner holds it. Empty pointers give 0.
std::size_t box_bytes(const WaitingAudio& box) noexcept {
    // A mono clip's two channels may share one vector.
    const auto alone = [](const SharedSamples& held, long owners) {
        return held && held.use_count() == owners ? held->size() * sizeof(float) : 0;
    };
    if (box.left == box.right) return alone(box.left, 2);
    return alone(box.left, 1) + alone(box.right, 1);
}

}  // namespace

std::size_t audio_bytes(std::span<const std::unique_ptr<WaitingAudio>> audio) noexcept {
    std::size_t bytes = 0;
    for (const auto& box : audio) bytes += box_bytes(*box);
    return bytes;
}

namespace {

// Frees the audio of a box the control side won; true when it had any.
bool withdraw_audio(WaitingAudio& box) noexcept {
    // Must come before the resets: when it returns false the box was not won here, and its
    // pointers must stay untouched.
    if (!box.withdraw()) return false;
    box.left.reset();
    box.right.reset();
    box.levels.reset();
    return true;
}

// How many of the boxes gave their audio up; `counted` gains the bytes the
// ledger counted for them.
template <class Boxes>
std::size_t withdraw_in(const Boxes& boxes, std::optional<std::uint32_t> buffer_id, std::size_t& counted) noexcept {
    std::size_t withdrawn = 0;
    for (const auto& box : boxes) {
        // The buffer test comes first, so boxes of other buffers are never asked to withdraw.
        if ((!buffer_id || box->buffer_id == *buffer_id) && withdraw_audio(*box)) {
            ++withdrawn;
            // Zeroing the count matters because prune later subtracts counted_bytes for the same
            // box; left in place, it would come off twice and wrap the unsigned total.
            counted += std::exchange(box->counted_bytes, 0);
        }
    }
    return withdrawn;
}

}  // namespace

void drop_unapplied(RuntimeCommand& item) noexcept {
    if (auto* batch = std::get_if<RC::Batch>(&item.value)) {
        for (RuntimeCommand& inner : batch->commands) drop_unapplied(inner);
    } else if (auto* registration = std::get_if<RC::RegisterSampleBuffer>(&item.value);
               registration != nullptr && registration->waiting != nullptr) {
        (void)withdraw_audio(*registration->waiting);
        // Runs whether or not the withdrawal won, so the box settles either way. The pointer is
        // cleared in the same step, so a second pass over the item does not call done() again.
        std::exchange(registration->waiting, nullptr)->done();
    }
}

void settle_unapplied(RuntimeCommand& item) noexcept {
    if (auto* batch = std::get_if<RC::Batch>(&item.value)) {
        for (RuntimeCommand& inner : batch->commands) settle_unapplied(inner);
    } else if (auto* registration = std::get_if<RC::RegisterSampleBuffer>(&item.value);
               registration != nullptr && registration->waiting != nullptr) {
        std::exchange(registration->waiting, nullptr)->done();
    }
}

// Indexes must arrive in ascending order, because prune stops at the first item beyond the
// consumed count.
void QueueLedger::record(std::uint64_t index, std::size_t bytes, std::vector<std::unique_ptr<WaitingAudio>> audio) {
    items_.push_back({index, bytes});
    bytes_ += bytes;
    for (auto& box : audio) {
        // Read before the item is queued: the render thread cannot have taken
        // it yet; only a withdrawal of its own unit can have emptied it.
        if (!still_waiting(*box)) {
            // Kept although it adds no bytes: the item may still point at the box, which must live
            // until it settles.
            boxes_.push_back(std::move(box));
            continue;
        }
        box->counted_bytes = box_bytes(*box);
        audio_bytes_ += box->counted_bytes;
        const bool mono = box->left == box->right;
        const std::size_t whole = (box->left->size() + (mono ? 0 : box->right->size())) * sizeof(float);
        // Less than the whole means someone else holds a channel. With two 1000-float channels and
        // the left also held elsewhere, 4000 of 8000 bytes are counted and the box is watched for
        // the rest.
        if (box->counted_bytes < whole) {
            // The entry keeps weak references, which do not raise the use counts that the
            // ownership tests depend on. A right_bytes of 0 marks the mono case.
            Shared shared{box.get(), box->left, {}, box->left->size() * sizeof(float), 0};
            if (!mono) {
                shared.right = box->right;
                shared.right_bytes = box->right->size() * sizeof(float);
            }
            shared_.push_back(std::move(shared));
        }
        // Replaces the entry of an older box for this buffer and starts with played unset, since
        // nothing sent so far can refer to the new registration.
        newest_.insert_or_assign(box->buffer_id, Newest{box.get(), index});
        boxes_.push_back(std::move(box));
    }
}

void QueueLedger::prune(std::uint64_t consumed) {
    // With items 4, 5 and 6 recorded and 5 consumed, 4 and 5 go and 6 stays.
    while (!items_.empty() && items_.front().index <= consumed) {
        bytes_ -= items_.front().bytes;
        items_.pop_front();
    }
    // In queue order, so the settled ones gather at the front; one still
    // waiting holds back only the tiny boxes behind it.
    while (!boxes_.empty() && boxes_.front()->settled()) {
        const WaitingAudio* box = boxes_.front().get();
        audio_bytes_ -= box->counted_bytes;
        // The entry may already name a later registration of the same buffer, which must survive,
        // hence the pointer comparison. Both this and the next check must run before the pop
        // destroys the box.
        if (const auto it = newest_.find(box->buffer_id); it != newest_.end() && it->second.box == box)
            newest_.erase(it);
        // Looking at the front is enough, because shared_ keeps the order of boxes_.
        if (!shared_.empty() && shared_.front().box == box) shared_.pop_front();
        boxes_.pop_front();
    }
    count_let_go();
}

void QueueLedger::count_let_go() noexcept {
    // The test also updates the totals as it goes. An entry is dropped once its box is no longer
    // waiting or its audio is counted in full.
    std::erase_if(shared_, [&](const Shared& shared) {
        WaitingAudio& box = *shared.box;
        if (!still_waiting(box)) return true;
        // The box's own references are the only ones left. Should the render
        // thread take it meanwhile, its bytes come off when it settles.
        const bool mono = shared.right_bytes == 0;
        std::size_t alone = shared.left.use_count() == (mono ? 2 : 1) ? shared.left_bytes : 0;
        if (!mono && shared.right.use_count() == 1) alone += shared.right_bytes;
        // The count only grows here: if 4000 of 8000 bytes were counted and the other owner lets
        // go of the second channel, 4000 more are added.
        if (alone > box.counted_bytes) {
            audio_bytes_ += alone - box.counted_bytes;
            box.counted_bytes = alone;
        }
        return alone == shared.left_bytes + shared.right_bytes;
    });
}

std::size_t withdraw_from(std::span<const std::unique_ptr<WaitingAudio>> audio,
                          std::optional<std::uint32_t> buffer_id) noexcept {
    std::size_t counted = 0;  // none yet: the boxes are not recorded
    return withdraw_in(audio, buffer_id, counted);
}

std::size_t QueueLedger::withdraw(std::optional<std::uint32_t> buffer_id) noexcept {
    std::size_t counted = 0;
    const std::size_t withdrawn = withdraw_in(boxes_, buffer_id, counted);
    audio_bytes_ -= counted;
    if (buffer_id) {
        // Forgotten even if no audio was freed, so a later registration of this buffer finds
        // nothing to replace.
        newest_.erase(*buffer_id);
    } else {
        newest_.clear();
    }
    return withdrawn;
}

void QueueLedger::note_played(std::uint32_t buffer_id) noexcept {
    if (const auto it = newest_.find(buffer_id); it != newest_.end()) it->second.played = true;
}

bool QueueLedger::reaches(const Withdrawal& withdrawal, const Newest& newest) const noexcept {
    switch (withdrawal.sent) {
        case Withdrawal::Sent::All: return true;
        // With played_through_ at 7, a registration carried by item 7 is kept and one carried by
        // item 8 may be replaced.
        case Withdrawal::Sent::Unplayed: return !newest.played && newest.index > played_through_;
        case Withdrawal::Sent::None: return false;
    }
    return false;
}

std::size_t QueueLedger::withdraw(const Withdrawal& withdrawal) noexcept {
    if (withdrawal.sent == Withdrawal::Sent::All) return withdraw(withdrawal.buffer_id);
    // A withdrawal other than All must name a buffer, since the id is read without a check.
    const auto it = newest_.find(*withdrawal.buffer_id);
    if (it == newest_.end() || !reaches(withdrawal, it->second)) return 0;
    WaitingAudio& box = *it->second.box;
    // Removing the entry does not end the box, which boxes_ still owns, so the reference stays
    // valid. It goes even when the render thread took the audio first.
    newest_.erase(it);
    if (!withdraw_audio(box)) return 0;
    audio_bytes_ -= std::exchange(box.counted_bytes, 0);
    return 1;
}

std::size_t QueueLedger::withdrawable(std::span<const Withdrawal> withdrawals) const {
    const auto waiting = [](const WaitingAudio& box) { return still_waiting(box) ? box.counted_bytes : 0; };
    // The buffers released (none: every buffer), and the newest boxes a
    // registration replaces; a box named twice frees its audio once.
    std::vector<std::uint32_t> released;
    std::vector<const WaitingAudio*> replaced;
    bool every = false;
    for (const Withdrawal& withdrawal : withdrawals) {
        if (withdrawal.sent == Withdrawal::Sent::All) {
            if (withdrawal.buffer_id) released.push_back(*withdrawal.buffer_id);
            every = every || !withdrawal.buffer_id;
        } else if (const auto it = newest_.find(*withdrawal.buffer_id);
                   it != newest_.end() && reaches(withdrawal, it->second)) {
            replaced.push_back(it->second.box);
        }
    }
    // Sorted for the binary search in is_released.
    std::sort(released.begin(), released.end());
    const auto is_released = [&](const WaitingAudio& box) {
        return every || std::binary_search(released.begin(), released.end(), box.buffer_id);
    };
    std::size_t bytes = 0;
    if (every || !released.empty()) {
        for (const auto& box : boxes_)
            if (is_released(*box)) bytes += waiting(*box);
    }
    std::sort(replaced.begin(), replaced.end());
    replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
    // Boxes of released buffers were summed in the walk above, so they are left out here. The sum
    // is a reading of the moment: the render thread can still take a box before the withdrawal
    // runs.
    for (const WaitingAudio* box : replaced)
        if (!is_released(*box)) bytes += waiting(*box);
    return bytes;
}

}  // namespace engine_runtime::queue_ledger
