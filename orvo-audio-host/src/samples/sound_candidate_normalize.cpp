/*
 * Turns a candidate WAV into a peak-normalized float WAV at OUTPUT_RATE, under the limits of one
 * of three fixed profiles. normalize_sound_candidate drives one straight path: check the request,
 * read and decode the input, resample, apply the profile's gain and trim or pad steps, then write
 * a temporary file and move it into place. One start time and one cancel flag pass through the
 * stages, and the long loops poll them. The sample vector is moved from stage to stage, and the
 * first error ends the run, keeping its code and message.
 */
#include "samples/sound_candidate_normalize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "numeric.h"
#include "support/file_io.h"
#include "support/float_wav.h"
#include "support/utf8_text.h"
#include "offline/output_claims.h"
#include "samples/sample_source.h"
#include "samples/wav_reader.h"

namespace sound_candidate_normalize {
namespace {

// Counted in samples, not frames, so stereo is polled after half as many frames as mono. The read
// and write loops derive their block sizes from it.
constexpr std::uint64_t POLL_SAMPLES = 16384;
constexpr std::size_t IO_BUFFER_BYTES = 8192;
constexpr std::uint32_t MIN_SOURCE_RATE = numeric::MIN_SAMPLE_RATE_HZ;
constexpr std::uint32_t MAX_SOURCE_RATE = numeric::MAX_SAMPLE_RATE_HZ;
// These two limits apply inside the resamplers, which don't receive a Profile. They equal the time
// limits in PROFILES (5 for the one-shot, 15 for the other two), so a change to one has to be made
// in both places.
constexpr std::uint64_t MONO_TIME_LIMIT = 5;
constexpr std::uint64_t INTERLEAVED_TIME_LIMIT = 15;
constexpr std::uint64_t LOOP_MAX_TARGET = 1440000;
// A linear magnitude, equal to -60 dBFS. It only decides where a one-shot is trimmed; a clip that
// stays below it throughout is not refused for that.
constexpr float AUDIBLE = 0.001f;
// 5 ms at 48 kHz, the longest fade at either end of a one-shot.
constexpr std::uint64_t FADE_SAMPLES = 240;

enum class Kind { OneShot, Sample, Loop };

struct Profile {
    const char* id;
    Kind kind;
    // Checked against the size of the opened file, before any decoding.
    std::uint64_t byte_limit;
    // Applied twice: to the frames stored in the file at the source's own rate, and to the count
    // after resampling. A 96 kHz one-shot of 480000 stored frames therefore lasts 5 seconds, not
    // 10, and is already at the limit.
    std::uint64_t frame_limit;  // 48 kHz frames
    std::uint64_t time_limit_seconds;
    // Bytes of float samples for the decoded source and the resampled copy together, since both
    // exist while resampling runs.
    std::uint64_t memory_limit;
};

// Looked up by exact id. The frame limits come to 10, 30 and 31.1 seconds at 48 kHz. A new kind
// also needs its branch in normalize_sound_candidate, where anything that is neither OneShot nor
// Sample is handled as a loop.
constexpr std::array<Profile, 3> PROFILES = {{
    {"orvo.generated-one-shot.v1", Kind::OneShot, 4194304, 480000, 5, 3840000},
    {"orvo.generated-sample.v1", Kind::Sample, 8388608, 1440000, 15, 34560000},
    {"orvo.generated-loop.v1", Kind::Loop, 8388608, 1492800, 15, 34560000},
}};

NormalizeError invalid(std::string message) { return {std::move(message), "invalid_request"}; }
NormalizeError over_limit(std::string message) { return {std::move(message), "decode_limit_exceeded"}; }
// Also used to pass an error on: a failed Outcome<void> from a poll can't be returned directly
// where the function yields samples, so its error is wrapped again here.
std::unexpected<NormalizeError> fail(NormalizeError error) { return std::unexpected(std::move(error)); }
// Callers hand over errno at the failing call, before another call can overwrite it.
std::unexpected<NormalizeError> fail_os(int error) { return fail(NormalizeError::io(file_io::io_error_text(error))); }

// Shared by the reader and the dsp functions so that the same fault gives the same text in each.
// fail() takes its argument by value, so returning one copies it and leaves the constant intact.
const NormalizeError NON_FINITE{"candidate contains a non-finite sample", "invalid_request"};
const NormalizeError NO_AUDIBLE{"candidate contains no audible frames", "invalid_request"};
const NormalizeError SILENCE{"candidate contains silence", "invalid_request"};
const NormalizeError FRAMING{"candidate PCM channel framing is invalid", "invalid_request"};
const NormalizeError FORMAT{"candidate WAV format is unsupported", "invalid_request"};
const NormalizeError EXISTS{"candidate output already exists", "invalid_request"};

// Cancel first, then the time limit, as every long loop polls them.
Outcome<void> poll(const cancel::NormalizeCancel& cancel, Clock::time_point start, std::uint64_t limit) {
    if (auto c = cancel.check(); !c) return c;
    return check_time(start, limit);
}

bool all_finite(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); });
}

