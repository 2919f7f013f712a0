#pragma once
// Bounded decoding of sample files (WAV, AIFF, FLAC, MP3, Ogg Vorbis) into
// shared two-channel f32 PCM.
//
// Threads: decode_bounded may run on any number of threads at once; each call
// owns its file and buffers. DecodedSamplePcm is immutable and shared by
// reference count; its level cache is filled at most once.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_io.h"
#include "samples/sample_source.h"

namespace sample_levels {
struct SampleLevels;
}

namespace sample_decode {

// Files above this many bytes are refused before decoding.
inline constexpr std::uint64_t MAX_FILE_BYTES = 268435456;
// Frame limit of decode_sample_file, at any rate.
inline constexpr std::uint64_t DEFAULT_MAX_FRAMES = 115200000;

using SharedSamples = std::shared_ptr<const std::vector<float>>;
using SharedLevels = std::shared_ptr<const sample_levels::SampleLevels>;
// Builds a level summary from the left and right channel data (the same data
// twice for mono).
using LevelsBuilder = std::function<SharedLevels(std::span<const float> left, std::span<const float> right)>;

class DecodedSamplePcm {
public:
    // Takes two shared lists of equal length (the C++ spelling of `new`).
    static DecodedSamplePcm create(SharedSamples left, SharedSamples right, std::uint32_t channels,
                                   std::uint32_t sample_rate, std::uint32_t source_sample_rate);
    // Moves two owned lists in; the source rate equals the rate.
    static DecodedSamplePcm from_vecs(std::vector<float> left, std::vector<float> right, std::uint32_t channels,
                                      std::uint32_t sample_rate);

    const SharedSamples& left() const noexcept { return left_; }
    const SharedSamples& right() const noexcept { return right_; }
    std::uint64_t frames() const noexcept { return left_->size(); }
    std::uint32_t channels() const noexcept { return channels_; }
    std::uint32_t sample_rate() const noexcept { return sample_rate_; }
    std::uint32_t source_sample_rate() const noexcept { return source_sample_rate_; }

    // The same channel data and level cache, labelled with another rate.
    DecodedSamplePcm relabelled(std::uint32_t sample_rate) const;

    // The shared level summary, built by sample_levels::SampleLevels::build
    // on the first call of this value or any copy; concurrent callers wait for
    // that one build.
    SharedLevels levels_for() const;
    // The same with another builder, for callers that supply their own.
    SharedLevels levels_for(const LevelsBuilder& build) const;

private:
    struct LevelCache {
        std::once_flag once;
        SharedLevels levels;
    };

    DecodedSamplePcm() = default;

    SharedSamples left_;
    SharedSamples right_;
    std::shared_ptr<LevelCache> level_cache_;
    std::uint32_t channels_ = 1;
    std::uint32_t sample_rate_ = 0;
    std::uint32_t source_sample_rate_ = 0;
};

// Changed: the file was written to, replaced or removed while it was read
// (code "decode_failed"); worth a retry, unlike a file that cannot be decoded.
enum class SampleDecodeErrorCode { UnsupportedFormat, TooLarge, DecodeFailed, Canceled, Changed };

class SampleDecodeError {
public:
    SampleDecodeError(SampleDecodeErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
    static SampleDecodeError failed(std::string message) {
        return {SampleDecodeErrorCode::DecodeFailed, std::move(message)};
    }
    // "sample file {path} changed while it was read".
    static SampleDecodeError changed(const std::string& path);

    SampleDecodeErrorCode kind() const noexcept { return code_; }
    // "unsupported_format", "too_large", "decode_failed" or "canceled".
    std::string_view code() const noexcept;
    const std::string& message() const noexcept { return message_; }

private:
    SampleDecodeErrorCode code_;
    std::string message_;
};

struct DecodeBounds {
    // Largest frame count accepted for a file at the given rate.
    std::function<std::uint64_t(std::uint32_t)> max_frames;
    // True when the decode must stop; empty means never.
    std::function<bool()> cancel;
    // True: a longer file is cut at the maximum; false: it is an error.
    bool truncate = false;

    std::expected<void, SampleDecodeError> check_canceled() const;
    // max_frames(sample_rate), or DEFAULT_MAX_FRAMES when no callback is set.
    std::uint64_t limit_for(std::uint32_t sample_rate) const;
};

struct BoundedDecode {
    DecodedSamplePcm pcm;
    // Frames the file declares, or the frames seen when it declares none;
    // above pcm.frames() when the decode was truncated.
    std::uint64_t source_frames = 0;
};

using DecodeResult = std::expected<BoundedDecode, SampleDecodeError>;

// Turns interleaved samples into the left and right lists: left takes channel
// 0, right channel 1 (channel 0 again for mono, sharing one list), channels
// after the second are dropped.
class StereoFrames {
public:
    StereoFrames(std::uint32_t channels, std::size_t capacity_frames);

