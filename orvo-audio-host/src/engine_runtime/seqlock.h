#pragma once
// Sequence-locked record: one writer, any number of readers, no lock.
//
// The writer stores the word + 1 (odd), writes the fields, then stores the
// starting word + 2. Readers retry while the word is odd or has changed. The
// fields are kept as relaxed atomic words so a read racing a write is never a
// data race; the first read of the word is an acquire and an acquire fence
// comes before the second, so a torn record is never accepted.
//
// Threads: the writer is one thread (named where each record is
// declared); readers on any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace seqlock {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model fences: under it the field words themselves
// carry release/acquire ordering, which gives the same guarantee.
inline constexpr bool FENCES = false;
#else
inline constexpr bool FENCES = true;
#endif
inline constexpr std::memory_order FIELD_STORE = FENCES ? std::memory_order_relaxed : std::memory_order_release;
inline constexpr std::memory_order FIELD_LOAD = FENCES ? std::memory_order_relaxed : std::memory_order_acquire;

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

template <typename T>
class SeqLock {
    static_assert(std::is_trivially_copyable_v<T>, "sequence-locked fields are plain values");
    static constexpr std::size_t WORDS = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

public:
    SeqLock() noexcept { store_words(T{}); }

    // Single writer only.
    void write(const T& value) noexcept {
        const std::uint64_t start = sequence_.load(std::memory_order_relaxed);
        sequence_.store(start + 1, std::memory_order_relaxed);
        if constexpr (FENCES) std::atomic_thread_fence(std::memory_order_release);
        store_words(value);
        sequence_.store(start + 2, std::memory_order_release);
    }

    // A consistent copy of the record and the sequence word it was read at
    // (even; word / 2 counts the writes so far).
    struct Snapshot {
        T value;
        std::uint64_t sequence;
    };

    Snapshot read() const noexcept {
        for (;;) {
            if (auto snapshot = read_once()) return *snapshot;
            cpu_pause();
        }
    }

    T load() const noexcept { return read().value; }

    // One attempt only: none while a write is in progress or when one
    // overlapped the read.
    std::optional<T> try_load() const noexcept {
        const auto snapshot = read_once();
        return snapshot ? std::optional<T>(snapshot->value) : std::nullopt;
    }

private:
    std::optional<Snapshot> read_once() const noexcept {
        const std::uint64_t before = sequence_.load(std::memory_order_acquire);
        if (before & 1u) return std::nullopt;
        std::array<std::uint64_t, WORDS> copy;
        for (std::size_t i = 0; i < WORDS; ++i) copy[i] = words_[i].load(FIELD_LOAD);
        if constexpr (FENCES) std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) != before) return std::nullopt;
        Snapshot out{};
        std::memcpy(static_cast<void*>(&out.value), copy.data(), sizeof(T));
        out.sequence = before;
        return out;
    }

    void store_words(const T& value) noexcept {
        std::array<std::uint64_t, WORDS> copy{};
        std::memcpy(copy.data(), &value, sizeof(T));
        for (std::size_t i = 0; i < WORDS; ++i) words_[i].store(copy[i], FIELD_STORE);
    }

    std::atomic<std::uint64_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, WORDS> words_{};
};

}  // namespace seqlock
