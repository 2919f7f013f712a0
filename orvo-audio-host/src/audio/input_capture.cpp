/*
 * Records audio from an input device in memory and, when the take is stopped, writes it as a float
 * WAV file with figures that place it on the transport. Stream callbacks convert samples to float
 * and put them in a ring; a collector thread drains the ring into chunks, and stop() joins that
 * thread before it trims and writes the result. The callbacks, the collector and the runtime share
 * one atomic flag, which must be set before the collector starts and cleared after the stream is
 * released. The callbacks also compare their arrival time with the transport clock to find where
 * the first frame belongs. A take whose write fails stays in memory until another stop() writes it
 * or abort() drops it.
 */
#include "audio/input_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio/device_latency.h"
#include "audio/devices.h"
#include "support/float_wav.h"
#include "support/logging.h"
#include "numeric.h"
#include "offline/offline_output.h"

namespace input_capture {

namespace dl = device_layer;

namespace {

constexpr std::uint64_t TAKE_SECONDS = 600;
// The most data samples whose bytes plus the 60 header bytes after the RIFF
// size still fit 32 bits.
constexpr std::uint64_t WAV_SAMPLE_LIMIT = 1073741808;
// WAV_SAMPLE_LIMIT samples of 4 bytes make 4294967232 bytes, 3 below this limit of 4294967235, so
// one more sample would pass it.
constexpr std::uint64_t WAV_DATA_BYTE_LIMIT = 0xFFFFFFFFull - 60;
// Pause between two drains of the ring. It must stay far below the two seconds the ring holds, or
// the callbacks run out of room and drop frames.
constexpr auto COLLECT_INTERVAL = std::chrono::milliseconds(2);
// Serves both as the size of the write buffer and as the piece size from which write_take_wav
// skips that buffer.
constexpr std::size_t WRITE_BUFFER_BYTES = 8192;
// How far the first input may lie from the newest transport clock sample, in either direction, and
// still be placed by extrapolating from it.
constexpr double MAX_ANCHOR_DISTANCE_SECONDS = 2.0;
// Two clock samples further apart than this are not used to work out a tempo.
constexpr double MAX_CLOCK_SAMPLE_GAP_SECONDS = 1.0;

// Ranks formats for pick_input_range. A format ranked 0 can still be picked when the device offers
// nothing better; build_capture_input_stream then refuses it, since it has a receiver for the
// three ranked formats alone.
int format_preference(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::F32: return 3;
        case SampleFormat::I16: return 2;
        case SampleFormat::U16: return 1;
        default: return 0;
    }
}

// Runs inside the stream callback: it moves whole frames into the ring and never waits for the
// collector. What does not fit is dropped and counted. The input's own fields, such as
// accepted_samples, are plain values, so one callback at a time may use them.
template <class T, class Convert>
void take_input(CaptureInput& input, const T* samples, std::size_t count, std::int64_t instant_ns,
                Convert convert) noexcept {
    // Buffers that arrive before start() sets the flag, or after it clears, leave no trace: no
    // samples, no dropped frames and no first input instant.
    if (!input.capture_active->load(std::memory_order_acquire)) return;
    const std::uint64_t ch = std::max<std::uint16_t>(input.channels, 1);
    const std::uint64_t remaining =
        input.sample_cap > input.accepted_samples ? input.sample_cap - input.accepted_samples : 0;
    // Whole frames only: a trailing partial frame of the buffer is dropped.
    const std::uint64_t wanted = std::min<std::uint64_t>(remaining / ch, count / ch);
    // With 2 channels, 256 samples and 100 free slots, 128 frames are wanted and 50 fit, so 100
    // samples are written and 78 frames count as dropped.
    const std::uint64_t fit = std::min<std::uint64_t>(input.ring->free_slots() / ch, wanted);
    if (fit > 0)
        input.ring->write(static_cast<std::size_t>(fit * ch), [&](std::size_t i) { return convert(samples[i]); });
    // Refused frames do not use up the cap, which therefore bounds what ends up in the file and
    // not the time that has passed.
    input.accepted_samples += fit * ch;
    // Frames beyond the cap are not counted; only frames the ring refused.
    if (wanted > fit) input.input_dropped_frames->fetch_add(wanted - fit, std::memory_order_relaxed);
    // The clock is first looked at when frames get in. After that it is tried on later buffers
    // too, even on those the ring refuses, because the transport may not have moved yet.
    if (fit > 0 || input.first_input_instant_ns) observe_capture_clock(input, instant_ns);
}

// Bridges the untyped stream buffer to the overload for T. T must match the sample format the
// stream is opened with, since the cast is not checked; build_capture_input_stream keeps the two
// paired.
template <class T>
class CaptureReceiver final : public dl::InputReceiver {
public:
    explicit CaptureReceiver(CaptureInput input) : input_(std::move(input)) {}
    void receive(const void* samples, std::size_t count, std::int64_t instant_ns) noexcept override {
        input_data_callback(input_, static_cast<const T*>(samples), count, instant_ns);
    }

private:
    CaptureInput input_;
};

// Keeps its own copy of the device name, so it depends on nothing that start() holds only while it
// runs.
class InputErrorLogger final : public dl::StreamErrorSink {
public:
    explicit InputErrorLogger(std::string device_name) : device_name_(std::move(device_name)) {}
    void stream_error(std::string_view text) noexcept override { input_error_callback(device_name_, text); }

private:
    const std::string device_name_;
};

InputCaptureError write_error(std::string text) { return {InputCaptureError::Kind::WriteWav, std::move(text)}; }

// The take's file, made ready before the take ends: the parent folder and a
// temporary file in it, moved onto the path once written.
struct PreparedTake {
    // Members are destroyed in reverse order, so the temporary file goes before the target that
    // created it.
    offline_output::OutputTarget target;
    file_io::TemporaryFile file;
};

// Does the steps that can fail because of the path before the take is touched: it creates missing
// parent folders, refuses a folder as the target, resolves the parent, has it checked against the
// allowed roots and creates the temporary file there.
std::expected<PreparedTake, InputCaptureError> prepare_take_file(const std::string& path) {
    const auto parent = file_io::parent(path);
    const auto name = file_io::file_name(path);
    // A path without a parent or without a file name cannot name a file, so it gets the same error
    // as a path that is a folder.
    if (!parent || !name) return std::unexpected(write_error(file_io::io_error_text(EISDIR)));
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec)
        return std::unexpected(write_error("failed to create parent directory: " + file_io::io_error_text(ec.value())));
    struct stat st {};
    // An existing folder is refused here. A failing stat is not an error, as it is the normal
    // result for a file that does not exist yet.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return std::unexpected(write_error(file_io::io_error_text(EISDIR)));
    auto canonical_parent = file_io::canonicalize(*parent);
    if (!canonical_parent) return std::unexpected(write_error(file_io::io_error_text(canonical_parent.error())));
    auto roots = offline_output::allowed_offline_output_roots();
    auto folder = offline_output::open_checked_folder(*canonical_parent, *parent, roots);
    if (!folder) return std::unexpected(write_error(folder.error().message()));
    // Must be joined before the next statement moves the canonical parent away.
    std::string final_path = file_io::join(*canonical_parent, *name);
    offline_output::OutputTarget target{
        std::move(*canonical_parent), std::move(final_path), std::move(roots), std::move(*folder), *parent, path};
    auto file = target.create_temp_file();
    if (!file) return std::unexpected(write_error(file_io::io_error_text(file.error())));
    return PreparedTake{std::move(target), std::move(*file)};
}

