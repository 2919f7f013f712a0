#pragma once
// The output side of the sidecar, held together by three objects the host
// builds once at start-up and never replaces:
// - SharedAudioState and AudioCallbackState, what the render callback shares
//   with the rest of the sidecar (audio_shared_state.h, apart so that the
//   callback's includes reach no JSON header);
// - AudioRuntime: the host's handle on the output side: the device layer, the
//   output stream slot and the last successful open request.
// Also AudioError, the failure of opening or starting the output device, and
// the diagnostics reports: the payload of the diagnostics requests and the
// emitter thread that sends it every 16 ms.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/audio_shared_state.h"
#include "audio/devices.h"
#include "audio/device_layer.h"
#include "audio/diagnostics.h"
#include "control/outbound_writer.h"
#include "engine_runtime/runtime_hub.h"
#include "support/free_memory.h"

namespace audio_side {
struct AudioSide;
struct CalibrationAction;
}  // namespace audio_side

namespace audio {

struct AudioError {
    enum class Kind : std::uint8_t {
        NoDefault,     // "no default audio device available"
        DefaultQuery,  // "failed to query default output device: {}"
        Enumerate,     // "failed to enumerate audio devices: {}"
        ConfigQuery,   // "failed to query supported output configs: {}"
        OpenStream,    // "failed to open output stream: {}"
        // "effect memory could not be laid out for {rate} Hz: {}": no memory,
        // or the engine's command backlog full; worth a retry.
        EffectMemory,
    };
    Kind kind = Kind::NoDefault;
    std::string detail;  // the device layer's text, or a fixed text of ours

    std::string message() const;
    // Whether the same request may succeed later: only when the engine, not
    // the device, refused.
    bool recoverable() const noexcept { return kind == Kind::EffectMemory; }
    static AudioError no_default() { return {Kind::NoDefault, {}}; }
    static AudioError default_query(std::string text) { return {Kind::DefaultQuery, std::move(text)}; }
    static AudioError enumerate(std::string text) { return {Kind::Enumerate, std::move(text)}; }
    static AudioError config_query(std::string text) { return {Kind::ConfigQuery, std::move(text)}; }
    static AudioError open_stream(std::string text) { return {Kind::OpenStream, std::move(text)}; }
    static AudioError effect_memory(std::string text) { return {Kind::EffectMemory, std::move(text)}; }
    friend bool operator==(const AudioError&, const AudioError&) = default;
};

// The running output stream and what it was opened with.
struct StreamSlot {
    std::unique_ptr<device_layer::OutputStream> stream;
    std::string device_name;
    std::string device_id;
    std::optional<devices::OpenDeviceRequest> request;
    bool fixed_buffer = false;
    std::uint32_t buffer_frames = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

struct AudioSettings {
    bool output_muted = false;              // ORVO_AUDIO_HOST_OUTPUT_MUTED is "1"
    std::uint32_t render_stall_micros = 0;  // from ORVO_AUDIO_HOST_DEBUG_RENDER_STALL_MS
};

// The host's handle on the output side. Host loop thread only, except that
// the stream callbacks hold their own references to the shared objects.
class AudioRuntime {
public:
    // Builds the shared state and the callback state, with a fresh voice
    // engines block parked for the first workspace installation.
    AudioRuntime(std::shared_ptr<device_layer::DeviceLayer> layer,
                 std::shared_ptr<engine_runtime::runtime_hub::EngineRuntime> engine, AudioSettings settings);
    ~AudioRuntime();
    AudioRuntime(const AudioRuntime&) = delete;
    AudioRuntime& operator=(const AudioRuntime&) = delete;

    // Precondition: no stream runs (callers drop first).
    std::expected<devices::OpenDeviceInfo, AudioError> start_output_stream(const devices::OpenDeviceRequest& request);
    // Stops and releases the stream, if any.
    void drop_output_stream();
    // "open_device": the same request on a running stream changes nothing;
    // otherwise reopen, falling back to the previous request on failure.
    std::expected<devices::OpenDeviceInfo, AudioError> open_device(const devices::OpenDeviceRequest& request);
    // Opens with the last successful request, or the default request.
    std::expected<void, AudioError> open_default_device();
    // Host loop, between requests: the previous request whose reopen failed
    // after a failed open because the server did not answer is opened again
    // (or the failed one, when it was the previous one) once the layer hears
    // from the server, within RESTORE_LIMIT (a second
    // later again while it is still silent); an open or a shutdown since
    // forgets it.
    void restore_previous_stream();
    // Host loop: after the platform moved the output stream, or an output
    // device came or went, the device it plays on now becomes the stream's
    // device name and id. It lists the devices, so it waits for a pause in
    // the requests (`quiet`: the loop waited for one and none came), or
    // MOVE_FOLLOW_LATEST at most: an open's own sink events would otherwise
    // hold up the request sent right behind it.
    void follow_moved_stream(bool quiet);
    // Host loop: how long to wait for a request before the follow is due.
    std::chrono::milliseconds follow_wait(std::chrono::milliseconds longest) const;
    // The key of the device the output stream plays on now; none without a
    // stream or where the layer does not know.
    std::optional<std::string> output_device_key();
    // Graceful shutdown's output steps: calibration off, stream dropped, the
    // last request and the device identity forgotten.
    void shut_down_output();

    // The services a command batch asks of the audio side.
    audio_side::AudioSide batch_audio_side() const;

    // Told each stream's rate (Hz) before the stream opens, once the engine
    // follows it, so stored samples can follow too. A failure it returns
    // does not fail the open: it becomes the last error once the stream runs.
    // Set by the host before the first stream; called on the host loop.
    std::function<std::optional<diagnostics::HostError>(std::uint32_t rate)> render_rate_listener;

