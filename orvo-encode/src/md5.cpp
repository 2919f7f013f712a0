/*
 * Hashes a byte stream in 64-byte blocks, holding only the running state and at most one
 * unfinished block between calls. update compresses whole blocks straight from the caller's memory
 * and copies just the remainder into pending_. finish feeds its padding through that same path, so
 * the last block needs no code of its own, then reads the digest out of state_.
 */
#include "md5.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace md5 {
namespace {

// floor(|sin(i + 1)| * 2^32), exact in double precision.
const std::array<std::uint32_t, 64> SINES = [] {
    std::array<std::uint32_t, 64> k{};
    for (std::size_t i = 0; i < 64; ++i) {
        k[i] = static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0));
    }
    return k;
}();

constexpr std::array<int, 64> SHIFTS = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Message word read at each step: step 17 takes (5 * 17 + 1) % 16 = 6, step 33 takes (3 * 33 + 5)
// % 16 = 8.
constexpr std::array<int, 64> WORDS = [] {
    std::array<int, 64> g{};
    for (int i = 0; i < 64; ++i) {
        g[static_cast<std::size_t>(i)] = i < 16   ? i
                                         : i < 32 ? (5 * i + 1) % 16
                                         : i < 48 ? (3 * i + 5) % 16
                                                  : (7 * i) % 16;
    }
    return g;
}();

// Building the word from bytes gives the same value on any host byte order and needs no alignment:
// 01 02 03 04 becomes 0x04030201.
std::uint32_t load_le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

void Md5::compress(const std::uint8_t* block) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le(block + 4 * i);
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // Fully unrolled, the word index and shift of each step are constants.
#pragma GCC unroll 64
    for (std::size_t i = 0; i < 64; ++i) {
        std::uint32_t f;
        if (i < 16) {
            f = (b & c) | (~b & d);
        } else if (i < 32) {
            f = (d & b) | (~d & c);
        } else if (i < 48) {
            f = b ^ c ^ d;
        } else {
            f = c ^ (b | ~d);
        }
        f += a + SINES[i] + m[WORDS[i]];
        a = d;
        d = c;
        c = b;
        // c has already taken the old b, so b can be changed in place; sums wrap modulo 2^32.
        b += std::rotl(f, SHIFTS[i]);
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void Md5::update(std::span<const std::uint8_t> bytes) {
    total_bytes_ += bytes.size();
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    if (pending_bytes_ > 0) {
        // With 60 bytes pending and 10 arriving, 4 complete the block and 6 are left for the code
        // below.
        const std::size_t take = std::min(left, 64 - pending_bytes_);
        std::memcpy(pending_.data() + pending_bytes_, p, take);
        pending_bytes_ += take;
        p += take;
        left -= take;
        // Returning here keeps the count; falling through would set pending_bytes_ to 0 and lose
        // the partial block.
        if (pending_bytes_ < 64) return;
        compress(pending_.data());
        pending_bytes_ = 0;
    }
    for (; left >= 64; p += 64, left -= 64) compress(p);
    if (left > 0) std::memcpy(pending_.data(), p, left);
    pending_bytes_ = left;
}

std::array<std::uint8_t, 16> Md5::finish() {
    // Taken before the padding goes through update, which adds to total_bytes_.
    const std::uint64_t bits = total_bytes_ * 8;
    // Room for the longest tail: with 56 bytes pending, pad is 64, plus 8 length bytes.
    std::array<std::uint8_t, 72> tail{};
    tail[0] = 0x80;
    // Pad to 56 bytes past a block boundary, then the bit length, little-endian.
    const std::size_t pad = (pending_bytes_ < 56 ? 56 : 120) - pending_bytes_;
    for (int i = 0; i < 8; ++i) tail[pad + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    // Ends on a block boundary, so nothing stays pending: 3 + 53 + 8 = 64, or 60 + 60 + 8 = 128.
    update(std::span(tail.data(), pad + 8));
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(state_[i / 4] >> (8 * (i % 4)));
    return out;
}

}  // namespace md5