// Writes, syncs and moves the take into place (the folder is synced after).
std::expected<void, InputCaptureError> deliver_take(PreparedTake& take, const CaptureBuffer& buffer,
                                                    std::uint64_t frames) {
    if (auto written = write_take_wav(take.file, buffer, frames); !written)
        return std::unexpected(write_error(file_io::io_error_text(written.error())));
    // Synced before the move, so a failed sync is reported while the final path still has its
    // former content.
    if (auto synced = take.file.sync_and_close(); !synced)
        return std::unexpected(write_error(file_io::io_error_text(synced.error())));
    const std::string temporary = take.file.path();
    take.file.release();
    if (auto moved = take.target.finalize(temporary); !moved)
        return std::unexpected(write_error(moved.error().message()));
    return {};
}

}  // namespace

// ---- errors ----

InputCaptureError InputCaptureError::from_device_lookup(const audio::AudioError& error) {
    // Carries a device lookup error over into this module's kinds. The detail text is kept except
    // for NoDefault, whose message needs none, and EffectMemory is reported as a failure to open
    // the stream.
    switch (error.kind) {
        case audio::AudioError::Kind::NoDefault: return {Kind::NoDefault};
        case audio::AudioError::Kind::DefaultQuery: return {Kind::DefaultQuery, error.detail};
        case audio::AudioError::Kind::Enumerate: return {Kind::Enumerate, error.detail};
        case audio::AudioError::Kind::ConfigQuery: return {Kind::ConfigQuery, error.detail};
        case audio::AudioError::Kind::OpenStream:
        case audio::AudioError::Kind::EffectMemory: return {Kind::OpenStream, error.detail};
    }
    return {Kind::Enumerate, error.detail};
}

