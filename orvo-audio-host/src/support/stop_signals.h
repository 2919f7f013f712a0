#pragma once
// SIGTERM, SIGINT and SIGHUP end the session as the end of input does: the
// first of them sets the stop flag the event loop and a render in flight
// look at; the same signal again ends the process at once with status
// 128 + its number. Nothing runs in a signal handler: the signals are
// blocked in every thread and one thread takes them with sigwait.
// Threads: `block` on the main thread before any other thread starts;
// `watch` once, from the main thread; `received` and `await_announcement`
// any thread.
#include <atomic>
#include <memory>

namespace stop_signals {

// Blocks the three signals in the calling thread, and so in every thread it
// starts afterwards. A signal inherited as ignored (nohup's SIGHUP, SIGINT
// of a background job) stays ignored.
void block();

// Starts the detached thread that waits for the blocked signals: the first
// sets `stop` and is logged; another kind after it is only logged; the
// first one's kind again calls _exit(128 + its number).
void watch(std::shared_ptr<std::atomic<bool>> stop);

// The first stop signal taken, 0 while none came.
int received();

// After a stop signal, waits up to a second for its line to be written: the
// watching thread sets the flag first, so the process could otherwise end,
// or say what the flag did, before the line. Bounded, as that thread may be
// held by a standard error nobody reads.
void await_announcement();

}  // namespace stop_signals
