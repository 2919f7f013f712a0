#pragma once
// The 32-bit float WAV the sidecar writes (offline render output, input
// capture takes, normalised sound candidates): a 68-byte
// WAVE_FORMAT_EXTENSIBLE header with the IEEE float sub-format, then the
// interleaved samples, little-endian throughout. No "fact" chunk, no padding
// byte. The outputs differ only in the channel mask past 18 channels.
//
// Threads: pure, any thread but the render thread (appending allocates).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace float_wav {

inline constexpr std::size_t HEADER_BYTES = 68;

// The channel mask's bits, set from bit 0 upwards.
enum class ChannelMask {
    // One bit per channel; all 32 bits from 32 channels on (offline render
    // output, normalised sound candidates).
    OneBitPerChannel,
    // One bit per channel up to the 18 speaker positions the format names;
    // further channels get no bit (input capture takes).
    AtMostEighteenBits,
};

// The header for `data_bytes` bytes of samples. The RIFF size (60 + data
// bytes) and the data size are cut to 32 bits by the caller's caps, not here.
std::array<std::byte, HEADER_BYTES> header(std::uint16_t channels, std::uint32_t sample_rate, std::uint32_t data_bytes,
                                           ChannelMask mask) noexcept;

// Appends each sample's IEEE-754 binary32 pattern, little-endian.
void append_samples(std::vector<std::byte>& out, std::span<const float> samples);

}  // namespace float_wav