// Largest magnitude, NaN ignored.
float peak_of(std::span<const float> samples) {
    float peak = 0.0f;
    for (const float x : samples)
        if (std::abs(x) > peak) peak = std::abs(x);
    return peak;
}

// Samples times a gain in double precision, clamped to [-1, 1]: a subnormal
// peak gives a gain beyond the float range, which must not turn zeros into NaN.
float scaled(double gain, float x, double factor = 1.0) {
    return static_cast<float>(std::clamp(gain * static_cast<double>(x) * factor, -1.0, 1.0));
}

// Each output frame is placed at i * step in the source and blended from the two frames around it.
// At 24000 Hz the step is 0.5, so two frames a, b become four: a, the midpoint, b, b. The last one
// lies past the final source frame, where both neighbours are clamped to it.
Outcome<std::vector<float>> linear_resample(std::vector<float> samples, std::uint32_t channels, std::uint32_t rate,
                                            Clock::time_point start, std::uint64_t limit,
                                            const cancel::NormalizeCancel& cancel) {
    // At the output rate the samples go back untouched, and only cancel is looked at.
    if (rate == OUTPUT_RATE) {
        if (auto c = cancel.check(); !c) return fail(c.error());
        return samples;
    }
    const std::uint64_t frames = samples.size() / channels;
    // Must come before the clamps below, where frames - 1 would wrap around on zero.
    if (frames == 0) return std::vector<float>();
    // Rounded up, so that a partial last frame is kept: one frame at 44100 Hz gives (48000 +
    // 44099) / 44100 = 2 frames. read_wav_candidate uses the same formula for its limit check, and
    // the two have to agree for that limit to hold.
    const std::uint64_t out_frames = (frames * OUTPUT_RATE + rate - 1) / rate;
    const double step = static_cast<double>(rate) / static_cast<double>(OUTPUT_RATE);
    std::vector<float> out(static_cast<std::size_t>(out_frames * channels));
    for (std::uint64_t i = 0; i < out_frames; ++i) {
        if (i % POLL_SAMPLES == 0) {
            if (auto p = poll(cancel, start, limit); !p) return fail(p.error());
        }
        // Computed afresh from i rather than by adding step each time, so rounding errors don't
        // build up over a long clip.
        const double position = static_cast<double>(i) * step;
        const std::uint64_t i0 = std::min(static_cast<std::uint64_t>(position), frames - 1);
        const std::uint64_t i1 = std::min(i0 + 1, frames - 1);
        const auto f = static_cast<float>(position - static_cast<double>(i0));
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float a = samples[i0 * channels + c];
            const float b = samples[i1 * channels + c];
            out[i * channels + c] = (b - a) * f + a;
        }
    }
    if (auto c = cancel.check(); !c) return fail(c.error());
    return out;
}

// ---- input ----

struct Candidate {
    // The channel count of the file, not of `samples`: a stereo one-shot keeps 2 here although its
    // samples are already mixed to mono.
    std::uint32_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t frames = 0;
    std::vector<float> samples;  // mono mean for one-shots, else interleaved
};

Outcome<Candidate> read_wav_candidate(sample_source::FdSource& file, const Profile& profile, Clock::time_point start,
                                      const cancel::NormalizeCancel& cancel);

