#pragma once
// Devices as the control protocol sees them: enumeration of the named
// devices of a direction, stable ids derived from the names ("X", then
// "X #2" for the second device named X), the system default device, lookup
// by id (an unknown or stale id means the default device), the device lists
// of "list_output_devices" / "list_input_devices", and the output-device
// request records of "open_device". Nothing is cached: every call enumerates
// again. Host loop thread only.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/device_layer.h"

namespace audio {
struct AudioError;
}

namespace devices {

using device_layer::DeviceHandle;
using device_layer::DeviceLayer;
using device_layer::Direction;

inline constexpr std::array<std::uint32_t, 4> STANDARD_LISTED_SAMPLE_RATES = {44100, 48000, 88200, 96000};

struct NamedDevice {
    DeviceHandle device;
    std::string name;  // as the layer reports it, untrimmed
};

struct ResolvedDevice {
    std::string id;
    std::string name;
    DeviceHandle device;
};

struct ListedAudioDevice {
    std::string id;
    std::string name;
    bool is_default = false;
    std::vector<std::uint32_t> supported_sample_rates;
    std::optional<std::uint32_t> current_sample_rate;

    // {"currentSampleRate","id","isDefault","name","supportedSampleRates"}.
    nlohmann::json to_json() const;
};

// The normalised "open_device" request, compared field by field.
struct OpenDeviceRequest {
    std::optional<std::string> device_id;              // trimmed; blank is none (the default device)
    std::optional<float> sample_rate;                  // present when the request gave a finite number
    std::optional<std::uint32_t> fixed_buffer_frames;  // only 128, 256 or 512

    // Rates compare as floats (NaN never equals), ids byte for byte.
    bool same_as(const OpenDeviceRequest& other) const noexcept;
    // Reads "deviceId", "sampleRate" and "bufferFrames" of request parameters.
    static OpenDeviceRequest from_params(const nlohmann::json& params);
};

struct OpenDeviceInfo {
    std::string device_name;
    std::string device_id;
    std::optional<std::uint32_t> requested_sample_rate;
    std::uint32_t sample_rate = 0;
    std::uint32_t buffer_frames = 0;
    std::uint16_t channels = 0;

    // {"bufferFrames","channels","deviceId","deviceName","requestedSampleRate","sampleRate"}.
    nlohmann::json to_json() const;
};

std::expected<std::vector<NamedDevice>, audio::AudioError> collect_named_devices(DeviceLayer& layer,
                                                                                 Direction direction);
// Ids for names in the layer's order: the first device of a name has the name
// itself; a later one, the n-th of its name, "name #k" for the smallest
// k >= n that is no device's name and no id given before it. No two devices
// share an id.
std::vector<std::string> assign_stable_device_ids(const std::vector<std::string>& names);
std::expected<ResolvedDevice, audio::AudioError> default_resolved_device(DeviceLayer& layer, Direction direction);
std::expected<ResolvedDevice, audio::AudioError> find_host_device(DeviceLayer& layer, Direction direction,
                                                                  const std::optional<std::string>& requested_id);
std::expected<std::vector<ListedAudioDevice>, audio::AudioError> list_host_devices(DeviceLayer& layer,
                                                                                   Direction direction);

}  // namespace devices
