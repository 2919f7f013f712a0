/*
 * Builds the error line for a failed request and, for failures marked Store, also passes them to
 * the last-error sink; one function returns the line, the other writes it out.
 */
#include "audio/audio_side.h"

#include <utility>

namespace audio_side {

std::string failure_reply(const LastErrorSink& set_last_error, std::string id, std::string code, std::string message,
                          bool recoverable, LastError last_error) {
    // Must come before the return, which moves the message away. An unset sink is skipped and the
    // reply is still built.
    if (last_error == LastError::Store && set_last_error) set_last_error(code, message, recoverable);
    return host::error_line(std::move(id), code, std::move(message), recoverable);
}

void answer_failure(const host::OutboundWriter& writer, const LastErrorSink& set_last_error, std::string id,
                    std::string code, std::string message, bool recoverable, LastError last_error) {
    host::write_outbound_line(writer, failure_reply(set_last_error, std::move(id), std::move(code), std::move(message),
                                                    recoverable, last_error));
}

}  // namespace audio_side
