#pragma once
// Sound-candidate normalisation: one candidate WAV file becomes a normalised
// 32-bit float WAV at 48 kHz by one of three fixed profiles (one-shot: mono,
// trimmed, faded, at -1 dBFS; sample: channels kept, at -1 dBFS; loop: as the
// sample, cut or padded to an exact length). Bounded in input size, length,
// memory and time, cancellable throughout, written through a temporary file
// that is synced and moved into place without replacing anything.
//
// Threads: runs on its job thread; the cancel test is the only shared state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "offline/output_claims.h"

namespace sound_candidate_normalize {

inline constexpr std::uint32_t OUTPUT_RATE = 48000;
// -1 dBFS.
inline constexpr double TARGET_PEAK = 0.8912509;

struct NormalizeError {
    std::string message;
    std::string code;  // "invalid_request", "decode_limit_exceeded", "canceled", "normalization_failed"
    // Only an input changed while it was read is worth a retry.
    bool recoverable = false;

    // A failure that has a text (file operations, the WAV reader and writer).
    static NormalizeError io(std::string text) { return {std::move(text), "normalization_failed"}; }
    // "sample file {path} changed while it was read".
    static NormalizeError changed(const std::string& path);
    // "output file {path} was replaced by a later request".
    static NormalizeError superseded(const std::string& path);
    friend bool operator==(const NormalizeError&, const NormalizeError&) = default;
};

template <class T>
using Outcome = std::expected<T, NormalizeError>;

struct NormalizeResult {
    std::string profile_id;
    std::string profile_version;
    std::string source_media_type = "audio/wav";
    std::uint32_t source_channels = 0;
    std::uint32_t source_sample_rate = 0;
    double source_duration_seconds = 0.0;
    std::uint32_t output_channels = 0;
    std::uint32_t output_sample_rate = OUTPUT_RATE;
    std::uint64_t output_frame_count = 0;
    double output_duration_seconds = 0.0;
    std::uint64_t trim_start_frames = 0;
    std::uint64_t trim_end_frames = 0;
    double gain_db = 0.0;
    double peak_dbfs = 0.0;

    // The reply payload, keys in byte order.
    nlohmann::json payload() const;
};

namespace cancel {
// A read-only view of a job's cancel flag.
class NormalizeCancel {
public:
    explicit NormalizeCancel(std::function<bool()> is_set) : is_set_(std::move(is_set)) {}
    // "sound candidate normalization canceled" ("canceled") once the flag is set.
    Outcome<void> check() const;
    bool is_set() const { return is_set_ && is_set_(); }

private:
    std::function<bool()> is_set_;
};
}  // namespace cancel

using Clock = std::chrono::steady_clock;
// "normalization exceeded {limit} second time limit" once more than the limit has passed.
Outcome<void> check_time(Clock::time_point start, std::uint64_t limit_seconds);

Outcome<NormalizeResult> normalize_sound_candidate(const std::string& input_path, const std::string& output_path,
                                                   const std::string& profile_id, const std::string& profile_version,
                                                   std::optional<std::uint64_t> target_frame_count,
                                                   const cancel::NormalizeCancel& cancel,
                                                   output_claims::Serial claim = 0);

namespace dsp {

struct OneShot {
    std::vector<float> samples;
    std::uint64_t frames = 0;
    std::uint64_t first = 0;  // first kept frame
    std::uint64_t end = 0;    // after the last kept frame
    double gain_db = 0.0;
    std::uint32_t channels = 1;
};

struct Normalized {
    std::vector<float> samples;
    std::uint64_t frames = 0;
    double gain_db = 0.0;
};

struct LoopFit {
    std::vector<float> samples;
    std::uint64_t frames = 0;
    std::uint64_t trim_start = 0;
    std::uint64_t trim_end = 0;
};

// Linear interpolation to 48 kHz; time limits 5 s (mono) and 15 s (interleaved).
Outcome<std::vector<float>> linear_resample_mono(std::vector<float> samples, std::uint32_t source_rate,
                                                 Clock::time_point start, const cancel::NormalizeCancel& cancel);
Outcome<std::vector<float>> linear_resample_interleaved(std::vector<float> samples, std::uint32_t channels,
                                                        std::uint32_t source_rate, Clock::time_point start,
                                                        const cancel::NormalizeCancel& cancel);
// Trims below 0.001 at both ends, fades over up to 240 samples, peak to -1 dBFS.
Outcome<OneShot> normalize_one_shot_pcm(std::vector<float> samples, const cancel::NormalizeCancel& cancel);
Outcome<Normalized> peak_normalize_pcm(std::vector<float> samples, std::uint32_t channels,
                                       const cancel::NormalizeCancel& cancel);
Outcome<LoopFit> apply_loop_target_frames(std::vector<float> samples, std::uint32_t channels, std::uint64_t frames,
                                          std::uint64_t target_frames, const cancel::NormalizeCancel& cancel,
                                          double source_duration_seconds);

}  // namespace dsp

namespace wav_io {

// "{output}.{pid}.tmp" beside the output, "{output}.{pid}-{attempt}.tmp" for
// a later attempt when that name is taken.
std::string temporary_output_path(const std::string& output_path, std::uint64_t attempt = 0);
// Writes a 48 kHz float WAV: writes a temporary file created exclusively in
// the output's folder, syncs it, moves it into place within that folder
// without replacing anything (but the output of an earlier request still
// unanswered, which a later one replaces; see output_claims), then syncs the
// folder. An existing output is refused ("candidate output already exists");
// a later request's output already in place answers "output_superseded". A
// failure removes only the temporary file this call created; a file once
// moved into place stays.
Outcome<void> write_atomic_wav(const std::string& output_path, std::uint32_t channels, std::span<const float> samples,
                               Clock::time_point start, std::uint64_t time_limit_seconds,
                               const cancel::NormalizeCancel& cancel, output_claims::Serial claim = 0);

}  // namespace wav_io

}  // namespace sound_candidate_normalize
