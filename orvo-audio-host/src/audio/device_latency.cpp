/*
 * Works out a device's latency in seconds from facts a provider supplies, and implements that
 * provider on top of the device layer. The search walks the provider's list in order, matches by
 * key or name, skips devices without channels in the wanted direction, and divides frames by the
 * nominal rate. A fact that is missing for the chosen device ends the search without a result.
 */
#include "audio/device_latency.h"

#include <cmath>

namespace device_latency {

namespace dl = device_layer;

namespace {
dl::Direction direction_of(bool input) { return input ? dl::Direction::Input : dl::Direction::Output; }
}  // namespace

std::optional<std::vector<std::uint32_t>> LayerLatency::devices() {
    auto all = layer_.devices();
    if (!all) return std::nullopt;
    // Only the index is kept; the other queries rebuild a handle from it. An index is good for the
    // latest enumeration only, so those queries belong to this listing.
    std::vector<std::uint32_t> out;
    for (const auto& handle : *all) out.push_back(handle.index);
    return out;
}

std::optional<std::string> LayerLatency::device_name(std::uint32_t device) {
    auto name = layer_.device_name({device, false});
    if (!name) return std::nullopt;
    return *name;
}

std::optional<std::string> LayerLatency::device_key(std::uint32_t device) { return layer_.device_key({device, false}); }

bool LayerLatency::has_channels(std::uint32_t device, bool input) {
    return layer_.supports({device, false}, direction_of(input));
}

std::optional<double> LayerLatency::nominal_rate(std::uint32_t device) { return layer_.nominal_rate({device, false}); }

std::optional<std::uint32_t> LayerLatency::device_latency_frames(std::uint32_t device, bool input) {
    return layer_.stream_latency_frames({device, false}, direction_of(input));
}

// The layer's single figure is already reported as the device latency, so adding it here too would
// count it twice.
std::optional<std::uint32_t> LayerLatency::stream_latency_frames(std::uint32_t, bool) { return 0u; }

std::optional<double> reported_latency_seconds(LatencyProvider& provider, const DeviceMatch& wanted, bool input) {
    const auto all = provider.devices();
    if (!all) return std::nullopt;
    for (const std::uint32_t device : *all) {
        // Names alone cannot tell "USB Audio" from "USB Audio #2": keys do
        // where both sides have one.
        const auto key = wanted.key ? provider.device_key(device) : std::nullopt;
        // A differing key rules the device out even when its name matches. The name decides only
        // when the caller gave no key or this device has none.
        if (key) {
            if (*key != *wanted.key) continue;
        } else {
            const auto name = provider.device_name(device);
            if (!name || *name != wanted.name) continue;
        }
        if (!provider.has_channels(device, input)) continue;
        // The first device asked for with channels decides, whatever follows.
        const auto rate = provider.nominal_rate(device);
        // Written as a negated comparison after the finite check, so that 0, negative, NaN and
        // infinite rates all end without a result instead of reaching the division.
        if (!rate || !std::isfinite(*rate) || !(*rate > 0.0)) return std::nullopt;
        const auto device_frames = provider.device_latency_frames(device, input);
        if (!device_frames) return std::nullopt;
        const std::uint64_t stream_frames = provider.stream_latency_frames(device, input).value_or(0);
        // Summed in 64 bits so that two large 32-bit counts cannot wrap. For example, 480 device
        // frames and 0 stream frames at 48000 Hz give 0.01 s.
        return static_cast<double>(static_cast<std::uint64_t>(*device_frames) + stream_frames) / *rate;
    }
    return std::nullopt;
}

}  // namespace device_latency
