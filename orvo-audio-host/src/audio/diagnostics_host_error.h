#pragma once
// The last error every subsystem may report (diagnostics' record), apart from
// the diagnostics JSON so that the render callback, which holds the shared
// state it lives in, includes no JSON header.
// Threads: a plain value, any thread.
#include <string>

namespace diagnostics {

struct HostError {
    std::string code;  // snake_case error code
    std::string message;
    bool recoverable = false;
    friend bool operator==(const HostError&, const HostError&) = default;
};

}  // namespace diagnostics
