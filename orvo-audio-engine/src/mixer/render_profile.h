#pragma once
// The timing record of the engine mix: per-track voice, effect and spectrum
// times, per-slot effect times, per-track voice counts and the stage totals
// of one render block. Sized once on a control thread; the mix accumulates
// into it and the render loop zeroes it per block, neither allocating.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace render_profile {

struct RenderProfile {
    // Per track row (ns).
    std::vector<std::uint64_t> track_voice_ns;
    std::vector<std::uint64_t> track_effect_ns;
    std::vector<std::uint64_t> track_spectrum_ns;
    // Per slot row: track row x slot_stride + slot (ns).
    std::vector<std::uint64_t> slot_ns;
    // Active voices per track row, counted by the mix before its voice stages.
    std::vector<std::uint32_t> track_sampler_voices;
    std::vector<std::uint32_t> track_region_voices;
    std::vector<std::uint32_t> track_synth_voices;
    // Stage totals of the block (ns).
    std::uint64_t sampler_ns = 0;
    std::uint64_t region_ns = 0;
    std::uint64_t synth_ns = 0;
    std::uint64_t effect_ns = 0;
    std::uint64_t spectrum_ns = 0;
    std::uint64_t bus_ns = 0;
    std::uint64_t slot_stride = 0;
    std::uint32_t segment_count = 0;  // mix calls of the block

    // Control side: every array at its size, all zero.
    static RenderProfile sized(std::size_t tracks, std::size_t slot_stride);

    // Zeroes the stage totals, the segment count and the time arrays.
    void reset_block() noexcept;
};

// Monotonic time stamps in ns and the saturating span between two of them.
inline std::uint64_t now_ns() noexcept {
    const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}
inline std::uint64_t span_ns(std::uint64_t start, std::uint64_t end) noexcept { return end > start ? end - start : 0; }

}  // namespace render_profile
