/*
 * Holds the parts shared by the device layers: building error texts, naming sample formats,
 * reading the monotonic clock, and choosing a backend from a setting and creating its layer.
 */
#include "audio/device_layer.h"

#include <time.h>

#include "audio/null_device.h"
#include "audio/pulse_device.h"

namespace device_layer {

LayerError platform_failure(std::string_view description) {
    return LayerError{"A backend-specific error has occurred: " + std::string(description)};
}

LayerError layer_error(std::string_view fixed_text) { return LayerError{std::string(fixed_text)}; }

std::string_view sample_format_name(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Every enumerator returns above, so this is reached only by a value outside the enum.
    return "F32";
}

std::int64_t monotonic_ns() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened before the multiplication so that the product is computed in 64
    // bits: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::expected<Backend, std::string> backend_from_env(const std::optional<std::string>& value) {
    // The match is exact and case-sensitive: "System" falls through to the error, which quotes the
    // value back.
    if (!value || *value == "system") return Backend::System;
    if (*value == "null") return Backend::Null;
    return std::unexpected("ORVO_AUDIO_HOST_AUDIO_BACKEND must be \"system\" or \"null\", not \"" + *value + "\"");
}

std::shared_ptr<DeviceLayer> make_layer(Backend backend) {
    if (backend == Backend::Null) return std::make_shared<null_device::NullDeviceLayer>();
    // Any backend other than Null gets the system layer.
    return std::make_shared<pulse_device::PulseLayer>();
}

}  // namespace device_layer
