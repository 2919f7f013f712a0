#pragma once
// The audio side's services a command batch uses: the last error, calibration,
// the diagnostics reset and the preview commands. Filled by the output side
// and the previews, called by the batch on the event loop. An unset service
// means the work cannot be done: its command is counted as dropped.
//
// Threads: the services are called by the batch on the host loop thread;
// set_last_error also by failure replies (control/request_failure), which
// for plan jobs run on the plan-prepare worker.
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "control/request_failure.h"

namespace audio_side {

// What a batch's calibration command asks of the audio side: frequency
// clamped to [20, 12000] Hz and gain to [0, 1] when given.
struct CalibrationAction {
    bool enabled = false;
    std::optional<float> frequency_hz;
    std::optional<float> gain;
};

struct AudioSide {
    request_failure::LastErrorSink set_last_error;
    std::function<void()> clear_last_error;
    std::function<void(const CalibrationAction&)> calibrate;
    // Zeroes the audio state's process and output statistics.
    std::function<void()> reset_audio_diagnostics;
    // "preview_start" / "preview_stop": true when the preview player took it.
    std::function<bool(const nlohmann::json& command)> preview_command;
    std::function<void(float gain)> set_preview_gain;
};

}  // namespace audio_side
