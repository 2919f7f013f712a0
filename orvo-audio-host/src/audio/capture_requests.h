#pragma once
// The input capture requests: "start_input_capture" (reopens the output
// device when none runs, then starts a take) and "stop_input_capture" (ends
// the take, writes it at "outputFilePath" and reports where it belongs on
// the timeline). Failures of the take itself are stored as the last error;
// a missing or refused "outputFilePath" is not, and leaves the take running.
// Host loop thread only.
#include <string>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "audio/input_capture.h"
#include "control/request_failure.h"

namespace capture_requests {

using request_failure::Reply;

Reply start_input_capture(input_capture::InputCaptureRuntime& capture, audio::AudioRuntime& audio,
                          const nlohmann::json& params);
Reply stop_input_capture(input_capture::InputCaptureRuntime& capture, const nlohmann::json& params);

// The stop reply's payload, keys in ascending order; non-finite numbers null.
nlohmann::json take_payload(const input_capture::TakeReport& report, const std::string& output_path);

}  // namespace capture_requests