    const std::shared_ptr<SharedAudioState> shared;
    const std::shared_ptr<AudioCallbackState> callback_state;
    const std::shared_ptr<engine_runtime::runtime_hub::EngineRuntime> engine;
    const std::shared_ptr<device_layer::DeviceLayer> layer;
    const bool output_muted;

private:
    std::mutex stream_lock_;  // "audio stream lock"
    StreamSlot slot_;
    std::mutex last_request_lock_;
    std::optional<devices::OpenDeviceRequest> last_request_;
    // Host loop only: when a moved stream's device may be named again.
    std::chrono::steady_clock::time_point next_move_follow_{};
    // Host loop only: when the loop first saw a follow due.
    std::optional<std::chrono::steady_clock::time_point> follow_due_since_;
    // A device change waits to be followed, and no retry is pending.
    bool follow_due(std::chrono::steady_clock::time_point now) const;
    static constexpr std::chrono::milliseconds MOVE_FOLLOW_QUIET{2};
    static constexpr std::chrono::milliseconds MOVE_FOLLOW_LATEST{50};
    static constexpr std::chrono::milliseconds MOVE_FOLLOW_LIMIT{250};
    static constexpr std::chrono::milliseconds MOVE_FOLLOW_RETRY{1000};
    // Host loop only: the request to reopen once the server answers again.
    std::optional<devices::OpenDeviceRequest> restore_request_;
    std::chrono::steady_clock::time_point next_restore_{};
    static constexpr std::chrono::milliseconds RESTORE_LIMIT{500};
    static constexpr std::chrono::milliseconds RESTORE_RETRY{1000};
};

// ---- diagnostics reports ----

using engine_runtime::runtime_hub::EngineRuntime;

// The shared state's snapshot with the engine's figures and its diagnostics
// focus laid over it.
diagnostics::DiagnosticsSnapshot engine_report(const SharedAudioState& shared, EngineRuntime& engine);

// What the diagnostics requests add from the host's engine control state.
struct EngineControlFigures {
    bool configured = false;
    std::optional<std::uint32_t> engine_sample_rate;  // of the configuration in force
    std::uint64_t last_sequence = 0;
    std::uint64_t accepted_total = 0;
    std::uint64_t dropped_total = 0;
};

// The payload of "diagnostics" and "request_diagnostics", fitted to
// `payload_limit` bytes as written. "configured" also needs, while a device
// is open, a live workspace that is not being replaced.
nlohmann::json request_diagnostics_payload(const SharedAudioState& shared, EngineRuntime& engine,
                                           const EngineControlFigures& control,
                                           std::size_t payload_limit = diagnostics::event_payload_limit());
// The same payload as compact text appended to `out` (the bytes the writer
// makes of the tree), as the reply writes it: the track list, the bulk of
// it, is written once and never built as JSON values.
void append_request_diagnostics_payload(std::string& out, const SharedAudioState& shared, EngineRuntime& engine,
                                        const EngineControlFigures& control, std::size_t payload_limit);

// What the plan fence knows of the applied plan.
struct AppliedPlanIdentity {
    std::optional<std::string> renderer_epoch;
    std::optional<std::string> revision_id;
    std::optional<std::string> session_id;
};

// Under the fence mutex: the epoch the fence history records for the applied
// plan's serial (none once pushed out), and the applied plan's ledger entry
// after the entries older than it have left the front of the ledger.
AppliedPlanIdentity applied_plan_identity(plan_fence::PlanFence& fence,
                                          const engine_runtime::runtime_hub::PlanPair& applied);

// {"audioGeneration","continuity","rendererEpoch","revisionId","sessionId"}.
nlohmann::json playback_plan_applied_payload(const engine_runtime::runtime_hub::AppliedPlanRecord& applied,
                                             const AppliedPlanIdentity& identity);

// Under the fence mutex: the "playback_plan_applied" payload of the newest
// applied plan when the record was published since `publications_seen`
// (which is moved on), none otherwise.
std::optional<nlohmann::json> plan_applied_event(
    const seqlock::SeqLock<engine_runtime::runtime_hub::AppliedPlanRecord>& record, plan_fence::PlanFence& fence,
    std::uint64_t& publications_seen);

// The periodic diagnostics thread's state, moved into it at start.
struct DiagnosticsEmitter {
    std::shared_ptr<std::atomic<bool>> stop;
    host::OutboundWriter writer;
    std::shared_ptr<SharedAudioState> shared;
    std::shared_ptr<EngineRuntime> engine;
    std::uint64_t plan_publications_seen = 0;
    std::uint64_t play_intents_dropped_seen = 0;
    std::uint64_t diagnostics_resets_seen = 0;
    std::uint64_t refused_relayouts_seen = 0;
    // The refusal's last error, until a relayout sent after it is applied.
    std::optional<diagnostics::HostError> refusal_error{};
    std::string line_buffer{};  // the diagnostics line; its room is kept from pass to pass
    free_memory::PageReturn pages{};

    // One pass: backlog pumped, retired objects freed, the patch table
    // tended (a step of its sweep when one is due), the allocator's free
    // pages given back when what it holds free has grown enough (at most once
    // a second), a rise of the dropped play intents or of the refused arena
    // relayouts stored as the last error (the refusal's cleared once a later
    // relayout is applied), "playback_plan_applied" for a newly applied plan,
    // then the "diagnostics" event. Failed writes are dropped by the writer.
    void run_pass();
};

inline constexpr std::chrono::milliseconds DIAGNOSTICS_PERIOD{16};

// Thread body: a pass, then a 16 ms sleep, until the stop flag is seen at the
// start of a pass.
void spawn_diagnostics_emitter(DiagnosticsEmitter emitter);

}  // namespace audio
