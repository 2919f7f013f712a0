/*
 * Turns the two capture requests into calls on the capture runtime and its results into JSON
 * payloads. Starting makes sure an output device is open, gathers the options and starts the take.
 * Stopping checks the output path before it touches the take, then reports on the finished
 * recording. Failures from the capture runtime share one error code and are stored as the last
 * error, while path errors are only replied.
 */
#include "audio/capture_requests.h"

#include <cmath>

#include "audio/device_requests.h"
#include "control/protocol.h"
#include "engine_runtime/command_json_parse.h"
#include "offline/offline_output.h"

namespace capture_requests {

using Json = nlohmann::json;

namespace {

using request_failure::Failure;
using request_failure::LastError;

// JSON has no NaN or infinity, so such a value is sent as null.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Reply capture_failure(const input_capture::InputCaptureError& error) {
    return std::unexpected(Failure{"input_capture_failed", error.message(), true, LastError::Store});
}

}  // namespace

Reply start_input_capture(input_capture::InputCaptureRuntime& capture, audio::AudioRuntime& audio, const Json& params) {
    // The output opened on the way and the input share one bound.
    const device_layer::RequestDeadline bound(*audio.layer, device_layer::REQUEST_LIMIT);
    // An output that is already open is left as it is. When the open fails, the request ends here
    // and no take is started.
    if (!audio.shared->device_open.load()) {
        if (auto opened = audio.open_default_device(); !opened)
            return std::unexpected(device_requests::open_failure(opened.error()));
    }
    input_capture::StartOptions options;
    options.device_id = protocol::optional_string(params, "deviceId");
    options.transport_start_seconds = command_json_parse::finite_number_member(params, "transportStartSeconds");
    options.recording_offset_ms = command_json_parse::finite_number_member(params, "recordingOffsetMs").value_or(0.0);
    // Read after the open above, so that it can reflect a device this very request opened.
    options.output_device_key = audio.output_device_key();
    if (auto started = capture.start(options); !started) return capture_failure(started.error());
    Json payload = Json::object();
    payload["active"] = true;
    // Without a requested position the reply reads the transport again.
    payload["transportStartSeconds"] =
        number_or_null(options.transport_start_seconds.value_or(audio.shared->transport_seconds.load()));
    return payload;
}

Reply stop_input_capture(input_capture::InputCaptureRuntime& capture, const Json& params) {
    // The result has two layers: the outer one fails when the path is refused, the inner one is
    // empty when none was given. Hence the double dereference once both checks have passed.
    const auto path = offline_output::parse_output_file_path(params);
    if (!path) return std::unexpected(Failure{"invalid_request", path.error().message(), true, LastError::Keep});
    if (!*path)
        return std::unexpected(
            Failure{"invalid_request", "stop_input_capture requires outputFilePath", true, LastError::Keep});
    auto report = capture.stop(**path);
    if (!report) return capture_failure(report.error());
    return take_payload(*report, **path);
}

Json take_payload(const input_capture::TakeReport& report, const std::string& output_path) {
    Json payload = Json::object();
    payload["channels"] = report.channels;
    // The cast makes this a floating-point division: 72000 frames at 48000 Hz give 1.5 s. A rate
    // of 0 gives a non-finite result, which becomes null.
    payload["durationSeconds"] = number_or_null(static_cast<double>(report.frames) / report.sample_rate);
    payload["frameCount"] = report.frames;
    payload["leadingTrimSeconds"] = number_or_null(report.placement.leading_trim_seconds);
    payload["outputFilePath"] = output_path;
    // Null stands both for a take without a beat and for a beat that is not finite.
    payload["placementBeat"] = report.placement.beat ? number_or_null(*report.placement.beat) : Json(nullptr);
    payload["placementOffsetSeconds"] = number_or_null(report.placement.offset_seconds);
    payload["sampleRate"] = report.sample_rate;
    payload["timingAvailable"] = report.placement.anchored;
    payload["transportEndSeconds"] = number_or_null(report.transport_end_seconds);
    payload["transportStartSeconds"] = number_or_null(report.transport_start_seconds);
    return payload;
}

}  // namespace capture_requests
