/*
 * Turns client requests and the results of finished jobs into replies, one at a time on the thread
 * that runs the event loop. run_socket authenticates a client, points the writer at it and starts
 * a reader; the loop then takes commands from the channel, and handle_request looks up the type
 * and passes the request to the code that answers it. Longer jobs answer later, through a result
 * sent to the same loop. Audio, preview and diagnostics requests count as unknown until
 * attach_audio has run. Shutdown stops audio and jobs, flushes the writer and ends the process.
 */
#include "host.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "audio/capture_requests.h"
#include "audio/device_requests.h"
#include "audio/preview_requests.h"
#include "engine_runtime/engine_config_json.h"
#include "numeric.h"
#include "support/logging.h"
#include "support/stop_signals.h"
#include "control/transport.h"
#include "engine_runtime/effect_layout.h"
#include "samples/sample_requests.h"
#include "playback/plan_requests.h"
#include "support/utf8_text.h"

namespace host {
namespace {

using request_failure::answer_failure;
using request_failure::Failure;
using request_failure::LastError;

// The base wait of one loop turn. With no audio attached, an idle loop wakes after 100 ms to
// service the runtime and look at the stop flag; with audio attached, follow_wait derives the wait
// from it.
constexpr auto LOOP_WAIT = std::chrono::milliseconds(100);

struct KindName {
    std::string_view type;
    RequestKind kind;
};

// The wire names and their kinds. Unknown has no row, since request_kind returns it when nothing
// matches. A new kind needs a row here as well as a case in handle_request, or its requests are
// answered as unknown.
constexpr auto REQUEST_TYPES = std::to_array<KindName>({
    {"version", RequestKind::Version},
    {"shutdown", RequestKind::Shutdown},
    {"configure", RequestKind::Configure},
    {"command_batch", RequestKind::CommandBatch},
    {"debug_latch", RequestKind::DebugLatch},
    {"diagnostics", RequestKind::Diagnostics},
    {"request_diagnostics", RequestKind::RequestDiagnostics},
    {"open_device", RequestKind::OpenDevice},
    {"list_input_devices", RequestKind::ListInputDevices},
    {"list_output_devices", RequestKind::ListOutputDevices},
    {"start_calibration", RequestKind::StartCalibration},
    {"stop_calibration", RequestKind::StopCalibration},
    {"start_input_capture", RequestKind::StartInputCapture},
    {"stop_input_capture", RequestKind::StopInputCapture},
    {"preview_load_file", RequestKind::PreviewLoadFile},
    {"install_playback_plan", RequestKind::InstallPlaybackPlan},
    {"replace_playback_plan", RequestKind::ReplacePlaybackPlan},
    {"clear_playback_plan", RequestKind::ClearPlaybackPlan},
    {"register_sample_asset", RequestKind::RegisterSampleAsset},
    {"unregister_sample_asset", RequestKind::UnregisterSampleAsset},
    {"probe_sample_file", RequestKind::ProbeSampleFile},
    {"decode_listening_pcm", RequestKind::DecodeListeningPcm},
    {"cancel_decode_listening_pcm", RequestKind::CancelDecodeListeningPcm},
    {"normalize_sound_candidate", RequestKind::NormalizeSoundCandidate},
    {"cancel_normalize_sound_candidate", RequestKind::CancelNormalizeSoundCandidate},
    {"render_offline", RequestKind::RenderOffline},
    {"analyze_offline", RequestKind::AnalyzeOffline},
    {"cancel_analyze_offline", RequestKind::CancelAnalyzeOffline},
    {"invalid_request", RequestKind::InvalidRequest},
});

// Joins several lambdas into one callable by inheriting from them and exposing their call
// operators together. std::visit then picks the lambda whose parameter type fits the alternative
// held.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

// Starts a thread and sends a failed start to fatal, so callers need no error path of their own
// for it.
template <class Body>
std::thread spawn_thread(Body body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        fatal("failed to spawn thread");
    }
}

}  // namespace

// The prefix names the side that failed, for example "transport error: " before the detail;
// without a matching case the detail stands alone.
std::string HostError::message() const {
    switch (kind) {
        case Kind::StdoutWrite: return "stdout write failed: " + detail;
        case Kind::Transport: return "transport error: " + detail;
    }
    return detail;
}

// Compares the whole string, case included, row by row. The table is short enough for a linear
// search per request.
RequestKind request_kind(std::string_view type) {
    for (const auto& entry : REQUEST_TYPES)
        if (entry.type == type) return entry.kind;
    return RequestKind::Unknown;
}

// The views point at string literals in the static table, so they stay valid after the vector is
// gone. The list follows the table's order and holds debug_latch even when the latch is off.
std::vector<std::string_view> request_types() {
    std::vector<std::string_view> out;
    for (const auto& entry : REQUEST_TYPES) out.push_back(entry.type);
    return out;
}

