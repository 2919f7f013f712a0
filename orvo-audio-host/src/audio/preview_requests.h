#pragma once
// "preview_load_file": the checks and the cache lookup on the host loop, the
// decode on a detached loader thread (at most two at a time), and the
// completion that the host loop runs when the loader's result arrives as a
// host command. A loader shares nothing with the loop but the command
// channel.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/device_requests.h"
#include "audio/preview_host.h"
#include "host_command.h"

namespace preview_requests {

using device_requests::Reply;

// Host loop: the reply when it is known at once (a failure or a cache hit);
// none when a loader thread started, whose result comes back later.
std::optional<Reply> load_file(preview_host::PreviewHost& previews, const std::string& request_id,
                               const nlohmann::json& params, const std::optional<host::CommandSender>& sender);
// The body of one loader thread: decode, map a failure, send the result.
void preview_load_worker(preview_library::PreviewLoadJob job, host::CommandSender sender);
// Host loop: a loader's result applied to the library, and its reply.
Reply finish_load(preview_host::PreviewHost& previews, preview_library::PreviewLoaded loaded);

}  // namespace preview_requests