// The kinds that wrap a lower error append its detail; the state errors are fixed sentences and
// ignore it.
std::string InputCaptureError::message() const {
    switch (kind_) {
        case Kind::NoDefault: return "no default input device available";
        case Kind::DefaultQuery: return "failed to query default input device: " + detail_;
        case Kind::Enumerate: return "failed to enumerate input devices: " + detail_;
        case Kind::ConfigQuery: return "failed to query supported input configs: " + detail_;
        case Kind::OpenStream: return "failed to open input stream: " + detail_;
        case Kind::AlreadyActive: return "input capture is already active";
        case Kind::NotActive: return "input capture is not active";
        case Kind::Empty: return "captured audio is empty";
        case Kind::WriteWav: return "failed to write WAV file: " + detail_;
        case Kind::Held:
            return "input capture holds a take whose file could not be written; stop_input_capture with another "
                   "outputFilePath writes it";
    }
    return detail_;
}

// ---- samples ----

// Signed 16-bit divides by 32767 (32767 reads 1.0, -32768 a little below -1);
// unsigned by 32768 about its midpoint, so 32768 reads 0 and 0 reads -1.
float i16_sample_to_f32(std::int16_t s) noexcept { return static_cast<float>(s) / 32767.0f; }

// The range is not symmetric: 65535 gives 32767 / 32768, about 0.99997, so the result stays below
// 1.0.
float u16_sample_to_f32(std::uint16_t s) noexcept {
    return static_cast<float>(static_cast<std::int32_t>(s) - 32768) / 32768.0f;
}

// The smaller of ten minutes of audio and the WAV limit, both whole frames. 48000 Hz with 2
// channels gives 57600000 samples. 192000 Hz with 10 channels would need 1152000000, so it is cut
// to 1073741800, the limit rounded down to a multiple of 10. Zero channels count as one.
std::uint64_t sample_cap(std::uint32_t sample_rate, std::uint16_t channels) noexcept {
    const std::uint64_t ch = std::max<std::uint16_t>(channels, 1);
    return std::min(TAKE_SECONDS * sample_rate * ch, WAV_SAMPLE_LIMIT / ch * ch);
}

// ---- configuration ----

std::optional<InputConfigRange> pick_input_range(std::vector<InputConfigRange> ranges) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const InputConfigRange& a, const InputConfigRange& b) { return a.max_rate < b.max_rate; });
    std::optional<InputConfigRange> best;
    for (const InputConfigRange& r : ranges) {
        // Format outranks rate: F32 at 48000 beats I16 at 96000, as (3, 48000) is greater than (2,
        // 96000). Because of the >=, the range the device listed last wins when both are equal.
        // Channel count plays no part. An empty list gives no range.
        if (!best || std::pair(format_preference(r.format), r.max_rate) >=
                         std::pair(format_preference(best->format), best->max_rate))
            best = r;
    }
    return best;
}

// Settles on the highest rate of the chosen range. A failed query and an empty list both come back
// as ConfigQuery, with different texts.
std::expected<InputSettings, InputCaptureError> choose_input_config(dl::DeviceLayer& layer, dl::DeviceHandle device) {
    auto ranges = layer.input_ranges(device);
    if (!ranges) return std::unexpected(InputCaptureError(InputCaptureError::Kind::ConfigQuery, ranges.error().text));
    const auto range = pick_input_range(std::move(*ranges));
    if (!range)
        return std::unexpected(
            InputCaptureError(InputCaptureError::Kind::ConfigQuery, "device reported no supported input configs"));
    return InputSettings{range->channels, range->max_rate, range->format};
}

// ---- the ring ----

CaptureRing::CaptureRing(std::size_t capacity) : data_(std::max<std::size_t>(capacity, 1), 0.0f) {}

// For the producer, which reads its own position relaxed and acquires the consumer's, so it sees a
// slot as free after the consumer is done with it. Positions count up without wrapping at the
// capacity, so their difference is the number of used slots.
std::size_t CaptureRing::free_slots() const noexcept {
    const std::uint64_t used = write_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
    return data_.size() - static_cast<std::size_t>(used);
}

