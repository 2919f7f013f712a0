/*
 * Converts decoded PCM to another rate by pushing its channels through a sinc resampler chunk by
 * chunk and wrapping the output in a new DecodedSamplePcm. converted_frame_count fixes the output
 * length, and both the bound check and the conversion use it, so they agree on how long a result
 * is. The conversion feeds full chunks, then the remainder, then silence until that length is
 * reached. Each conversion creates its own resampler and reads the input without changing it.
 */
#include "samples/sample_resample.h"

#include <algorithm>

#include <fmt/format.h>

#include "numeric.h"
#include "samples/sinc_resampler.h"

namespace sample_resample {

using sample_decode::DecodedSamplePcm;

std::uint64_t converted_frame_count(std::uint64_t frames, std::uint32_t from_rate, std::uint32_t to_rate) {
    // Computed in double so that frames * to_rate cannot wrap 64 bits: 96000 frames from 48000 to
    // 44100 Hz give 88200. from_rate must not be 0; both callers in this file rule that out first.
    const double exact = static_cast<double>(frames) * static_cast<double>(to_rate) / static_cast<double>(from_rate);
    // Audio keeps at least a frame: a buffer emptied by rounding (one frame
    // at 96 kHz is 0.46 at 44.1 kHz) is no buffer to the engine, and a render
    // would refuse it as missing.
    if (frames == 0) return 0;
    return std::max<std::uint64_t>(numeric::round_half_away<std::uint64_t>(exact), 1);
}

std::uint64_t conversion_frame_limit(std::uint32_t target_rate) {
    // 2400 is widened before the multiplication, since a 32-bit product would wrap for rates above
    // about 1.79 MHz. At 48000 Hz the product is 115200000 frames.
    return std::max<std::uint64_t>(sample_decode::DEFAULT_MAX_FRAMES, std::uint64_t{2400} * target_rate);
}

std::expected<void, sample_decode::SampleDecodeError> check_conversion_bound(const DecodedSamplePcm& audio,
                                                                             std::uint32_t target_rate) {
    // Equal rates and empty audio need no resampling, and a source rate of 0 must not reach the
    // division. Such audio passes here; the conversion itself reports a zero source rate.
    if (audio.sample_rate() == target_rate || audio.frames() == 0 || audio.sample_rate() == 0) return {};
    const std::uint64_t frames = converted_frame_count(audio.frames(), audio.sample_rate(), target_rate);
    const std::uint64_t limit = conversion_frame_limit(target_rate);
    if (frames > limit) return std::unexpected(sample_decode::frame_limit_error(frames, limit));
    return {};
}

std::expected<DecodedSamplePcm, ResampleError> resample_pcm_to_rate_cancellable(const DecodedSamplePcm& audio,
                                                                                std::uint32_t target_rate,
                                                                                const CancelTest& cancel) {
    if (target_rate == 0) return std::unexpected(ResampleError::failed("target sample rate must be positive"));
    if (audio.sample_rate() == target_rate) return audio.relabelled(target_rate);
    const std::uint64_t frames = audio.frames();
    // Tested before the source rate, so empty audio is not an error even when its rate is 0.
    if (frames == 0) return audio;
    if (audio.sample_rate() == 0) return std::unexpected(ResampleError::failed("source sample rate must be positive"));
    // feed uses one offset for both channels, so a shorter right channel would be read past its
    // end in stereo.
    if (audio.right()->size() != frames) {
        return std::unexpected(ResampleError::failed("left and right channels differ in length"));
    }

    const std::uint64_t out_frames = converted_frame_count(frames, audio.sample_rate(), target_rate);
    if (out_frames > MAX_OUTPUT_FRAMES) {
        return std::unexpected(ResampleError::failed(
            fmt::format("resampled length {} frames exceeds the limit of {} frames", out_frames, MAX_OUTPUT_FRAMES)));
    }
    // Counts below 2 run as one channel through the resampler; the result is still created with
    // the input's own channel count.
    const std::size_t channels = audio.channels() < 2 ? 1 : 2;
    auto resampler = sinc_resampler::SincResampler::create(audio.sample_rate(), target_rate, channels);
    if (!resampler) return std::unexpected(ResampleError::failed(resampler.error()));

    const std::size_t wanted = static_cast<std::size_t>(out_frames);
    std::vector<float> left, right;
    sample_decode::reserve_samples(left, wanted);
    if (channels > 1) sample_decode::reserve_samples(right, wanted);
    std::vector<float>* outputs[2] = {&left, &right};
    const float* sources[2] = {audio.left()->data(), audio.right()->data()};

    // Passes n frames starting at `at` to the resampler, which pads them to a full chunk; n of 0
    // sends pure silence and null pointers. The output allowance shrinks as left grows, so the
    // total never passes wanted.
    auto feed = [&](std::uint64_t at, std::size_t n) -> std::expected<std::size_t, ResampleError> {
        const float* chunk[2] = {n > 0 ? sources[0] + at : nullptr, n > 0 ? sources[1] + at : nullptr};
        auto produced = resampler->process_chunk(chunk, n, outputs, wanted - left.size());
        if (!produced) return std::unexpected(ResampleError::failed(produced.error()));
        return *produced;
    };

    std::uint64_t at = 0;
    // `at` never exceeds frames, so the unsigned difference cannot wrap. With 2500 frames, two
    // chunks of 1024 run here and the remaining 452 go through the padded call below.
    while (frames - at >= sinc_resampler::CHUNK_FRAMES) {
        if (cancel && cancel()) return std::unexpected(ResampleError::canceled());
        if (auto r = feed(at, sinc_resampler::CHUNK_FRAMES); !r) return std::unexpected(r.error());
        at += sinc_resampler::CHUNK_FRAMES;
    }
    if (frames > at) {
        if (auto r = feed(at, static_cast<std::size_t>(frames - at)); !r) return std::unexpected(r.error());
    }
    // The last outputs need look-ahead past the end: flush with silence.
    while (left.size() < wanted) {
        auto r = feed(0, 0);
        if (!r) return std::unexpected(r.error());
        // A silent chunk that yields nothing ends the flush, so the loop cannot spin; the result
        // is then shorter than wanted.
        if (*r == 0) break;
    }
    left.resize(std::min(left.size(), wanted));
    auto shared_left = std::make_shared<const std::vector<float>>(std::move(left));
    // Mono passes the same buffer as both channels instead of copying it. The length test above
    // reads right() for mono input too.
    sample_decode::SharedSamples shared_right = shared_left;
    if (channels > 1) {
        right.resize(std::min(right.size(), wanted));
        shared_right = std::make_shared<const std::vector<float>>(std::move(right));
    }
    return DecodedSamplePcm::create(std::move(shared_left), std::move(shared_right), audio.channels(), target_rate,
                                    audio.source_sample_rate());
}

}  // namespace sample_resample
