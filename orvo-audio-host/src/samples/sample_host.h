#pragma once
// What the sample requests use of the host: the reply writer, the engine and
// its control state, the sample registry and job registries, and the event
// loop as the jobs' result sinks. The host builds one per request from its
// own members (references: nothing is copied but the sinks).
// Threads: the host loop only; the sinks are called once each, on job threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/outbound_writer.h"
#include "engine_runtime/engine_state.h"
#include "engine_runtime/runtime_hub.h"
#include "samples/listening_decode_jobs.h"
#include "samples/sample_assets.h"
#include "samples/sample_registration_jobs.h"
#include "samples/sound_candidate_jobs.h"
#include "support/debug_latch.h"

namespace sample_host {

template <class Result>
using ResultSink = std::optional<std::function<void(Result)>>;

struct SampleHost {
    const host::OutboundWriter& writer;
    const std::shared_ptr<debug_latch::DebugLatch>& debug_latch;
    const std::shared_ptr<engine_runtime::runtime_hub::EngineRuntime>& engine_runtime;
    engine_state::EngineControlState& engine_control;
    // The registry, the registration queue, the asset generation counter
    // (incremented before each use) and the in-flight jobs.
    sample_assets::SampleAssetRegistry& sample_assets;
    sample_registration_jobs::SampleRegistrationJobs& sample_registrations;
    std::uint64_t& asset_generation;
    sound_candidate_jobs::NormalizeJobRegistry& normalize_jobs;
    listening_decode_jobs::ListeningJobRegistry& listening_jobs;
    // None before the event loop runs.
    ResultSink<sample_registration_jobs::SampleRegistrationFinished> registration_sink;
    ResultSink<listening_decode_jobs::ListeningJobFinished> listening_sink;
    ResultSink<sound_candidate_jobs::NormalizeJobFinished> normalize_sink;

    void write_success(std::string id, std::string_view type, nlohmann::json payload) const {
        host::write_success(writer, std::move(id), type, std::move(payload));
    }
    void write_empty_ok(std::string id, std::string_view type) const {
        host::write_empty_ok(writer, std::move(id), type);
    }
    void write_error(std::string id, std::string_view code, std::string message, bool recoverable) const {
        host::write_error(writer, std::move(id), code, std::move(message), recoverable);
    }
};

}  // namespace sample_host