Host::Host(std::shared_ptr<debug_latch::DebugLatch> latch)
    : debug_latch(std::move(latch)),
      writer(OutboundWriter::on_stdout()),
      stop_requested(std::make_shared<std::atomic<bool>>(false)),
      parent_gone(std::make_shared<std::atomic<bool>>(false)),
      shutting_down(std::make_shared<std::atomic<bool>>(false)),
      emitter_stop(std::make_shared<std::atomic<bool>>(false)),
      engine_runtime(engine_runtime::runtime_hub::EngineRuntime::create()),
      analysis_cancellations(std::make_shared<offline_analysis::OfflineAnalysisCancellationRegistry>()) {
    // Captures the shared registry instead of this, so the observer can be copied to the reader
    // and does not depend on the Host's lifetime.
    request_observer = [cancellations = analysis_cancellations](const protocol::Request& request) {
        return offline_analysis::observe_request(*cancellations, request);
    };
    // This callback and offline_samples below capture this, so both are valid only while the Host
    // exists at the same address. sample_host() runs inside the call and therefore picks up the
    // state of that moment.
    sample_replay = [this](std::uint32_t rate, std::uint64_t generation) {
        return sample_requests::replay_for_configure(sample_host(), rate, generation);
    };
    offline_samples = [this](std::uint32_t rate, const std::unordered_set<std::uint32_t>* only) {
        return offline_requests::replay_samples(sample_assets, rate, only,
                                                engine_state::buffer_rate(engine_control, *engine_runtime),
                                                sample_requests::asset_installs(sample_host()));
    };
}

// Stops and joins the emitter and the parent guard when a Host is destroyed in a process that goes
// on. It does not run after graceful_shutdown has ended the process, because std::_Exit skips
// destructors.
Host::~Host() {
    // Set before the join: the emitter body was given this flag as its signal to end, and the join
    // waits until the body returns.
    emitter_stop->store(true);
    {
        std::lock_guard lock(emitter_thread_lock_);
        if (emitter_thread_ && emitter_thread_->joinable()) emitter_thread_->join();
    }
    if (parent_guard_) {
        {
            // The flag changes under the guard's lock so that the thread cannot check it, find it
            // false and then miss the wake-up before it starts to wait. Without this the join
            // below could last a whole poll interval.
            std::lock_guard lock(parent_guard_->lock);
            parent_guard_->quit = true;
        }
        parent_guard_->wake.notify_all();
    }
    std::lock_guard lock(parent_guard_lock_);
    if (parent_guard_thread_ && parent_guard_thread_->joinable()) parent_guard_thread_->join();
}

// ---- replies ----

void Host::write_line(const protocol::SuccessResponse& response) { write_outbound_line(writer, response.to_json()); }

void Host::write_line(const protocol::ErrorResponse& response) { write_outbound_line(writer, response.to_json()); }

void Host::write_success(std::string id, std::string_view type, nlohmann::json payload) {
    // The host:: qualifier is needed: inside the class the plain name finds the member function,
    // not the free function that takes a writer. The same holds for the two wrappers below.
    host::write_success(writer, std::move(id), type, std::move(payload));
}

void Host::write_empty_ok(std::string id, std::string_view type) { host::write_empty_ok(writer, std::move(id), type); }

void Host::write_error(std::string id, std::string_view code, std::string message, bool recoverable) {
    host::write_error(writer, std::move(id), code, std::move(message), recoverable);
}

// Bundles what the sample handlers work on, including the sinks through which their jobs report
// back to the loop. It is built for each call and not kept, so a writer or audio side replaced
// later is not missed.
sample_host::SampleHost Host::sample_host() {
    return sample_host::SampleHost{writer,
                                   debug_latch,
                                   engine_runtime,
                                   engine_control,
                                   sample_assets,
                                   sample_registrations,
                                   asset_generation,
                                   normalize_jobs,
                                   listening_jobs,
                                   loop_sink<sample_registration_jobs::SampleRegistrationFinished>(),
                                   loop_sink<listening_decode_jobs::ListeningJobFinished>(),
                                   loop_sink<sound_candidate_jobs::NormalizeJobFinished>()};
}

// Carries audio_side.set_last_error, which attach_audio replaces along with the rest of
// audio_side; building the bundle per request picks up the current one.
plan_host::PlanHost Host::plan_host() {
    return plan_host::PlanHost{writer,         debug_latch, engine_runtime,
                               engine_control, plan_worker, audio_side.set_last_error};
}

// ---- event loop ----