Outcome<Candidate> read_candidate(const std::string& path, const Profile& profile, Clock::time_point start,
                                  const cancel::NormalizeCancel& cancel) {
    // One answer for two cases: a file over the byte limit and a path that isn't a regular file.
    const auto too_big = [&] {
        return fail(over_limit(fmt::format("candidate input exceeds {} byte limit", profile.byte_limit)));
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_os(errno);
    if (S_ISLNK(st.st_mode)) return fail(invalid("candidate input may not be a symlink"));
    // Anything but a regular file is refused before it is opened: a FIFO
    // would block the job beyond the reach of cancel.
    if (!S_ISREG(st.st_mode)) return too_big();
    // The path may have been replaced since lstat. O_NOFOLLOW makes a link fail with ELOOP, and
    // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat below then judges the file
    // actually opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return fail(invalid("candidate input may not be a symlink"));
        return fail_os(errno);
    }
    sample_source::FdSource file(fd);
    if (::fstat(fd, &st) != 0) return fail_os(errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > profile.byte_limit) return too_big();
    // Taken before the first byte is read and compared once decoding has ended, so a change at any
    // point between the two is noticed.
    const auto opened = file_io::stamp_of(fd);
    if (!opened) return fail_os(opened.error());
    auto candidate = read_wav_candidate(file, profile, start, cancel);
    // A failure may come from the change itself (a file cut short), so the
    // change is the answer either way.
    if (!candidate && candidate.error().code == "canceled") return candidate;
    // Replaces both a decoded candidate and a decoding error with the "changed" error. A cancel
    // has already returned above and keeps its own code.
    if (file_io::changed_since(fd, *opened, path)) return fail(NormalizeError::changed(path));
    return candidate;
}

Outcome<Candidate> read_wav_candidate(sample_source::FdSource& file, const Profile& profile, Clock::time_point start,
                                      const cancel::NormalizeCancel& cancel) {
    sample_source::BufferedReader buffered(file, IO_BUFFER_BYTES);
    auto reader = wav_reader::WavReader::open(buffered);
    if (!reader) {
        if (reader.error().integer_too_wide) return fail(invalid("candidate WAV bit depth is unsupported"));
        return fail(NormalizeError::io(reader.error().text));
    }
    const wav_reader::WavSpec& spec = reader->spec();
    Candidate candidate;
    candidate.channels = spec.channels;
    candidate.sample_rate = spec.sample_rate;
    if (spec.channels > 2) return fail(FORMAT);
    const bool one_shot = profile.kind == Kind::OneShot;
    // Samples per channel. The count comes from the reader before any sample is decoded, so an
    // oversized file is refused without allocating for it.
    const std::uint64_t frames = reader->total_samples() / spec.channels;
    // A file with no frames gets this same "decode_limit_exceeded" answer. Bounding frames here
    // also keeps the multiplication by OUTPUT_RATE below far from overflow.
    if (frames == 0 || frames > profile.frame_limit) {
        return fail(over_limit(fmt::format("candidate input exceeds {} frame limit", profile.frame_limit)));
    }
    if (spec.sample_rate < MIN_SOURCE_RATE || spec.sample_rate > MAX_SOURCE_RATE) return fail(FORMAT);
    const std::uint64_t normalized = (frames * OUTPUT_RATE + spec.sample_rate - 1) / spec.sample_rate;
    const std::uint64_t stored_channels = one_shot ? 1 : spec.channels;
    // Counts source and resampled frames at 4 bytes a sample. A one-shot of 480000 frames at 48
    // kHz needs (480000 + 480000) * 1 * 4 = 3840000 bytes, exactly its limit, and passes.
    if (normalized > profile.frame_limit || (normalized + frames) * stored_channels * 4 > profile.memory_limit) {
        return fail(over_limit("candidate exceeds normalized duration or memory limit"));
    }
    if (auto c = cancel.check(); !c) return fail(c.error());
    candidate.frames = frames;

    candidate.samples.reserve(static_cast<std::size_t>(frames * stored_channels));
    // 16384 frames for mono and 8192 for stereo, so each block holds the same number of samples
    // and one poll per block is enough.
    const std::uint64_t block = POLL_SAMPLES / spec.channels;
    std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    const bool stereo = spec.channels == 2;
    for (std::uint64_t at = 0; at < frames; at += block) {
        if (auto p = poll(cancel, start, profile.time_limit_seconds); !p) return fail(p.error());
        const auto n = static_cast<std::size_t>(std::min(block, frames - at));
        if (auto read = reader->read_frames(n, left.data(), stereo ? right.data() : nullptr); !read) {
            return fail(NormalizeError::io(read.error()));
        }
        for (std::size_t i = 0; i < n; ++i) {
            // Tested on the separate channels, before mixing, so that the error is about the
            // file's own samples.
            if (!std::isfinite(left[i]) || (stereo && !std::isfinite(right[i]))) return fail(NON_FINITE);
            if (!stereo) {
                candidate.samples.push_back(left[i]);
            } else if (one_shot) {
                // Opposite channels cancel out: 0.5 and -0.5 give 0. A stereo one-shot can
                // therefore be refused as silent although each channel has sound.
                candidate.samples.push_back((left[i] + right[i]) / 2.0f);
            } else {
                candidate.samples.push_back(left[i]);
                candidate.samples.push_back(right[i]);
            }
        }
    }
    return candidate;
}

}  // namespace

