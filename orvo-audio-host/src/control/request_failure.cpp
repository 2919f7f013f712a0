/*
 * Builds a failed request's error line in one function and writes it in another, which gets its
 * line from the first.
 */
#include "control/request_failure.h"

#include <utility>

namespace request_failure {

std::string failure_reply(const LastErrorSink& set_last_error, std::string id, Failure failure) {
    // Runs before the return moves the message out; calling an empty sink would throw
    // std::bad_function_call.
    if (failure.last_error == LastError::Store && set_last_error)
        set_last_error(failure.code, failure.message, failure.recoverable);
    return host::error_line(std::move(id), failure.code, std::move(failure.message), failure.recoverable);
}

void answer_failure(const host::OutboundWriter& writer, const LastErrorSink& set_last_error, std::string id,
                    Failure failure) {
    // The sink has run by the time the write starts.
    host::write_outbound_line(writer, failure_reply(set_last_error, std::move(id), std::move(failure)));
}

}  // namespace request_failure
