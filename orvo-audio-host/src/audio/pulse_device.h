#pragma once
// The system device layer over libpulse's asynchronous API (PulseAudio, and
// PipeWire's PulseAudio server).
//
// Devices are the server's sinks (outputs) and sources (inputs, monitors
// included), keyed by the server's own names and named by their
// descriptions (a blank one by the server's name), so two sinks of one
// description stay two devices. Sinks, then sources, are in the byte order
// of the server's names, which do not change with plugging or restarts.
// Each output offers one range, 8000..192000 Hz, which the server converts
// from, and the sink's own rate as its default; an input offers only its
// source's own rate, for f32, i16 and i32.
//
// Threads and waits: every libpulse object lives on one main loop, run by a
// thread of this layer; request threads post work to it and wait on a
// condition of their own with a deadline, never on a lock the loop thread
// holds inside libpulse. Queries share one connection kept between
// requests (made again once it failed); each stream has a connection and
// a loop thread of its own, on which its callbacks run (the render thread).
// A server that does not answer within 3 s (or by the request's deadline,
// when sooner) means no device; a loop that did not answer is left behind
// and the next request starts a new one. After a server did not answer, one
// connection attempt goes on on the query loop: until it connects (the
// server continued) or fails (the server is gone), lists and opens wait for
// it at most a quarter of a second and answer as when no server answers,
// so requests queued behind one that waited do not each wait again.
//
// Connections do without shared memory: libpulse 16 loops for ever in
// pa_pstream_unlink when a connection dies while the server's offer of a
// shared ring buffer is still pending, and the server makes no offer to a
// client without shared memory.
//
// A stream that fails reports once to its sink and calls nothing more; a
// stream the server moves tells its sink, and `device_key` names the sink
// it plays on now. An output also tells its sink when a sink comes, goes or
// changes (the ids of the others may change with it). Destroying a stream
// waits for its loop at most a second.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/device_layer.h"

namespace pulse_device {

// How long a server may take to answer before it counts as none.
inline constexpr std::chrono::milliseconds SERVER_ANSWER_LIMIT{3000};

struct Device {
    std::string key;   // the server's sink or source name
    std::string name;  // its description
    device_layer::Direction direction = device_layer::Direction::Output;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;   // the device's own sample rate
    std::uint32_t index = 0;  // the server's index of the sink or source
};

// What one enumeration found.
struct Snapshot {
    std::vector<Device> devices;  // sinks first, then sources, in the server's order
    std::string default_sink;
    std::string default_source;
};

// A sink or source name as a stream's loop thread hands it on, copied
// without allocating. PulseAudio keeps names to 128 bytes, PipeWire does
// not; a name longer than the room is handed on as TOO_LONG, so that it
// never matches a device it merely shares a prefix with, and with the
// server's index of the device, by which a control thread looks it up.
struct KeyText {
    static constexpr std::size_t ROOM = 1024;
    std::array<char, ROOM> bytes{};
    std::uint16_t length = 0;
    bool fits = true;
    std::optional<std::uint32_t> index;  // the device's, when known

    // A key no device has (device names hold no NUL): the stream is taken to
    // play on a device other than any named, never as playing where it was.
    static inline const std::string TOO_LONG{"\0name too long", 14};

    static KeyText of(const char* name) noexcept;
    static KeyText of(const char* name, std::uint32_t index) noexcept;
    std::string text() const;
};

// The server's names of the devices of the latest enumeration by index, for
// a stream whose device's name was too long to hand on. Control threads.
class NamesByIndex {
public:
    void replace(const std::vector<Device>& devices);
    std::optional<std::string> find(device_layer::Direction direction, std::uint32_t index);

private:
    std::mutex mutex_;
    std::vector<Device> devices_;
};

class Loop;
struct Session;
template <class T>
class Pending;

// The deadline of the request being answered, shared with the streams.
struct DeadlineBox {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> request;
    // The request's deadline, or SERVER_ANSWER_LIMIT from now when sooner.
    std::chrono::steady_clock::time_point until();
};
struct StreamEntry;

class PulseLayer final : public device_layer::DeviceLayer {
public:
    PulseLayer();
    ~PulseLayer() override;

    std::expected<std::vector<device_layer::DeviceHandle>, device_layer::LayerError> devices() override;
    bool supports(device_layer::DeviceHandle device, device_layer::Direction direction) override;
    std::expected<std::string, device_layer::LayerError> device_name(device_layer::DeviceHandle device) override;
    std::optional<std::string> device_key(device_layer::DeviceHandle device) override;
    std::expected<device_layer::DeviceHandle, device_layer::LayerError> default_device(
        device_layer::Direction direction) override;
    std::expected<std::vector<device_layer::ConfigRange>, device_layer::LayerError> output_ranges(
        device_layer::DeviceHandle device) override;
    std::expected<std::uint32_t, device_layer::LayerError> default_output_rate(
        device_layer::DeviceHandle device) override;
    std::expected<std::unique_ptr<device_layer::OutputStream>, device_layer::LayerError> open_output(
        device_layer::DeviceHandle device, const device_layer::StreamSettings& settings,
        std::shared_ptr<device_layer::OutputRenderer> renderer,
        std::shared_ptr<device_layer::StreamErrorSink> errors) override;
    std::expected<std::vector<device_layer::InputConfigRange>, device_layer::LayerError> input_ranges(
        device_layer::DeviceHandle device) override;
    std::expected<std::unique_ptr<device_layer::InputStream>, device_layer::LayerError> open_input(
        device_layer::DeviceHandle device, const device_layer::InputSettings& settings,
        std::shared_ptr<device_layer::InputReceiver> receiver,
        std::shared_ptr<device_layer::StreamErrorSink> errors) override;
    std::optional<double> nominal_rate(device_layer::DeviceHandle device) override;
    std::optional<std::uint32_t> stream_latency_frames(device_layer::DeviceHandle device,
                                                       device_layer::Direction direction) override;
    void set_request_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
    bool awaiting_server() override;

    // Connections made to the server so far (queries and streams).
    std::uint64_t connections_made() const noexcept;

private:
    std::chrono::steady_clock::time_point deadline() const;
    std::optional<Device> device_of(device_layer::DeviceHandle device);
    void remember(const std::shared_ptr<StreamEntry>& entry);
    // Builds a prepared stream by the request's deadline and remembers it.
    std::expected<void, device_layer::LayerError> start(const std::shared_ptr<StreamEntry>& entry);
    // Under lock_: a wait for the server ran out; begins the attempt.
    void note_silence();
    // False while the attempt begun after a silence is pending.
    bool server_may_answer(std::chrono::steady_clock::time_point until);

    std::mutex lock_;  // never held while waiting on the server
    std::shared_ptr<Loop> query_loop_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<Pending<bool>> silence_;  // the attempt (true: connected)
    Snapshot snapshot_;
    std::shared_ptr<DeadlineBox> deadline_box_;
    std::shared_ptr<NamesByIndex> names_by_index_;
    std::vector<std::weak_ptr<StreamEntry>> streams_;
};

}  // namespace pulse_device