// ---- guards ----

NormalizeError NormalizeError::superseded(const std::string& path) {
    return {output_claims::superseded_text(path), output_claims::SUPERSEDED_CODE, true};
}

// The path goes through to_lossy because the message is text, while a file name may hold bytes
// that aren't valid UTF-8. The last field is set explicitly here and in superseded(); invalid()
// and over_limit() leave it at its default.
NormalizeError NormalizeError::changed(const std::string& path) {
    return {fmt::format("sample file {} changed while it was read", utf8_text::to_lossy(path)), "normalization_failed",
            true};
}

// read_candidate compares against the code "canceled" to let a cancel through, so the two strings
// must stay the same.
Outcome<void> cancel::NormalizeCancel::check() const {
    if (is_set()) return fail({"sound candidate normalization canceled", "canceled"});
    return {};
}

// Only more than the limit fails; exactly 5 seconds still passes a limit of 5. A time at or before
// `start` counts as nothing elapsed.
Outcome<void> check_time(Clock::time_point start, std::uint64_t limit_seconds) {
    const auto now = Clock::now();
    if (now <= start) return {};
    if (now - start > std::chrono::seconds(limit_seconds)) {
        return fail(over_limit(fmt::format("normalization exceeded {} second time limit", limit_seconds)));
    }
    return {};
}

// The keys are what the receiver of the reply sees, so renaming a field must not rename its key.
// The run doesn't assign output_sample_rate or source_media_type, nor trim_start_frames for the
// sample profile; those go out with the values NormalizeResult starts with.
nlohmann::json NormalizeResult::payload() const {
    nlohmann::json out = nlohmann::json::object();
    out["gainDb"] = gain_db;
    out["outputChannels"] = output_channels;
    out["outputDurationSeconds"] = output_duration_seconds;
    out["outputFrameCount"] = output_frame_count;
    out["outputSampleRate"] = output_sample_rate;
    out["peakDbfs"] = peak_dbfs;
    out["profileId"] = profile_id;
    out["profileVersion"] = profile_version;
    out["sourceChannels"] = source_channels;
    out["sourceDurationSeconds"] = source_duration_seconds;
    out["sourceMediaType"] = source_media_type;
    out["sourceSampleRate"] = source_sample_rate;
    out["trimEndFrames"] = trim_end_frames;
    out["trimStartFrames"] = trim_start_frames;
    return out;
}

// ---- signal processing ----

