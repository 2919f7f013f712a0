#pragma once
// Bounded lock-free multi-producer multi-consumer FIFO queue.
//
// The engine's command queue has two consumers (the render thread, and a
// control thread draining it during "configure") and the retired queue is
// drained from several control threads, so both sides may be contended.
// Per-cell sequence numbers (the classic bounded MPMC ring design):
// - try_push never blocks or allocates; on a full queue it returns false and
//   leaves the value untouched;
// - try_pop never waits: when the head cell is claimed by a producer that has
//   not published it yet, it reports empty;
// - the storage is allocated once, at construction (a control thread).
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace bounded_queue {

inline constexpr std::size_t CACHE_LINE = 128;

template <typename T>
class BoundedQueue {
    static_assert(std::is_nothrow_move_constructible_v<T>, "queue values move without throwing");

public:
    // capacity must be a power of two of at least 2.
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity), mask_(capacity - 1), cells_(new Cell[capacity]) {
        if (capacity < 2 || !std::has_single_bit(capacity))
            throw std::invalid_argument("capacity must be a power of two");
        for (std::size_t i = 0; i < capacity; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
    }

    ~BoundedQueue() {
        // GCC 12 at -O3 loses track of which member of a popped variant value
        // was moved in and warns that destroying it may read an uninitialised
        // pointer; a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
        while (try_pop()) {}
#pragma GCC diagnostic pop
    }

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    // Moves the value in and returns true, or returns false (value unchanged) when full.
    bool try_push(T&& value) noexcept {
        Cell* cell;
        std::size_t pos = tail_.value.load(std::memory_order_relaxed);
        for (;;) {
            cell = &cells_[pos & mask_];
            const std::size_t seq = cell->sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
            if (diff == 0) {
                if (tail_.value.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (diff < 0) {
                return false;
            } else {
                pos = tail_.value.load(std::memory_order_relaxed);
            }
        }
        ::new (static_cast<void*>(cell->storage)) T(std::move(value));
        cell->sequence.store(pos + 1, std::memory_order_release);
        return true;
    }

    // Takes the oldest published value, or none when the queue is empty (or
    // its head cell is claimed but not yet published).
    std::optional<T> try_pop() noexcept {
        Cell* cell;
        std::size_t pos = head_.value.load(std::memory_order_relaxed);
        for (;;) {
            cell = &cells_[pos & mask_];
            const std::size_t seq = cell->sequence.load(std::memory_order_acquire);
            const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
            if (diff == 0) {
                if (head_.value.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
            } else if (diff < 0) {
                return std::nullopt;
            } else {
                pos = head_.value.load(std::memory_order_relaxed);
            }
        }
        T* slot = std::launder(reinterpret_cast<T*>(cell->storage));
        std::optional<T> out(std::move(*slot));
        slot->~T();
        cell->sequence.store(pos + capacity_, std::memory_order_release);
        released_.value.fetch_add(1, std::memory_order_release);
        return out;
    }

    // Number of values claimed and not yet taken; exact when no push or pop is in flight.
    std::size_t size() const noexcept {
        const std::size_t head = head_.value.load(std::memory_order_acquire);
        const std::size_t tail = tail_.value.load(std::memory_order_acquire);
        if (tail <= head) return 0;
        const std::size_t n = tail - head;
        return n > capacity_ ? capacity_ : n;
    }

    bool empty() const noexcept { return size() == 0; }
    // Cells a producer can fill now. A cell whose value a pop is still moving
    // out counts as held, so with one producer and pops taken one at a time,
    // that many pushes succeed (otherwise a later pop can finish first).
    std::size_t free_space() const noexcept {
        const std::size_t released = released_.value.load(std::memory_order_acquire);
        const std::size_t tail = tail_.value.load(std::memory_order_acquire);
        const std::size_t held = tail > released ? tail - released : 0;
        return held >= capacity_ ? 0 : capacity_ - held;
    }

private:
    struct alignas(CACHE_LINE) Cell {
        std::atomic<std::size_t> sequence{0};
        alignas(T) unsigned char storage[sizeof(T)];
    };
    struct alignas(CACHE_LINE) Position {
        std::atomic<std::size_t> value{0};
    };

    const std::size_t capacity_;
    const std::size_t mask_;
    std::unique_ptr<Cell[]> cells_;
    Position head_;      // consumers
    Position tail_;      // producers
    Position released_;  // pops done: their cells are free again
};

}  // namespace bounded_queue
