#pragma once
// The device and calibration requests: "list_output_devices",
// "list_input_devices", "open_device", "start_calibration" and
// "stop_calibration". Each returns the reply payload or the failure to
// answer with; failures the requests record are already stored as the last
// error. Host loop thread only.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/audio.h"

namespace device_requests {

struct RequestFailure {
    std::string code;
    std::string message;
    bool recoverable = false;
};
using Reply = std::expected<nlohmann::json, RequestFailure>;

// {"devices": [...]}; an enumeration failure is recoverable and not stored.
Reply list_devices(audio::AudioRuntime& audio, bool output);
// The opened (or unchanged) device; failures "device_open_failed", stored.
Reply open_device(audio::AudioRuntime& audio, const nlohmann::json& params);
// Opens the default device when none runs, turns the tone on and waits up to
// 2 s for a callback; failures stored. The tone stays requested after a time-out.
Reply start_calibration(audio::AudioRuntime& audio, const nlohmann::json& params);
Reply stop_calibration(audio::AudioRuntime& audio);

}  // namespace device_requests