// For the consumer: the samples from the read position up to `end`, in two pieces when they wrap.
// With 8 slots, a read position of 6 and an end of 11, the pieces are slots 6 to 7 and 0 to 2.
// `end` must be a write position taken by the consumer. The slots stay occupied until release_to.
std::pair<std::span<const float>, std::span<const float>> CaptureRing::readable(std::uint64_t end) const noexcept {
    const std::uint64_t begin = read_.load(std::memory_order_relaxed);
    const std::size_t n = static_cast<std::size_t>(end - begin);
    const std::size_t at = static_cast<std::size_t>(begin % data_.size());
    const std::size_t first = std::min(n, data_.size() - at);
    return {std::span<const float>(data_.data() + at, first), std::span<const float>(data_.data(), n - first)};
}

// ---- the input stream ----

void CaptureTiming::reset() noexcept {
    // NaN marks a take without an anchor. observe_capture_clock keeps trying while the offset is
    // not finite, and stop() treats such a take as unanchored.
    constexpr double QUIET_NAN = std::numeric_limits<double>::quiet_NaN();
    offset_seconds.store(QUIET_NAN);
    beat.store(QUIET_NAN);
    beats_per_second.store(QUIET_NAN);
}

// Float input is passed on unconverted and without clamping, so values beyond 1.0 are kept.
void input_data_callback(CaptureInput& input, const float* samples, std::size_t count,
                         std::int64_t instant_ns) noexcept {
    take_input(input, samples, count, instant_ns, [](float s) { return s; });
}

void input_data_callback(CaptureInput& input, const std::int16_t* samples, std::size_t count,
                         std::int64_t instant_ns) noexcept {
    take_input(input, samples, count, instant_ns, i16_sample_to_f32);
}

void input_data_callback(CaptureInput& input, const std::uint16_t* samples, std::size_t count,
                         std::int64_t instant_ns) noexcept {
    take_input(input, samples, count, instant_ns, u16_sample_to_f32);
}

// Places the first captured frame on the transport, once per take, by extrapolating from the two
// latest clock samples. Say the older is at 9.99 s and beat 19.98, the newer at 10.0 s and beat
// 20: the tempo is 2 beats per second. If the input came 5 ms before the newer sample and the take
// starts at 9.0 s, the offset is 0.995 s and the beat 19.99. When a check fails it stores nothing,
// and a later buffer tries again.
void observe_capture_clock(CaptureInput& input, std::int64_t instant_ns) noexcept {
    CaptureTiming& timing = *input.timing;
    if (std::isfinite(timing.offset_seconds.load(std::memory_order_relaxed))) return;
    // The anchor refers to the first buffer that delivered frames, even when
    // it only succeeds on a later one.
    if (!input.first_input_instant_ns) input.first_input_instant_ns = instant_ns;
    const std::int64_t input_instant = *input.first_input_instant_ns;
    const auto samples = input.transport_clock->read();
    if (!samples) return;
    const auto& [older, newer] = *samples;
    // start() raises the generation for each take it sets up, so clock samples that carry another
    // take's number cannot anchor this one.
    if (older.generation != input.generation || newer.generation != input.generation) return;
    const double dt = newer.transport_seconds - older.transport_seconds;
    // Written as a negated range so that NaN is refused as well. A transport that stands still
    // gives 0 and leaves the take unanchored for now.
    if (!(dt > 0.0 && dt <= MAX_CLOCK_SAMPLE_GAP_SECONDS)) return;
    const double beats = newer.transport_beats - older.transport_beats;
    if (!(beats > 0.0)) return;
    const double bps = beats / dt;
    if (std::isinf(bps)) return;
    std::int64_t delta_ns = 0;
    // Signed overflow is undefined, so the difference is checked before it is used.
    if (__builtin_sub_overflow(input_instant, newer.callback_instant_ns, &delta_ns)) return;
    const double delta = static_cast<double>(delta_ns) / 1e9;
    // The input instant stays that of the first delivered buffer while the clock moves on. A
    // transport that starts more than two seconds after it therefore leaves the whole take
    // unanchored.
    if (std::abs(delta) > MAX_ANCHOR_DISTANCE_SECONDS) return;
    const double offset = newer.transport_seconds + delta - input.transport_start_seconds;
    const double beat = newer.transport_beats + delta * bps;
    if (!std::isfinite(offset) || !std::isfinite(beat)) return;
    // The offset is stored last, with release, because it is the sign that an anchor exists. A
    // reader that acquires a finite offset also sees the matching beat and tempo.
    timing.beat.store(beat, std::memory_order_relaxed);
    timing.beats_per_second.store(bps, std::memory_order_relaxed);
    timing.offset_seconds.store(offset, std::memory_order_release);
}

