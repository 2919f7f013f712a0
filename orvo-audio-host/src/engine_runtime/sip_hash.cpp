/*
 * Hashes a byte stream eight bytes at a time, however the writes are split. Full blocks are mixed
 * in at once, while the rest waits in the tail until more bytes arrive or finish is called.
 */
#include "engine_runtime/sip_hash.h"

#include <bit>

namespace sip_hash {

namespace {

// Holds references, so a round changes the hasher's own words in place.
struct State {
    std::uint64_t& v0;
    std::uint64_t& v1;
    std::uint64_t& v2;
    std::uint64_t& v3;
};

void sip_round(State s) noexcept {
    s.v0 += s.v1;
    s.v1 = std::rotl(s.v1, 13);
    s.v1 ^= s.v0;
    s.v0 = std::rotl(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = std::rotl(s.v3, 16);
    s.v3 ^= s.v2;
    s.v0 += s.v3;
    s.v3 = std::rotl(s.v3, 21);
    s.v3 ^= s.v0;
    s.v2 += s.v1;
    s.v1 = std::rotl(s.v1, 17);
    s.v1 ^= s.v2;
    s.v2 = std::rotl(s.v2, 32);
}

}  // namespace

SipHasher::SipHasher(std::uint64_t key0, std::uint64_t key1, int compression_rounds, int finalization_rounds) noexcept
    : v0_(key0 ^ 0x736f6d6570736575ull),
      v1_(key1 ^ 0x646f72616e646f6dull),
      v2_(key0 ^ 0x6c7967656e657261ull),
      v3_(key1 ^ 0x7465646279746573ull),
      c_rounds_(compression_rounds),
      d_rounds_(finalization_rounds) {}

void SipHasher::compress(std::uint64_t block) noexcept {
    v3_ ^= block;
    for (int i = 0; i < c_rounds_; ++i) sip_round({v0_, v1_, v2_, v3_});
    v0_ ^= block;
}

void SipHasher::write(std::span<const std::uint8_t> bytes) noexcept {
    for (std::uint8_t byte : bytes) {
        // The first byte lands lowest: bytes 01 then 02 give a tail of 0x0201.
        tail_ |= std::uint64_t{byte} << (8 * tail_length_);
        if (++tail_length_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_length_ = 0;
        }
    }
    length_ += bytes.size();
}

std::uint64_t SipHasher::finish() const noexcept {
    SipHasher s = *this;
    // The tail holds at most seven bytes, so the top byte is free for the length modulo 256; 260
    // bytes store 4 there.
    s.compress(s.tail_ | (s.length_ << 56));
    s.v2_ ^= 0xff;
    for (int i = 0; i < s.d_rounds_; ++i) sip_round({s.v0_, s.v1_, s.v2_, s.v3_});
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

}  // namespace sip_hash