    void push(float sample);
    // Whole interleaved frames, `count` samples.
    void push_interleaved(const float* samples, std::size_t count);
    // One frame's first two channels.
    void push_frame(float left, float right) {
        left_.push_back(left);
        if (channels_ >= 2) right_.push_back(right);
    }
    // Grows the lists by `frames` and returns where those frames go (right is
    // null for a mono source).
    std::pair<float*, float*> extend(std::size_t frames);
    void finish_partial();
    std::size_t frames() const noexcept { return left_.size(); }
    void truncate(std::size_t frames);
    DecodedSamplePcm into_pcm(std::uint32_t reported_channels, std::uint32_t sample_rate) &&;

private:
    std::vector<float> left_;
    std::vector<float> right_;  // stays empty for a mono source
    float pending_[2] = {0.0f, 0.0f};
    std::uint32_t pending_count_ = 0;
    std::uint32_t channels_;
};

SampleDecodeError frame_limit_error(std::uint64_t frames, std::uint64_t limit);

// How a registered sample is used; instrument samples carry a level summary.
enum class SampleUsage { Clip, Instrument };
// The exact words "clip" and "instrument"; anything else is none.
std::optional<SampleUsage> parse_sample_usage(std::string_view word);

// ---- probe and waveform peak files ----

inline constexpr std::size_t MAX_PEAK_BUCKETS = 65536;

struct WaveformPeakBucket {
    float min = 0.0f;  // never above 0
    float max = 0.0f;  // never below 0
    friend bool operator==(const WaveformPeakBucket&, const WaveformPeakBucket&) = default;
};

struct SampleProbe {
    std::vector<WaveformPeakBucket> buckets;
    std::uint64_t frame_count = 0;
    double duration_seconds = 0.0;
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// At most MAX_PEAK_BUCKETS min/max buckets of the mono mix, each covering
// ceil(frames / 65536) frames (the last may be shorter); one silent bucket
// for no frames.
std::vector<WaveformPeakBucket> waveform_peaks(const DecodedSamplePcm& pcm);
// Decodes (decode_sample_file) and reduces the file; the PCM is dropped.
std::expected<SampleProbe, SampleDecodeError> probe_sample_file(const std::string& path, std::string_view format);
// {"max":[...],"min":[...]}, compact, values widened to double.
std::string waveform_peak_json(const std::vector<WaveformPeakBucket>& buckets);
// Writes the peak file through a temporary file in its folder, moved onto the
// path when complete; an existing link at the path is refused. Every failure
// is "decode_failed".
std::expected<void, SampleDecodeError> write_waveform_peak_file(const std::string& peaks_path,
                                                                const std::vector<WaveformPeakBucket>& buckets);

// Reserves room for `frames` samples; large lists are backed by huge pages
// where the system offers them, which makes filling them much cheaper.
void reserve_samples(std::vector<float>& list, std::size_t frames);

// Opens `path` without following a link and without blocking, read-only.
std::expected<std::unique_ptr<sample_source::FdSource>, SampleDecodeError> open_verified_file(const std::string& path);
// Refuses anything but a regular file of at most MAX_FILE_BYTES; the stamp
// is the file as opened, for check_unchanged.
std::expected<file_io::FileStamp, SampleDecodeError> assert_file_size(const sample_source::FdSource& file);
// The changed error when the file was written to, replaced or removed since
// `opened` was taken; `path` is the name the client gave it.
std::expected<void, SampleDecodeError> check_unchanged(const sample_source::FdSource& file,
                                                       const file_io::FileStamp& opened, const std::string& path);
std::expected<void, SampleDecodeError> rewind(sample_source::ByteSource& file);

// path: absolute path; format: "wav", "aif", "aiff", "flac", "mp3" or "ogg".
// A file changed while it is read fails with the changed error, whatever the
// decode made of it (a cancel stays a cancel).
DecodeResult decode_bounded(const std::string& path, std::string_view format, const DecodeBounds& bounds);
DecodeResult decode_sample_file(const std::string& path, std::string_view format);
DecodeResult decode_sample_file_limited(const std::string& path, std::string_view format,
                                        std::function<std::uint64_t(std::uint32_t)> max_frames);

// Decodes an already opened and checked source; decode_bounded's work after
// its file checks. `format` must be one of the six names.
DecodeResult decode_source(sample_source::ByteSource& source, std::string_view format, const DecodeBounds& bounds);

}  // namespace sample_decode
