#pragma once
// Start-up options of orvo-audio-host driven over stdio by end-to-end tests
// and benchmarks. The environment of the test run is inherited, so every
// variable that would change how the sidecar talks, logs, plays or where it
// may read and write is cleared unless the test sets it.
//
// Threads: pure, any thread.
#include <initializer_list>
#include <string>

#include "process_harness.h"

namespace test_support {

// Cleared for every stdio sidecar: they switch the transport or the log.
inline constexpr std::initializer_list<const char*> STDIO_SIDECAR_VARIABLES = {
    "ORVO_AUDIO_HOST_LOG", "ORVO_AUDIO_HOST_USE_STDIO", "ORVO_AUDIO_HOST_AUTH_TOKEN"};

// Cleared for a sidecar on the null device: they mute or stall its renders.
inline constexpr std::initializer_list<const char*> NULL_DEVICE_VARIABLES = {"ORVO_AUDIO_HOST_OUTPUT_MUTED",
                                                                             "ORVO_AUDIO_HOST_DEBUG_RENDER_STALL_MS"};

// "--stdio" (callers of the socket mode replace the arguments) with the
// stdio variables and those in `cleared` unset; readers pass over the
// periodic "diagnostics" events.
inline SpawnOptions stdio_sidecar(std::initializer_list<const char*> cleared = {}) {
    SpawnOptions options;
    options.args = {"--stdio"};
    for (const char* name : STDIO_SIDECAR_VARIABLES) options.env[name] = std::nullopt;
    for (const char* name : cleared) options.env[name] = std::nullopt;
    options.skip_lines_starting_with = DIAGNOSTICS_EVENT_PREFIX;
    return options;
}

// The same on the null audio back end, its render variables unset too.
inline SpawnOptions null_device_sidecar(std::initializer_list<const char*> cleared = {}) {
    SpawnOptions options = stdio_sidecar(cleared);
    for (const char* name : NULL_DEVICE_VARIABLES) options.env[name] = std::nullopt;
    options.env["ORVO_AUDIO_HOST_AUDIO_BACKEND"] = "null";
    return options;
}

}  // namespace test_support
