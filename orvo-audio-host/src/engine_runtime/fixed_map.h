#pragma once
// Fixed-capacity hash map from u32 keys, for tables the render thread changes.
// All storage is allocated by the constructor (a control thread); insert and
// erase never allocate or free. Open addressing with linear probing and
// backward-shift deletion, so erasing leaves no tombstones and lookups stay
// short however many inserts and erases happen. The table holds at most
// `room` entries in a power of two of cells with at least one eighth empty
// (the workspace's tables give room well beyond their real use).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace engine_runtime::fixed_map {

// Spreads consecutive ids over the table (the 32-bit finaliser of MurmurHash3).
constexpr std::uint32_t mix_key(std::uint32_t key) noexcept {
    key ^= key >> 16;
    key *= 0x85ebca6bu;
    key ^= key >> 13;
    key *= 0xc2b2ae35u;
    key ^= key >> 16;
    return key;
}

template <class V>
class FixedMap {
    static_assert(std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>,
                  "values move on the render thread");

public:
    explicit FixedMap(std::size_t room)
        : room_(room), mask_(std::bit_ceil(room + room / 8 + 1) - 1), cells_(std::make_unique<Cell[]>(mask_ + 1)) {}

    std::size_t size() const noexcept { return size_; }
    std::size_t room() const noexcept { return room_; }
    bool full() const noexcept { return size_ >= room_; }

    V* find(std::uint32_t key) noexcept {
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Cell& cell = cells_[i];
            if (!cell.used) return nullptr;
            if (cell.key == key) return &cell.value;
        }
    }
    const V* find(std::uint32_t key) const noexcept { return const_cast<FixedMap*>(this)->find(key); }

    // Inserts or overwrites. Returns the stored value, or null (value
    // untouched) when the key is new and the map is full.
    V* insert(std::uint32_t key, V&& value) noexcept {
        std::size_t i = home(key);
        for (;; i = (i + 1) & mask_) {
            Cell& cell = cells_[i];
            if (!cell.used) break;
            if (cell.key == key) {
                cell.value = std::move(value);
                return &cell.value;
            }
        }
        if (full()) return nullptr;
        Cell& cell = cells_[i];
        cell.used = true;
        cell.key = key;
        cell.value = std::move(value);
        ++size_;
        return &cell.value;
    }

    // Removes the key and hands its value back (never destroyed here, so the
    // caller decides where a value holding memory is released).
    std::optional<V> erase(std::uint32_t key) noexcept {
        std::size_t i = home(key);
        for (;; i = (i + 1) & mask_) {
            if (!cells_[i].used) return std::nullopt;
            if (cells_[i].key == key) break;
        }
        std::optional<V> out(std::move(cells_[i].value));
        // Backward shift: pull later members of the probe run into the gap.
        std::size_t gap = i;
        for (std::size_t j = (gap + 1) & mask_; cells_[j].used; j = (j + 1) & mask_) {
            const std::size_t want = home(cells_[j].key);
            // Move j into the gap unless its home lies cyclically in (gap, j].
            const bool stays = gap <= j ? (gap < want && want <= j) : (gap < want || want <= j);
            if (stays) continue;
            cells_[gap].key = cells_[j].key;
            cells_[gap].value = std::move(cells_[j].value);
            gap = j;
        }
        cells_[gap].used = false;
        --size_;
        return out;
    }

    // Hands every value out (moved) and leaves the map empty, in one pass.
    template <class F>
    void drain(F&& take) noexcept {
        for (std::size_t i = 0; i <= mask_; ++i) {
            if (!cells_[i].used) continue;
            cells_[i].used = false;
            take(cells_[i].key, std::move(cells_[i].value));
        }
        size_ = 0;
    }

    template <class F>
    void for_each(F&& visit) {
        for (std::size_t i = 0; i <= mask_; ++i)
            if (cells_[i].used) visit(cells_[i].key, cells_[i].value);
    }

private:
    struct Cell {
        std::uint32_t key = 0;
        bool used = false;
        V value{};
    };
    std::size_t home(std::uint32_t key) const noexcept { return mix_key(key) & mask_; }

    std::size_t room_;
    std::size_t mask_;
    std::unique_ptr<Cell[]> cells_;
    std::size_t size_ = 0;
};

}  // namespace engine_runtime::fixed_map