std::expected<void, HostError> Host::run_event_loop(CommandReceiver receiver) {
    debug_latch::CHECKED_CONTROL_THREAD = debug_latch->enabled();
    // The flag may have been set before the loop began, for instance by the parent guard; then no
    // request is handled at all.
    if (stop_requested->load()) return graceful_shutdown(false);
    // A request or a job result whose handling cannot allocate what it needs
    // is answered "out of memory" (what it allocated is freed while the
    // exception unwinds) and the loop goes on.
    const auto guarded = [&](const std::string& id, const auto& handle) {
        // Wraps the handler only. Other exceptions are not caught here and leave the loop.
        try {
            handle();
        } catch (const std::bad_alloc&) {
            write_error(id, "runtime_error", OUT_OF_MEMORY, true);
        }
        // False means that the input is still open, also after an out-of-memory answer, so a
        // failed request never ends the loop.
        return false;
    };
    // True after a wait that brought no command. The first turn starts as not quiet, and
    // service_between_turns passes the value on to the audio's stream following.
    bool quiet = false;
    for (;;) {
        // Runs before each wait, so the backlog and the retired objects are served while requests
        // keep coming as well as when the loop is idle.
        try {
            service_between_turns(quiet);
        } catch (const std::bad_alloc&) {
            log_error("out of memory while freeing retired objects");
        }
        // The wait is bounded, so the stop flag is seen without a command having to arrive. With
        // audio attached, follow_wait may choose another length than LOOP_WAIT.
        auto next = receiver.recv_timeout(audio ? audio->follow_wait(LOOP_WAIT) : LOOP_WAIT);
        quiet = next.status != CommandReceiver::Status::Received;
        if (next.status == CommandReceiver::Status::Disconnected) return graceful_shutdown(false);
        if (next.status == CommandReceiver::Status::Received) {
            // Every kind of host command must be handled here: the visit does
            // not compile when one is missing. Ids are copied first: the
            // handlers take the command apart.
            const bool input_closed = std::visit(
                Overloaded{
                    [&](HostCommand::Request& command) {
                        writer.request_taken();
                        // A copy, since handle_request takes the request by move and the
                        // out-of-memory answer still needs the id afterwards.
                        const std::string id = command.request.id;
                        return guarded(id, [&] { handle_request(std::move(command.request)); });
                    },
                    [](HostCommand::InputClosed&) { return true; },
                    [&](HostCommand::SampleRegistrationFinished& finished) {
                        const std::string id = finished.job.request_id;
                        return guarded(
                            id, [&] { sample_requests::on_registration_finished(sample_host(), std::move(finished)); });
                    },
                    [&](HostCommand::NormalizeJobFinished& finished) {
                        const std::string id = finished.request_id;
                        return guarded(
                            id, [&] { sample_requests::on_normalize_finished(sample_host(), std::move(finished)); });
                    },
                    [&](HostCommand::ListeningJobFinished& finished) {
                        const std::string id = finished.request_id;
                        return guarded(
                            id, [&] { sample_requests::on_listening_finished(sample_host(), std::move(finished)); });
                    },
                    [&](HostCommand::PreviewLoaded& loaded) {
                        const std::string id = loaded.job.request_id;
                        return guarded(id, [&] {
                            // The answer to a preview load that load_file did not answer at once.
                            // The type is spelled out because the original request is no longer at
                            // hand.
                            write_reply(id, "preview_load_file",
                                        preview_requests::finish_load(*previews, std::move(loaded)));
                        });
                    },
                    [&](HostCommand::AnalyzeJobFinished& finished) {
                        const std::string id = finished.request_id;
                        return guarded(id, [&] {
                            // finish_analysis gets both the jobs and the cancel registry, and its
                            // result becomes the one late reply to the analyze_offline request.
                            write_reply(id, "analyze_offline",
                                        offline_requests::finish_analysis(analysis_jobs, *analysis_cancellations,
                                                                          std::move(finished)));
                        });
                    },
                },
                next.command->value);
            // Only the InputClosed branch yields true; the other branches return what guarded
            // returns, which is false.
            if (input_closed) {
                log_info_line("control input closed; beginning graceful shutdown");
                return graceful_shutdown(false);
            }
        }
        // Checked after the command as well as after a timeout, so a stop raised while a long
        // request was being handled takes effect before the next one is taken.
        if (stop_requested->load()) return graceful_shutdown(false);
    }
}

