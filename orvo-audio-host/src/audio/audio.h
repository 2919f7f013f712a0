#pragma once
// The output side of the sidecar, held together by three objects the host
// builds once at start-up and never replaces:
// - SharedAudioState: atomics and a few small mutex-guarded values. The render
//   callback writes meters, counters, timing figures and device flags; request
//   handlers write device identity, calibration settings and flags; diagnostics
//   read everything. It also holds the last error any subsystem reports.
// - AudioCallbackState: what the render callback owns while it holds its
//   try-lock: the live render workspace, the parked voice engines, the
//   preview bus and the safety limiter.
// - AudioRuntime: the host's handle on the output side: the device layer, the
//   output stream slot and the last successful open request.
// Also the transport clock the callback publishes for input capture,
// AudioError, the failure of opening or starting the output device, and the
// diagnostics reports: the payload of the diagnostics requests and the
// emitter thread that sends it every 16 ms.
#include <array>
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

#include "audio/devices.h"
#include "audio/device_layer.h"
#include "audio/diagnostics.h"
#include "control/outbound_writer.h"
#include "audio/preview_bus.h"
#include "audio/preview_control.h"
#include "engine_runtime/runtime_hub.h"
#include "engine_runtime/workspace_commands.h"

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
    };
    Kind kind = Kind::NoDefault;
    std::string detail;  // the device layer's text, or a fixed text of ours

    std::string message() const;
    static AudioError no_default() { return {Kind::NoDefault, {}}; }
    static AudioError default_query(std::string text) { return {Kind::DefaultQuery, std::move(text)}; }
    static AudioError enumerate(std::string text) { return {Kind::Enumerate, std::move(text)}; }
    static AudioError config_query(std::string text) { return {Kind::ConfigQuery, std::move(text)}; }
    static AudioError open_stream(std::string text) { return {Kind::OpenStream, std::move(text)}; }
    friend bool operator==(const AudioError&, const AudioError&) = default;
};

struct TransportClockSample {
    std::uint64_t generation = 0;
    std::int64_t callback_instant_ns = 0;
    double transport_seconds = 0.0;
    double transport_beats = 0.0;
};

// A sequence lock with one writer (the render callback) over two samples.
// The version is even when stable; at a stable version V >= 4, slot
// (V >> 1) & 1 holds the older and the other slot the newer sample.
class TransportClock {
public:
    // Render thread: one sample stamped with the current capture generation.
    void publish(std::int64_t instant_ns, double seconds, double beats) noexcept;
    // Any thread: (older, newer), or none while fewer than two samples exist
    // or when a write overlapped the read.
    std::optional<std::pair<TransportClockSample, TransportClockSample>> read() const noexcept;

    std::atomic<std::uint64_t> generation{0};  // raised by input capture when a take starts

private:
    struct Slot {
        std::atomic<std::uint64_t> generation{0};
        std::atomic<std::int64_t> callback_instant_ns{0};
        std::atomic<double> transport_seconds{0.0};
        std::atomic<double> transport_beats{0.0};
    };
    std::array<Slot, 2> slots_;
    std::atomic<std::uint64_t> version_{0};
};

// Shared by reference count between the host, the stream callbacks, the
// diagnostics and input capture. Scalars are single-field atomics (only each
// field's own atomicity is relied on), written by the render callback unless
// noted; counters grow by atomic add.
struct SharedAudioState {
    SharedAudioState();

    std::shared_ptr<std::atomic<std::uint64_t>> input_dropped_frames;  // input callbacks
    std::shared_ptr<TransportClock> transport_clock;
    // Preview queues, gain and status, shared with the preview bus.
    std::shared_ptr<preview_control::PreviewShared> preview;
    // Transport seconds played forward while capture_clock_publish is set:
    // the render callback adds each buffer's advance, a take start zeroes it.
    std::atomic<double> capture_played_seconds{0.0};

    std::atomic<std::uint64_t> process_count{0};
    std::atomic<std::uint64_t> underrun_count{0};
    std::atomic<std::uint64_t> callback_lock_miss_count{0};
    std::atomic<std::uint64_t> overload_count{0};
    std::atomic<std::uint64_t> non_finite_output_count{0};
    std::atomic<std::uint64_t> emergency_clamp_count{0};
    std::atomic<double> transport_seconds{0.0};
    std::atomic<double> transport_beats{0.0};

    // Calibration: settings written by the host loop, phase by the callback.
    std::atomic<float> calibration_frequency_hz{440.0f};
    std::atomic<float> calibration_gain{0.15f};
    std::atomic<float> calibration_phase{0.0f};
    std::atomic<std::uint32_t> render_stall_micros{0};  // start-up only

