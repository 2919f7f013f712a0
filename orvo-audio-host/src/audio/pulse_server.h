#pragma once
// The PulseAudio server as the system layer needs to know it before the
// device library talks to it.
//
// The library (RtAudio 5.2) keeps the devices of its last enumeration when
// it cannot reach a server, so a server that has gone would still list
// them; and it waits without bound on a server that does not answer. The
// layer therefore asks first whether a server answers at all.
//
// The library also copies the server's default sink and source names into
// strings without a check, and a server with no sink or no source gives a
// null name, which crashes it. This module stands in for libpulse's
// `pa_context_get_server_info` in this program: every answer reaches its
// caller with an empty name in place of a null one (see pulse_server.cpp).
//
// Threads: any thread; each call opens and closes a connection of its own.
#include <chrono>

namespace pulse_server {

// Whether a server answers a request for its information within `limit`
// (with the client settings of this process, autospawn included).
bool server_answers(std::chrono::milliseconds limit);

}  // namespace pulse_server