// Answers one request or starts the job that will. The two refusals come first, ahead of the type
// lookup. The request is taken by value because some handlers move its id or the whole request
// out.
void Host::handle_request(protocol::Request request) {
    // The reader registered the cancel flag of an analysis before these.
    if (shutting_down->load()) {
        // An analysis refused here never becomes a job, so its registered flag has to be given
        // back on this path, as on the one for overlong ids below.
        if (request.type == "analyze_offline") analysis_cancellations->request_handled(request.id, false);
        write_error(std::move(request.id), "shutdown_in_progress", "host is shutting down", false);
        return;
    }
    // An id over the limit gets a ready-made refusal line instead of the usual reply, which would
    // have to carry the whole id.
    if (protocol::id_too_long(request.id)) {
        if (request.type == "analyze_offline") analysis_cancellations->request_handled(request.id, false);
        return write_outbound_line(writer, protocol::long_id_refusal(request.id));
    }
    switch (request_kind(request.type)) {
        case RequestKind::Version:
            // The effect layout is computed at a fixed 48000 Hz, so this reply does not depend on
            // a configuration and works before the first configure.
            write_success(std::move(request.id), "version",
                          protocol::version_payload(engine_runtime::effect_layout::effect_layout_payload(48000.0f)));
            return;
        case RequestKind::Shutdown:
            // Written before the shutdown begins: graceful_shutdown flushes the writer and then
            // ends the process, so nothing could be sent after it.
            write_empty_ok(std::move(request.id), "shutdown");
            (void)graceful_shutdown(true);
            return;
        case RequestKind::DebugLatch:
            // With the latch disabled the request gets the same answer as a type that does not
            // exist.
            if (debug_latch->enabled()) {
                handle_debug_latch(request);
                return;
            }
            answer_unknown(request);
            return;
        case RequestKind::Configure: handle_configure(request); return;
        case RequestKind::CommandBatch: handle_command_batch(request); return;
        case RequestKind::RegisterSampleAsset:
            return sample_requests::handle_register_sample_asset(sample_host(), request);
        case RequestKind::UnregisterSampleAsset:
            return sample_requests::handle_unregister_sample_asset(sample_host(), request);
        case RequestKind::ProbeSampleFile: return sample_requests::handle_probe_sample_file(sample_host(), request);
        case RequestKind::DecodeListeningPcm:
            return sample_requests::handle_decode_listening_pcm(sample_host(), request);
        case RequestKind::CancelDecodeListeningPcm:
            return sample_requests::handle_cancel_decode_listening_pcm(sample_host(), request);
        case RequestKind::NormalizeSoundCandidate:
            return sample_requests::handle_normalize_sound_candidate(sample_host(), request);
        case RequestKind::CancelNormalizeSoundCandidate:
            return sample_requests::handle_cancel_normalize_sound_candidate(sample_host(), request);
        case RequestKind::InstallPlaybackPlan:
            // The three plan requests share one handler and differ in the mode passed. The request
            // is moved in, so it must not be read after the call.
            return plan_requests::handle_playback_plan_lifecycle(plan_host(), std::move(request),
                                                                 plan_requests::PlanRequestMode::Install);
        case RequestKind::ReplacePlaybackPlan:
            return plan_requests::handle_playback_plan_lifecycle(plan_host(), std::move(request),
                                                                 plan_requests::PlanRequestMode::Replace);
        case RequestKind::ClearPlaybackPlan:
            return plan_requests::handle_playback_plan_lifecycle(plan_host(), std::move(request),
                                                                 plan_requests::PlanRequestMode::Clear);
        // Picks the text by cause: a line cut by the terminal gets advice about pipes and stty,
        // another malformed or overlong line gets the general message. Both are recoverable, so
        // the client may go on sending.
        case RequestKind::InvalidRequest:
            write_error(std::move(request.id), "invalid_request",
                        request.cut_by_terminal
                            ? "request line was cut at the terminal's 4095-byte line limit; send longer lines "
                              "through a pipe or after stty -icanon"
                            : "request line was malformed or exceeded the 64 KiB limit",
                        true);
            return;
        case RequestKind::OpenDevice:
            return answer_audio(
                request, [&](audio::AudioRuntime& a) { return device_requests::open_device(a, request.payload); });
        case RequestKind::ListInputDevices:
            return answer_audio(request,
                                [](audio::AudioRuntime& a) { return device_requests::list_devices(a, false); });
        case RequestKind::ListOutputDevices:
            return answer_audio(request, [](audio::AudioRuntime& a) { return device_requests::list_devices(a, true); });
        case RequestKind::StartCalibration:
            return answer_audio(request, [&](audio::AudioRuntime& a) {
                return device_requests::start_calibration(a, request.payload);
            });
        case RequestKind::StopCalibration:
            return answer_audio(request, [](audio::AudioRuntime& a) { return device_requests::stop_calibration(a); });
        case RequestKind::RenderOffline: return handle_render_offline(request);
        case RequestKind::AnalyzeOffline: return handle_analyze_offline(request);
        case RequestKind::CancelAnalyzeOffline: return handle_cancel_analyze_offline(request);
        case RequestKind::Diagnostics:
        // Both names share a handler, which looks at the type again to decide whether an event
        // follows the reply.
        case RequestKind::RequestDiagnostics: return answer_diagnostics(request);
        case RequestKind::StartInputCapture:
            return answer_audio(request, [&](audio::AudioRuntime& a) {
                return capture_requests::start_input_capture(*input_capture, a, request.payload);
            });
        case RequestKind::StopInputCapture:
            return answer_audio(request, [&](audio::AudioRuntime&) {
                return capture_requests::stop_input_capture(*input_capture, request.payload);
            });
        case RequestKind::PreviewLoadFile: return handle_preview_load_file(request);
        // The switch has no default, so a compiler that warns about unhandled enumerators can
        // point out a kind added without a case.
        case RequestKind::Unknown: answer_unknown(request); return;
    }
}

