#pragma once
// The control side of the sidecar: the one `Host` that owns the writer, the
// shared stop flags and the thread handles, runs the event loop on the main
// thread, dispatches requests, serves the socket client and shuts down.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio.h"
#include "audio/input_capture.h"
#include "audio/preview_host.h"
#include "command_batch.h"
#include "control_reader.h"
#include "support/debug_latch.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/engine_state.h"
#include "host_command.h"
#include "control/outbound_writer.h"
#include "control/protocol.h"
#include "control/request_failure.h"
#include "offline/offline_requests.h"
#include "samples/listening_decode_jobs.h"
#include "samples/sample_assets.h"
#include "samples/sample_registration_jobs.h"
#include "samples/sound_candidate_jobs.h"
#include "playback/plan_host.h"
#include "playback/plan_prepare_worker.h"
#include "samples/sample_host.h"

namespace host {

struct HostError {
    enum class Kind {
        StdoutWrite,  // "stdout write failed: {}": the final flush of shutdown
        Transport,    // "transport error: {}": every socket-mode failure
    };
    Kind kind;
    std::string detail;

    std::string message() const;
};

// Every request type the sidecar knows, compared exactly (case matters).
enum class RequestKind {
    Version,
    Shutdown,
    Configure,
    CommandBatch,
    DebugLatch,
    Diagnostics,
    RequestDiagnostics,
    OpenDevice,
    ListInputDevices,
    ListOutputDevices,
    StartCalibration,
    StopCalibration,
    StartInputCapture,
    StopInputCapture,
    PreviewLoadFile,
    InstallPlaybackPlan,
    ReplacePlaybackPlan,
    ClearPlaybackPlan,
    RegisterSampleAsset,
    UnregisterSampleAsset,
    ProbeSampleFile,
    DecodeListeningPcm,
    CancelDecodeListeningPcm,
    NormalizeSoundCandidate,
    CancelNormalizeSoundCandidate,
    RenderOffline,
    AnalyzeOffline,
    CancelAnalyzeOffline,
    InvalidRequest,
    Unknown,
};
RequestKind request_kind(std::string_view type);
// Every request type the dispatch knows, in its table's order.
std::vector<std::string_view> request_types();

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The diagnostics emitter's thread body: it runs until the stop flag is set
// and writes its events through the writer it is given.
using EmitterBody = std::function<void(SharedFlag stop, OutboundWriter writer)>;

// Re-installs every registered sample buffer at a new engine rate after a
// "configure" (the sample registry's replay); an error text fails the request.
using SampleReplay =
    std::function<std::expected<void, std::string>(std::uint32_t engine_rate, std::uint64_t configure_generation)>;

class Host {
public:
    explicit Host(std::shared_ptr<debug_latch::DebugLatch> latch);
    // Stops and joins the threads still recorded (emitter, parent guard).
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Runs until the graceful shutdown ends the process, or returns what the
    // shutdown returned (an error when the final flush failed).
    std::expected<void, HostError> run_event_loop(CommandReceiver receiver);

    // Socket mode: prepares the socket file, serves the first client that
    // passes the token handshake, then runs the event loop.
    std::expected<void, HostError> run_socket(std::string_view socket_path, std::string_view expected_token);

    // Exactly once: stops everything, joins the emitter, flushes the writer
    // and exits with status 0. The flush waits for a client that pauses,
    // holding no device and no busy thread meanwhile, until what waits is
    // written or the client's end is closed. A flush cut short by the
    // parent's end (`parent_gone`) is logged and the process exits all the
    // same: with status 0 after a "shutdown" request (`announce`), whose
    // reply was written, 1 otherwise. Returns success at once when a shutdown
    // is already under way.
    std::expected<void, HostError> graceful_shutdown(bool announce);

    // Watches the parent process with the null signal every 250 ms (`poll`)
    // and sets `parent_gone` and `stop_requested` when it is gone; it goes on
    // watching through the shutdown's final flush.
    void set_parent_pid_guard(std::uint32_t parent_pid,
                              std::chrono::milliseconds poll = std::chrono::milliseconds(250));

    // Starts the diagnostics emitter once the writer is final (no-op when one
    // runs already or no emitter body is wired).
    void start_diagnostics_emitter();

    void write_success(std::string id, std::string_view type, nlohmann::json payload);
    void write_empty_ok(std::string id, std::string_view type);
    void write_error(std::string id, std::string_view code, std::string message, bool recoverable);
    void write_line(const protocol::SuccessResponse& response);
    void write_line(const protocol::ErrorResponse& response);

    // Gives the host its output side and makes it the batch's audio side.
    void attach_audio(std::shared_ptr<audio::AudioRuntime> runtime);