// Formatting can throw, and an exception leaving a noexcept function would end the process, so a
// message that cannot be built is dropped.
void input_error_callback(const std::string& device_name, std::string_view text) noexcept {
    try {
        host::log_error(fmt::format("input stream error on {}: {}", device_name, text));
    } catch (...) {}
}

// Opens the stream but does not start it; the caller does that once the collector runs. The input
// moves into the receiver, which owns it from then on.
std::expected<std::unique_ptr<dl::InputStream>, InputCaptureError> build_capture_input_stream(
    dl::DeviceLayer& layer, dl::DeviceHandle device, const InputSettings& settings, CaptureInput input,
    std::string device_name) {
    std::shared_ptr<dl::InputReceiver> receiver;
    switch (settings.format) {
        case SampleFormat::F32: receiver = std::make_shared<CaptureReceiver<float>>(std::move(input)); break;
        case SampleFormat::I16: receiver = std::make_shared<CaptureReceiver<std::int16_t>>(std::move(input)); break;
        case SampleFormat::U16: receiver = std::make_shared<CaptureReceiver<std::uint16_t>>(std::move(input)); break;
        default:
            return std::unexpected(InputCaptureError(
                InputCaptureError::Kind::ConfigQuery,
                fmt::format("unsupported input sample format: {}", dl::sample_format_name(settings.format))));
    }
    auto stream = layer.open_input(device, settings, std::move(receiver),
                                   std::make_shared<InputErrorLogger>(std::move(device_name)));
    if (!stream) return std::unexpected(InputCaptureError(InputCaptureError::Kind::OpenStream, stream.error().text));
    return std::move(*stream);
}

// ---- takes ----

CaptureBuffer collect_take(CaptureRing& ring, const std::atomic<bool>& capture_active, std::uint32_t sample_rate,
                           std::uint16_t channels) {
    // Runs on the collector thread until the flag clears and the ring is empty. Audio is gathered
    // in chunks of one second, 96000 samples for 48000 Hz and 2 channels, so a long take grows
    // without copying earlier audio into a larger block.
    CaptureBuffer out;
    out.chunk_samples =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(sample_rate) * std::max<std::uint16_t>(channels, 1), 1);
    out.sample_rate = sample_rate;
    out.channels = channels;
    const auto append = [&](std::span<const float> piece) {
        while (!piece.empty()) {
            if (out.chunks.empty() || out.chunks.back().size() >= out.chunk_samples) {
                out.chunks.emplace_back();
                out.chunks.back().reserve(out.chunk_samples);
            }
            std::vector<float>& chunk = out.chunks.back();
            // Never more than the chunk's remaining room, so the insert stays within the reserved
            // space and every chunk but the last is full.
            const std::size_t n = std::min<std::size_t>(piece.size(), out.chunk_samples - chunk.size());
            chunk.insert(chunk.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
            out.total_samples += n;
            piece = piece.subspan(n);
        }
    };
    for (;;) {
        // The stream is released before the flag clears, so once it reads
        // clear every sample the producer will ever write is in the ring.
        const bool finishing = !capture_active.load(std::memory_order_acquire);
        // One position serves the whole pass: what is read and what is released end at the same
        // place, and samples written meanwhile wait for the next pass.
        const std::uint64_t end = ring.write_position();
        const auto [first, second] = ring.readable(end);
        append(first);
        append(second);
        // Comes after both pieces are copied, because the producer may overwrite released slots at
        // once.
        ring.release_to(end);
        // The second look at the write position makes sure nothing arrived during the copy; if
        // something did, one more pass collects it.
        if (finishing && ring.write_position() == end) return out;
        std::this_thread::sleep_for(COLLECT_INTERVAL);
    }
}

// Cuts the audio that ran on after the transport stopped. At 48000 Hz, with 4.0 s played and an
// offset of -0.5 s, the take keeps 4.5 s, or 216000 frames, and never more than were captured. A
// positive offset does not shorten the played time. Without an anchor there is nothing to measure
// against, so everything is kept.
std::uint64_t take_frames(std::uint64_t all_frames, std::uint32_t sample_rate, bool anchored, double played_seconds,
                          double offset_seconds) noexcept {
    if (!anchored) return all_frames;
    // Audio that came in before the transport moved sits ahead of the played time.
    const double span = std::max(played_seconds + std::max(-offset_seconds, 0.0), 0.0);
    // NaN survives the std::max above, since its comparison is false and the first argument is
    // returned. A span that is unknown or zero keeps the whole take; an infinite one gives 0,
    // which stop() reports as empty.
    if (std::isnan(span) || span == 0.0) return all_frames;
    if (std::isinf(span)) return 0;
    return std::min(numeric::round_half_away<std::uint64_t>(span * sample_rate), all_frames);
}