// Also the answer for known types whose subsystem is not there, such as audio requests without
// audio. The type comes from the client, so it goes through quote_part before it enters the
// message.
void Host::answer_unknown(const protocol::Request& request) {
    write_error(request.id, "unknown_command", "unknown command type: " + utf8_text::quote_part(request.type), true);
}

// Runs a handler that needs the audio runtime and writes its reply at once. The null check here is
// what lets the handlers take a reference.
void Host::answer_audio(const protocol::Request& request,
                        const std::function<device_requests::Reply(audio::AudioRuntime&)>& handler) {
    if (!audio) return answer_unknown(request);
    write_reply(request.id, request.type, handler(*audio));
}

// Success writes the payload under the request's type; failure goes through answer_failure, which
// also gets the hook for the last error. Audio handlers, previews and offline work all end here,
// so their errors are reported alike.
void Host::write_reply(const std::string& id, std::string_view type, const request_failure::Reply& reply) {
    if (reply) return write_success(id, type, *reply);
    answer_failure(writer, audio_side.set_last_error, id, reply.error());
}

void Host::handle_preview_load_file(const protocol::Request& request) {
    if (!previews) return answer_unknown(request);
    // load_file returns a reply only when the request can be answered now. Otherwise nothing is
    // written here, and the loop answers when PreviewLoaded arrives through the sink.
    if (auto reply = preview_requests::load_file(*previews, request.id, request.payload,
                                                 loop_sink<preview_library::PreviewLoaded>()))
        write_reply(request.id, request.type, *reply);
}

// Combines the control-side figures with the audio and runtime state into one payload. It is built
// as text once and used for both the reply and the event, so the two cannot disagree.
void Host::answer_diagnostics(const protocol::Request& request) {
    if (!audio) return answer_unknown(request);
    audio::EngineControlFigures control;
    control.configured = engine_control.configured();
    // A missing, non-finite or non-positive sample rate leaves engine_sample_rate at its initial
    // value instead of passing a meaningless number to engine_rate.
    if (const auto config = engine_control.config_snapshot();
        config && std::isfinite(config->sample_rate) && config->sample_rate > 0.0)
        control.engine_sample_rate = engine_config::engine_rate(config->sample_rate);
    const engine_state::BatchTotals totals = engine_control.batch_totals();
    control.last_sequence = totals.last_sequence;
    control.accepted_total = totals.accepted_total;
    // Adds drops counted per batch and commands the runtime found no room for: 3 and 2 are
    // reported as 5. The sum stops at the maximum instead of wrapping to a small number.
    control.dropped_total = numeric::saturating_add(totals.dropped_total, engine_runtime->commands_without_room.load());
    const bool with_event = request_kind(request.type) == RequestKind::RequestDiagnostics;
    // The payload fits the reply beside its id, and the event after it.
    std::size_t room = protocol::reply_payload_room(request.id, request.type);
    // The same text must fit both messages, so the smaller limit wins: with room for 900 bytes in
    // the reply and 800 in the event, the payload gets 800.
    if (with_event) room = std::min(room, diagnostics::event_payload_limit());
    std::string payload;
    audio::append_request_diagnostics_payload(payload, *audio->shared, *engine_runtime, control, room);
    // The reply goes first; the event carries the same payload.
    write_success_text(writer, request.id, request.type, payload);
    if (with_event) {
        std::string line;
        emit_event_text(
            writer, "diagnostics", line, [&](std::string& out) { out += payload; }, Delivery::Every);
    }
}

// Connects an audio runtime to the host. The order matters: audio_side is taken from the runtime
// before the preview hooks are added to it, and previews and capture are built on the runtime's
// shared state.
void Host::attach_audio(std::shared_ptr<audio::AudioRuntime> runtime) {
    audio = std::move(runtime);
    audio_side = audio->batch_audio_side();
    previews = std::make_shared<preview_host::PreviewHost>(audio->shared->preview);
    preview_host::attach_to_batch(audio_side, previews);
    input_capture = std::make_shared<input_capture::InputCaptureRuntime>(audio->shared, audio->layer);
    // A stream at another rate than the buffers were made for would play
    // regions off pitch: they are sent again first.
    audio->render_rate_listener = [this](std::uint32_t) -> std::optional<diagnostics::HostError> {
        // An empty result tells the audio side that the samples now match the new rate. A failure
        // is passed back as an error, with the text moved out of the result.
        auto followed = sample_requests::follow_render_rate(sample_host());
        if (followed) return std::nullopt;
        return diagnostics::HostError{"sample_resample_failed", std::move(followed.error()), true};
    };
    // The offline render's fence, in-render count and playing flag are the
    // shared state's own, so the render callback sees the fence.
    const std::shared_ptr<audio::SharedAudioState>& shared = audio->shared;
    // These pointers share ownership of the whole SharedAudioState while pointing at single
    // members. An offline render holding the fence thus keeps the state alive, and no separate
    // flags have to be kept in step.
    offline_fence = {std::shared_ptr<std::atomic<bool>>(shared, &shared->offline_render_fence),
                     std::shared_ptr<std::atomic<std::uint32_t>>(shared, &shared->callbacks_in_render),
                     std::shared_ptr<std::atomic<bool>>(shared, &shared->playing)};
}

