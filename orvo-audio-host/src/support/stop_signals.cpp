#include "support/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "support/logging.h"

namespace stop_signals {
namespace {

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
// How long the end of a session waits for the first signal's line.
constexpr std::chrono::milliseconds ANNOUNCEMENT_LIMIT{1000};

std::atomic<int> first_received{0};
// Set once the first signal's line is written.
std::atomic<bool> announced{false};
sigset_t watched;

const char* signal_name(int signo) {
    switch (signo) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

// Written by a thread of its own: a standard error nobody reads holds that
// thread, not the one that must still take the same signal again.
void announce(std::string line, bool first) {
    const auto write = [line = std::move(line), first] {
        // A later kind's line after the first one's, not before it.
        if (!first) await_announcement();
        host::log_info_line(line);
        if (first) announced.store(true);
    };
    try {
        std::thread(write).detach();
    } catch (const std::system_error&) {
        write();
    }
}

}  // namespace

void block() {
    sigemptyset(&watched);
    for (const int signo : STOP_SIGNALS) {
        struct sigaction current {};
        if (::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&watched, signo);
    }
    ::pthread_sigmask(SIG_BLOCK, &watched, nullptr);
}

void watch(std::shared_ptr<std::atomic<bool>> stop) {
    const auto body = [stop = std::move(stop)] {
        for (;;) {
            int signo = 0;
            if (::sigwait(&watched, &signo) != 0) continue;
            int expected = 0;
            if (first_received.compare_exchange_strong(expected, signo)) {
                stop->store(true);
                announce(std::string("received ") + signal_name(signo) + "; beginning graceful shutdown", true);
            } else if (expected == signo) {
                // Asked twice: the graceful path may be waiting on a client
                // that does not read. No log line: standard error may be full.
                ::_exit(128 + signo);
            } else {
                announce(std::string("received ") + signal_name(signo) + "; graceful shutdown already under way",
                         false);
            }
        }
    };
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        host::fatal("failed to spawn thread");
    }
}

int received() { return first_received.load(); }

void await_announcement() {
    if (first_received.load() == 0) return;
    const auto until = std::chrono::steady_clock::now() + ANNOUNCEMENT_LIMIT;
    while (!announced.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace stop_signals
