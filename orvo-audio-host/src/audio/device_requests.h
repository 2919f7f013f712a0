#pragma once
// The device and calibration requests: "list_output_devices",
// "list_input_devices", "open_device", "start_calibration" and
// "stop_calibration". Each returns the reply payload or the failure to
// answer with, which says whether the answer stores it as the last error.
// Host loop thread only.
#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "control/request_failure.h"

namespace device_requests {

using request_failure::Reply;

// {"devices": [...]}; an enumeration failure is recoverable and not stored.
Reply list_devices(audio::AudioRuntime& audio, bool output);
// An output device that did not open: "device_open_failed", stored, and
// recoverable only when the engine refused (AudioError::recoverable).
request_failure::Failure open_failure(const audio::AudioError& error);
// The opened (or unchanged) device; failures are open_failure's.
Reply open_device(audio::AudioRuntime& audio, const nlohmann::json& params);
// Opens the default device when none runs, turns the tone on and waits up to
// 2 s for a callback; failures stored. The tone stays requested after a time-out.
Reply start_calibration(audio::AudioRuntime& audio, const nlohmann::json& params);
Reply stop_calibration(audio::AudioRuntime& audio);

}  // namespace device_requests