Placement placement(double offset_seconds, double beat, double beats_per_second, double latency_seconds,
                    double recording_offset_seconds) noexcept {
    Placement out;
    out.anchored = std::isfinite(offset_seconds);
    const double offset = out.anchored ? offset_seconds : 0.0;
    const double lat = std::isfinite(latency_seconds) ? latency_seconds : 0.0;
    const double rec = std::isfinite(recording_offset_seconds) ? recording_offset_seconds : 0.0;
    out.offset_seconds = offset - lat + rec;
    if (out.anchored) {
        const double placed = beat + (rec - lat) * beats_per_second;
        out.beat = placed;
        // Audio placed before beat 0 is given as time to trim: beat -0.02 at 2 beats per second
        // makes 0.01 s. A tempo of zero or below leaves the trim alone, which also avoids the
        // division.
        if (beats_per_second > 0.0 && placed < 0.0) out.leading_trim_seconds = -placed / beats_per_second;
    }
    return out;
}

// Writes the header and the first `frames` frames of the chunks. `frames` must not exceed what the
// buffer holds, or the header would announce more data than follows, and its bytes must fit 32
// bits. stop() ensures both before it delivers or holds a take.
std::expected<void, int> write_take_wav(file_io::TemporaryFile& file, const CaptureBuffer& buffer,
                                        std::uint64_t frames) {
    const std::uint64_t samples = frames * buffer.channels;
    const auto header = float_wav::header(buffer.channels, buffer.sample_rate, static_cast<std::uint32_t>(samples * 4),
                                          float_wav::ChannelMask::AtMostEighteenBits);
    std::vector<std::byte> out;
    out.reserve(WRITE_BUFFER_BYTES);
    out.insert(out.end(), header.begin(), header.end());
    const auto flush = [&]() -> std::expected<void, int> {
        if (out.empty()) return {};
        auto written = file.write_all(out);
        out.clear();
        return written;
    };
    std::uint64_t left = samples;
    for (const std::vector<float>& chunk : buffer.chunks) {
        if (left == 0) break;
        std::span<const float> piece(chunk.data(),
                                     static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left)));
        left -= piece.size();
        // As buffered writers do, a piece larger than the buffer goes straight
        // to the file (the samples' bytes are the file's bytes on this byte order).
        if constexpr (std::endian::native == std::endian::little) {
            if (piece.size_bytes() >= WRITE_BUFFER_BYTES) {
                // The buffer may still hold the header or earlier samples, which have to reach the
                // file before this piece.
                if (auto flushed = flush(); !flushed) return flushed;
                if (auto written = file.write_all(std::as_bytes(piece)); !written) return written;
                continue;
            }
        }
        while (!piece.empty()) {
            // At least 1 here: the buffer is flushed as soon as it has no room for another float,
            // so the loop always advances.
            const std::size_t n = std::min((WRITE_BUFFER_BYTES - out.size()) / sizeof(float), piece.size());
            float_wav::append_samples(out, piece.first(n));
            piece = piece.subspan(n);
            if (out.size() + sizeof(float) > WRITE_BUFFER_BYTES) {
                if (auto flushed = flush(); !flushed) return flushed;
            }
        }
    }
    return flush();
}

// ---- the runtime ----

InputCaptureRuntime::InputCaptureRuntime(std::shared_ptr<audio::SharedAudioState> shared,
                                         std::shared_ptr<dl::DeviceLayer> layer)
    : capture_active(std::make_shared<std::atomic<bool>>(false)),
      timing(std::make_shared<CaptureTiming>()),
      shared_(std::move(shared)),
      layer_(std::move(layer)) {}

// Joins the collector as well; destroying a std::thread that is still joinable would end the
// process.
InputCaptureRuntime::~InputCaptureRuntime() { abort(); }

// Must run before capture_active is cleared. The collector takes a clear flag as proof that no
// more samples will be written.
void InputCaptureRuntime::release_stream() {
    std::lock_guard lock(input_stream_lock_);
    input_stream_.reset();  // stops the callbacks
    input_device_name_.reset();
}

