#pragma once
// The audio side's services a command batch uses: the last error, calibration,
// the diagnostics reset and the preview commands. Filled by the output side
// and the previews, called by the batch on the event loop. An unset service
// means the work cannot be done: its command is counted as dropped. Beside
// them, the one way a failed request is answered: the error line, with or
// without storing it as the last error.
//
// Threads: the services are called by the batch on the host loop thread; the
// failure replies run on whichever thread answers the request (the host loop,
// or the plan-prepare worker for plan jobs).
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "control/outbound_writer.h"

namespace audio_side {

// Stores an error as the shared last error (code, message, recoverable).
using LastErrorSink = std::function<void(const std::string& code, const std::string& message, bool recoverable)>;

// Whether a failed request's error also becomes the shared last error, or
// the last error stays what it was.
enum class LastError { Store, Keep };

// The error reply line of a failed request; with LastError::Store the same
// code, message and recoverable flag are first stored through
// `set_last_error` (when one is set), so diagnostics asked for after the
// reply already show it. The line alone is for the plan reply callback,
// which logs a line it cannot build instead of writing it.
std::string failure_reply(const LastErrorSink& set_last_error, std::string id, std::string code, std::string message,
                          bool recoverable, LastError last_error);

// Answers a failed request: its failure_reply written through the writer.
void answer_failure(const host::OutboundWriter& writer, const LastErrorSink& set_last_error, std::string id,
                    std::string code, std::string message, bool recoverable, LastError last_error);

// What a batch's calibration command asks of the audio side: frequency
// clamped to [20, 12000] Hz and gain to [0, 1] when given.
struct CalibrationAction {
    bool enabled = false;
    std::optional<float> frequency_hz;
    std::optional<float> gain;
};

struct AudioSide {
    LastErrorSink set_last_error;
    std::function<void()> clear_last_error;
    std::function<void(const CalibrationAction&)> calibrate;
    // Zeroes the audio state's process and output statistics.
    std::function<void()> reset_audio_diagnostics;
    // "preview_start" / "preview_stop": true when the preview player took it.
    std::function<bool(const nlohmann::json& command)> preview_command;
    std::function<void(float gain)> set_preview_gain;
};

}  // namespace audio_side
