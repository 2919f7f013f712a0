#pragma once
// Interning of "scheduleGroupId" and "scheduleId" texts to slot handles: the
// generation of the slot in the high 32 bits, the slot number in the low 32.
// Control side only, behind the engine runtime's schedule-key lock. Each slot
// has a word shared with the render thread (generation high, live count low)
// that the render thread decrements by compare-and-swap.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace schedule_keys {

inline constexpr std::uint32_t SLOT_CAPACITY = 65536;

constexpr std::uint64_t handle_of(std::uint32_t generation, std::uint32_t slot) noexcept {
    return (std::uint64_t{generation} << 32) | slot;
}
constexpr std::uint32_t handle_slot(std::uint64_t handle) noexcept { return static_cast<std::uint32_t>(handle); }
constexpr std::uint32_t handle_generation(std::uint64_t handle) noexcept {
    return static_cast<std::uint32_t>(handle >> 32);
}

// Lowers the live count of the handle's slot word by one, only while the word
// still carries the handle's generation and the count is not zero.
void release_handle(std::atomic<std::uint64_t>* words, std::size_t word_count, std::uint64_t handle) noexcept;

class ScheduleKeyTable {
public:
    // The handle of the key's slot with the slot word's live count raised by
    // one; none when no slot can be had.
    std::optional<std::uint64_t> acquire(std::string key, std::atomic<std::uint64_t>* words);
    // The handle the key currently has, or none.
    std::optional<std::uint64_t> lookup(std::string_view key) const;
    // The key a handle names, while its slot exists, carries the handle's
    // generation and holds a key; none otherwise.
    const std::string* key_of(std::uint64_t handle) const noexcept;
    // Forgets every key; each slot's generation rises and its word is set to
    // (generation, 0).
    void reset(std::atomic<std::uint64_t>* words);

    std::size_t key_count() const noexcept { return by_key_.size(); }

private:
    // A free slot, a new one while fewer than SLOT_CAPACITY exist, else the
    // highest of the slots a sweep frees; none when nothing can be freed.
    std::optional<std::uint32_t> take_slot(std::atomic<std::uint64_t>* words);

    struct Slot {
        std::optional<std::string> key;
        std::uint64_t generation = 0;
    };
    std::unordered_map<std::string, std::uint32_t> by_key_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
};

}  // namespace schedule_keys
