#pragma once
// The audio device layer: the one interface through which the sidecar asks
// the platform about devices and runs streams. Two implementations exist:
// the system layer over libpulse (pulse_device) and our own timer-paced null
// device (null_device) for machines without audio and for deterministic tests.
// Every failure is a LayerError whose text is one of the fixed texts below;
// those texts reach clients inside device error messages.
//
// Threads: every query and stream start/stop runs on the host loop thread.
// A running stream calls its renderer on the layer's audio thread and its
// error sink on a layer thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device_layer {

enum class Direction { Output, Input };

struct LayerError {
    std::string text;
};

// The texts of the device layer's failures, by kind.
inline constexpr std::string_view DEVICE_GONE_TEXT =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view INVALID_QUERY_TEXT =
    "Invalid argument passed to the backend. For example, this happens when trying to read capture capabilities "
    "when the device does not support it.";
inline constexpr std::string_view CONFIG_NOT_SUPPORTED_TEXT =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view INVALID_BUILD_TEXT =
    "The requested device does not support this capability (invalid argument)";
inline constexpr std::string_view STREAM_ID_OVERFLOW_TEXT = "Adding a new stream ID would cause an overflow";
inline constexpr std::string_view DEVICE_GONE_AT_START_TEXT =
    "the device associated with the stream is no longer available";

// "A backend-specific error has occurred: {}" with the platform's description.
LayerError platform_failure(std::string_view description);
LayerError layer_error(std::string_view fixed_text);

// A device as enumerated: its position in the layer's list, and whether it
// was obtained as the system default of a direction.
struct DeviceHandle {
    std::uint32_t index = 0;
    bool is_default = false;
    friend bool operator==(const DeviceHandle&, const DeviceHandle&) = default;
};

// One supported output configuration: channel count and an inclusive rate range (Hz).
struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
};

// Sample formats a device may offer, named in messages as written here.
enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };
std::string_view sample_format_name(SampleFormat format) noexcept;

// One supported input configuration: channels, an inclusive rate range (Hz)
// and the sample format the device delivers.
struct InputConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// An input stream's settings; the buffer size is always the layer's default.
struct InputSettings {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

struct StreamSettings {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::optional<std::uint32_t> fixed_buffer_frames;  // none: the layer's default buffer
};

// Runs on the layer's audio thread once per buffer: `samples` interleaved
// f32 values to fill, and the buffer's instant in nanoseconds of
// CLOCK_MONOTONIC: when the buffer is due on the device's clock (the null
// device's callback time; the system layer's stream clock, which passes
// over a sound server's bursts of requests).
class OutputRenderer {
public:
    virtual ~OutputRenderer() = default;
    virtual void render(float* out, std::size_t samples, std::int64_t instant_ns) noexcept = 0;
};

// Runs on the layer's input thread once per delivered buffer: `samples`
// interleaved values of the stream's sample format (only F32, I16 and U16
// streams are built), and the buffer's callback instant in nanoseconds of
// CLOCK_MONOTONIC, taken at callback entry.
class InputReceiver {
public:
    virtual ~InputReceiver() = default;
    virtual void receive(const void* samples, std::size_t count, std::int64_t instant_ns) noexcept = 0;
};

// Runs on a layer thread when a running stream fails or its device goes away,
// when the platform moved the stream to another device, or when a device of
// the stream's direction came or went (the ids derived from the names may
// have changed). The last two may run on the thread that renders.
class StreamErrorSink {
public:
    virtual ~StreamErrorSink() = default;
    virtual void stream_error(std::string_view text) noexcept = 0;
    virtual void stream_moved() noexcept {}
    virtual void devices_changed() noexcept {}
};

// A built and playing stream. Destroying it stops the stream and releases
// it; no callback runs after the destructor returns, but for one the layer
// gave up waiting for (a renderer held past the layer's bound), which ends
// with the renderer and sink it uses kept alive.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    // The buffer size the stream actually runs with.
    virtual std::uint32_t buffer_frames() const noexcept = 0;
    // The key (see DeviceLayer::device_key) of the device the stream plays
    // on now; none when the layer does not know.
    virtual std::optional<std::string> device_key() const { return std::nullopt; }
};

// A built input stream, stopped until started. Destroying it stops and
// releases it; no callback runs after the destructor returns.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual std::expected<void, LayerError> start() = 0;
};

