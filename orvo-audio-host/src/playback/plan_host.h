#pragma once
// What the plan requests use of the host: the reply writer, the engine and
// its control state, the plan-prepare worker and the last-error sink. The
// host builds one per request from its own members.
// Threads: the host loop only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/outbound_writer.h"
#include "control/request_failure.h"
#include "engine_runtime/engine_state.h"
#include "engine_runtime/runtime_hub.h"
#include "playback/plan_prepare_worker.h"
#include "support/debug_latch.h"

namespace plan_host {

using request_failure::LastErrorSink;

struct PlanHost {
    const host::OutboundWriter& writer;
    const std::shared_ptr<debug_latch::DebugLatch>& debug_latch;
    const std::shared_ptr<engine_runtime::runtime_hub::EngineRuntime>& engine_runtime;
    engine_state::EngineControlState& engine_control;
    // Started at start-up (absent before).
    std::optional<plan_prepare_worker::PlanPrepareWorker>& plan_worker;
    LastErrorSink set_last_error;

    void write_success(std::string id, std::string_view type, nlohmann::json payload) const {
        host::write_success(writer, std::move(id), type, std::move(payload));
    }
    void write_error(std::string id, std::string_view code, std::string message, bool recoverable) const {
        host::write_error(writer, std::move(id), code, std::move(message), recoverable);
    }
};

}  // namespace plan_host
