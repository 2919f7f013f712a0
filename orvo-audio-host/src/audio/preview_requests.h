#pragma once
// "preview_load_file": the checks and the cache lookup on the host loop, the
// decode on a detached loader thread (at most two at a time), and the
// completion that the host loop runs when the loader's result arrives. A
// loader shares nothing with the loop but the sink it sends its result to.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/preview_host.h"
#include "control/request_failure.h"

namespace preview_requests {

using request_failure::Reply;

// Hands a loader's result to the host loop; called once, on the loader thread.
using LoadedSink = std::function<void(preview_library::PreviewLoaded)>;

// Host loop: the reply when it is known at once (a failure or a cache hit);
// none when a loader thread started, whose result comes back later.
std::optional<Reply> load_file(preview_host::PreviewHost& previews, const std::string& request_id,
                               const nlohmann::json& params, const std::optional<LoadedSink>& sink);
// The body of one loader thread: decode, map a failure, send the result.
void preview_load_worker(preview_library::PreviewLoadJob job, LoadedSink sink);
// Host loop: a loader's result applied to the library, and its reply.
Reply finish_load(preview_host::PreviewHost& previews, preview_library::PreviewLoaded loaded);

}  // namespace preview_requests
