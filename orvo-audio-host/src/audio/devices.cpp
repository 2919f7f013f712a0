#include "audio/devices.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string_view>

#include "audio/audio.h"
#include "control/protocol.h"
#include "support/utf8_text.h"
#include "numeric.h"

namespace devices {

namespace {

bool blank(std::string_view text) { return utf8_text::trim(text).empty(); }

// The default device as the listing sees it: its position in the latest
// enumeration, so that of two devices of one name the right one is marked;
// none when either query fails.
std::optional<std::uint32_t> default_index(DeviceLayer& layer, Direction direction) {
    auto device = layer.default_device(direction);
    if (!device || !layer.device_name(*device)) return std::nullopt;
    return device->index;
}

std::vector<std::string> names_of(const std::vector<NamedDevice>& named) {
    std::vector<std::string> names;
    names.reserve(named.size());
    for (const NamedDevice& d : named) names.push_back(d.name);
    return names;
}

}  // namespace

nlohmann::json ListedAudioDevice::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["currentSampleRate"] = current_sample_rate ? nlohmann::json(*current_sample_rate) : nlohmann::json(nullptr);
    out["id"] = id;
    out["isDefault"] = is_default;
    out["name"] = name;
    out["supportedSampleRates"] = supported_sample_rates;
    return out;
}

bool OpenDeviceRequest::same_as(const OpenDeviceRequest& other) const noexcept {
    const bool rates_equal = sample_rate.has_value() == other.sample_rate.has_value() &&
                             (!sample_rate || *sample_rate == *other.sample_rate);
    return device_id == other.device_id && rates_equal && fixed_buffer_frames == other.fixed_buffer_frames;
}

OpenDeviceRequest OpenDeviceRequest::from_params(const nlohmann::json& params) {
    OpenDeviceRequest request;
    request.device_id = protocol::optional_string(params, "deviceId");
    if (!params.is_object()) return request;
    if (const auto it = params.find("sampleRate"); it != params.end() && it->is_number()) {
        const double rate = it->get<double>();
        if (std::isfinite(rate)) request.sample_rate = numeric::to_f32(rate);
    }
    if (const auto it = params.find("bufferFrames"); it != params.end() && it->is_number()) {
        std::optional<std::uint64_t> frames;
        if (it->is_number_unsigned()) {
            frames = it->get<std::uint64_t>();
        } else if (it->is_number_integer()) {
            if (it->get<std::int64_t>() >= 0) frames = static_cast<std::uint64_t>(it->get<std::int64_t>());
        } else {
            const double v = it->get<double>();
            if (std::isfinite(v) && v >= 0.0 && v < 4294967296.0 && v == std::floor(v))
                frames = static_cast<std::uint64_t>(v);
        }
        if (frames == 128u || frames == 256u || frames == 512u)
            request.fixed_buffer_frames = static_cast<std::uint32_t>(*frames);
    }
    return request;
}

nlohmann::json OpenDeviceInfo::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    out["bufferFrames"] = buffer_frames;
    out["channels"] = channels;
    out["deviceId"] = device_id;
    out["deviceName"] = device_name;
    out["requestedSampleRate"] =
        requested_sample_rate ? nlohmann::json(*requested_sample_rate) : nlohmann::json(nullptr);
    out["sampleRate"] = sample_rate;
    return out;
}

std::expected<std::vector<NamedDevice>, audio::AudioError> collect_named_devices(DeviceLayer& layer,
                                                                                 Direction direction) {
    auto all = layer.devices();
    if (!all) return std::unexpected(audio::AudioError::enumerate(all.error().text));
    std::vector<NamedDevice> out;
    for (const DeviceHandle device : *all) {
        if (!layer.supports(device, direction)) continue;
        auto name = layer.device_name(device);
        if (!name || blank(*name)) continue;
        out.push_back({device, std::move(*name)});
    }
    return out;
}

