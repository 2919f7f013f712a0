#pragma once
// Fixed-ratio windowed-sinc resampler fed in chunks of 1024 input frames.
//
// Kernel: 256 taps, cutoff 0.95 of the lower Nyquist frequency, squared
// 4-term Blackman-Harris window, tabulated at 256 sub-sample positions per
// tap with linear interpolation between the two nearest positions (the
// classic bandlimited-interpolation table of J. O. Smith). Every table row is
// normalised to unit DC gain.
//
// Output frame k lies exactly at input position k * in_rate / out_rate: the
// kernel is centred on it and the input before the first frame reads as
// silence, so the resampler adds no delay and the start of the audio stays
// where it was. Each output needs 128 input frames of look-ahead; the caller
// flushes with silent chunks to get the last ones.
//
// Threads: a resampler belongs to the thread of its conversion; the
// shared kernel tables are built once under a lock and read-only after.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace sinc_resampler {

inline constexpr std::size_t TAPS = 256;
inline constexpr std::size_t PHASES = 256;  // tabulated sub-sample positions per tap
inline constexpr std::size_t CHUNK_FRAMES = 1024;
inline constexpr double CUTOFF = 0.95;  // of the Nyquist frequency (of the output when converting down)
inline constexpr std::size_t MAX_CHANNELS = 2;

// The kernel tables of one conversion ratio. Immutable once built and shared
// read-only by every resampler of that ratio.
struct KernelTables {
    // (PHASES + 1) rows of TAPS weights; row p is the kernel for the fractional
    // position p / PHASES.
    std::vector<float> table;
    // When the ratio has few distinct fractional positions, their interpolated
    // kernels, one row per position; else empty.
    std::vector<float> phase_kernels;
};

// The tables for converting in_rate to out_rate (both above 0): built once per
// reduced ratio and kept for the few most recently used ratios, so repeated
// conversions and concurrent jobs share one copy.
std::shared_ptr<const KernelTables> kernel_tables_for(std::uint32_t in_rate, std::uint32_t out_rate);

class SincResampler {
public:
    // channels: 1 or 2.
    static std::expected<SincResampler, std::string> create(std::uint32_t in_rate, std::uint32_t out_rate,
                                                            std::size_t channels);

    // Processes one chunk of `frames` (at most CHUNK_FRAMES) input frames per
    // channel, completed with silence to a full chunk; `input[c]` may be null
    // when frames is 0. Appends at most `max_output` produced frames to
    // `output[c]` and returns how many were appended.
    std::expected<std::size_t, std::string> process_chunk(const float* const* input, std::size_t frames,
                                                          std::vector<float>* const* output, std::size_t max_output);

    double ratio() const noexcept { return static_cast<double>(out_rate_) / static_cast<double>(in_rate_); }

private:
    SincResampler() = default;

    std::uint32_t in_rate_ = 1;
    std::uint32_t out_rate_ = 1;
    std::size_t channels_ = 1;
    // Position of the next output: input frame ip_ plus rem_ / den_.
    std::uint64_t step_whole_ = 0;
    std::uint64_t step_rem_ = 0;
    std::uint64_t den_ = 1;
    std::int64_t ip_ = 0;
    std::uint64_t rem_ = 0;

    std::shared_ptr<const KernelTables> kernels_;

    // Per channel: input from absolute frame buf_start_ on.
    std::vector<float> buffers_[MAX_CHANNELS];
    std::int64_t buf_start_ = 0;
    std::vector<float> scratch_kernel_;
};

}  // namespace sinc_resampler