// Needs capture_active to be set already, or the collector could find it clear and finish with an
// empty take.
void InputCaptureRuntime::begin_take(std::shared_ptr<CaptureRing> ring, std::uint32_t sample_rate,
                                     std::uint16_t channels) {
    auto result = std::make_shared<std::optional<CaptureBuffer>>();
    std::thread thread;
    try {
        // The thread holds shared pointers to the ring, the flag and the result, and nothing of
        // the runtime itself, so it can outlive a slot whose handle was detached.
        thread = std::thread([ring = std::move(ring), active = capture_active, result, sample_rate, channels] {
            try {
                *result = collect_take(*ring, *active, sample_rate, channels);
            } catch (const std::bad_alloc&) {
                // An empty result: the stop reports the take as empty.
            }
        });
    } catch (const std::system_error&) {
        host::fatal("failed to spawn thread");
    }
    std::lock_guard lock(take_lock_);
    // A handle left behind is let go without waiting for it.
    if (take_slot_ && take_slot_->thread.joinable()) take_slot_->thread.detach();
    take_slot_ = TakeSlot{std::move(thread), std::move(result)};
}

// Waits for the collector and takes its buffer. The flag must be clear by now, or the join never
// returns. The join also makes the thread's result visible here. No slot and a collection that ran
// out of memory both give nullopt.
std::optional<CaptureBuffer> InputCaptureRuntime::finish_take() {
    std::lock_guard lock(take_lock_);
    if (!take_slot_) return std::nullopt;
    TakeSlot slot = std::move(*take_slot_);
    take_slot_.reset();
    if (slot.thread.joinable()) slot.thread.join();
    if (!*slot.result) return std::nullopt;
    return std::move(**slot.result);
}

// Sets a take up in a fixed order: choose the device, reset the shared figures, open the stream,
// set the flag, start the collector, then start the stream. Failures before the flag is set need
// no take ended; a failing stream start undoes the rest.
std::expected<void, InputCaptureError> InputCaptureRuntime::start(const StartOptions& options) {
    using Kind = InputCaptureError::Kind;
    if (capture_active->load()) return std::unexpected(InputCaptureError(Kind::AlreadyActive));
    // A held take is the only copy of its audio, and a new take that also failed to write would
    // replace it.
    if (held_) return std::unexpected(InputCaptureError(Kind::Held));
    auto device = devices::find_host_device(*layer_, dl::Direction::Input, options.device_id);
    if (!device) return std::unexpected(InputCaptureError::from_device_lookup(device.error()));
    auto config = choose_input_config(*layer_, device->device);
    if (!config) return std::unexpected(config.error());

    shared_->capture_clock_publish.store(false);
    timing->reset();
    recording_offset_seconds = options.recording_offset_ms / 1000.0;
    // NaN stands for an unknown latency, which placement() counts as 0.
    latency_seconds = std::numeric_limits<double>::quiet_NaN();
    transport_start_seconds = options.transport_start_seconds.value_or(shared_->transport_seconds.load());
    shared_->capture_played_seconds.store(0.0);

    const std::uint64_t ch = std::max<std::uint16_t>(config->channels, 1);
    // Room for two seconds, 192000 samples for 48000 Hz and 2 channels, to bridge times when the
    // collector is slow to run.
    auto ring = std::make_shared<CaptureRing>(
        static_cast<std::size_t>(std::max<std::uint64_t>(2 * config->sample_rate * ch, 1)));
    // fetch_add returns the former value, so the 1 is added again to get the number this take is
    // known by.
    const std::uint64_t generation = shared_->transport_clock->generation.fetch_add(1) + 1;

    CaptureInput input;
    input.capture_active = capture_active;
    input.input_dropped_frames = shared_->input_dropped_frames;
    input.transport_clock = shared_->transport_clock;
    input.timing = timing;
    input.sample_cap = sample_cap(config->sample_rate, config->channels);
    input.generation = generation;
    input.transport_start_seconds = transport_start_seconds;
    input.channels = config->channels;
    input.ring = ring;
    auto stream = build_capture_input_stream(*layer_, device->device, *config, std::move(input), device->name);
    if (!stream) return std::unexpected(stream.error());

    // Reset after the stream has opened, so a failed open leaves the former count, and before the
    // flag is set, so no drop of this take is lost.
    shared_->input_dropped_frames->store(0);
    capture_active->store(true);
    shared_->capture_clock_publish.store(true);
    begin_take(std::move(ring), config->sample_rate, config->channels);
    // The collector already runs at this point, so the first buffer is drained without delay. On
    // failure the new stream is still held locally, where end_running_take does not reach it,
    // hence the separate reset.
    if (auto started = (*stream)->start(); !started) {
        end_running_take();
        stream->reset();
        return std::unexpected(InputCaptureError(Kind::OpenStream, started.error().text));
    }
    device_latency::LayerLatency provider(*layer_);
    const auto input_key = layer_->device_key(device->device);
    const auto in = device_latency::reported_latency_seconds(provider, {device->name, input_key}, true);
    std::optional<double> out;
    if (const auto output_name = shared_->device_name())
        out = device_latency::reported_latency_seconds(provider, {*output_name, options.output_device_key}, false);
    // One known side is enough, with the other counting as 0: an input latency of 0.012 s and no
    // output figure give 0.012 s. With neither, the value stays NaN.
    if (in || out) latency_seconds = in.value_or(0.0) + out.value_or(0.0);

    // Declared before the lock, so it is destroyed after the lock is released and an older stream
    // is torn down outside it.
    std::unique_ptr<dl::InputStream> previous;
    std::lock_guard lock(input_stream_lock_);
    previous = std::exchange(input_stream_, std::move(*stream));
    input_device_name_ = device->name;
    return {};
}

