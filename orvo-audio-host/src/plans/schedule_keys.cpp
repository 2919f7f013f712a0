/*
 * Binds key texts to numbered slots and counts the users of each binding in a word shared outside
 * the table. acquire finds or binds a key and raises the count; release_handle lowers it without
 * touching the table, so a key at count zero stays bound and can be acquired again under the same
 * handle. Slots are reclaimed by the sweep in take_slot once the table is full, or together by
 * reset. Rebinding a slot raises its generation, which is how handles from an earlier binding are
 * told apart.
 */
#include "plans/schedule_keys.h"

namespace schedule_keys {

void release_handle(std::atomic<std::uint64_t>* words, std::size_t word_count, std::uint64_t handle) noexcept {
    const std::uint32_t slot = handle_slot(handle);
    // Zero can stand for no handle because acquire raises the generation before it returns one:
    // the first handle of slot 0 has generation 1 and is 4294967296.
    if (handle == 0 || slot >= word_count) return;
    std::atomic<std::uint64_t>& word = words[slot];
    std::uint64_t current = word.load(std::memory_order_relaxed);
    for (;;) {
        if (handle_generation(current) != handle_generation(handle)) return;
        if (static_cast<std::uint32_t>(current) == 0) return;
        // The count in the low half is not zero here, so subtracting 1 cannot borrow from the
        // generation above it. A failed exchange reloads current, and both checks run again on the
        // new value.
        if (word.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) return;
    }
}

std::optional<std::uint64_t> ScheduleKeyTable::acquire(std::string key, std::atomic<std::uint64_t>* words) {
    if (const auto it = by_key_.find(key); it != by_key_.end()) {
        const std::uint32_t slot = it->second;
        words[slot].fetch_add(1, std::memory_order_relaxed);
        return handle_of(static_cast<std::uint32_t>(slots_[slot].generation), slot);
    }
    const auto slot = take_slot(words);
    if (!slot) return std::nullopt;
    Slot& entry = slots_[*slot];
    if (entry.key) by_key_.erase(*entry.key);
    entry.generation += 1;
    const auto generation = static_cast<std::uint32_t>(entry.generation);
    // A plain store: the slot has no references left.
    words[*slot].store(handle_of(generation, 1), std::memory_order_relaxed);
    by_key_.emplace(key, *slot);
    entry.key = std::move(key);
    return handle_of(generation, *slot);
}

std::optional<std::uint32_t> ScheduleKeyTable::take_slot(std::atomic<std::uint64_t>* words) {
    if (free_slots_.empty() && slots_.size() < SLOT_CAPACITY) {
        slots_.emplace_back();
        return static_cast<std::uint32_t>(slots_.size() - 1);
    }
    if (free_slots_.empty()) {
        // Full: every bound slot nobody refers to any more is freed at once,
        // so the next keys do not sweep again; the highest is taken first.
        for (std::uint32_t i = 0; i < slots_.size(); ++i) {
            Slot& slot = slots_[i];
            // A count seen as zero stays zero during the sweep: release_handle only lowers it, and
            // acquire, which raises it, runs under the same lock.
            if (!slot.key || static_cast<std::uint32_t>(words[i].load(std::memory_order_relaxed)) != 0) continue;
            by_key_.erase(*slot.key);
            slot.key.reset();
            free_slots_.push_back(i);
        }
    }
    if (free_slots_.empty()) return std::nullopt;
    const std::uint32_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
}

std::optional<std::uint64_t> ScheduleKeyTable::lookup(std::string_view key) const {
    const auto it = by_key_.find(std::string(key));
    if (it == by_key_.end()) return std::nullopt;
    return handle_of(static_cast<std::uint32_t>(slots_[it->second].generation), it->second);
}

const std::string* ScheduleKeyTable::key_of(std::uint64_t handle) const noexcept {
    const std::uint32_t slot = handle_slot(handle);
    if (slot >= slots_.size()) return nullptr;
    const Slot& entry = slots_[slot];
    // The generation alone is not enough: a slot freed by the sweep keeps its generation until it
    // is bound again, but holds no key.
    if (static_cast<std::uint32_t>(entry.generation) != handle_generation(handle) || !entry.key) return nullptr;
    return &*entry.key;
}

void ScheduleKeyTable::reset(std::atomic<std::uint64_t>* words) {
    by_key_.clear();
    free_slots_.clear();
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        Slot& slot = slots_[i];
        slot.key.reset();
        slot.generation = static_cast<std::uint32_t>(slot.generation + 1);
        // Handles given out before the reset may still be released later; the new generation makes
        // release_handle ignore them, so they cannot lower the count of a new binding.
        words[i].store(handle_of(static_cast<std::uint32_t>(slot.generation), 0), std::memory_order_relaxed);
    }
    // Lowest slots handed out first.
    for (std::uint32_t i = static_cast<std::uint32_t>(slots_.size()); i > 0; --i) free_slots_.push_back(i - 1);
}

}  // namespace schedule_keys
