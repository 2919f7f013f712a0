#pragma once
// The shared diagnostics records. Today: the last error every subsystem may
// report, shown in diagnostics.
#include <string>

namespace diagnostics {

struct HostError {
    std::string code;     // snake_case error code
    std::string message;
    bool recoverable = false;
    friend bool operator==(const HostError&, const HostError&) = default;
};

}  // namespace diagnostics