// Housekeeping that must not happen on the audio callback: it moves queued commands on and frees
// what the render side has let go of. Without these regular calls, retired objects would pile up
// in their queue.
void Host::service_between_turns(bool quiet) {
    engine_runtime->pump_command_backlog();
    engine_runtime->drain_retired();
    if (audio) {
        audio->shared->preview->drain_retired();
        audio->follow_moved_stream(quiet);
        audio->restore_previous_stream();
    }
}

void Host::handle_debug_latch(const protocol::Request& request) {
    const auto& params = request.payload;
    std::optional<debug_latch::LatchPoint> point;
    if (params.is_object()) {
        // A missing point, one that is not a string and an unknown name all leave point empty and
        // share one refusal. Past that refusal params is known to be an object, so the later
        // lookups need no check.
        const auto it = params.find("point");
        if (it != params.end() && it->is_string())
            point = debug_latch::point_from_wire(it->get_ref<const std::string&>());
    }
    if (!point) {
        write_error(request.id, "invalid_request",
                    "debug_latch requires point plan_prepare, plan_publish, sample_decode or sample_registration",
                    true);
        return;
    }
    // True arms and false disarms. A missing or non-boolean value leaves the latch as it is, so a
    // request with just a point serves as a query.
    if (const auto arm = params.find("arm"); arm != params.end() && arm->is_boolean()) {
        if (arm->get<bool>()) debug_latch->arm(*point);
        else debug_latch->disarm(*point);
    }
    if (const auto release = params.find("release"); release != params.end() && release->is_string()) {
        const auto& key = release->get_ref<const std::string&>();
        // "all" becomes an empty key, which stands for every holder at the point; any other text
        // names one key.
        debug_latch->release(*point, key == "all" ? std::nullopt : std::optional<std::string>(key));
    }
    nlohmann::json payload = nlohmann::json::object();
    // Read after arm and release were applied, so the reply shows the keys still held once this
    // request has taken effect.
    payload["held"] = debug_latch->held_keys(*point);
    write_success(request.id, "debug_latch", std::move(payload));
}

// ---- engine configuration and command batches ----

void Host::handle_configure(const protocol::Request& request) {
    // Every refusal of a configure is stored as the last error, whichever step it comes from.
    const auto refuse = [&](std::string code, std::string message, bool recoverable) {
        answer_failure(writer, audio_side.set_last_error, request.id,
                       Failure{std::move(code), std::move(message), recoverable, LastError::Store});
    };
    using ConfigError = engine_config::ConfigValidationError;
    const auto& params = request.payload;
    // A payload that is not an object and an object without "config" both end up at end(), so both
    // are reported as a missing config.
    const auto it = params.is_object() ? params.find("config") : params.end();
    std::optional<ConfigError> failure;
    std::optional<engine_config::EngineConfig> config;
    if (it == params.end()) {
        failure = ConfigError{ConfigError::Kind::MissingConfig};
    } else if (auto read = engine_config_json::deserialize(*it); !read) {
        // The reader's own error is not passed on; whatever failed to parse is reported as
        // Malformed.
        failure = ConfigError{ConfigError::Kind::Malformed};
    } else {
        config = *read;
        failure = engine_config::validate(*config);
    }
    // Returns before anything is touched, so a rejected configure leaves the running engine and
    // the stored configuration unchanged.
    if (failure) return refuse(failure->code(), failure->message(), failure->recoverable());

    const std::uint64_t generation = engine_state::install_configuration(*engine_runtime, *config);
    // Stored before buffer_rate is called below, since that call reads engine_control and has to
    // see the new configuration.
    engine_control.store_config(*config);
    nlohmann::json payload = nlohmann::json::object();
    payload["config"] = engine_config_json::to_json(*config);
    payload["configured"] = true;

    // The rate the samples are prepared for, taken from the control state and the runtime; 48000
    // is used when they yield none.
    const std::uint32_t rate = engine_state::buffer_rate(engine_control, *engine_runtime).value_or(48000);
    if (sample_replay) {
        // Sends the samples again for the workspace just queued, tagged with its generation. The
        // configuration is already installed here, so a failure changes the reply and the last
        // error but does not bring the previous one back.
        if (auto replayed = sample_replay(rate, generation); !replayed)
            return refuse("sample_resample_failed", replayed.error(), true);
    }
    // The hook may be empty, and calling an empty std::function would throw.
    if (audio_side.clear_last_error) audio_side.clear_last_error();
    write_success(request.id, "configure", std::move(payload));
}

