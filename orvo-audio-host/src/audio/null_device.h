#pragma once
// Our own device layer for machines without audio: devices described by a
// setup record, and output streams run by one thread per stream that calls
// the renderer on absolute CLOCK_MONOTONIC deadlines, one period apart. A
// late wake-up skips the periods it missed, as hardware would. The buffer is
// allocated when the stream is built; the thread never allocates.
//
// Input streams run the same way: each period the thread writes the setup's
// input signal, in the stream's sample format, into a buffer and hands it to
// the receiver.
//
// Test hooks change the devices, delay or hold the callbacks (gap, stall),
// report stream errors, unplug a device, and make queries or builds fail.
// The standard setup (ORVO_AUDIO_HOST_AUDIO_BACKEND=null) has one stereo
// output device and one stereo input device.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/device_layer.h"

namespace null_device {

using device_layer::ConfigRange;
using device_layer::InputConfigRange;

// The value (-1..1) an input device delivers on a channel at a frame.
using InputSignal = std::function<float(std::uint16_t channel, std::uint64_t frame, std::uint32_t sample_rate)>;

// The standard input signal: 440 Hz sines, amplitude 0.25 on channel 0 and
// half of the previous channel's on each further channel.
float standard_input_signal(std::uint16_t channel, std::uint64_t frame, std::uint32_t sample_rate);

struct NullDevice {
    std::optional<std::string> name;  // none: reading the name fails
    bool output = true;
    bool input = false;
    std::vector<ConfigRange> ranges;             // supported output configurations
    std::optional<std::string> ranges_failure;   // the configuration query fails with this description
    std::vector<InputConfigRange> input_ranges;  // supported input configurations
    std::optional<std::uint32_t> default_rate;   // none: the default configuration query fails
    std::uint32_t min_buffer_frames = 16;        // fixed buffer sizes the device accepts
    std::uint32_t max_buffer_frames = 8192;
    bool unplugged = false;  // gone from the list; its streams have failed
};

struct NullSetup {
    std::vector<NullDevice> devices;
    std::optional<std::size_t> default_output;  // index into devices; none: no default
    std::optional<std::size_t> default_input;
    std::optional<std::string> enumeration_failure;
    std::optional<std::string> build_failure;             // building a stream fails with this description
    std::optional<std::string> play_failure;              // starting a built stream fails with this description
    std::optional<std::uint32_t> replaced_buffer_frames;  // the layer runs fixed sizes at this size instead
    std::uint32_t default_buffer_frames = 512;            // the buffer size when none is fixed
    InputSignal input_signal = standard_input_signal;
};

// "Null Output": 2 channels at 44100, 48000 or 96000 Hz, default 48000;
// "Null Input": an input device without output configurations, 2 channels
// of f32 at 48000 Hz.
NullSetup standard_setup();

// One running null stream's hooks, shared between the layer and its thread.
struct StreamControl {
    std::string device_name;
    device_layer::Direction direction = device_layer::Direction::Output;
    std::atomic<std::int64_t> gap_ns{0};  // taken once: the next callback comes this much later
    std::atomic<bool> stalled{false};     // no callbacks while set
    std::atomic<bool> failed{false};      // no callbacks after a failure
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<int> thread_id{0};  // the stream thread's kernel id, once it runs
};

class NullDeviceLayer final : public device_layer::DeviceLayer {
public:
    explicit NullDeviceLayer(NullSetup setup = standard_setup());

    // ---- test hooks (control threads) ----
    void change_setup(const std::function<void(NullSetup&)>& edit);
    // The next callback of every running stream comes `pause` after its deadline.
    void gap(std::chrono::nanoseconds pause);
    // Holds (true) or releases (false) the callbacks of every running stream.
    void stall(bool on);
    // While set, the layer says its server does not answer (awaiting_server).
    void silence(bool on);
    // Every running stream on devices with this name reports the error text
    // (the stream keeps running).
    void report_error(const std::string& device_name, const std::string& text);
    // The devices with this name leave the list; their streams stop calling
    // back and report the device-gone error. replug brings them back.
    void unplug(const std::string& device_name);
    void replug(const std::string& device_name);
    // Streams built and not yet released, and callbacks made by all streams
    // (or by the streams on devices with this name).
    std::size_t running_streams();
    std::uint64_t callbacks();
    std::uint64_t callbacks(const std::string& device_name);
    // The kernel thread ids of the running streams on devices with this name.
    std::vector<int> stream_threads(const std::string& device_name);

    // ---- device_layer::DeviceLayer ----
    std::expected<std::vector<device_layer::DeviceHandle>, device_layer::LayerError> devices() override;
    bool supports(device_layer::DeviceHandle device, device_layer::Direction direction) override;
    std::expected<std::string, device_layer::LayerError> device_name(device_layer::DeviceHandle device) override;
    std::expected<device_layer::DeviceHandle, device_layer::LayerError> default_device(
        device_layer::Direction direction) override;
    std::expected<std::vector<ConfigRange>, device_layer::LayerError> output_ranges(
        device_layer::DeviceHandle device) override;
    std::expected<std::uint32_t, device_layer::LayerError> default_output_rate(
        device_layer::DeviceHandle device) override;
    std::expected<std::unique_ptr<device_layer::OutputStream>, device_layer::LayerError> open_output(
        device_layer::DeviceHandle device, const device_layer::StreamSettings& settings,
        std::shared_ptr<device_layer::OutputRenderer> renderer,
        std::shared_ptr<device_layer::StreamErrorSink> errors) override;
    std::expected<std::vector<InputConfigRange>, device_layer::LayerError> input_ranges(
        device_layer::DeviceHandle device) override;
    std::expected<std::unique_ptr<device_layer::InputStream>, device_layer::LayerError> open_input(
        device_layer::DeviceHandle device, const device_layer::InputSettings& settings,
        std::shared_ptr<device_layer::InputReceiver> receiver,
        std::shared_ptr<device_layer::StreamErrorSink> errors) override;
    std::optional<double> nominal_rate(device_layer::DeviceHandle device) override;
    std::optional<std::uint32_t> stream_latency_frames(device_layer::DeviceHandle device,
                                                       device_layer::Direction direction) override;
    bool awaiting_server() override;

private:
    struct Live {
        std::weak_ptr<StreamControl> control;
        std::shared_ptr<device_layer::StreamErrorSink> errors;
        std::uint32_t buffer_frames = 0;
    };
    // Under lock_: the live streams still present.
    std::vector<std::shared_ptr<StreamControl>> live_controls();
    // Under lock_: a new stream's hooks, recorded for the test hooks.
    std::shared_ptr<StreamControl> track(const NullDevice& device, device_layer::Direction direction,
                                         std::shared_ptr<device_layer::StreamErrorSink> errors,
                                         std::uint32_t buffer_frames);
    const NullDevice* find(device_layer::DeviceHandle device) const;  // caller holds lock_

    std::mutex lock_;
    std::atomic<bool> silent_{false};
    NullSetup setup_;
    std::vector<Live> streams_;
};

}  // namespace null_device
