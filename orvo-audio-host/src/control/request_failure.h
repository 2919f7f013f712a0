#pragma once
// The one way a failed request is answered: the failure record every request
// handler returns, and its error line, with or without storing the error as
// the shared last error first.
//
// Threads: the record and Reply are values, any thread. The answers run on
// whichever thread answers the request (the host loop, or the plan-prepare
// worker for plan jobs) and call the last-error sink there.
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "control/outbound_writer.h"

namespace request_failure {

// Whether a failed request's error also becomes the shared last error, or
// the last error stays what it was.
enum class LastError { Store, Keep };

// A failed request: its error object and what it does to the last error.
struct Failure {
    std::string code;
    std::string message;
    bool recoverable = true;
    LastError last_error = LastError::Keep;
    friend bool operator==(const Failure&, const Failure&) = default;
};

// A request's reply payload, or the failure to answer with.
using Reply = std::expected<nlohmann::json, Failure>;

// Stores an error as the shared last error (code, message, recoverable).
using LastErrorSink = std::function<void(const std::string& code, const std::string& message, bool recoverable)>;

// The error reply line of a failed request; with LastError::Store the same
// code, message and recoverable flag are first stored through
// `set_last_error` (when one is set), so diagnostics asked for after the
// reply already show it. The line alone is for the plan reply callback,
// which logs a line it cannot build instead of writing it.
std::string failure_reply(const LastErrorSink& set_last_error, std::string id, Failure failure);

// Answers a failed request: its failure_reply written through the writer.
void answer_failure(const host::OutboundWriter& writer, const LastErrorSink& set_last_error, std::string id,
                    Failure failure);

}  // namespace request_failure
