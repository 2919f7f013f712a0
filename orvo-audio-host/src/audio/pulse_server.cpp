/*
 * Probes the server by connecting on a private main loop that the calling thread steps itself
 * until the answer, a failure or the deadline. It also puts its own definition in front of
 * libpulse's server-information call. There a heap-allocated relay carries the caller's callback
 * and pointer through libpulse, and the answer is patched on its way back. The probe's own request
 * takes this path too.
 */
#include "audio/pulse_server.h"

#include <dlfcn.h>

#include <memory>
#include <new>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

namespace pulse_server {

namespace {

struct LoopDeleter {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextDeleter {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

struct Query {
    bool answered = false;
    bool failed = false;
};

// Null info is how libpulse reports a failed request; it still counts as answered, so the wait
// ends at once.
void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    auto* query = static_cast<Query*>(user);
    query->answered = true;
    query->failed = info == nullptr;
}

}  // namespace

bool server_answers(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Declared before the context so that it is destroyed after it, since the context works
    // through this loop's API.
    std::unique_ptr<pa_mainloop, LoopDeleter> loop(pa_mainloop_new());
    if (!loop) return false;
    std::unique_ptr<pa_context, ContextDeleter> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "orvo-audio-host"));
    if (!context) return false;
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;

    Query query;
    bool asked = false;
    while (!query.answered) {
        // Taken afresh each turn, so events that wake the loop early cannot stretch the limit:
        // 3000 ms with 1200 ms used leaves 1800000 microseconds.
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (!PA_CONTEXT_IS_GOOD(state)) return false;
        if (state == PA_CONTEXT_READY && !asked) {
            pa_operation* op = pa_context_get_server_info(context.get(), &on_server_info, &query);
            if (op == nullptr) return false;
            // Drops only this reference; the request stays pending and reports through the query.
            pa_operation_unref(op);
            asked = true;
            continue;
        }
        // One bounded step of the loop: prepare with the time left, poll, dispatch.
        if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
            pa_mainloop_dispatch(loop.get()) < 0)
            return false;
    }
    return !query.failed;
}

namespace {

// A server-information request's caller, between libpulse and its callback.
struct Relay {
    pa_server_info_cb_t callback;
    void* user;
};

void relay_server_info(pa_context* context, const pa_server_info* info, void* user) {
    // Owns the relay from here, so it is freed on both paths, after the callback returns.
    const std::unique_ptr<Relay> relay(static_cast<Relay*>(user));
    if (info == nullptr) return relay->callback(context, nullptr, relay->user);
    pa_server_info named = *info;
    if (named.default_sink_name == nullptr) named.default_sink_name = "";
    if (named.default_source_name == nullptr) named.default_source_name = "";
    relay->callback(context, &named, relay->user);
}

using ServerInfoFunction = pa_operation* (*)(pa_context*, pa_server_info_cb_t, void*);

// RTLD_NEXT skips this program's own definition, which would otherwise call itself without end.
// Looked up once; null when no later library has the function.
ServerInfoFunction libpulse_server_info() {
    static const auto function = reinterpret_cast<ServerInfoFunction>(dlsym(RTLD_NEXT, "pa_context_get_server_info"));
    return function;
}

}  // namespace

}  // namespace pulse_server

// Defined in the program, so that the device library's calls reach it before
// libpulse's own. A request cancelled with its connection never calls back,
// and its relay (two pointers) is then not freed.
extern "C" pa_operation* pa_context_get_server_info(pa_context* context, pa_server_info_cb_t callback, void* user) {
    const auto real = pulse_server::libpulse_server_info();
    if (real == nullptr) return nullptr;
    // Without a callback there is nothing to relay to, and the relay would call a null pointer.
    if (callback == nullptr) return real(context, callback, user);
    auto* relay = new (std::nothrow) pulse_server::Relay{callback, user};
    if (relay == nullptr) return nullptr;
    pa_operation* operation = real(context, &pulse_server::relay_server_info, relay);
    // No operation means no callback will come to free the relay.
    if (operation == nullptr) delete relay;
    return operation;
}
