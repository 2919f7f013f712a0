#pragma once
// MD5 digest (RFC 1321), for the FLAC stream signature.
// Threads: an Md5 is used by one thread at a time (in a FLAC export flac's
// reading thread fills it, and the caller finishes it once that thread has
// handed over its last block, flac.h); the shared tables are read-only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace md5 {

class Md5 {
public:
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything given so far; the state is left finished.
    std::array<std::uint8_t, 16> finish();

private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 4> state_ = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pending_bytes_ = 0;
    std::uint64_t total_bytes_ = 0;
};

}  // namespace md5
