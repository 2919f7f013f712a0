#include "audio/pulse_server.h"

#include <poll.h>

#include <memory>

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
    Defaults defaults;
};

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    auto* query = static_cast<Query*>(user);
    query->answered = true;
    if (info == nullptr) {
        query->failed = true;
        return;
    }
    query->defaults.has_sink = info->default_sink_name != nullptr && *info->default_sink_name != '\0';
    query->defaults.has_source = info->default_source_name != nullptr && *info->default_source_name != '\0';
}

}  // namespace

std::optional<Defaults> query_defaults(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_ptr<pa_mainloop, LoopDeleter> loop(pa_mainloop_new());
    if (!loop) return std::nullopt;
    std::unique_ptr<pa_context, ContextDeleter> context(
        pa_context_new(pa_mainloop_get_api(loop.get()), "orvo-audio-host"));
    if (!context) return std::nullopt;
    // No autospawn: only a server that is already running counts, as for the
    // device library's own connection under the same client settings.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::nullopt;

    Query query;
    bool asked = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (!PA_CONTEXT_IS_GOOD(state)) return std::nullopt;
        if (state == PA_CONTEXT_READY && !asked) {
            pa_operation* op = pa_context_get_server_info(context.get(), &on_server_info, &query);
            if (op == nullptr) return std::nullopt;
            pa_operation_unref(op);
            asked = true;
        }
        if (query.answered) break;
        // One bounded step of the loop: prepare with the time left, poll, dispatch.
        if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop.get()) < 0 ||
            pa_mainloop_dispatch(loop.get()) < 0)
            return std::nullopt;
    }
    if (query.failed) return std::nullopt;
    return query.defaults;
}

}  // namespace pulse_server