    std::atomic<float> peak_output{0.0f};
    std::atomic<float> rms_output{0.0f};
    std::atomic<std::uint32_t> active_sampler_voices{0};
    std::atomic<std::uint32_t> active_synth_voices{0};
    std::atomic<std::uint32_t> active_playback_sampler_voice_count{0};
    std::atomic<std::uint32_t> active_playback_synth_voice_count{0};
    std::atomic<std::uint32_t> sample_buffer_count{0};
    std::atomic<std::uint32_t> effective_effect_count{0};
    std::atomic<std::uint32_t> routed_effect_count{0};
    std::atomic<std::uint32_t> tail_active_count{0};

    // Sequentially consistent on both sides with offline_render_fence: the
    // callback raises this before it reads the fence, the offline render
    // raises the fence before it reads this, so the two renders never overlap.
    std::atomic<std::uint32_t> callbacks_in_render{0};

    std::atomic<float> current_process_ms{0.0f};
    std::atomic<float> peak_process_ms{0.0f};
    std::atomic<float> p95_process_ms{0.0f};
    std::atomic<float> p99_process_ms{0.0f};
    std::atomic<float> render_budget_ms{0.0f};
    std::atomic<float> process_utilization{0.0f};

    // Written by output stream start (and the callback for buffer_frames).
    std::atomic<float> sample_rate{0.0f};
    std::atomic<std::uint32_t> requested_sample_rate{0};  // 0: none
    std::atomic<std::uint32_t> buffer_frames{0};
    std::atomic<std::uint32_t> channels{0};

    std::atomic<bool> device_open{false};
    std::atomic<bool> calibration_active{false};
    std::atomic<bool> playing{false};
    std::atomic<bool> capture_clock_publish{false};  // input capture
    std::atomic<bool> offline_render_fence{false};   // offline render
    std::atomic<bool> callback_seen{false};
    std::atomic<bool> device_lost{false};

    // Raised by every output stream start and drop; a stream's error callback
    // acts only while the generation it was built under is current.
    std::atomic<std::uint64_t> output_stream_generation{0};

    // ---- mutex-guarded values (control threads) ----
    void set_last_error(diagnostics::HostError error);
    void clear_last_error();
    std::optional<diagnostics::HostError> last_error() const;
    void set_device_identity(std::optional<std::string> name, std::optional<std::string> id);
    std::optional<std::string> device_name() const;
    std::optional<std::string> device_id() const;
    // The device side of a diagnostics report: the three guarded values one
    // lock at a time, then every scalar on its own (no consistency between
    // fields); the engine's and the caller's fields keep their fresh values.
    diagnostics::DiagnosticsSnapshot snapshot() const;

    // ---- host-side writers ----
    // The batch's diagnostics reset: process counters, meters and timing
    // figures to 0, and the last error cleared.
    void reset_diagnostics();
    // Tone frequency and gain (a non-finite value is stored as 0).
    void set_calibration_settings(float frequency_hz, float gain);
    // Tone on: callback_seen cleared, calibration and playing set.
    void calibration_on();
    // Tone off: calibration and playing cleared; phase and meters zeroed.
    void stop_calibration();

private:
    mutable std::mutex last_error_lock_;
    std::optional<diagnostics::HostError> last_error_;
    mutable std::mutex device_name_lock_;
    std::optional<std::string> device_name_;
    mutable std::mutex device_id_lock_;
    std::optional<std::string> device_id_;
};

// The render callback's peak safety limiter (run by the preview stage).
using SafetyLimiter = preview_bus::SafetyLimiter;

// Guarded by `lock`: only the render callback takes it while a stream runs,
// and only with a try-lock; the host takes it at stream start, before the
// stream exists.
struct AudioCallbackState {
    explicit AudioCallbackState(std::shared_ptr<preview_control::PreviewShared> preview)
        : preview_bus(std::move(preview)) {}

    std::mutex lock;
    engine_runtime::workspace_commands::WorkspaceSlot workspace;
    engine_runtime::workspace_commands::VoiceSlot parked_voice_engines;
    preview_bus::PreviewBus preview_bus;
    SafetyLimiter safety_limiter;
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

// The payload of "diagnostics" and "request_diagnostics". "configured" also
// needs, while a device is open, a live workspace that is not being replaced.
nlohmann::json request_diagnostics_payload(const SharedAudioState& shared, EngineRuntime& engine,
                                           const EngineControlFigures& control);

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
    std::string line_buffer{};  // the diagnostics line; its room is kept from pass to pass

    // One pass: backlog pumped, retired objects freed, the patch table
    // tended (a step of its sweep when one is due), a rise of the dropped
    // play intents stored as the last error, "playback_plan_applied" for a
    // newly applied plan, then the "diagnostics" event. Failed writes are
    // dropped by the writer.
    void run_pass();
};

inline constexpr std::chrono::milliseconds DIAGNOSTICS_PERIOD{16};

// Thread body: a pass, then a 16 ms sleep, until the stop flag is seen at the
// start of a pass.
void spawn_diagnostics_emitter(DiagnosticsEmitter emitter);

}  // namespace audio
