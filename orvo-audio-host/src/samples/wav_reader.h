#pragma once
// Reader for RIFF/WAVE files holding integer PCM (8 to 32 bits) or 32-bit
// float data, plain or in the extensible layout. Everything else is refused
// with "The wave format of the file is not supported." so the caller can try
// the general decoder.
//
// Threads: any thread; each read owns its source.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "samples/sample_source.h"

namespace wav_reader {

inline constexpr const char* UNSUPPORTED_TEXT = "The wave format of the file is not supported.";

enum class SampleFormat { Int, Float };

struct WavSpec {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    // Bits per sample as the header states them; samples are stored in
    // bytes_per_sample() bytes, left-justified.
    std::uint16_t bits_per_sample = 0;
    SampleFormat format = SampleFormat::Int;

    std::uint32_t bytes_per_sample() const noexcept { return bits_per_sample == 0 ? 1u : (bits_per_sample + 7u) / 8u; }
};

// Why a file could not be opened: the file itself (its text) or reading it.
struct OpenError {
    std::string text;
    bool io_error = false;  // the source failed; the file was not judged
    // Integer samples wider than 32 bits: refused with the unsupported text,
    // told apart for callers that name the bit depth.
    bool integer_too_wide = false;
};

class WavReader {
public:
    // Reads the header up to the start of the "data" chunk.
    static std::expected<WavReader, OpenError> open(sample_source::BufferedReader& reader);

    const WavSpec& spec() const noexcept { return spec_; }
    // Samples over all channels that the data chunk declares.
    std::uint64_t total_samples() const noexcept { return total_samples_; }

    // Reads the next `frames` frames as f32 (integers divided by the full scale
    // of their storage width, floats as they are): channel 0 into `left`,
    // channel 1 into `right` when it is not null; further channels are
    // skipped. A data chunk that ends early is an error.
    std::expected<void, std::string> read_frames(std::size_t frames, float* left, float* right);

private:
    WavReader(sample_source::BufferedReader& reader, WavSpec spec, std::uint64_t total_samples)
        : reader_(&reader), spec_(spec), total_samples_(total_samples) {}

    sample_source::BufferedReader* reader_;
    WavSpec spec_;
    std::uint64_t total_samples_;
    std::uint64_t samples_read_ = 0;  // over all channels
    std::vector<unsigned char> scratch_;
};

}  // namespace wav_reader
