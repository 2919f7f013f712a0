#pragma once
// The system device layer over RtAudio, with the PulseAudio API first when
// the library has it. Each listed rate of a device is a range [r, r] (for
// input, one per native sample format); the default output rate is the
// device's preferred rate; a stream's latency is RtAudio's stream latency.
// Every query enumerates afresh.
//
// RtAudio's error callback carries no user data, so each stream borrows one
// of a fixed set of callback entry points; a stream that finds none free
// fails to build with the stream-id overflow text. A stream that fails
// reports once to its sink and calls its renderer or receiver no more: its
// next callback aborts it, and it stays stopped until it is destroyed.
//
// With no PulseAudio server answering there is no device; a server without
// a sink or a source lists what it has (pulse_server.h).
//
// Threads: as every device layer: queries and stream start/stop on the
// host loop thread; a running stream calls back on RtAudio's audio thread.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/device_layer.h"

class RtAudio;

namespace rtaudio_device {

class RtAudioLayer final : public device_layer::DeviceLayer {
public:
    RtAudioLayer();
    ~RtAudioLayer() override;

    std::expected<std::vector<device_layer::DeviceHandle>, device_layer::LayerError> devices() override;
    bool supports(device_layer::DeviceHandle device, device_layer::Direction direction) override;
    std::expected<std::string, device_layer::LayerError> device_name(device_layer::DeviceHandle device) override;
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

    struct Probe;
    struct StreamEntry;

private:
    // The name of a device of the last enumeration; none when it is gone.
    std::optional<std::string> probed_name(device_layer::DeviceHandle device);
    // Records a running stream for the latency query.
    void remember(const std::shared_ptr<StreamEntry>& entry);

    std::mutex lock_;
    std::unique_ptr<RtAudio> query_;
    std::vector<Probe> probes_;  // the last enumeration, under lock_
    std::vector<std::weak_ptr<StreamEntry>> streams_;
};

}  // namespace rtaudio_device
