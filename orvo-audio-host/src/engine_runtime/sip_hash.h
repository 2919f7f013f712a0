#pragma once
// SipHash (Aumasson and Bernstein, "SipHash: a fast short-input PRF", 2012)
// with a chosen number of compression and finalisation rounds, fed
// incrementally. The engine uses SipHash-1-3 with the zero key for instrument
// identities.
//
// Threads: a value type, pure, any thread.
#include <cstddef>
#include <cstdint>
#include <span>

namespace sip_hash {

class SipHasher {
public:
    SipHasher(std::uint64_t key0, std::uint64_t key1, int compression_rounds, int finalization_rounds) noexcept;
    // SipHash-1-3 with the zero key.
    static SipHasher sip13() noexcept { return SipHasher(0, 0, 1, 3); }

    void write(std::span<const std::uint8_t> bytes) noexcept;
    void write_byte(std::uint8_t byte) noexcept { write(std::span<const std::uint8_t>(&byte, 1)); }
    // The hash of everything written so far; writing may go on afterwards.
    std::uint64_t finish() const noexcept;

private:
    void compress(std::uint64_t block) noexcept;

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;       // bytes not yet in a full block, little-endian
    std::size_t tail_length_ = 0;  // 0..7
    std::uint64_t length_ = 0;
    int c_rounds_;
    int d_rounds_;
};

}  // namespace sip_hash
