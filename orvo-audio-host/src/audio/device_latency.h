#pragma once
// A device's hardware latency in seconds, used to place recorded takes:
// (device latency + stream latency) / nominal rate of the first device with
// the given name that has channels in the direction. The facts come from a
// provider, so the arithmetic is independent of the platform.
//
// Threads: the host loop thread, when a capture starts; the arithmetic
// is pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/device_layer.h"

namespace device_latency {

class LatencyProvider {
public:
    virtual ~LatencyProvider() = default;
    // Every device in order; none when the list cannot be read.
    virtual std::optional<std::vector<std::uint32_t>> devices() = 0;
    virtual std::optional<std::string> device_name(std::uint32_t device) = 0;
    virtual bool has_channels(std::uint32_t device, bool input) = 0;
    // The raw nominal rate (may be 0 or not finite), or none when unreadable.
    virtual std::optional<double> nominal_rate(std::uint32_t device) = 0;
    virtual std::optional<std::uint32_t> device_latency_frames(std::uint32_t device, bool input) = 0;
    virtual std::optional<std::uint32_t> stream_latency_frames(std::uint32_t device, bool input) = 0;
};

// The device layer's facts: the device latency is the layer's latency of a
// stream open on the device, the stream latency 0.
class LayerLatency final : public LatencyProvider {
public:
    explicit LayerLatency(device_layer::DeviceLayer& layer) : layer_(layer) {}
    std::optional<std::vector<std::uint32_t>> devices() override;
    std::optional<std::string> device_name(std::uint32_t device) override;
    bool has_channels(std::uint32_t device, bool input) override;
    std::optional<double> nominal_rate(std::uint32_t device) override;
    std::optional<std::uint32_t> device_latency_frames(std::uint32_t device, bool input) override;
    std::optional<std::uint32_t> stream_latency_frames(std::uint32_t device, bool input) override;

private:
    device_layer::DeviceLayer& layer_;
};

std::optional<double> reported_latency_seconds(LatencyProvider& provider, std::string_view device_name, bool input);

}  // namespace device_latency
