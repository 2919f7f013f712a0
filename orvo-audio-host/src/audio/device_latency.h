#pragma once
// A device's hardware latency in seconds, used to place recorded takes:
// (device latency + stream latency) / nominal rate of the first device with
// channels in the direction that is the one asked for: by its key where the
// layer keys its devices (two devices may share a name), else by its name.
// The facts come from a provider, so the arithmetic is independent of the
// platform.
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
    // What the layer itself calls the device (DeviceLayer::device_key); none
    // when it has no such name.
    virtual std::optional<std::string> device_key(std::uint32_t) { return std::nullopt; }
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
    std::optional<std::string> device_key(std::uint32_t device) override;
    bool has_channels(std::uint32_t device, bool input) override;
    std::optional<double> nominal_rate(std::uint32_t device) override;
    std::optional<std::uint32_t> device_latency_frames(std::uint32_t device, bool input) override;
    std::optional<std::uint32_t> stream_latency_frames(std::uint32_t device, bool input) override;

private:
    device_layer::DeviceLayer& layer_;
};

// The device asked for: its name, and its key when the caller knows it.
struct DeviceMatch {
    std::string_view name;
    std::optional<std::string_view> key{};
};

std::optional<double> reported_latency_seconds(LatencyProvider& provider, const DeviceMatch& device, bool input);

}  // namespace device_latency