namespace dsp {

Outcome<std::vector<float>> linear_resample_mono(std::vector<float> samples, std::uint32_t source_rate,
                                                 Clock::time_point start, const cancel::NormalizeCancel& cancel) {
    return linear_resample(std::move(samples), 1, source_rate, start, MONO_TIME_LIMIT, cancel);
}

Outcome<std::vector<float>> linear_resample_interleaved(std::vector<float> samples, std::uint32_t channels,
                                                        std::uint32_t source_rate, Clock::time_point start,
                                                        const cancel::NormalizeCancel& cancel) {
    // A channel count of zero is treated as one, which keeps the divisions below defined.
    channels = std::max<std::uint32_t>(channels, 1);
    if (samples.size() % channels != 0) return fail(FRAMING);
    if (samples.size() < channels) return std::vector<float>();
    return linear_resample(std::move(samples), channels, source_rate, start, INTERLEAVED_TIME_LIMIT, cancel);
}

// Expects mono samples already at the output rate: the trim positions it returns are counted in
// that rate, and so is the fade length. It trims to the audible span, applies one gain to bring
// the peak to TARGET_PEAK, and fades both ends in the same pass.
Outcome<OneShot> normalize_one_shot_pcm(std::vector<float> samples, const cancel::NormalizeCancel& cancel) {
    if (auto c = cancel.check(); !c) return fail(c.error());
    // Needed although the reader has checked the file: mixing two huge channels or interpolating
    // between huge values of opposite sign can overflow float to infinity.
    if (!all_finite(samples)) return fail(NON_FINITE);
    const auto audible = [](float x) { return std::abs(x) >= AUDIBLE; };
    std::size_t first = 0;
    std::size_t end = samples.size();
    // Keeps the half-open range [first, end). For {0, 0.0005, 0.5, 0.2, 0} first is 2 and end is 5
    // - 1 = 4, leaving 0.5 and 0.2. Quiet samples between two audible ones stay. If no sample is
    // audible the range remains the whole clip, so a very quiet one is raised in full, all zeros
    // end at SILENCE, and only an empty vector ends at NO_AUDIBLE.
    if (const auto f = std::find_if(samples.begin(), samples.end(), audible); f != samples.end()) {
        first = static_cast<std::size_t>(f - samples.begin());
        end = samples.size() -
              static_cast<std::size_t>(std::find_if(samples.rbegin(), samples.rend(), audible) - samples.rbegin());
    }
    if (end == first) return fail(NO_AUDIBLE);
    std::vector<float> kept(samples.begin() + static_cast<std::ptrdiff_t>(first),
                            samples.begin() + static_cast<std::ptrdiff_t>(end));
    const float peak = peak_of(kept);
    if (!(peak > 0.0f)) return fail(SILENCE);
    const double gain = TARGET_PEAK / static_cast<double>(peak);
    const std::uint64_t m = kept.size();
    // Below 480 samples the fades shrink to half the clip so that they can't overlap: 101 samples
    // give two fades of 50 around one untouched sample. A single sample gets no fade and keeps
    // factor 1.
    const std::uint64_t fade = m < 480 ? m / 2 : FADE_SAMPLES;
    const double tail_divisor = static_cast<double>(fade + (m < 2 ? 1 : 0));
    for (std::uint64_t k = 0; k < m; ++k) {
        if (k % POLL_SAMPLES == 0) {
            if (auto c = cancel.check(); !c) return fail(c.error());
        }
        double factor = 1.0;
        // The ramps mirror each other and reach zero at the outermost samples. With 1000 samples,
        // k = 0 gives 0 and k = 239 gives 239/240; k = 760 gives 239/240 again and k = 999 gives
        // 0. Since the peak was measured before this, a loudest sample inside a fade ends up below
        // TARGET_PEAK.
        if (k < fade) {
            factor = static_cast<double>(k) / static_cast<double>(fade);
        } else if (k >= m - fade) {
            factor = static_cast<double>(m - 1 - k) / tail_divisor;
        }
        kept[k] = scaled(gain, kept[k], factor);
    }
    if (auto c = cancel.check(); !c) return fail(c.error());
    return OneShot{std::move(kept), m, first, end, 20.0 * std::log10(gain), 1};
}

// One gain, taken from the loudest sample of any channel, is applied to all of them, which keeps
// the balance between left and right. Nothing is trimmed or faded here.
Outcome<Normalized> peak_normalize_pcm(std::vector<float> samples, std::uint32_t channels,
                                       const cancel::NormalizeCancel& cancel) {
    if (auto c = cancel.check(); !c) return fail(c.error());
    if (samples.empty()) return fail(NO_AUDIBLE);
    if (!all_finite(samples)) return fail(NON_FINITE);
    channels = std::max<std::uint32_t>(channels, 1);
    if (samples.size() % channels != 0) return fail(FRAMING);
    const float peak = peak_of(samples);
    if (!(peak > 0.0f)) return fail(SILENCE);
    const double gain = TARGET_PEAK / static_cast<double>(peak);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i % POLL_SAMPLES == 0) {
            if (auto c = cancel.check(); !c) return fail(c.error());
        }
        samples[i] = scaled(gain, samples[i]);
    }
    if (auto c = cancel.check(); !c) return fail(c.error());
    const std::uint64_t frames = samples.size() / channels;
    return Normalized{std::move(samples), frames, 20.0 * std::log10(gain)};
}