void Host::handle_command_batch(const protocol::Request& request) {
    auto counts = command_batch::run_command_batch(*engine_runtime, engine_control, audio_side, request.payload);
    if (!counts) {
        const auto& error = counts.error();
        // The batch error itself decides whether it replaces the last error or leaves the earlier
        // one in place.
        answer_failure(writer, audio_side.set_last_error, request.id,
                       Failure{std::string(error.code()), error.message(), error.recoverable(),
                               error.kept_as_last_error() ? LastError::Store : LastError::Keep});
        return;
    }
    write_success(request.id, "command_batch", counts->payload());
}

// ---- offline render and analysis ----

void Host::handle_render_offline(const protocol::Request& request) {
    // The render runs inside this call, so the loop takes no other request until it is done.
    // Stopping it early therefore relies on the flag passed in the context, which another thread
    // such as the parent guard can set.
    offline_render::OfflineRenderContext context;
    context.configured = engine_control.configured();
    context.live_workspace = engine_runtime->workspace_live.load();
    context.fence = offline_fence;
    context.samples = offline_samples;
    // A plain pointer is enough: the Host owns the flag and outlives this call.
    context.stop = stop_requested.get();
    write_reply(request.id, request.type, offline_requests::render_offline(context, request.payload));
}

void Host::handle_analyze_offline(const protocol::Request& request) {
    // Optional so that the try block covers the making of the sink alone, while the sink itself is
    // still usable below.
    std::optional<offline_requests::FinishedSink> sink;
    try {
        sink = loop_sink<analysis_jobs::AnalyzeJobFinished>();
    } catch (const std::bad_alloc&) {
        // The request is answered out of memory: its flag goes with it.
        analysis_cancellations->request_handled(request.id, false);
        // Passed on to the guard around the handler in the event loop, which writes the
        // out-of-memory reply.
        throw;
    }
    offline_requests::AnalysisHost jobs{analysis_jobs, *analysis_cancellations, sink, offline_samples};
    // Only a failure to start is answered here. A started job replies through AnalyzeJobFinished,
    // so writing a success now would answer the id twice.
    if (auto failure = offline_requests::analyze_offline(jobs, request.id, request.payload))
        write_reply(request.id, request.type, std::unexpected(std::move(*failure)));
}

// The reply rests on the payload and on reached_when_read, which came with the request; the
// registry is not asked again at this point, when the analysis may have ended already.
void Host::handle_cancel_analyze_offline(const protocol::Request& request) {
    write_reply(request.id, request.type,
                offline_requests::cancel_analyze_offline(request.payload, request.reached_when_read));
}

// ---- shutdown, parent guard, emitter ----

std::expected<void, HostError> Host::graceful_shutdown(bool announce) {
    // The first caller wins the exchange and does not return, since each path below ends in
    // std::_Exit. A later call finds the flag set and returns at once without doing anything.
    bool was_running = false;
    if (!shutting_down->compare_exchange_strong(was_running, true)) return {};
    // The process ends below: a stop signal's line first.
    stop_signals::await_announcement();
    // Set before the waits below, so work that watches these flags is already winding down when
    // its threads are joined.
    stop_requested->store(true);
    emitter_stop->store(true);
    // Audio goes before the jobs, so the sound does not go on while the joins wait for running
    // work to end.
    stop_audio_and_engine();
    cancel_and_join_jobs();
    {
        // The thread is moved out under the lock and joined without it, so the lock is not held
        // for as long as the emitter needs to finish. The join comes before the flush, so no
        // diagnostics are added by the emitter afterwards.
        std::optional<std::thread> emitter;
        {
            std::lock_guard lock(emitter_thread_lock_);
            emitter.swap(emitter_thread_);
        }
        if (emitter && emitter->joinable()) emitter->join();
    }
    // The audio and the jobs are stopped: a client slow to read holds only
    // its pipe or socket from here on.
    const auto flushed = writer.flush(parent_gone.get());
    // A signal may have come while the flush waited.
    stop_signals::await_announcement();
    if (!flushed) {
        // The process ends here, as after a flush that worked: threads still run.
        const HostError failed{HostError::Kind::StdoutWrite, flushed.error()};
        // After a shutdown request the exit code stays 0 even if the last output could not be
        // written; a shutdown for another reason reports the lost output with 1.
        if (announce) {
            log_error(failed.message());
            std::_Exit(0);
        }
        log_error("host loop failed: " + failed.message());
        std::_Exit(1);
    }
    if (announce) log_info();
    // Threads that are not joined (readers, the parent guard, job threads of
    // other subsystems) end with the process; nothing else needs tearing down.
    std::_Exit(0);
}

// Capture is aborted first, then the output is shut down, and the engine is parked last, after the
// output that renders it. Capture and audio are absent when no audio was attached.
void Host::stop_audio_and_engine() {
    if (input_capture) input_capture->abort();
    if (audio) audio->shut_down_output();
    engine_state::park_engine(*engine_runtime);
}

void Host::cancel_and_join_jobs() {
    sample_requests::cancel_and_join_jobs(sample_host());
    analysis_jobs.cancel_and_join();
}

