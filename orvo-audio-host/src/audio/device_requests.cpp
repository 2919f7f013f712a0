/*
 * Answers the requests that list devices, open one, and start or stop the calibration tone. Each
 * handler calls the audio runtime and returns either a JSON payload or a failure that says whether
 * it is recoverable and stored as the last error. Starting the tone opens the default device if
 * none is open, then waits until the audio callback is known to have run, so success means more
 * than a successful open.
 */
#include "audio/device_requests.h"

#include <chrono>
#include <thread>

#include "audio/calibration_params.h"

namespace device_requests {

namespace {

using request_failure::Failure;
using request_failure::LastError;

// Bounds how long a calibration start can hold its calling thread, which sleeps between polls.
constexpr auto FIRST_CALLBACK_WAIT = std::chrono::seconds(2);
constexpr auto FIRST_CALLBACK_POLL = std::chrono::milliseconds(1);

// A device that cannot open or answer is not recoverable by retrying the
// same request, and diagnostics show it until the next success.
std::unexpected<Failure> stored(std::string code, std::string message) {
    return std::unexpected(Failure{std::move(code), std::move(message), false, LastError::Store});
}

std::unexpected<Failure> not_opened(const audio::AudioError& error) {
    return std::unexpected(device_requests::open_failure(error));
}

}  // namespace

// Shared with the capture requests, so a failed open reads the same from either. Whether a retry
// makes sense is taken from the error itself.
Failure open_failure(const audio::AudioError& error) {
    return Failure{"device_open_failed", error.message(), error.recoverable(), LastError::Store};
}

Reply list_devices(audio::AudioRuntime& audio, bool output) {
    auto listed =
        devices::list_host_devices(*audio.layer, output ? devices::Direction::Output : devices::Direction::Input);
    // A failed listing leaves the stored last error untouched, unlike a failed open.
    if (!listed) return std::unexpected(Failure{"device_open_failed", listed.error().message(), true, LastError::Keep});
    nlohmann::json list = nlohmann::json::array();
    for (const auto& device : *listed) list.push_back(device.to_json());
    nlohmann::json payload = nlohmann::json::object();
    payload["devices"] = std::move(list);
    return payload;
}

Reply open_device(audio::AudioRuntime& audio, const nlohmann::json& params) {
    auto opened = audio.open_device(devices::OpenDeviceRequest::from_params(params));
    if (!opened) return not_opened(opened.error());
    return opened->to_json();
}

Reply start_calibration(audio::AudioRuntime& audio, const nlohmann::json& params) {
    const float frequency = calibration::frequency_param(params);
    const float gain = calibration::gain_param(params);
    if (!audio.shared->device_open.load()) {
        if (auto opened = audio.open_default_device(); !opened) return not_opened(opened.error());
    }
    // The settings go in before the tone is turned on, so that it does not start with those of an
    // earlier request.
    audio.shared->set_calibration_settings(frequency, gain);
    audio.shared->calibration_on();
    const auto deadline = std::chrono::steady_clock::now() + FIRST_CALLBACK_WAIT;
    for (;;) {
        // Tested before the deadline, so a callback that arrives during the last sleep still
        // counts as success. If the flag is already set, the reply comes without any sleep.
        if (audio.shared->callback_seen.load()) return nlohmann::json::object();
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(FIRST_CALLBACK_POLL);
    }
    return stored("runtime_error", "timed out waiting for first audio callback");
}

Reply stop_calibration(audio::AudioRuntime& audio) {
    // Does not check for an open device, so stopping is answered with success even when none is
    // open.
    audio.shared->stop_calibration();
    return nlohmann::json::object();
}

}  // namespace device_requests
