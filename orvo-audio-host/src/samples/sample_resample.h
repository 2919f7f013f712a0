#pragma once
// Conversion of decoded sample PCM to another rate (the engine's).
//
// Pure apart from the cancel test: reads the input's shared, immutable data,
// so any number of conversions may run at once on different threads.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "samples/sample_decode.h"

namespace sample_resample {

// Output longer than this many frames is refused before anything is allocated
// (4 times the longest decodable sample).
inline constexpr std::uint64_t MAX_OUTPUT_FRAMES = 4 * sample_decode::DEFAULT_MAX_FRAMES;

class ResampleError {
public:
    enum class Kind { Canceled, Failed };

    static ResampleError canceled() { return ResampleError(Kind::Canceled, {}); }
    static ResampleError failed(std::string text) { return ResampleError(Kind::Failed, std::move(text)); }

    Kind kind() const noexcept { return kind_; }
    // "resample canceled" for a cancellation, else the failure's text.
    std::string message() const { return kind_ == Kind::Canceled ? std::string("resample canceled") : text_; }

private:
    ResampleError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// Called before every full input chunk; true ends the conversion as canceled.
// An empty function never cancels.
using CancelTest = std::function<bool()>;

// Frames a conversion of `frames` at `from_rate` to `to_rate` yields: rounded
// half away from zero, saturating, and at least 1 when `frames` is not 0.
std::uint64_t converted_frame_count(std::uint64_t frames, std::uint32_t from_rate, std::uint32_t to_rate);
// The longest conversion accepted for a target rate: 40 minutes at that rate,
// and never less than the longest decodable sample.
std::uint64_t conversion_frame_limit(std::uint32_t target_rate);
// Refuses ("too_large", frame_limit_error) a conversion of `audio` to
// `target_rate` longer than the limit, before anything is converted.
std::expected<void, sample_decode::SampleDecodeError> check_conversion_bound(
    const sample_decode::DecodedSamplePcm& audio, std::uint32_t target_rate);

std::expected<sample_decode::DecodedSamplePcm, ResampleError> resample_pcm_to_rate_cancellable(
    const sample_decode::DecodedSamplePcm& audio, std::uint32_t target_rate, const CancelTest& cancel);

}  // namespace sample_resample
