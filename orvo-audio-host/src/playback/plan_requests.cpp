/*
 * Serves install, replace and clear requests along one path: configured engine, envelope fields,
 * fence verdict, then either an immediate clear or a job for the prepare worker. The envelope
 * built from the request is what the fence judges and what the early replies are made from, so it
 * moves into the job only after both early exits. A job can still be displaced or refused when it
 * is offered, and the handler then answers it through the callback the job carries.
 * start_plan_worker has to run before installs and replaces can be prepared; with no worker they
 * are answered as stopped.
 */
#include "playback/plan_requests.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "plans/plan_reply.h"
#include "support/logging.h"

namespace plan_requests {

namespace {

namespace rc = engine_runtime::runtime_commands;
namespace hub = engine_runtime::runtime_hub;
namespace ppw = plan_prepare_worker;
using plan_fence::PlanEnvelope;
using plan_reply::PlanOutcome;

std::string_view reply_type_of(PlanRequestMode mode) {
    switch (mode) {
        case PlanRequestMode::Install: return "install_playback_plan";
        case PlanRequestMode::Replace: return "replace_playback_plan";
        case PlanRequestMode::Clear: return "clear_playback_plan";
    }
    // Reached only by a value outside the three enumerators, which an enum class can still hold
    // after a cast.
    return "install_playback_plan";
}

// A JSON integer above 0.
std::optional<std::uint64_t> positive_integer(const nlohmann::json& params, std::string_view key) {
    const auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    // The JSON parser stores non-negative integers as unsigned, so 7 returns here and 0 gives
    // nullopt. -3 is signed and fails the test below, and 2.0 is a float that neither test
    // accepts.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value > 0 ? std::optional(value) : std::nullopt;
    }
    if (it->is_number_integer() && it->get<std::int64_t>() > 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Clears on the calling thread: a Clear with a null plan is prepared and published under one
// admission snapshot, so both steps use the same configure generation.
void answer_clear(const PlanHost& host, const std::string& id, const PlanEnvelope& envelope) {
    auto& runtime = *host.engine_runtime;
    const hub::PlanAdmission admission = runtime.plan_admission();
    auto prepared = hub::PreparedFencedPlan::prepare(hub::FencedPlan{hub::PlanKind::Clear, nullptr}, admission);
    const auto published = runtime.publish_prepared_plan(envelope, std::move(prepared), admission.configure_generation);
    if (!published) {
        host.write_error(id, "engine_busy", published.error().message(), true);
        return;
    }
    // Any outcome kind other than Published is still a success reply, marked superseded. The
    // generation reported is the one the publish returned, not the one in the request.
    const bool admitted = published->kind == hub::PublishOutcome::Kind::Published;
    host.write_success(id, reply_type_of(PlanRequestMode::Clear),
                       plan_reply::plan_reply_json(envelope, admitted ? PlanOutcome::Prepared : PlanOutcome::Superseded,
                                                   published->audio_generation, std::nullopt));
}

}  // namespace

void start_plan_worker(const PlanHost& host,
                       std::shared_ptr<sample_registration_jobs::RegistrationWatermark> watermark) {
    // Installed before the thread is spawned, so the check is in place for the worker's first job.
    hub::set_control_thread_check(&debug_latch::assert_off_control_thread);
    host.plan_worker.emplace(
        ppw::PlanPrepareWorker::spawn(host.engine_runtime, host.debug_latch, std::move(watermark)));
}

void handle_playback_plan_lifecycle(const PlanHost& host, protocol::Request request, PlanRequestMode mode) {
    const std::string reply_type(reply_type_of(mode));
    const auto refuse = [&](std::string message) {
        host.write_error(request.id, "invalid_request", std::move(message), true);
    };
    if (!host.engine_control.configured())
        return refuse(fmt::format("{} requires configure before playback commands", reply_type));
    // A reference into the request: it must not be read once the payload has been moved into the
    // job. The refuse calls all come before that move.
    const auto& params = request.payload;
    auto epoch = plan_reply::envelope_id(params, "rendererEpoch");
    if (!epoch) return refuse(std::move(epoch.error()));
    auto session = plan_reply::envelope_id(params, "sessionId");
    if (!session) return refuse(std::move(session.error()));
    const auto generation = params.is_object() ? positive_integer(params, "audioGeneration") : std::nullopt;
    if (!generation) return refuse("playback plan requests require a positive integer audioGeneration");
    PlanEnvelope envelope{std::move(*epoch), std::move(*session), *generation};

    auto& runtime = *host.engine_runtime;
    if (const auto verdict = runtime.plan_fence_verdict(envelope); !verdict.admitted) {
        host.write_success(
            request.id, reply_type,
            plan_reply::plan_reply_json(envelope, PlanOutcome::Superseded, verdict.audio_generation, std::nullopt));
        return;
    }
    if (mode == PlanRequestMode::Clear) return answer_clear(host, request.id, envelope);

    ppw::PlanPrepareJob job;
    job.request_id = request.id;
    job.reply_type = reply_type;
    job.mode = mode == PlanRequestMode::Replace ? hub::PlanKind::Replace : hub::PlanKind::Install;
    job.envelope = std::move(envelope);
    job.params = std::move(request.payload);
    // Taken now rather than when the job runs, so that a configure in between can be told apart
    // from the one the request was accepted under.
    job.admission = runtime.plan_admission();
    auto reply = plan_prepare_reply_callback(host.writer, host.set_last_error);
    if (!host.plan_worker) {
        reply(ppw::worker_stopped(job));
        return;
    }
    // Read before the offer: the job waits for registrations issued up to this point, and later
    // ones do not hold it back.
    job.registration_ticket = host.plan_worker->watermark().last_issued();

    // Both answers are written after offer has returned, with the slot unlocked. The displaced job
    // may be the one just offered, when the pending job was the one to stay.
    auto offered = host.plan_worker->offer(ppw::Pending{std::move(job), std::move(reply)});
    if (offered.refused) offered.refused->reply(ppw::worker_stopped(offered.refused->job));
    if (offered.displaced)
        offered.displaced->reply(ppw::superseded(offered.displaced->job, offered.accepted_audio_generation));
}

ppw::ReplyCallback plan_prepare_reply_callback(host::OutboundWriter writer, LastErrorSink set_last_error) {
    // The callback owns its writer and sink, so it can run on the worker thread after the handler
    // has returned.
    return [writer = std::move(writer), set_last_error = std::move(set_last_error)](ppw::PlanPrepareFinished finished) {
        std::string line;
        try {
            if (finished.outcome) {
                protocol::SuccessResponse response;
                response.id = std::move(finished.request_id);
                response.type = std::move(finished.reply_type);
                response.payload = std::move(*finished.outcome);
                line = response.to_json();
            } else {
                line = request_failure::failure_reply(set_last_error, std::move(finished.request_id),
                                                      std::move(finished.outcome.error()));
            }
        } catch (const std::exception& e) {
            host::log_error(fmt::format("failed to serialize outbound message: {}", e.what()));
            return;
        }
        host::write_outbound_line(writer, line);
    };
}

}  // namespace plan_requests