std::vector<std::string> assign_stable_device_ids(const std::vector<std::string>& names) {
    // Every name is the id of its first device, so a number is never one of
    // them; nor is an id given before, so no two devices share an id.
    std::set<std::string, std::less<>> taken(names.begin(), names.end());
    std::map<std::string_view, std::size_t> seen;
    std::vector<std::string> ids;
    ids.reserve(names.size());
    for (const auto& name : names) {
        const std::size_t occurrence = ++seen[name];
        if (occurrence == 1) {
            ids.push_back(name);
            continue;
        }
        for (std::size_t k = occurrence;; ++k) {
            std::string id = name + " #" + std::to_string(k);
            if (taken.contains(id)) continue;
            ids.push_back(std::move(id));
            taken.insert(ids.back());
            break;
        }
    }
    return ids;
}

namespace {

// The default device among `named`, which is the layer's latest enumeration:
// its handle, name and id all come from that one list, so a device plugged in
// or out meanwhile cannot shift the handle onto another device.
std::expected<ResolvedDevice, audio::AudioError> default_among(DeviceLayer& layer, Direction direction,
                                                               const std::vector<NamedDevice>& named) {
    auto device = layer.default_device(direction);
    if (!device) return std::unexpected(audio::AudioError::no_default());
    auto name = layer.device_name(*device);
    if (!name) return std::unexpected(audio::AudioError::default_query(name.error().text));
    const auto ids = assign_stable_device_ids(names_of(named));
    std::string id = *name;
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (named[i].device.index == device->index) {
            id = ids[i];
            break;
        }
    }
    DeviceHandle handle = *device;
    handle.is_default = true;
    return ResolvedDevice{std::move(id), std::move(*name), handle};
}

}  // namespace

std::expected<ResolvedDevice, audio::AudioError> default_resolved_device(DeviceLayer& layer, Direction direction) {
    // Enumerated first: the default is looked up in this same list. A failed
    // enumeration goes on with no names (the default's name is then its id).
    const auto named = collect_named_devices(layer, direction).value_or(std::vector<NamedDevice>{});
    return default_among(layer, direction, named);
}

std::expected<ResolvedDevice, audio::AudioError> find_host_device(DeviceLayer& layer, Direction direction,
                                                                  const std::optional<std::string>& requested_id) {
    std::optional<std::string_view> wanted;
    if (requested_id && !blank(*requested_id)) wanted = utf8_text::trim(*requested_id);
    auto named = collect_named_devices(layer, direction);
    if (!named) return std::unexpected(named.error());
    if (wanted) {
        const auto ids = assign_stable_device_ids(names_of(*named));
        for (std::size_t i = 0; i < named->size(); ++i) {
            if (ids[i] == *wanted) {
                DeviceHandle handle = (*named)[i].device;
                handle.is_default = false;
                return ResolvedDevice{ids[i], (*named)[i].name, handle};
            }
        }
    }
    return default_among(layer, direction, *named);
}

std::expected<std::vector<ListedAudioDevice>, audio::AudioError> list_host_devices(DeviceLayer& layer,
                                                                                   Direction direction) {
    auto named = collect_named_devices(layer, direction);
    if (!named) return std::unexpected(named.error());
    const auto default_device = default_index(layer, direction);
    const auto ids = assign_stable_device_ids(names_of(*named));
    std::vector<ListedAudioDevice> out;
    bool default_marked = false;
    for (std::size_t i = 0; i < named->size(); ++i) {
        ListedAudioDevice listed;
        listed.id = ids[i];
        listed.name = (*named)[i].name;
        if (!default_marked && default_device && (*named)[i].device.index == *default_device) {
            listed.is_default = true;
            default_marked = true;
        }
        if (direction == Direction::Output) {
            if (auto ranges = layer.output_ranges((*named)[i].device)) {
                for (const std::uint32_t rate : STANDARD_LISTED_SAMPLE_RATES) {
                    for (const auto& range : *ranges) {
                        if (range.min_rate <= rate && rate <= range.max_rate) {
                            listed.supported_sample_rates.push_back(rate);
                            break;
                        }
                    }
                }
            }
            if (auto rate = layer.default_output_rate((*named)[i].device)) listed.current_sample_rate = *rate;
        }
        out.push_back(std::move(listed));
    }
    return out;
}

}  // namespace devices