    // Answers one request by its type, as the event loop does.
    void handle_request(protocol::Request request);
    void handle_debug_latch(const protocol::Request& request);
    void handle_configure(const protocol::Request& request);
    void handle_command_batch(const protocol::Request& request);
    void handle_render_offline(const protocol::Request& request);
    void handle_analyze_offline(const protocol::Request& request);
    void handle_cancel_analyze_offline(const protocol::Request& request);

    // Shared with other threads: the latch with workers, the writer with the
    // emitter and the plan worker, the flags with the guard and the emitter.
    std::shared_ptr<debug_latch::DebugLatch> debug_latch;
    OutboundWriter writer;
    SharedFlag stop_requested;
    SharedFlag parent_gone;
    SharedFlag shutting_down;
    SharedFlag emitter_stop;

    // The engine: the runtime hub shared with the render thread, and the
    // host's record of its configuration and batches (event loop).
    std::shared_ptr<engine_runtime::runtime_hub::EngineRuntime> engine_runtime;
    engine_state::EngineControlState engine_control;
    // The plan-prepare worker, started at start-up (absent before).
    std::optional<plan_prepare_worker::PlanPrepareWorker> plan_worker;

    // The output side: devices, stream, calibration (event loop).
    std::shared_ptr<audio::AudioRuntime> audio;
    // Previews (the library and the preview queue) and input capture, built
    // with the output side (event loop).
    std::shared_ptr<preview_host::PreviewHost> previews;
    std::shared_ptr<input_capture::InputCaptureRuntime> input_capture;

    // Wiring points for subsystems that plug into the control spine.
    command_batch::AudioSide audio_side;  // last error, calibration, previews
    SampleReplay sample_replay;
    EmitterBody diagnostics_emitter;   // the periodic "diagnostics" events
    RequestObserver request_observer;  // sees each request on the reader thread

    // Offline render and analysis. The fence is the output side's once it is
    // attached (flags of its own before); the sample source replays the
    // sample registry; the cancellation registry is shared with the reader
    // threads (through request_observer).
    offline_render::LiveRenderFence offline_fence = offline_render::LiveRenderFence::standalone();
    offline_render::SampleBufferSource offline_samples;
    std::shared_ptr<offline_analysis::OfflineAnalysisCancellationRegistry> analysis_cancellations;

    // Event-loop thread only.
    std::optional<CommandSender> command_sender;
    analysis_jobs::AnalysisJobRegistry analysis_jobs;

    // Sample assets (event-loop thread): the registry, the registration queue
    // with its watermark (shared with plan requests), the asset generation
    // counter (incremented before each use) and the in-flight jobs.
    sample_assets::SampleAssetRegistry sample_assets;
    sample_registration_jobs::SampleRegistrationJobs sample_registrations;
    std::uint64_t asset_generation = 0;
    sound_candidate_jobs::NormalizeJobRegistry normalize_jobs;
    listening_decode_jobs::ListeningJobRegistry listening_jobs;

    // What the sample and plan requests use of the host, built per call.
    sample_host::SampleHost sample_host();
    plan_host::PlanHost plan_host();

    // The event loop as a job's result sink; none before the loop runs.
    template <class Result>
    std::optional<std::function<void(Result)>> loop_sink() const {
        if (!command_sender) return std::nullopt;
        return send_to_loop<Result>(*command_sender);
    }

private:
    void answer_unknown(const protocol::Request& request);
    // Runs a device request's handler and writes its reply (unknown without an audio side).
    void answer_audio(const protocol::Request& request,
                      const std::function<request_failure::Reply(audio::AudioRuntime&)>& handler);
    // "diagnostics" and "request_diagnostics": the diagnostics payload with the
    // engine control state's figures (and, for the second, the event after).
    void answer_diagnostics(const protocol::Request& request);
    // Writes a handler's reply: the payload, or the failure answered through
    // request_failure (stored as the last error when it says so).
    void write_reply(const std::string& id, std::string_view type, const request_failure::Reply& reply);
    void handle_preview_load_file(const protocol::Request& request);
    // One turn's housekeeping before waiting: the engine's command backlog
    // and its retired objects, and the preview retired queue.
    // `quiet`: the loop waited for a request and none came.
    void service_between_turns(bool quiet);
    // Shutdown steps of the audio side: calibration, input capture, output
    // stream, engine reset, device texts.
    void stop_audio_and_engine();
    // Shutdown steps of the job threads: normalisation, listening decodes,
    // offline analysis, each cancelled and joined.
    void cancel_and_join_jobs();

    struct ParentGuard {
        std::mutex lock;
        std::condition_variable wake;
        bool quit = false;
    };

    std::mutex emitter_thread_lock_;
    std::optional<std::thread> emitter_thread_;
    std::mutex parent_guard_lock_;
    std::optional<std::thread> parent_guard_thread_;
    std::shared_ptr<ParentGuard> parent_guard_;
};

}  // namespace host