// Makes a loop exactly target_frames long by cutting or padding its end; the start stays where it
// is. `frames` must be the frame count of `samples`, as it decides both the duration check and
// trim_end.
Outcome<LoopFit> apply_loop_target_frames(std::vector<float> samples, std::uint32_t channels, std::uint64_t frames,
                                          std::uint64_t target_frames, const cancel::NormalizeCancel& cancel,
                                          double source_duration_seconds) {
    if (auto c = cancel.check(); !c) return fail(c.error());
    if (target_frames == 0 || target_frames > LOOP_MAX_TARGET)
        return fail(invalid("loop targetFrameCount is out of bounds"));
    const double rate = OUTPUT_RATE;
    const double target = static_cast<double>(target_frames) / rate;
    const double current = static_cast<double>(frames) / rate;
    // For a target of 96000 frames (2 seconds) the accepted range is 1.9 to 3.1 seconds. The
    // source's own duration has to lie in it as well as the resampled one.
    if (current > target + 1.1 || current < target - 0.1 || source_duration_seconds < target - 0.1 ||
        source_duration_seconds > target + 1.1) {
        return fail(invalid("loop source/output duration is outside trim/pad bounds"));
    }
    channels = std::max<std::uint32_t>(channels, 1);
    // Works in both directions. For a target of 48000 frames, 50000 are cut to 48000 with trim_end
    // 48000, while 47000 gain 1000 frames of zeros with trim_end 47000, where the real audio
    // stops.
    samples.resize(static_cast<std::size_t>(target_frames * channels), 0.0f);
    if (auto c = cancel.check(); !c) return fail(c.error());
    return LoopFit{std::move(samples), target_frames, 0, std::min(target_frames, frames)};
}

}  // namespace dsp

// ---- output ----

