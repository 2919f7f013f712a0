#pragma once
// Input capture: recorded takes from an input device.
//
// The real-time half: the input stream's configuration (the preferred sample
// format at its highest rate), the capture ring (single producer, single
// consumer, two seconds), the per-take state the input stream owns
// (CaptureInput), the data callback that copies whole frames into the ring
// and counts what did not fit, and the anchoring of the take on the
// transport clock that the output callback publishes.
//
// The take half (InputCaptureRuntime, host loop thread): start and stop, the
// collector thread that drains the ring every 2 ms into one-second chunks,
// the trimming of the take, the 32-bit float WAV file (written to a
// temporary file prepared before the take ends, synced and moved into
// place) and the placement of the take on the timeline.
//
// Threads: the data callback runs on the device layer's input thread and
// never allocates or waits; the error callback only logs; the collector is
// the ring's only consumer; everything else runs on the host loop.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "audio/device_layer.h"
#include "support/file_io.h"

namespace input_capture {

using device_layer::InputConfigRange;
using device_layer::InputSettings;
using device_layer::SampleFormat;

class InputCaptureError {
public:
    enum class Kind : std::uint8_t {
        NoDefault,      // "no default input device available"
        DefaultQuery,   // "failed to query default input device: {}"
        Enumerate,      // "failed to enumerate input devices: {}"
        ConfigQuery,    // "failed to query supported input configs: {}"
        OpenStream,     // "failed to open input stream: {}"
        AlreadyActive,  // "input capture is already active"
        NotActive,      // "input capture is not active"
        Empty,          // "captured audio is empty"
        WriteWav,       // "failed to write WAV file: {}"
        Held,           // "input capture holds a take whose file could not be written; ..."
    };

    InputCaptureError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    // Device lookup failures keep their variant and text.
    static InputCaptureError from_device_lookup(const audio::AudioError& error);