// The order matters: the stream goes first, then the flag clears, and only then can the join
// inside finish_take return. It does no harm when no take runs.
void InputCaptureRuntime::end_running_take() {
    release_stream();
    capture_active->store(false);
    shared_->capture_clock_publish.store(false);
    (void)finish_take();
}

// Unlike a failed stop(), this discards the audio for good, a held take included.
void InputCaptureRuntime::abort() {
    end_running_take();
    held_.reset();
}

std::expected<TakeReport, InputCaptureError> InputCaptureRuntime::stop(const std::string& output_path) {
    using Kind = InputCaptureError::Kind;
    if (!capture_active->load() && !held_) return std::unexpected(InputCaptureError(Kind::NotActive));
    // The file is made ready while the take still runs: a path that cannot
    // be written fails here and the take goes on.
    auto prepared = prepare_take_file(output_path);
    if (!prepared) return std::unexpected(prepared.error());
    if (held_) {
        // Writing failed before: the stopped take goes to this path; it stays
        // held until one write succeeds.
        if (auto delivered = deliver_take(*prepared, held_->buffer, held_->report.frames); !delivered)
            return std::unexpected(delivered.error());
        // Copied out first, because the reset destroys the held report along with its buffer.
        const TakeReport report = held_->report;
        held_.reset();
        return report;
    }

    // From here the take is over whatever happens next: the stream is gone before the flag clears,
    // which lets the collector drain the ring and finish.
    release_stream();
    capture_active->store(false);
    shared_->capture_clock_publish.store(false);
    TakeReport report;
    report.transport_start_seconds = transport_start_seconds;
    report.transport_end_seconds = shared_->transport_seconds.load();
    const double played = shared_->capture_played_seconds.load();

    auto buffer = finish_take();
    if (!buffer || buffer->sample_rate == 0 || buffer->total_samples == 0 || buffer->channels == 0)
        return std::unexpected(InputCaptureError(Kind::Empty));
    // Acquire pairs with the release store in observe_capture_clock, so the beat and tempo read
    // further down belong to this offset.
    const double offset = timing->offset_seconds.load(std::memory_order_acquire);
    const std::uint64_t frames = take_frames(buffer->total_samples / buffer->channels, buffer->sample_rate,
                                             std::isfinite(offset), played, offset);
    if (frames == 0) return std::unexpected(InputCaptureError(Kind::Empty));
    // The cap keeps takes within WAV's 32-bit sizes; this only guards it.
    const std::uint64_t data_bytes = frames * buffer->channels * sizeof(float);
    if (data_bytes > WAV_DATA_BYTE_LIMIT)
        return std::unexpected(
            write_error(fmt::format("take data of {} bytes exceeds the WAV size limit", data_bytes)));
    report.channels = buffer->channels;
    report.sample_rate = buffer->sample_rate;
    report.frames = frames;
    report.placement = placement(offset, timing->beat.load(), timing->beats_per_second.load(), latency_seconds,
                                 recording_offset_seconds);
    if (auto delivered = deliver_take(*prepared, *buffer, frames); !delivered) {
        // The buffer is the only copy of the audio: keep it for another stop.
        held_ = HeldTake{std::move(*buffer), report};
        // The caller gets the error although the capture has ended. Until another stop() succeeds
        // or abort() drops the take, start() answers Held.
        return std::unexpected(delivered.error());
    }
    return report;
}

}  // namespace input_capture