namespace wav_io {

namespace {
std::string temporary_file_name(const std::string& name, std::uint64_t attempt) {
    const std::string tail =
        attempt == 0 ? fmt::format(".{}.tmp", ::getpid()) : fmt::format(".{}-{}.tmp", ::getpid(), attempt);
    return file_io::temporary_name(name, tail);
}

// A temporary file of its own beside the output: another job's (one writing
// the same output, or another process's) is passed by, never touched.
std::expected<file_io::TemporaryFile, int> create_temporary(const std::shared_ptr<const file_io::Directory>& folder,
                                                            const std::string& folder_path, const std::string& name) {
    // Shared by all job threads of the process. They have the same process id, so two jobs writing
    // the same output collide on attempt 0 and need differing numbers after it.
    static std::atomic<std::uint64_t> attempts{0};
    const auto create = [&](std::uint64_t attempt) {
        const std::string temporary = temporary_file_name(name, attempt);
        return file_io::TemporaryFile::create_exclusive_in(folder, temporary, file_io::join(folder_path, temporary));
    };
    // The first try uses the plain name, attempt 0; later ones take numbers from the counter,
    // starting at 1. Only EEXIST leads to another try, and after nine in all the EEXIST is
    // returned.
    for (std::uint64_t attempt = 0, tries = 0;; attempt = attempts.fetch_add(1) + 1, ++tries) {
        auto file = create(attempt);
        if (file || file.error() != EEXIST || tries == 8) return file;
    }
}

}  // namespace

// Built from the output path as given, whereas write_atomic_wav works in the canonical parent, so
// the two can differ in spelling when the path leads through links.
std::string temporary_output_path(const std::string& output_path, std::uint64_t attempt) {
    const std::string name = file_io::file_name(output_path).value_or("");
    const std::string directory = file_io::parent(output_path).value_or("");
    return file_io::join(directory, temporary_file_name(name, attempt));
}

Outcome<void> write_atomic_wav(const std::string& output_path, std::uint32_t channels, std::span<const float> samples,
                               Clock::time_point start, std::uint64_t time_limit_seconds,
                               const cancel::NormalizeCancel& cancel, output_claims::Serial claim) {
    if (auto c = cancel.check(); !c) return c;
    const auto parent = file_io::parent(output_path);
    if (!parent) return fail(invalid("candidate output requires a parent directory"));
    struct stat st {};
    // lstat, so that a parent which is itself a link is refused. Links higher up are allowed and
    // are resolved by canonicalize.
    if (::lstat(parent->c_str(), &st) != 0) return fail_os(errno);
    if (!S_ISDIR(st.st_mode)) return fail(invalid("candidate output parent must be a real directory"));
    auto canonical_parent = file_io::canonicalize(*parent);
    if (!canonical_parent) return fail_os(canonical_parent.error());
    const auto name = file_io::file_name(output_path);
    if (!name) return fail(invalid("candidate output requires a file name"));
    // The folder as opened: the file is made and moved within it.
    auto opened = file_io::Directory::open(*canonical_parent);
    if (!opened) return fail_os(opened.error());
    const auto folder = std::make_shared<const file_io::Directory>(std::move(*opened));
    // A link, dangling or not, is refused as every output path refuses one.
    // Whether another file is in the way is judged at the move: the output of
    // an earlier request still unanswered gives way to this later one.
    if (::fstatat(folder->fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(invalid("outputFilePath must not be a symlink"));

    if (auto c = cancel.check(); !c) return c;
    auto file = create_temporary(folder, *canonical_parent, *name);
    if (!file) return fail_os(file.error());

    const std::uint32_t out_channels = std::max<std::uint32_t>(channels, 1);
    const std::uint64_t data_bytes = std::uint64_t{samples.size()} * 4;
    // Must precede the cast of data_bytes to 32 bits, which would silently drop the upper part.
    if (data_bytes + 60 > 0xFFFFFFFFu) return fail(NormalizeError::io("WAV data exceeds the 4 GiB size fields"));
    const auto header =
        float_wav::header(static_cast<std::uint16_t>(out_channels), OUTPUT_RATE, static_cast<std::uint32_t>(data_bytes),
                          float_wav::ChannelMask::OneBitPerChannel);
    // The header waits in the buffer and is written along with the first run of samples. With no
    // samples at all, the flush after the loop writes it.
    std::vector<std::byte> buffer(header.begin(), header.end());
    buffer.reserve(IO_BUFFER_BYTES);
    const auto flush = [&]() -> Outcome<void> {
        if (auto written = file->write_all(buffer); !written) {
            return fail_os(written.error());
        }
        buffer.clear();
        return {};
    };
    // A buffer's worth of samples at a time; the polls fall where they did sample by sample.
    constexpr std::size_t RUN_SAMPLES = IO_BUFFER_BYTES / 4;
    // A run is 2048 samples, so every eighth one is a multiple of POLL_SAMPLES. Without even
    // division, `at` would meet those multiples less often and cancel would be noticed later.
    static_assert(POLL_SAMPLES % RUN_SAMPLES == 0);
    for (std::size_t at = 0; at < samples.size(); at += RUN_SAMPLES) {
        if (at % POLL_SAMPLES == 0) {
            if (auto p = poll(cancel, start, time_limit_seconds); !p) return p;
        }
        float_wav::append_samples(buffer, samples.subspan(at, std::min(RUN_SAMPLES, samples.size() - at)));
        if (auto f = flush(); !f) return f;
    }
    if (auto f = flush(); !f) return f;
    // The data is synced before the file gets its final name, so the name doesn't appear ahead of
    // its contents. The check after it is the last one for cancel; a cancel arriving later no
    // longer stops the move.
    if (auto synced = file->sync_and_close(); !synced) return fail_os(synced.error());
    if (auto c = cancel.check(); !c) return c;
    // Every failure up to the move drops the temporary file with `file`.
    const std::string temporary = file_io::file_name(file->path()).value_or("");
    const auto moved =
        output_claims::move_into_place(folder->fd(), temporary, *name, claim, output_claims::Mode::Exclusive);
    if (!moved)
        return fail(moved.error() == EEXIST ? EXISTS : NormalizeError::io(file_io::io_error_text(moved.error())));
    // A later request has claimed this output. The file isn't released, so the temporary copy is
    // dropped like after any other failure.
    if (*moved == output_claims::Moved::Overtaken) return fail(NormalizeError::superseded(output_path));
    // Gives up the cleanup of the temporary file, which now bears the output's name. This has to
    // come before the fsync, whose failure is reported but must leave the output in place.
    file->release();
    // Once moved, the file stays: it is this request's output, whatever else happens.
    if (::fsync(folder->fd()) != 0) return fail_os(errno);
    return {};
}

}  // namespace wav_io

// ---- the whole run ----

Outcome<NormalizeResult> normalize_sound_candidate(const std::string& input_path, const std::string& output_path,
                                                   const std::string& profile_id, const std::string& profile_version,
                                                   std::optional<std::uint64_t> target_frame_count,
                                                   const cancel::NormalizeCancel& cancel, output_claims::Serial claim) {
    if (auto c = cancel.check(); !c) return fail(c.error());
    if (profile_version != "1") return fail(invalid("unsupported sound candidate normalization profile version"));
    const auto found =
        std::find_if(PROFILES.begin(), PROFILES.end(), [&](const Profile& p) { return profile_id == p.id; });
    if (found == PROFILES.end()) return fail(invalid("unsupported sound candidate normalization profile"));
    const Profile& profile = *found;
    if (profile.kind == Kind::Loop && !target_frame_count)
        return fail(invalid("loop normalization requires targetFrameCount"));
    if (profile.kind != Kind::Loop && target_frame_count) {
        return fail(invalid("targetFrameCount is only valid for the loop profile"));
    }
    // The clock starts after the request checks, and this one start time covers reading,
    // resampling and writing together; no stage gets a fresh allowance.
    const Clock::time_point start = Clock::now();
    if (auto c = cancel.check(); !c) return fail(c.error());

    auto candidate = read_candidate(input_path, profile, start, cancel);
    if (!candidate) return fail(candidate.error());
    if (auto c = cancel.check(); !c) return fail(c.error());
    const double source_duration = static_cast<double>(candidate->frames) / static_cast<double>(candidate->sample_rate);

    NormalizeResult result;
    result.profile_id = profile.id;
    result.profile_version = profile_version;
    result.source_channels = candidate->channels;
    result.source_sample_rate = candidate->sample_rate;
    result.source_duration_seconds = source_duration;
    std::vector<float> samples;
    if (profile.kind == Kind::OneShot) {
        auto resampled =
            dsp::linear_resample_mono(std::move(candidate->samples), candidate->sample_rate, start, cancel);
        if (!resampled) return fail(resampled.error());
        auto shot = dsp::normalize_one_shot_pcm(std::move(*resampled), cancel);
        if (!shot) return fail(shot.error());
        samples = std::move(shot->samples);
        result.output_channels = shot->channels;
        result.output_frame_count = shot->frames;
        // Positions in the resampled clip, not in the source file. For a 44.1 kHz source they have
        // to be converted before they are used on the original.
        result.trim_start_frames = shot->first;
        result.trim_end_frames = shot->end;
        result.gain_db = shot->gain_db;
    } else {
        const std::uint32_t channels = candidate->channels;
        auto resampled = dsp::linear_resample_interleaved(std::move(candidate->samples), channels,
                                                          candidate->sample_rate, start, cancel);
        if (!resampled) return fail(resampled.error());
        auto normalized = dsp::peak_normalize_pcm(std::move(*resampled), channels, cancel);
        if (!normalized) return fail(normalized.error());
        result.output_channels = channels;
        result.gain_db = normalized->gain_db;
        if (profile.kind == Kind::Sample) {
            samples = std::move(normalized->samples);
            result.output_frame_count = normalized->frames;
            result.trim_end_frames = normalized->frames;
        } else {
            auto fitted = dsp::apply_loop_target_frames(std::move(normalized->samples), channels, normalized->frames,
                                                        *target_frame_count, cancel, source_duration);
            if (!fitted) return fail(fitted.error());
            samples = std::move(fitted->samples);
            result.output_frame_count = fitted->frames;
            result.trim_start_frames = fitted->trim_start;
            result.trim_end_frames = fitted->trim_end;
        }
    }
    result.output_duration_seconds = static_cast<double>(result.output_frame_count) / OUTPUT_RATE;

    // The gain, trim and pad steps poll only cancel, so time spent in them is first counted here,
    // before any file is created.
    if (auto p = poll(cancel, start, profile.time_limit_seconds); !p) return fail(p.error());
    // Judged before anything is written, so that no file of this run is ever
    // taken back out of the folder.
    const float peak = peak_of(samples);
    // Possible even though silence was refused earlier. A one-shot trimmed to two samples has a
    // fade of 1 at each end, so both become 0; a loop may lose its only sound when its end is cut
    // off.
    if (!(peak > 0.0f)) return fail(invalid("candidate became silent after normalization"));
    if (auto written = wav_io::write_atomic_wav(output_path, result.output_channels, samples, start,
                                                profile.time_limit_seconds, cancel, claim);
        !written) {
        return fail(written.error());
    }
    // Measured on the final samples rather than taken from TARGET_PEAK, because a fade or a cut
    // may have removed the loudest one.
    result.peak_dbfs = 20.0 * std::log10(static_cast<double>(peak));
    return result;
}

}  // namespace sound_candidate_normalize