// Starts a thread that probes the parent once per poll interval and raises the stop flag when the
// probe fails. A second call replaces the earlier guard.
void Host::set_parent_pid_guard(std::uint32_t parent_pid, std::chrono::milliseconds poll) {
    auto guard = std::make_shared<ParentGuard>();
    const auto pid = static_cast<pid_t>(parent_pid);
    // Not ended by the stop flag: the final flush waits for the parent too.
    std::thread thread = spawn_thread([guard, pid, poll, stop = stop_requested, gone = parent_gone] {
        for (;;) {
            // Signal 0 delivers nothing; the call only checks whether the process can be
            // signalled.
            if (::kill(pid, 0) != 0) {
                // Set before the stop flag, so a loop that wakes because of stop and goes on to
                // flush already finds the parent marked as gone.
                gone->store(true);
                stop->store(true);
                return;
            }
            std::unique_lock lock(guard->lock);
            // Doubles as the sleep between probes: it returns true as soon as quit is set, and
            // false after poll, which leads to the next probe. With a poll of 500 ms a vanished
            // parent is noticed within about that time.
            if (guard->wake.wait_for(lock, poll, [&] { return guard->quit; })) return;
        }
    });
    std::lock_guard lock(parent_guard_lock_);
    if (parent_guard_thread_ && parent_guard_thread_->joinable()) {
        // A replaced guard is told to end and left to do so.
        parent_guard_thread_->detach();
        std::lock_guard old_lock(parent_guard_->lock);
        parent_guard_->quit = true;
        parent_guard_->wake.notify_all();
    }
    parent_guard_ = std::move(guard);
    parent_guard_thread_ = std::move(thread);
}

void Host::start_diagnostics_emitter() {
    {
        std::lock_guard lock(emitter_thread_lock_);
        // An existing emitter is kept, so calling this again has no effect.
        if (emitter_thread_) return;
    }
    if (!diagnostics_emitter) return;
    // The emitter gets its own copy of the writer, so the writer must already be the one for the
    // client; replacing the member later would not reach the running thread.
    std::thread thread =
        spawn_thread([body = diagnostics_emitter, stop = emitter_stop, events = writer] { body(stop, events); });
    std::lock_guard lock(emitter_thread_lock_);
    if (emitter_thread_ && emitter_thread_->joinable()) emitter_thread_->detach();
    emitter_thread_ = std::move(thread);
}

// ---- socket mode ----

std::expected<void, HostError> Host::run_socket(std::string_view socket_path, std::string_view expected_token) {
    // Transport failures before a client is accepted end the call with an error instead of going
    // through graceful_shutdown.
    const auto transport_error = [](std::string text) {
        return std::unexpected(HostError{HostError::Kind::Transport, std::move(text)});
    };
    auto listener = transport::prepare_listener(socket_path);
    if (!listener) return transport_error(listener.error());
    transport::AcceptedStream client;
    // Repeats until one client authenticates. A failed login closes that connection and waits for
    // the next, while a failed accept or a stop request ends the call.
    for (;;) {
        auto accepted = transport::accept_client(*listener, *stop_requested);
        if (!accepted) return transport_error(accepted.error());
        // Gets the stop flag as well, so a client that connects and then stays silent cannot keep
        // the host from ending.
        if (auto auth = transport::authenticate_connection(accepted->read_fd, accepted->stream_fd, expected_token,
                                                           *stop_requested);
            !auth) {
            if (stop_requested->load()) {
                // The parent went away while this client was silent.
                ::close(accepted->read_fd);
                ::close(accepted->stream_fd);
                return transport_error(transport::SHUTDOWN_BEFORE_ACCEPT);
            }
            log_error("auth failed: " + auth.error() + "; waiting for next connection");
            ::close(accepted->read_fd);
            ::close(accepted->stream_fd);
            continue;
        }
        // Only an authenticated client gets here, and its descriptors stay open; those of refused
        // ones were closed above.
        client = *accepted;
        break;
    }
    // Declared after the listener, so its thread is joined before the listener closes.
    auto refuser = transport::ConnectionRefuser::start(*listener);
    // Not fatal: the accepted client is served either way, and just the quick refusal of further
    // connections is lost.
    if (!refuser) log_error("further control connections will wait unanswered: " + refuser.error());
    // The writer moves to the client before the emitter takes its copy.
    writer = OutboundWriter(std::make_unique<FdSink>(client.stream_fd, true));
    start_diagnostics_emitter();
    auto [sender, receiver] = command_channel();
    command_sender = sender;
    // Started after the writer was switched, so whatever the reader writes goes to the client, and
    // with the observer that registers analyses for cancelling as their requests are read.
    spawn_stream_reader(client.read_fd, std::move(sender), request_observer, writer);
    auto result = run_event_loop(std::move(receiver));
    // The listener closes here; the socket file stays.
    return result;
}

}  // namespace host
