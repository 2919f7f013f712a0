// The sidecar as the offline end-to-end tests start it: stdio mode, none of
// the variables that would change what it allows, and the periodic
// diagnostics events passed over.
#pragma once

#include <optional>

#include "process_harness.h"

namespace offline_host {

inline test_support::SpawnOptions stdio_host() {
    test_support::SpawnOptions options;
    options.args = {"--stdio"};
    for (const char* name : {"ORVO_AUDIO_HOST_LOG", "ORVO_AUDIO_HOST_USE_STDIO", "ORVO_AUDIO_HOST_AUTH_TOKEN",
                             "ORVO_AUDIO_HOST_DEBUG_LATCH", "ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS",
                             "ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS"})
        options.env[name] = std::nullopt;
    options.skip_lines_starting_with = test_support::DIAGNOSTICS_EVENT_PREFIX;
    return options;
}

}  // namespace offline_host
