#pragma once
// The plan lifecycle requests as the host loop serves them:
// "install_playback_plan", "replace_playback_plan" and "clear_playback_plan".
// The handler checks the request and its envelope and asks the plan fence
// whether it may still take effect; it answers superseded requests and
// clears itself and hands installs and replaces to the plan-prepare worker,
// whose reply callback writes the reply from the worker thread.
//
// Threads: the handler runs on the host loop only; reply callbacks run on the
// host loop or the worker and touch only the writer and the last-error sink.
#include <functional>
#include <memory>
#include <string>

#include "control/outbound_writer.h"
#include "control/protocol.h"
#include "playback/plan_host.h"
#include "playback/plan_prepare_worker.h"

namespace plan_requests {

enum class PlanRequestMode { Install = 0, Replace = 1, Clear = 2 };

using plan_host::LastErrorSink;
using plan_host::PlanHost;

// Start-up: starts the plan-prepare worker thread with the host's engine
// runtime and debug latch and the shared registration watermark.
void start_plan_worker(const PlanHost& host,
                       std::shared_ptr<sample_registration_jobs::RegistrationWatermark> watermark);

// Host loop. Every outcome is one reply, written now or by the worker.
void handle_playback_plan_lifecycle(const PlanHost& host, protocol::Request request, PlanRequestMode mode);

// The reply callback of one plan job: writes the success line, or the
// failure's request_failure::failure_reply (storing or keeping the last
// error as the failure says). A reply that cannot be serialised is logged
// and not written.
plan_prepare_worker::ReplyCallback plan_prepare_reply_callback(host::OutboundWriter writer,
                                                               LastErrorSink set_last_error);

}  // namespace plan_requests