    Kind kind() const noexcept { return kind_; }
    std::string message() const;
    friend bool operator==(const InputCaptureError&, const InputCaptureError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

// ---- samples ----

float i16_sample_to_f32(std::int16_t s) noexcept;
float u16_sample_to_f32(std::uint16_t s) noexcept;

// The most samples one take accepts: ten minutes, and never more than a WAV
// file's 32-bit sizes can describe (whole frames).
std::uint64_t sample_cap(std::uint32_t sample_rate, std::uint16_t channels) noexcept;

// ---- configuration ----

// The range with the greatest (format preference, maximum rate) after a
// stable sort by maximum rate; among equals the last. Preference: F32 3,
// I16 2, U16 1, others 0. None for an empty list.
std::optional<InputConfigRange> pick_input_range(std::vector<InputConfigRange> ranges);
// The stream configuration of a device: the picked range's channels and
// maximum rate, with its format.
std::expected<InputSettings, InputCaptureError> choose_input_config(device_layer::DeviceLayer& layer,
                                                                    device_layer::DeviceHandle device);

// ---- the ring ----

// Lock-free ring of f32 samples with one producer and one consumer. Positions
// count samples written and read since creation.
class CaptureRing {
public:
    explicit CaptureRing(std::size_t capacity);
    std::size_t capacity() const noexcept { return data_.size(); }

    // Producer: free slots (reads the consumer's position afresh).
    std::size_t free_slots() const noexcept;
    // Producer: writes `count` converted samples (count <= free_slots()),
    // in two parts when the write wraps, then publishes them.
    template <class Convert>
    void write(std::size_t count, Convert convert) noexcept {
        const std::uint64_t at = write_.load(std::memory_order_relaxed);
        const std::size_t start = static_cast<std::size_t>(at % data_.size());
        const std::size_t first = std::min(count, data_.size() - start);
        float* out = data_.data();
        for (std::size_t i = 0; i < first; ++i) out[start + i] = convert(i);
        for (std::size_t i = first; i < count; ++i) out[i - first] = convert(i);
        write_.store(at + count, std::memory_order_release);
    }

    // Consumer.
    std::uint64_t write_position() const noexcept { return write_.load(std::memory_order_acquire); }
    std::uint64_t read_position() const noexcept { return read_.load(std::memory_order_relaxed); }
    // The samples in [read position, end) as up to two contiguous pieces.
    std::pair<std::span<const float>, std::span<const float>> readable(std::uint64_t end) const noexcept;
    void release_to(std::uint64_t position) noexcept { read_.store(position, std::memory_order_release); }

private:
    std::vector<float> data_;
    alignas(64) std::atomic<std::uint64_t> write_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
};

// ---- the input stream ----

// A take's anchor on the transport, NaN until anchored. Written only by the
// data callback between the stream's build and its release.
struct CaptureTiming {
    std::atomic<double> offset_seconds{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<double> beat{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<double> beats_per_second{std::numeric_limits<double>::quiet_NaN()};

    void reset() noexcept;
    bool anchored() const noexcept { return std::isfinite(offset_seconds.load()); }
};

// One take's state, owned by the input stream.
struct CaptureInput {
    std::optional<std::int64_t> first_input_instant_ns;
    std::shared_ptr<std::atomic<bool>> capture_active;
    std::shared_ptr<std::atomic<std::uint64_t>> input_dropped_frames;
    std::shared_ptr<audio::TransportClock> transport_clock;
    std::shared_ptr<CaptureTiming> timing;
    std::uint64_t sample_cap = 0;
    std::uint64_t accepted_samples = 0;
    std::uint64_t generation = 0;
    double transport_start_seconds = 0.0;
    std::uint16_t channels = 1;
    std::shared_ptr<CaptureRing> ring;
};

// The data callback for each sample type: whole frames into the ring while
// capture is active, drops counted, the take anchored once.
void input_data_callback(CaptureInput& input, const float* samples, std::size_t count,
                         std::int64_t instant_ns) noexcept;
void input_data_callback(CaptureInput& input, const std::int16_t* samples, std::size_t count,
                         std::int64_t instant_ns) noexcept;
void input_data_callback(CaptureInput& input, const std::uint16_t* samples, std::size_t count,
                         std::int64_t instant_ns) noexcept;
// Anchors the take from the two newest clock samples of its generation.
void observe_capture_clock(CaptureInput& input, std::int64_t instant_ns) noexcept;
// Logs "input stream error on {device}: {text}"; changes nothing else.
void input_error_callback(const std::string& device_name, std::string_view text) noexcept;

// The stopped input stream for the settings, with the callbacks above.
std::expected<std::unique_ptr<device_layer::InputStream>, InputCaptureError> build_capture_input_stream(
    device_layer::DeviceLayer& layer, device_layer::DeviceHandle device, const InputSettings& settings,
    CaptureInput input, std::string device_name);

// ---- takes ----

struct CaptureBuffer {
    std::vector<std::vector<float>> chunks;  // every chunk but the last holds chunk_samples
    std::uint64_t chunk_samples = 1;
    std::uint64_t total_samples = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// The collector's loop: drains the ring every 2 ms until capture is inactive
// and the ring is empty. Throws std::bad_alloc when a chunk cannot be had.
CaptureBuffer collect_take(CaptureRing& ring, const std::atomic<bool>& capture_active, std::uint32_t sample_rate,
                           std::uint16_t channels);

// Frames of a take to keep: anchored takes are trimmed to the transport time
// played during them (plus the part before the transport moved, -offset);
// unanchored takes, and a played time of 0, keep every frame.
std::uint64_t take_frames(std::uint64_t all_frames, std::uint32_t sample_rate, bool anchored, double played_seconds,
                          double offset_seconds) noexcept;

struct Placement {
    double offset_seconds = 0.0;
    std::optional<double> beat;  // none when not anchored
    double leading_trim_seconds = 0.0;
    bool anchored = false;
};
Placement placement(double offset_seconds, double beat, double beats_per_second, double latency_seconds,
                    double recording_offset_seconds) noexcept;

// Writes the 68-byte float WAV header and the first `frames` frames of the
// take through an 8192-byte buffer; the error is errno.
std::expected<void, int> write_take_wav(file_io::TemporaryFile& file, const CaptureBuffer& buffer,
                                        std::uint64_t frames);

struct TakeReport {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint64_t frames = 0;
    Placement placement;
    double transport_start_seconds = 0.0;
    double transport_end_seconds = 0.0;
};

struct StartOptions {
    std::optional<std::string> device_id;           // none: the default input device
    std::optional<double> transport_start_seconds;  // none: the transport position now
    double recording_offset_ms = 0.0;
    // The key of the device the output stream plays on (none: no stream, or
    // a layer without keys): its latency is looked up by it, not by a name
    // two devices may share.
    std::optional<std::string> output_device_key;
};

class InputCaptureRuntime {
public:
    InputCaptureRuntime(std::shared_ptr<audio::SharedAudioState> shared,
                        std::shared_ptr<device_layer::DeviceLayer> layer);
    // Aborts a running take.
    ~InputCaptureRuntime();
    InputCaptureRuntime(const InputCaptureRuntime&) = delete;
    InputCaptureRuntime& operator=(const InputCaptureRuntime&) = delete;

    // Starts a take on the device; state changed before a failing step
    // stays changed, but no take is active then. Refused while a take is
    // held: it may be the only copy of a recording.
    std::expected<void, InputCaptureError> start(const StartOptions& options);
    // Ends the take and writes it at `output_path`. A file that cannot be
    // prepared fails before the take ends. A take whose file cannot be
    // written is held, stopped, until a stop writes it at its own path; only
    // an abort (shutdown) discards it.
    std::expected<TakeReport, InputCaptureError> stop(const std::string& output_path);
    // Ends and discards a running or held take: no file, no report.
    void abort();

    bool active() const noexcept { return capture_active->load(); }

    const std::shared_ptr<std::atomic<bool>> capture_active;
    const std::shared_ptr<CaptureTiming> timing;
    // Host loop thread.
    double transport_start_seconds = 0.0;
    double latency_seconds = std::numeric_limits<double>::quiet_NaN();
    double recording_offset_seconds = 0.0;

private:
    struct TakeSlot {
        std::thread thread;
        std::shared_ptr<std::optional<CaptureBuffer>> result;  // empty: the collector failed
    };
    void begin_take(std::shared_ptr<CaptureRing> ring, std::uint32_t sample_rate, std::uint16_t channels);
    // Joins the collector; none when there was none or it failed.
    std::optional<CaptureBuffer> finish_take();
    void release_stream();
    // Stops the running take and drops its samples; a held take stays.
    void end_running_take();

    std::shared_ptr<audio::SharedAudioState> shared_;
    std::shared_ptr<device_layer::DeviceLayer> layer_;
    std::mutex input_stream_lock_;  // "input stream lock"
    std::optional<std::string> input_device_name_;
    std::unique_ptr<device_layer::InputStream> input_stream_;
    std::mutex take_lock_;  // "capture writer lock"
    std::optional<TakeSlot> take_slot_;
    // Host loop thread: the stopped take and its report, kept when writing failed.
    struct HeldTake {
        CaptureBuffer buffer;
        TakeReport report;
    };
    std::optional<HeldTake> held_;
};

}  // namespace input_capture
