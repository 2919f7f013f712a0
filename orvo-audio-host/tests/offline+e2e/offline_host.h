// The sidecar as the offline end-to-end tests start it: stdio mode, none of
// the variables that would change what it allows, and the periodic
// diagnostics events passed over.
#pragma once

#include "stdio_sidecar.h"

namespace offline_host {

inline constexpr std::initializer_list<const char*> OFFLINE_HOST_VARIABLES = {
    "ORVO_AUDIO_HOST_DEBUG_LATCH", "ORVO_AUDIO_HOST_ALLOWED_OFFLINE_OUTPUT_ROOTS",
    "ORVO_AUDIO_HOST_ALLOWED_PLAYBACK_PLAN_INPUT_ROOTS"};

inline test_support::SpawnOptions stdio_host() { return test_support::stdio_sidecar(OFFLINE_HOST_VARIABLES); }

// The same on the null device.
inline test_support::SpawnOptions null_host() { return test_support::null_device_sidecar(OFFLINE_HOST_VARIABLES); }

}  // namespace offline_host