class DeviceLayer {
public:
    virtual ~DeviceLayer() = default;

    // Every device in the layer's order, enumerated afresh. Handles are valid
    // for the latest enumeration only: a handle kept across a new one may
    // name another device (or none) once devices came or went.
    virtual std::expected<std::vector<DeviceHandle>, LayerError> devices() = 0;
    virtual bool supports(DeviceHandle device, Direction direction) = 0;
    virtual std::expected<std::string, LayerError> device_name(DeviceHandle device) = 0;
    // What the platform itself calls a device of the latest enumeration,
    // stable while it exists; none when the layer has no such name.
    virtual std::optional<std::string> device_key(DeviceHandle) { return std::nullopt; }
    // The system default device of a direction among the devices of the
    // latest enumeration (it does not enumerate); an error when there is none.
    virtual std::expected<DeviceHandle, LayerError> default_device(Direction direction) = 0;
    // Supported output configurations, and the default output configuration's rate.
    virtual std::expected<std::vector<ConfigRange>, LayerError> output_ranges(DeviceHandle device) = 0;
    virtual std::expected<std::uint32_t, LayerError> default_output_rate(DeviceHandle device) = 0;

    // Builds an f32 output stream with the settings and starts it. The stream
    // keeps the renderer and the sink alive while it exists.
    virtual std::expected<std::unique_ptr<OutputStream>, LayerError> open_output(
        DeviceHandle device, const StreamSettings& settings, std::shared_ptr<OutputRenderer> renderer,
        std::shared_ptr<StreamErrorSink> errors) = 0;

    // Supported input configurations of a device.
    virtual std::expected<std::vector<InputConfigRange>, LayerError> input_ranges(DeviceHandle device) = 0;
    // Builds an input stream with the settings, not yet started. The stream
    // keeps the receiver and the sink alive while it exists.
    virtual std::expected<std::unique_ptr<InputStream>, LayerError> open_input(
        DeviceHandle device, const InputSettings& settings, std::shared_ptr<InputReceiver> receiver,
        std::shared_ptr<StreamErrorSink> errors) = 0;

    // Latency facts for placing recorded takes (device_latency): the layer's
    // nominal rate of a device and the latency in frames of a stream of that
    // direction open on it (an output's beyond the instants its renderer is
    // given); none when unknown.
    virtual std::optional<double> nominal_rate(DeviceHandle device) = 0;
    virtual std::optional<std::uint32_t> stream_latency_frames(DeviceHandle device, Direction direction) = 0;

    // Every wait on the platform until the next call ends by this instant at
    // the latest (none: each wait has only its own bound), so that one
    // request asking several questions is answered in time.
    virtual void set_request_deadline(std::optional<std::chrono::steady_clock::time_point>) {}

    // Whether a wait on the platform ran out and it has not answered since
    // (a sound server stopped): what fails now may be done again once this
    // turns false. Asks nothing and waits for nothing.
    virtual bool awaiting_server() { return false; }
};

// Sets a layer's request deadline for a scope; within a scope of this
// thread that set one already, the outer deadline holds.
class RequestDeadline {
public:
    RequestDeadline(DeviceLayer& layer, std::chrono::milliseconds limit) : layer_(layer) {
        if (depth_++ == 0) layer_.set_request_deadline(std::chrono::steady_clock::now() + limit);
    }
    ~RequestDeadline() {
        if (--depth_ == 0) layer_.set_request_deadline(std::nullopt);
    }
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

private:
    static inline thread_local int depth_ = 0;
    DeviceLayer& layer_;
};

// The most one device request may wait on the platform in all: clients are
// answered within 5 s whatever the sound server does.
inline constexpr std::chrono::milliseconds REQUEST_LIMIT{4500};

// Now on CLOCK_MONOTONIC, in nanoseconds: the clock of callback instants.
std::int64_t monotonic_ns() noexcept;

// ORVO_AUDIO_HOST_AUDIO_BACKEND: "system" (also when unset) or "null".
enum class Backend { System, Null };
std::expected<Backend, std::string> backend_from_env(const std::optional<std::string>& value);

// The layer for a backend: PulseAudio (pulse_device) or the standard null device.
std::shared_ptr<DeviceLayer> make_layer(Backend backend);

}  // namespace device_layer
